/*
 * Authenticates requests that carry a JWT as a bearer token. The token's kid selects a key from
 * the cache, the injected verify function turns token and key into claims, and the claims are then
 * tested for time, issuer, audience and principal before they become an AuthContext. A request
 * without a token comes back as anonymous, not as an error. Config, clocks and key cache live in
 * one Authenticator that the returned function shares with its copies. Times are whole Unix
 * seconds, with arithmetic that saturates instead of wrapping.
 */
#include "tazu_rpc/auth/jwt/authenticator.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "auth/jwt/base64.h"
#include "auth/jwt/key_cache.h"
#include "tazu_rpc/auth/jwt/fetcher.h"
#include "tazu_rpc/auth/jwt/verifier.h"
#include "tazu_rpc/auth/white_space.h"
#include "tazu_rpc/strict_json.h"

namespace tazu_rpc::auth::jwt {
namespace {

using Json = nlohmann::json;

RpcError Refuse(std::string_view message) { return RpcError::New("PermissionError", message); }

// cache stays last because its initializer reads the members config and clocks, and members are
// initialized in declaration order.
struct Authenticator {
  Authenticator(JwtConfig config_in, JwksFetchFn fetch, JwtVerifyFn verify_in, JwtClocks clocks_in)
      : config(std::move(config_in)),
        verify(std::move(verify_in)),
        clocks(std::move(clocks_in)),
        cache(config, std::move(fetch), clocks.monotonic) {}

