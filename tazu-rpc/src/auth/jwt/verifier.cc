/*
 * Verifies a compact JWT against one JWKS key and returns its claims. Verify runs the checks in a
 * fixed order: header and algorithm, whether key and algorithm fit together, building the key, the
 * signature, and only then the payload and its times. Nothing in the payload is parsed before the
 * signature over it has matched. Every refusal is a PermissionError whose text names the step that
 * failed.
 */
#include "tazu_rpc/auth/jwt/verifier.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <array>
#include <memory>
#include <optional>
#include <utility>

#include "auth/jwt/base64.h"
#include "auth/jwt/evp_key.h"
#include "tazu_rpc/strict_json.h"

namespace tazu_rpc::auth::jwt {
namespace {

using internal::Base64Form;
using internal::DecodeBase64;
using Json = nlohmann::json;

// Verify and BuildKey make their refusals through this, so they share one error type.
RpcError Refuse(std::string message) {
  return RpcError::WithMessage("PermissionError", std::move(message));
}

// The twelve names a header or key "alg" may hold, compared exactly.
constexpr std::array<std::string_view, 12> kKnownAlgorithms = {"HS256", "HS384", "HS512", "ES256",
                                                               "ES384", "RS256", "RS384", "RS512",
                                                               "PS256", "PS384", "PS512", "EdDSA"};

bool IsKnownAlgorithm(std::string_view alg) {
  for (std::string_view known : kKnownAlgorithms) {
    if (alg == known) return true;
  }
  return false;
}

// The parts of a compact token: the header segment is what precedes the
// second-to-last dot, so a token of four segments has a header with a dot
// in it, which is not base64url.
struct TokenParts {
  // All four are views into the token's text, which must outlive them.
  std::string_view header;
  std::string_view payload;
  std::string_view signature;
  // The header, dot and payload exactly as received. The signature covers this text, so it must
  // not be rebuilt from decoded parts.
  std::string_view signing_input;
};

// Cuts at the last two dots. For "aa.bb.cc", `last` is 5 and `second` is 2, giving "aa", "bb",
// "cc" and the signing input "aa.bb". Segments may come out empty here; decoding and parsing deal
// with those.
std::optional<TokenParts> SplitToken(std::string_view token) {
  const size_t last = token.rfind('.');
  // With the only dot at 0, `last - 1` would wrap round and the next search would find the same
  // dot again.
  if (last == std::string_view::npos || last == 0) return std::nullopt;
  const size_t second = token.rfind('.', last - 1);
  if (second == std::string_view::npos) return std::nullopt;
  return TokenParts{token.substr(0, second), token.substr(second + 1, last - second - 1),
                    token.substr(last + 1), token.substr(0, last)};
}

std::expected<Json, std::string> DecodeSegmentJson(std::string_view segment) {
  const std::optional<std::vector<uint8_t>> bytes = DecodeBase64(segment, Base64Form::kUrlUnpadded);
  if (!bytes) return std::unexpected("not base64url without padding");
  return json::ReadStrict(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

// The header parameters the JWS and JWA standards define: a "crit" may not
// list them, since what they mean is already understood.
constexpr std::array<std::string_view, 11> kStandardHeaderParameters = {
    "alg", "jku", "jwk", "kid", "x5u", "x5c", "x5t", "x5t#S256", "typ", "cty", "crit"};

// Why the header's "crit" makes the token invalid, if it does. "crit" names
// the extensions a verifier must understand and process; this one
// understands none, so a token that needs any is refused, as is a "crit"
// that is no list, an empty one, or one that names a standard parameter.
std::optional<std::string> CriticalFault(const Json& header) {
  const auto crit = header.find("crit");
  if (crit == header.end()) return std::nullopt;
  if (!crit->is_array()) return "crit is not a list of names";
  if (crit->empty()) return "crit is empty";
  // The loop only picks the message: a non-empty list is refused whichever way it ends.
  for (const Json& name : *crit) {
    if (!name.is_string()) return "crit is not a list of names";
    for (std::string_view standard : kStandardHeaderParameters) {
      if (name.get_ref<const std::string&>() == standard)
        return "crit names a standard header parameter";
    }
  }
  return "crit lists an extension this server does not understand";
}

// The header's algorithm, or the description of why it has none.
std::expected<std::string, std::string> ReadHeaderAlgorithm(std::string_view token) {
  const std::optional<TokenParts> parts = SplitToken(token);
  if (!parts) return std::unexpected("not a compact JWS of three segments");
  std::expected<Json, std::string> header = DecodeSegmentJson(parts->header);
  if (!header) return std::unexpected(std::move(header).error());
  if (!header->is_object()) return std::unexpected("not a JSON object");
  const auto alg = header->find("alg");
  if (alg == header->end()) return std::unexpected("missing alg");
  if (!alg->is_string()) return std::unexpected("alg is not a string");
  std::string name = alg->get<std::string>();
  // The comparison is exact, so "none" and "rs256" both stop here. A name that passes is merely
  // recognised; Permitted decides whether the key may use it.
  if (!IsKnownAlgorithm(name)) return std::unexpected("unknown alg");
  // Checked last, so a token with both a bad alg and a bad crit is reported for its alg.
  if (std::optional<std::string> fault = CriticalFault(*header))
    return std::unexpected(std::move(*fault));
  return name;
}

// Ties the token's algorithm to the key's type. The HS names match no row, so a public key is
// never used as a shared secret. The PS names match none either: VerifySignature sets no PSS
// padding, so a row for them here would not be enough.
bool Permitted(std::string_view kty, std::string_view alg) {
  if (kty == "RSA") return alg == "RS256" || alg == "RS384" || alg == "RS512";
  if (kty == "EC") return alg == "ES256" || alg == "ES384";
  // Reached only for OKP, because Verify has refused other types before calling.
  return alg == "EdDSA";  // kty "OKP"
}

// Goes by the name's ending, so ES256 and RS256 share SHA-256. The null for EdDSA is what
// VerifySignature expects for Ed25519.
const EVP_MD* DigestFor(std::string_view alg) {
  if (alg.ends_with("256")) return EVP_sha256();
  if (alg.ends_with("384")) return EVP_sha384();
  if (alg.ends_with("512")) return EVP_sha512();
  return nullptr;  // EdDSA hashes internally
}

// Expects a kty and alg that Permitted has accepted: what is neither RSA nor EC is treated as OKP,
// and for EC whatever is not ES256 as ES384.
Result<internal::EvpKey> BuildKey(const JwksKey& key, std::string_view alg) {
  if (key.kty == "RSA") {
    if (!key.n) return errors::Fail(Refuse("JWKS RSA key missing n"));
    if (!key.e) return errors::Fail(Refuse("JWKS RSA key missing e"));
    std::expected<internal::EvpKey, std::string> built = internal::RsaPublicKey(*key.n, *key.e);
    if (!built) return errors::Fail(Refuse("RSA key: " + built.error()));
    return std::move(*built);
  }
  if (key.kty == "EC") {
    if (!key.x) return errors::Fail(Refuse("JWKS EC key missing x"));
    if (!key.y) return errors::Fail(Refuse("JWKS EC key missing y"));
    // The curve follows the token's algorithm, and the key must then fit it: a P-384 key under
    // ES256 has 48-byte coordinates where 32 are required, and is refused.
    const internal::Curve curve = alg == "ES256" ? internal::Curve::kP256 : internal::Curve::kP384;
    std::expected<internal::EvpKey, std::string> built = internal::EcPublicKey(curve, *key.x, *key.y);
    if (!built) return errors::Fail(Refuse("EC key: " + built.error()));
    return std::move(*built);
  }
  if (!key.x) return errors::Fail(Refuse("JWKS OKP key missing x"));
  std::expected<internal::EvpKey, std::string> built = internal::Ed25519PublicKey(*key.x);
  if (!built) return errors::Fail(Refuse("Ed key: " + built.error()));
  return std::move(*built);
}

// Checks the signature of `parts`; the description of a refusal otherwise.
std::optional<std::string> CheckSignature(const internal::EvpKey& key, std::string_view alg,
                                          const TokenParts& parts) {
  const std::optional<std::vector<uint8_t>> signature =
      DecodeBase64(parts.signature, Base64Form::kUrlUnpadded);
  if (!signature) return "signature is not base64url without padding";
  // ECDSA signatures arrive as raw r and s and need converting. The prefix is case-sensitive, so
  // "EdDSA" does not match it.
  if (!internal::VerifySignature(key, DigestFor(alg), alg.starts_with("ES"), *signature,
                                 parts.signing_input)) {
    return "invalid signature";
  }
  return std::nullopt;
}

// `now` is in Unix seconds. `key` is the one the caller picked; the header's kid is not compared
// with it here.
Result<Claims> Verify(const JwtConfig& config, const JwksKey& key, std::string_view token, int64_t now) {
  std::expected<std::string, std::string> alg = ReadHeaderAlgorithm(token);
  if (!alg) return errors::Fail(Refuse("JWT header: " + alg.error()));
  if (key.kty != "RSA" && key.kty != "EC" && key.kty != "OKP") {
    return errors::Fail(Refuse("unsupported JWKS key type: " + key.kty));
  }
  if (!Permitted(key.kty, *alg))
    return errors::Fail(Refuse("JWT alg not permitted for this JWKS key"));
  // A key's own alg narrows what Permitted allows: an RSA key marked RS256 refuses an RS512 token.
  // Without one, any algorithm permitted for the type will do.
  if (key.alg) {
    if (!IsKnownAlgorithm(*key.alg)) return errors::Fail(Refuse("unsupported alg " + *key.alg));
    if (*key.alg != *alg) return errors::Fail(Refuse("JWT alg mismatches JWKS key alg"));
  }
  TAZU_ASSIGN_OR_RETURN(const internal::EvpKey verification_key, BuildKey(key, *alg));

  // Splitting cannot fail here, since ReadHeaderAlgorithm has already split the same token.
  const TokenParts parts = *SplitToken(token);
  auto refuse = [](std::string_view description) {
    return errors::Fail(Refuse("JWT verify: " + std::string(description)));
  };
  if (std::optional<std::string> fault = CheckSignature(verification_key, *alg, parts)) {
    return refuse(*fault);
  }
  std::expected<Json, std::string> payload = DecodeSegmentJson(parts.payload);
  if (!payload) return refuse("payload: " + payload.error());
  if (!payload->is_object()) return refuse("payload is not a JSON object");
  // A token without exp is refused, so none is accepted as lasting for ever.
  const auto exp = payload->find("exp");
  if (exp == payload->end()) return refuse("missing required claim exp");
  const std::optional<int64_t> exp_seconds = ReadTimestamp(*exp, /*allow_strings=*/false);
  if (!exp_seconds) return refuse("exp is not a number");
  // The limit itself still passes: with now 1000 and a leeway of 60, exp 940 is accepted and 939
  // is expired.
  if (*exp_seconds < SaturatingSub(now, config.leeway)) return refuse("token expired");
  const auto nbf = payload->find("nbf");
  // nbf is optional, but once present it must be a number.
  if (nbf != payload->end()) {
    const std::optional<int64_t> nbf_seconds = ReadTimestamp(*nbf, /*allow_strings=*/false);
    if (!nbf_seconds) return refuse("nbf is not a number");
    // The mirror of the exp check: with now 1000 and a leeway of 60, nbf 1060 is accepted and 1061
    // is too early.
    if (*nbf_seconds > SaturatingAdd(now, config.leeway)) return refuse("token not yet valid");
  }
  Claims claims;
  // Moves the values out, so `payload` and the iterators into it must not be read afterwards. exp
  // and nbf stay among the claims.
  for (auto& [name, value] : payload->items()) claims.emplace(name, std::move(value));
  return claims;
}

}  // namespace

// The clock is read on each verification, not once here, so a long-lived verifier keeps judging by
// the current time. What the clock refers to must live as long as the returned function.
JwtVerifyFn MakeJwtVerifier(std::function<std::chrono::system_clock::time_point()> wall_clock) {
  return [wall_clock = std::move(wall_clock)](const JwtConfig& config, const JwksKey& key,
                                              std::string_view token) -> Result<Claims> {
    return Verify(config, key, token, UnixSeconds(wall_clock()));
  };
}

// The system clock is used because exp and nbf are calendar times, which a steady clock cannot be
// compared with.
JwtVerifyFn default_jwt_verify() {
  return MakeJwtVerifier([] { return std::chrono::system_clock::now(); });
}

}  // namespace tazu_rpc::auth::jwt
