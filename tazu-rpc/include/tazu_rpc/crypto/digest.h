// SHA-256 and HMAC-SHA256 over OpenSSL: the one home of both digests, for
// the protocol hash, externalised payloads, token digests, the peer-evidence
// binding digest, partition descriptor tags and presigned storage URLs.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace tazu_rpc::crypto {

// An incremental SHA-256: feed any number of pieces, then take the digest
// once. For inputs that are produced piece by piece and never held whole.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void Update(std::string_view bytes);
  // The digest of everything fed so far; the stream is spent afterwards.
  std::array<uint8_t, 32> Finish();

 private:
  evp_md_ctx_st* ctx_;
};

// The digest of the concatenation of `parts`, in order.
std::array<uint8_t, 32> Sha256(std::initializer_list<std::string_view> parts);

// HMAC-SHA256 (RFC 2104) of `message` under `key`; any key length.
std::array<uint8_t, 32> HmacSha256(std::string_view key, std::string_view message);

// Two lowercase hexadecimal digits per byte, high nibble first.
std::string LowerHex(const uint8_t* data, size_t size);

// LowerHex of Sha256(parts): 64 characters.
std::string Sha256Hex(std::initializer_list<std::string_view> parts);

}  // namespace tazu_rpc::crypto
