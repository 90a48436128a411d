/*
 * Builds OpenSSL public keys from the text members of a JWK and checks signatures with them. Each
 * builder decodes base64url and checks sizes; the RSA and EC ones then pass named parameters
 * through FromData, while the Ed25519 one hands its raw bytes straight to OpenSSL. VerifySignature
 * takes a key so built and, for ECDSA, first rewrites the raw signature in the DER form OpenSSL
 * expects. Failures come back as a short description or false, never as an exception for bad
 * input, and each OpenSSL object is held by a smart pointer with its own free function.
 */
#include "auth/jwt/evp_key.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/param_build.h>

#include <vector>

#include "auth/jwt/base64.h"

namespace tazu_rpc::auth::jwt::internal {
namespace {

// The deleters have no state, so a unique_ptr using one is as small as a bare pointer. Each must
// call the free function of its own type, and all of those accept null.
struct BnFree {
  void operator()(BIGNUM* bn) const { BN_free(bn); }
};
struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* bld) const { OSSL_PARAM_BLD_free(bld); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* params) const { OSSL_PARAM_free(params); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct EcdsaSigFree {
  void operator()(ECDSA_SIG* sig) const { ECDSA_SIG_free(sig); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// Failures leave OpenSSL's thread-local error queue empty, so a later,
// unrelated check never reports a stale error.
std::unexpected<std::string> Fault(std::string description) {
  ERR_clear_error();
  return std::unexpected(std::move(description));
}

// Builds a public key of the named type from `params`, which is only borrowed: whatever it points
// to must live until this returns. `raw` is set by the import and passes to the returned EvpKey,
// which frees it.
std::expected<EvpKey, std::string> FromData(const char* type, OSSL_PARAM* params) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    return Fault("not a valid public key");
  }
  return EvpKey(raw);
}

}  // namespace

std::expected<EvpKey, std::string> RsaPublicKey(std::string_view n_text, std::string_view e_text) {
  const auto n_bytes = DecodeBase64(n_text, Base64Form::kUrlUnpadded);
  // Empty text decodes without error to no bytes, which would then read as the number zero, so it
  // is refused here.
  if (!n_bytes || n_bytes->empty()) return Fault("n is not base64url");
  const auto e_bytes = DecodeBase64(e_text, Base64Form::kUrlUnpadded);
  if (!e_bytes || e_bytes->empty()) return Fault("e is not base64url");
  Bn n(BN_bin2bn(n_bytes->data(), static_cast<int>(n_bytes->size()), nullptr));
  Bn e(BN_bin2bn(e_bytes->data(), static_cast<int>(e_bytes->size()), nullptr));
  if (!n || !e) return Fault("out of memory");
  // The count starts at the highest set bit, so leading zero bytes do not help a short modulus:
  // 256 bytes starting 0x80 make 2048 bits and pass, 256 bytes starting 0x7f make 2047 and are
  // refused.
  const int bits = BN_num_bits(n.get());
  if (bits < 2048 || bits > 8192) {
    return Fault("modulus of " + std::to_string(bits) + " bits is outside 2048 to 8192");
  }
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
    return Fault("out of memory");
  }
  // The builder holds pointers to n and e rather than copies until this call, so both must still
  // be alive here. The resulting array has its own copy of the numbers.
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  if (!params) return Fault("out of memory");
  return FromData("RSA", params.get());
}

