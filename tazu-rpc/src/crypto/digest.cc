#include "tazu_rpc/crypto/digest.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>

namespace tazu_rpc::crypto {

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

std::array<uint8_t, 32> HmacSha256(std::string_view key, std::string_view message) {
  // OpenSSL wants non-null pointers even for empty inputs.
  static const unsigned char kEmpty = 0;
  const auto* key_bytes = key.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(key.data());
  const auto* message_bytes =
      message.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(message.data());
  std::array<uint8_t, 32> tag{};
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), key_bytes, static_cast<int>(key.size()), message_bytes, message.size(),
           tag.data(), &length) == nullptr ||
      length != tag.size()) {
    // Over memory this fails only with a broken crypto library; an all-zero
    // tag would be forgeable, so stop instead.
    std::abort();
  }
  return tag;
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

}  // namespace tazu_rpc::crypto
