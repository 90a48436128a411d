#include "auth/jwt/key_cache.h"

#include <algorithm>
#include <exception>

namespace tazu_rpc::auth::jwt::internal {
namespace {

// A set this old is refreshed on a hit, so that a withdrawn key stops
// working within about this time.
constexpr Seconds kMaxKeySetAge{3600};
// After a failed refresh of a stale set, hits try again no sooner than this.
constexpr Seconds kMinStaleRetry{60};

// Whether `elapsed` is at least `wanted`, without overflowing either.
bool AtLeast(std::chrono::steady_clock::duration elapsed, Seconds wanted) {
  const __int128 elapsed_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  return elapsed_ns >= static_cast<__int128>(wanted.count()) * 1'000'000'000;
}

}  // namespace

std::chrono::steady_clock::duration KeyCache::age(const Snapshot& snapshot) const {
  const auto now = monotonic_();
  return now > snapshot.fetched_at ? now - snapshot.fetched_at
                                   : std::chrono::steady_clock::duration::zero();
}

Result<JwksKey> KeyCache::lookup(const std::string& kid, const JwtConfig& config) {
  SnapshotPtr seen;
  uint64_t seen_attempts;
  {
    std::lock_guard lock(cache_mu_);
    seen = cache_;
    seen_attempts = attempts_;
  }
  if (seen && !seen->keys.empty()) {
    if (const auto it = seen->keys.find(kid); it != seen->keys.end()) {
      if (!AtLeast(age(*seen), std::max(config.refresh_interval, kMaxKeySetAge))) return it->second;
      return refresh_stale(kid, config, seen, it->second);
    }
  }
  if (!config.jwks_url) {
    return errors::Fail("RuntimeError", "JwtConfig.jwks_url must be set to refresh");
  }

  std::unique_lock fetching(fetch_mu_);
  bool fetch = false;
  {
    std::lock_guard lock(cache_mu_);
    if (cache_ != seen) {
      // A newer set was published while this request queued: it is the
      // answer, even when a later fetch failed.
    } else if (attempts_ != seen_attempts && last_failure_) {
      // A fetch that ran while this request queued, and failed: its error is
      // this request's answer too, rather than one more try straight away.
      return errors::Fail(*last_failure_);
    } else {
      fetch = !cache_ || AtLeast(age(*cache_), config.refresh_interval);
    }
  }
  if (fetch) TAZU_RETURN_NOT_OK(fetch_and_publish(*config.jwks_url));
  fetching.unlock();
  return find_current(kid);
}

Result<JwksKey> KeyCache::refresh_stale(const std::string& kid, const JwtConfig& config,
                                        const SnapshotPtr& seen, const JwksKey& cached) {
  {
    std::lock_guard lock(cache_mu_);
    if (stale_refresh_failed_at_ && !AtLeast(monotonic_() - *stale_refresh_failed_at_,
                                             std::max(config.refresh_interval, kMinStaleRetry))) {
      return cached;
    }
  }
  if (!config.jwks_url) return cached;
  // A hit never waits: when a fetch is already running, the cached key
  // serves until it has finished.
  std::unique_lock fetching(fetch_mu_, std::try_to_lock);
  if (!fetching.owns_lock()) return cached;
  bool fetch;
  {
    std::lock_guard lock(cache_mu_);
    fetch = cache_ == seen;
  }
  if (fetch && !fetch_and_publish(*config.jwks_url)) {
    std::lock_guard lock(cache_mu_);
    stale_refresh_failed_at_ = monotonic_();
    return cached;
  }
  fetching.unlock();
  return find_current(kid);
}

Result<void> KeyCache::fetch_and_publish(const std::string& url) {
  Result<Jwks> document = errors::Fail("RuntimeError", "jwks fetch failed");
  try {
    document = fetch_(url);
  } catch (const std::exception&) {
    // The fetch function broke its contract; the cache stays as it was.
  }
  if (!document) {
    std::lock_guard lock(cache_mu_);
    ++attempts_;
    last_failure_ = document.error();
    return errors::Fail(document.error());
  }
  auto snapshot = std::make_shared<Snapshot>();
  for (JwksKey& key : document->keys) {
    if (!key.kid) continue;
    std::string id = *key.kid;
    snapshot->keys.insert_or_assign(std::move(id), std::move(key));
  }
  snapshot->fetched_at = monotonic_();
  std::lock_guard lock(cache_mu_);
  ++attempts_;
  last_failure_.reset();
  stale_refresh_failed_at_.reset();
  cache_ = std::move(snapshot);
  return {};
}

Result<JwksKey> KeyCache::find_current(const std::string& kid) {
  std::lock_guard lock(cache_mu_);
  if (cache_) {
    if (const auto it = cache_->keys.find(kid); it != cache_->keys.end()) return it->second;
  }
  return errors::Fail(RpcError::WithMessage("PermissionError", "unknown JWT kid: " + kid));
}

}  // namespace tazu_rpc::auth::jwt::internal
