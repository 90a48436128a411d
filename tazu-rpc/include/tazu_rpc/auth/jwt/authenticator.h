// The JWT bearer authenticator: a compact JWS presented as a bearer token,
// its key found by "kid" in a key set fetched from a configured URL and
// cached per authenticator, its signature, time window, issuer and audience
// checked, and one claim taken as the principal.
//
// On success the context has domain "jwt:" + issuer, the principal claim's
// text as it stands, and every payload claim (strings without quotes, other
// values as compact JSON). A request without a bearer token is anonymous.
//
// Key cache. The set is refreshed off the request path, by a thread of the
// authenticator's own, once it is older than refresh_interval, so that a key
// withdrawn from the published set is refused within about the interval and
// one fetch. A known kid is served from the cache without waiting for
// anything. An unknown kid may have the set fetched once it is 30 seconds
// old (or refresh_interval, when that is shorter), so that a newly
// published key works moments after its first token while made-up kids make
// at most one fetch per 30 seconds (a burst of requests for one new kid
// makes one fetch); it waits for that fetch a couple of seconds at most
// ("unknown JWT kid: " after that). A failed fetch keeps the last good set,
// is logged once per burst, and is tried again after a pause that grows
// while fetches keep failing; an unknown kid meanwhile gets its error.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tazu_rpc/auth/auth_request.h"
#include "tazu_rpc/auth/jwt/jwks.h"
#include "tazu_rpc/errors.h"

namespace tazu_rpc::auth::jwt {

// Whole seconds, unsigned as configured; arithmetic on them saturates.
using Seconds = std::chrono::duration<uint64_t>;

struct JwtConfig {
  // What "iss" must equal byte for byte; also the context's domain.
  std::string issuer;
  // What "aud" must carry unless allow_any_audience.
  std::optional<std::string> audience;
  bool allow_any_audience = false;
  // Where the key set lives; without it no key can ever be found.
  std::optional<std::string> jwks_url;
  std::string principal_claim = "sub";
  // How old the cached set must be before it is fetched again; an unknown
  // kid may have it fetched sooner, after a cool-down of 30 seconds at most
  // (0: every unknown kid may, and the set is never refreshed by age alone).
  Seconds refresh_interval{600};
  // Allowance for clock differences in the "exp" and "nbf" checks.
  Seconds leeway{30};

  static JwtConfig New(std::string issuer);
  JwtConfig with_audience(std::string audience) &&;
  JwtConfig with_allow_any_audience() &&;
  JwtConfig with_jwks_url(std::string url) &&;
  JwtConfig with_principal_claim(std::string claim) &&;
  JwtConfig with_refresh_interval(Seconds interval) &&;
  JwtConfig with_leeway(Seconds leeway) &&;
};

// A verified payload: claim name to JSON value.
using Claims = std::map<std::string, nlohmann::json>;

// Fetches the key set at a URL.
using JwksFetchFn = std::function<Result<Jwks>(std::string_view url)>;
// Checks the token's signature with the key (and may check more); returns
// the payload's claims.
using JwtVerifyFn =
    std::function<Result<Claims>(const JwtConfig&, const JwksKey&, std::string_view token)>;

// The clocks an authenticator reads: the wall clock for the time window, the
// monotonic clock for the key cache's age. Tests inject both.
struct JwtClocks {
  std::function<std::chrono::system_clock::time_point()> wall = [] {
    return std::chrono::system_clock::now();
  };
  std::function<std::chrono::steady_clock::time_point()> monotonic = [] {
    return std::chrono::steady_clock::now();
  };
};

// The authenticator with the default fetcher and verifier.
AuthenticateFn jwt_authenticate(JwtConfig config);

// The authenticator with the caller's fetcher, verifier and clocks, and an
// empty key cache of its own. Does no input or output.
AuthenticateFn jwt_authenticate_with(JwtConfig config, JwksFetchFn fetch, JwtVerifyFn verify,
                                     JwtClocks clocks = {});

// The "kid" of a token's header segment (either base64 alphabet, padded or
// not); nothing when the segment is not a JSON object with a string "kid".
std::optional<std::string> ReadKeyId(std::string_view token);

// A timestamp claim ("exp", "nbf") in seconds: integers as they are (above
// the signed range: its maximum), other numbers truncated toward zero and
// clamped, decimal integer strings when `allow_strings`; nothing otherwise.
std::optional<int64_t> ReadTimestamp(const nlohmann::json& value, bool allow_strings);

// Whole seconds since the Unix epoch; 0 for a time before it.
int64_t UnixSeconds(std::chrono::system_clock::time_point t);

// `now` moved by `by` seconds, saturating at the signed 64-bit range.
int64_t SaturatingAdd(int64_t now, Seconds by);
int64_t SaturatingSub(int64_t now, Seconds by);

}  // namespace tazu_rpc::auth::jwt