  const JwtConfig config;
  JwtVerifyFn verify;
  JwtClocks clocks;
  internal::KeyCache cache;
};

// Strings lose their quotes; other values keep their JSON form, so the number 5 gives "5" and an
// array keeps its brackets.
std::string ClaimText(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

// aud may be one string or an array of them. Array items that are not strings are skipped, and an
// empty array matches nothing.
bool AudienceMatches(const Json& aud, const std::string& audience) {
  if (aud.is_string()) return aud.get<std::string>() == audience;
  if (!aud.is_array()) return false;
  for (const Json& item : aud) {
    if (item.is_string() && item.get<std::string>() == audience) return true;
  }
  return false;
}

Result<AuthContext> Authenticate(Authenticator& state, const AuthRequest& request) {
  const std::optional<std::string_view> token = extract_bearer(request);
  if (!token) return AuthContext::Anonymous();
  // kid is read before verify has run, so it serves only to choose the key.
  const std::optional<std::string> kid = ReadKeyId(*token);
  if (!kid) return errors::Fail(Refuse("JWT header missing 'kid'"));
  const JwtConfig& config = state.config;
  TAZU_ASSIGN_OR_RETURN(const JwksKey key, state.cache.lookup(*kid));

  Result<Claims> verified = state.verify(config, key, *token);
  if (!verified) {
    return errors::Fail(RpcError::WithMessage(
        "PermissionError",
        "JWT verification failed: " + verified.error().error_type + ": " + verified.error().message));
  }
  const Claims& claims = *verified;

  const int64_t now = UnixSeconds(state.clocks.wall());
  const auto exp = claims.find("exp");
  const std::optional<int64_t> exp_seconds =
      exp == claims.end() ? std::nullopt : ReadTimestamp(exp->second, /*allow_strings=*/true);
  if (!exp_seconds) return errors::Fail(Refuse("JWT missing or invalid 'exp' claim"));
  // Leeway extends the life of the token: with now 1000 and leeway 60, exp 940 passes and 939 is
  // expired.
  if (*exp_seconds < SaturatingSub(now, config.leeway)) return errors::Fail(Refuse("JWT expired"));
  // nbf is optional, but a value that cannot be read is refused. With now 1000 and leeway 60, nbf
  // 1060 passes and 1061 is too early.
  if (const auto nbf = claims.find("nbf"); nbf != claims.end()) {
    const std::optional<int64_t> nbf_seconds = ReadTimestamp(nbf->second, /*allow_strings=*/true);
    if (!nbf_seconds) return errors::Fail(Refuse("JWT invalid 'nbf' claim"));
    if (*nbf_seconds > SaturatingAdd(now, config.leeway)) {
      return errors::Fail(Refuse("JWT not yet valid"));
    }
  }

  const auto iss = claims.find("iss");
  if (iss == claims.end() || !iss->second.is_string()) {
    return errors::Fail(Refuse("JWT missing 'iss' claim"));
  }
  if (iss->second.get<std::string>() != config.issuer) {
    return errors::Fail(Refuse("JWT issuer mismatch"));
  }

  if (!config.allow_any_audience) {
    // A missing audience is a setup error, reported as RuntimeError, and it shows up only when a
    // token has got this far.
    if (!config.audience) {
      return errors::Fail(RpcError::New(
          "RuntimeError", "JwtConfig.audience must be set, or call with_allow_any_audience()"));
    }
    const auto aud = claims.find("aud");
    if (aud == claims.end()) return errors::Fail(Refuse("JWT missing 'aud' claim"));
    if (!AudienceMatches(aud->second, *config.audience)) {
      return errors::Fail(Refuse("JWT audience mismatch"));
    }
  }

  const auto principal = claims.find(config.principal_claim);
  if (principal == claims.end() || !principal->second.is_string() ||
      IsBlank(principal->second.get_ref<const std::string&>())) {
    return errors::Fail(RpcError::WithMessage(
        "PermissionError",
        "JWT principal claim '" + config.principal_claim + "' must be a non-blank string"));
  }

  AuthContext context;
  context.domain = "jwt:" + config.issuer;
  context.principal = principal->second.get<std::string>();
  context.authenticated = true;
  for (const auto& [name, value] : claims) context.claims.emplace(name, ClaimText(value));
  return context;
}

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// from_chars takes a leading '-' but no '+', so the plus is stripped by hand and a second sign
// after it refused: "+5" gives 5, "+-5" gives nothing. Trailing text and overflow also give
// nothing.
std::optional<int64_t> ReadDecimal(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-') || text.starts_with('+')) return std::nullopt;
  }
  if (text.empty() || text == "-") return std::nullopt;
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

JwtConfig JwtConfig::New(std::string issuer) {
  JwtConfig config;
  config.issuer = std::move(issuer);
  return config;
}
JwtConfig JwtConfig::with_audience(std::string value) && {
  audience = std::move(value);
  return std::move(*this);
}
// Wins over with_audience: Authenticate then skips the aud check even if an audience is set.
JwtConfig JwtConfig::with_allow_any_audience() && {
  allow_any_audience = true;
  return std::move(*this);
}
JwtConfig JwtConfig::with_jwks_url(std::string url) && {
  jwks_url = std::move(url);
  return std::move(*this);
}
JwtConfig JwtConfig::with_principal_claim(std::string claim) && {
  principal_claim = std::move(claim);
  return std::move(*this);
}
JwtConfig JwtConfig::with_refresh_interval(Seconds interval) && {
  refresh_interval = interval;
  return std::move(*this);
}
JwtConfig JwtConfig::with_leeway(Seconds value) && {
  leeway = value;
  return std::move(*this);
}

std::optional<std::string> ReadKeyId(std::string_view token) {
  const size_t dot = token.find('.');
  std::string segment(token.substr(0, dot));
  // Rewrites the URL alphabet to the standard one; the segment is then padded to a multiple of
  // four, so 22 symbols gain two '='. A length of 4n+1 gains three, of which the decoder strips
  // two and refuses the third.
  for (char& c : segment) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (segment.size() % 4 != 0) segment += '=';
  const std::optional<std::vector<uint8_t>> bytes =
      internal::DecodeBase64(segment, internal::Base64Form::kStandardPadded);
  if (!bytes) return std::nullopt;
  std::expected<Json, std::string> header =
      json::ReadStrict(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!header || !header->is_object()) return std::nullopt;
  const auto kid = header->find("kid");
  if (kid == header->end() || !kid->is_string()) return std::nullopt;
  return kid->get<std::string>();
}

std::optional<int64_t> ReadTimestamp(const Json& value, bool allow_strings) {
  // nlohmann counts unsigned values as integers too, so they are held back here and clamped below
  // rather than wrapped by the conversion.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<int64_t>();
  if (value.is_number_unsigned()) {
    const uint64_t v = value.get<uint64_t>();
    return v > static_cast<uint64_t>(kMax) ? kMax : static_cast<int64_t>(v);
  }
  if (value.is_number_float()) {
    // Fractions drop toward zero, 1.9 to 1 and -1.9 to -1. The range tests that follow also catch
    // infinities and must come before the cast, which is undefined outside int64_t.
    const double v = std::trunc(value.get<double>());
    if (std::isnan(v)) return std::nullopt;
    // 2^63 is the first double above the signed range.
    if (v >= 9223372036854775808.0) return kMax;
    if (v <= -9223372036854775808.0) return kMin;
    return static_cast<int64_t>(v);
  }
  // An oversized number in a string gives nullopt, unlike a JSON number, which is clamped.
  if (allow_strings && value.is_string()) return ReadDecimal(value.get_ref<const std::string&>());
  return std::nullopt;
}

namespace {
int64_t Clamp(__int128 value) {
  if (value > kMax) return kMax;
  if (value < kMin) return kMin;
  return static_cast<int64_t>(value);
}
}  // namespace

// The sum is formed in 128 bits, where it cannot overflow, and then clamped: a leeway of kMax
// added to 1000 gives kMax.
int64_t SaturatingAdd(int64_t now, Seconds by) {
  return Clamp(static_cast<__int128>(now) + static_cast<__int128>(by.count()));
}

int64_t SaturatingSub(int64_t now, Seconds by) {
  return Clamp(static_cast<__int128>(now) - static_cast<__int128>(by.count()));
}

// Times before 1970 count as 0.
int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  const int64_t since = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return since < 0 ? 0 : since;
}

AuthenticateFn jwt_authenticate_with(JwtConfig config, JwksFetchFn fetch, JwtVerifyFn verify,
                                     JwtClocks clocks) {
  auto state = std::make_shared<Authenticator>(std::move(config), std::move(fetch),
                                               std::move(verify), std::move(clocks));
  return [state](const AuthRequest& request) { return Authenticate(*state, request); };
}

AuthenticateFn jwt_authenticate(JwtConfig config) {
  return jwt_authenticate_with(std::move(config), default_jwks_fetcher(), default_jwt_verify());
}

}  // namespace tazu_rpc::auth::jwt
