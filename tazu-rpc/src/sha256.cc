#include "sha256.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace tazu_rpc::internal {

// Failure in OpenSSL here means it could not allocate or has no SHA-256:
// there is no meaningful digest to answer, and a wrong one would be worse
// than none.
Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) std::abort();
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(ctx_); }

void Sha256Stream::Update(std::string_view bytes) {
  if (EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) != 1) std::abort();
}

std::array<uint8_t, 32> Sha256Stream::Finish() {
  std::array<uint8_t, 32> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx_, digest.data(), &length) != 1 || length != digest.size()) {
    std::abort();
  }
  return digest;
}

std::array<uint8_t, 32> Sha256(std::initializer_list<std::string_view> parts) {
  Sha256Stream stream;
  for (const std::string_view part : parts) stream.Update(part);
  return stream.Finish();
}

std::string LowerHex(const uint8_t* data, size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(size * 2, '0');
  for (size_t i = 0; i < size; ++i) {
    out[2 * i] = kHex[data[i] >> 4];
    out[2 * i + 1] = kHex[data[i] & 0x0F];
  }
  return out;
}

std::string Sha256Hex(std::initializer_list<std::string_view> parts) {
  const auto digest = Sha256(parts);
  return LowerHex(digest.data(), digest.size());
}

}  // namespace tazu_rpc::internal
