// The key cache of one JWT authenticator: the last fetched key set by kid.
//
// Two locks. The cache lock guards the published set and the record of the
// last fetch and is only ever held for a lookup or a swap, so a kid that is
// cached never waits for the network. The fetch lock lets one fetch run at a
// time; requests for unknown kids queue on it and, once through, look again
// before fetching (the double check that turns a burst into one fetch).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "tazu_rpc/auth/jwt/authenticator.h"

namespace tazu_rpc::auth::jwt::internal {

class KeyCache {
 public:
  using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

  KeyCache(JwksFetchFn fetch, MonotonicClock monotonic)
      : fetch_(std::move(fetch)), monotonic_(std::move(monotonic)) {}

  // A copy of the key with id `kid`, fetching the set when the rules allow.
  Result<JwksKey> lookup(const std::string& kid, const JwtConfig& config);

 private:
  struct Snapshot {
    std::unordered_map<std::string, JwksKey> keys;
    std::chrono::steady_clock::time_point fetched_at;
  };
  using SnapshotPtr = std::shared_ptr<const Snapshot>;

  // Runs one fetch (the fetch lock held) and publishes its outcome.
  Result<void> fetch_and_publish(const std::string& url);
  // A hit in a set old enough to be refreshed.
  Result<JwksKey> refresh_stale(const std::string& kid, const JwtConfig& config,
                                const SnapshotPtr& seen, const JwksKey& cached);
  // The key in the current set, or "unknown JWT kid".
  Result<JwksKey> find_current(const std::string& kid);
  std::chrono::steady_clock::duration age(const Snapshot& snapshot) const;

  const JwksFetchFn fetch_;
  const MonotonicClock monotonic_;

  std::mutex fetch_mu_;

  std::mutex cache_mu_;
  SnapshotPtr cache_;
  // Fetches completed so far, and the error of the last one when it failed.
  uint64_t attempts_ = 0;
  std::optional<RpcError> last_failure_;
  // When a refresh of a stale set last failed.
  std::optional<std::chrono::steady_clock::time_point> stale_refresh_failed_at_;
};

}  // namespace tazu_rpc::auth::jwt::internal
