// The key cache of one JWT authenticator: the last good key set by kid, kept
// fresh off the request path.
//
// A refresher thread of the cache's own, started by the first lookup, runs
// every fetch, one at a time: when the set is older than the refresh
// interval (so that a key withdrawn at the identity provider stops working
// within about the interval and one fetch), and when a request asks for a
// kid that the set does not hold and the set is old enough to look again:
// kUnknownKidCooldown old, or the interval when that is shorter. A key the
// provider has just published is then found within moments of its first
// token, not an interval later, while tokens with made-up kids, however
// many, fetch no more than once per cool-down.
//
// A lookup never waits for the network, with one exception: a request for
// an unknown kid waits for the fetch it asked for or found running, but no
// longer than kUnknownKidWait after its own arrival or that fetch's start,
// whichever is earlier. So a key server that stalls holds each request for
// moments at most, and only in the first moments of each fetch.
//
// A failed fetch keeps the last good set and is logged (once per burst,
// with the URL and the reason); the next try waits a pause that doubles
// while fetches keep failing, up to kLongestRetry. Meanwhile a request for
// an unknown kid is answered with the failure, since the set it would be
// judged by is not known to be current. The fetch that ends such a run is
// logged too (kFetchRecoveredMessage, with the URL, how many failures it
// ends and how many keys it brought), so that the operator sees the end of
// the outage, not only its first moments.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tazu_rpc/auth/jwt/authenticator.h"

namespace tazu_rpc::auth::jwt::internal {

inline constexpr std::string_view kAuthTarget = "tazu_rpc.auth";
inline constexpr std::string_view kFetchFailedMessage = "JWKS fetch failed";
inline constexpr std::string_view kFetchRecoveredMessage = "JWKS fetch succeeded after failures";

inline constexpr std::chrono::milliseconds kUnknownKidWait{2000};
inline constexpr Seconds kUnknownKidCooldown{30};
inline constexpr Seconds kFirstRetry{5};
inline constexpr Seconds kLongestRetry{60};

class KeyCache {
 public:
  using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

  KeyCache(const JwtConfig& config, JwksFetchFn fetch, MonotonicClock monotonic);
  // Stops the refresher: at once when it is idle; a fetch it is running
  // finishes on its own (within the fetcher's time-out) and is dropped.
  ~KeyCache();
  KeyCache(const KeyCache&) = delete;
  KeyCache& operator=(const KeyCache&) = delete;

  // A copy of the key with id `kid`, or "unknown JWT kid: ", the last
  // fetch's error, or the missing-URL error.
  Result<JwksKey> lookup(const std::string& kid);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tazu_rpc::auth::jwt::internal