std::expected<EvpKey, std::string> EcPublicKey(Curve curve, std::string_view x_text,
                                               std::string_view y_text) {
  // Bytes per coordinate: 256 / 8 = 32 or 384 / 8 = 48.
  const size_t size = curve == Curve::kP256 ? 32 : 48;
  const auto x = DecodeBase64(x_text, Base64Form::kUrlUnpadded);
  if (!x) return Fault("x is not base64url");
  const auto y = DecodeBase64(y_text, Base64Form::kUrlUnpadded);
  if (!y) return Fault("y is not base64url");
  // Leading zeros must be kept in the text. The point has no separators, so a 31-byte x would
  // shift every byte of y.
  if (x->size() != size || y->size() != size) {
    return Fault("coordinates must be " + std::to_string(size) + " bytes each");
  }
  // The uncompressed point: 0x04, x, y.
  std::vector<uint8_t> point;
  // 65 bytes for P-256, 97 for P-384.
  point.reserve(1 + 2 * size);
  point.push_back(0x04);
  point.insert(point.end(), x->begin(), x->end());
  point.insert(point.end(), y->begin(), y->end());
  std::string group_name = curve == Curve::kP256 ? "P-256" : "P-384";
  // The array points into `group_name` and `point` without copying them, so neither may change or
  // go before FromData returns. The length 0 tells OpenSSL to measure the name itself.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group_name.data(), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
      OSSL_PARAM_construct_end()};
  std::expected<EvpKey, std::string> key = FromData("EC", params);
  if (!key) return Fault("the point is not on the curve");
  // Decoding checks the point; the explicit check keeps that independent of
  // the provider's decoder. The quick form checks that the point is on the
  // curve and not at infinity, which on P-256 and P-384 (cofactor 1) implies
  // the right order; the full form would add a scalar multiplication, as
  // costly as the signature check itself, to every token.
  PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, key->get(), nullptr));
  if (!check || EVP_PKEY_public_check_quick(check.get()) != 1)
    return Fault("the point is not on the curve");
  return key;
}

std::expected<EvpKey, std::string> Ed25519PublicKey(std::string_view x_text) {
  const auto x = DecodeBase64(x_text, Base64Form::kUrlUnpadded);
  if (!x) return Fault("x is not base64url");
  if (x->size() != 32) return Fault("x must be 32 bytes");
  // OpenSSL copies the 32 bytes, so the decoded buffer may go when this returns.
  EVP_PKEY* raw = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, x->data(), x->size());
  if (raw == nullptr) return Fault("not a valid public key");
  return EvpKey(raw);
}

// Answers false alike for a wrong signature, a malformed one and an OpenSSL failure, so a caller
// cannot tell them apart.
bool VerifySignature(const EvpKey& key, const EVP_MD* digest, bool raw_ecdsa,
                     std::span<const uint8_t> signature, std::string_view input) {
  // Declared out here because `signature` points into it after the conversion, up to the final
  // check.
  std::vector<uint8_t> der;
  if (raw_ecdsa) {
    // Rounds bits up to bytes: (256 + 7) / 8 = 32 and (384 + 7) / 8 = 48. The signature must be
    // exactly two such halves, 64 or 96 bytes, before it is cut.
    const size_t half = static_cast<size_t>(EVP_PKEY_get_bits(key.get()) + 7) / 8;
    if (signature.size() != 2 * half || (half != 32 && half != 48)) return false;
    std::unique_ptr<ECDSA_SIG, EcdsaSigFree> sig(ECDSA_SIG_new());
    BIGNUM* r = BN_bin2bn(signature.data(), static_cast<int>(half), nullptr);
    BIGNUM* s = BN_bin2bn(signature.data() + half, static_cast<int>(half), nullptr);
    // On success `sig` takes over r and s, so they are freed by hand only on this failure path.
    // Freeing them after success would free them twice.
    if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
      BN_free(r);
      BN_free(s);
      ERR_clear_error();
      return false;
    }
    // The first call only measures. The second writes and moves the pointer it is given past the
    // end, hence the separate `cursor`.
    const int length = i2d_ECDSA_SIG(sig.get(), nullptr);
    if (length <= 0) return ERR_clear_error(), false;
    der.resize(static_cast<size_t>(length));
    uint8_t* cursor = der.data();
    i2d_ECDSA_SIG(sig.get(), &cursor);
    signature = der;
  }
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // The one-shot call is needed because Ed25519 has no incremental form. Only 1 means a match: 0
  // is a mismatch and negative values are errors, so a plain truth test would accept an error.
  const bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, digest, nullptr, key.get()) == 1 &&
                  EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                                   reinterpret_cast<const uint8_t*>(input.data()), input.size()) == 1;
  if (!ok) ERR_clear_error();
  return ok;
}

}  // namespace tazu_rpc::auth::jwt::internal
