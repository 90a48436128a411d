// Endpoint identity keys.
//
// An endpoint is identified by an Ed25519 public key (its endpoint id). The
// secret key is the 32-byte Ed25519 seed; the public key is derived from it.
// The text form of both is 64 lowercase hexadecimal characters, more
// significant half of each byte first.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "quic/error.h"

namespace quic {

class PublicKey {
 public:
  static constexpr size_t kSize = 32;
  PublicKey() = default;
  explicit PublicKey(const std::array<uint8_t, kSize>& bytes) : bytes_(bytes) {}

  // Exactly 64 lowercase hexadecimal characters.
  static Result<PublicKey> Parse(std::string_view text);

  const std::array<uint8_t, kSize>& bytes() const { return bytes_; }
  std::string ToHex() const;

  auto operator<=>(const PublicKey&) const = default;

 private:
  std::array<uint8_t, kSize> bytes_{};
};

class SecretKey {
 public:
  static constexpr size_t kSize = 32;
  explicit SecretKey(const std::array<uint8_t, kSize>& seed);
  SecretKey(const SecretKey&);
  SecretKey& operator=(const SecretKey&);
  ~SecretKey();  // wipes the key bytes

  // A fresh key from the system's random source.
  static SecretKey Generate();
  // The text forms of a key file: exactly 64 lowercase hexadecimal digits, or
  // the key in unpadded RFC 4648 base32 (52 characters, either letter case).
  // Nothing else is trimmed or accepted.
  static Result<SecretKey> Parse(std::string_view text);

  const std::array<uint8_t, kSize>& bytes() const { return seed_; }
  PublicKey public_key() const { return public_; }
  // The 64-character lowercase hexadecimal form (what key files hold).
  std::string ToHex() const;

 private:
  std::array<uint8_t, kSize> seed_;
  PublicKey public_;
};

}  // namespace quic
