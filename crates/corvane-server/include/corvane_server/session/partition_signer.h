// PartitionSigner: the per-process key and lifetime of partition descriptors.
//
// The key is 32 bytes from the system's secure random source, drawn when the
// signer is made and kept only in memory, so descriptors signed by one
// process (or one session manager) are worthless to any other. The signer
// offers the two primitives that sealing and opening descriptors need:
// HMAC-SHA256 under the key, and a constant-time check of a tag.
//
// Immutable after New(); every member function may run on any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>

namespace corvane_server::service {

struct PartitionSigner {
  using Tag = std::array<uint8_t, 32>;

  std::array<uint8_t, 32> key{};
  // Lifetime of every descriptor sealed with this signer.
  std::chrono::nanoseconds ttl{0};

  // A fresh random key and the given lifetime. The process aborts if the
  // secure random source fails, rather than sign with a guessable key.
  static PartitionSigner New(std::chrono::nanoseconds ttl);

  // HMAC-SHA256(key, data).
  Tag Mac(std::span<const uint8_t> data) const;
  Tag Mac(std::string_view data) const {
    return Mac(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  }
  // Whether `tag` is HMAC-SHA256(key, data); the comparison takes the same
  // time wherever the first difference is. A tag of another length is false.
  bool Verify(std::span<const uint8_t> data, std::span<const uint8_t> tag) const;
};

}  // namespace corvane_server::service
