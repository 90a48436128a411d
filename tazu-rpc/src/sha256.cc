#include "sha256.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <memory>

namespace tazu_rpc::internal {

std::array<uint8_t, 32> Sha256(std::initializer_list<std::string_view> parts) {
  std::array<uint8_t, 32> digest{};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned int length = 0;
  // Failure here means OpenSSL could not allocate or has no SHA-256: there is
  // no meaningful digest to answer, and a wrong one would be worse than none.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) std::abort();
  for (const std::string_view part : parts) {
    if (EVP_DigestUpdate(ctx.get(), part.data(), part.size()) != 1) std::abort();
  }
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1 || length != digest.size()) {
    std::abort();
  }
  return digest;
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
