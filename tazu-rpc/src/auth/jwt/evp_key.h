// Public keys from JWK members, and signature checks, on OpenSSL 3 EVP.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace tazu_rpc::auth::jwt::internal {

struct EvpKeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using EvpKey = std::unique_ptr<EVP_PKEY, EvpKeyFree>;

enum class Curve { kP256, kP384 };

// RSA from the base64url big-endian modulus and exponent; the modulus must
// have 2048 to 8192 bits.
std::expected<EvpKey, std::string> RsaPublicKey(std::string_view n, std::string_view e);
// EC from base64url coordinates of exactly the curve's size, on the curve.
std::expected<EvpKey, std::string> EcPublicKey(Curve curve, std::string_view x, std::string_view y);
// Ed25519 from the base64url 32-byte public key.
std::expected<EvpKey, std::string> Ed25519PublicKey(std::string_view x);

// Whether `signature` signs `input` under `key`. `digest` is null for
// Ed25519. With `raw_ecdsa` the signature is r and s at the curve's size
// (64 bytes for P-256, 96 for P-384), as JWS writes it.
bool VerifySignature(const EvpKey& key, const EVP_MD* digest, bool raw_ecdsa,
                     std::span<const uint8_t> signature, std::string_view input);

}  // namespace tazu_rpc::auth::jwt::internal
