#include "auth/jwt/key_cache.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "logging/burst_log.h"

namespace tazu_rpc::auth::jwt::internal {
namespace {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

// The refresher looks at its clock at least this often, whatever it waits
// for, so that an injected clock moved by hand is noticed too.
constexpr auto kLongestSleep = std::chrono::seconds(30);

// Whether `elapsed` is at least `wanted`, without overflowing either.
bool AtLeast(Duration elapsed, Seconds wanted) {
  const __int128 elapsed_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  return elapsed_ns >= static_cast<__int128>(wanted.count()) * 1'000'000'000;
}

Duration Since(Instant now, Instant then) { return now > then ? now - then : Duration::zero(); }

// `from` plus `by`, saturating at the clock's end.
Instant Later(Instant from, Seconds by) {
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(Instant::max() - from).count();
  if (by.count() >= static_cast<uint64_t>(room)) return Instant::max();
  return from + std::chrono::seconds(static_cast<int64_t>(by.count()));
}

RpcError UnknownKid(const std::string& kid) {
  return RpcError::WithMessage("PermissionError", "unknown JWT kid: " + kid);
}

struct Snapshot {
  std::unordered_map<std::string, JwksKey> keys;
  Instant fetched_at;
};

}  // namespace

struct KeyCache::State {
  State(const JwtConfig& config, JwksFetchFn fetch_in, MonotonicClock monotonic_in)
      : url(config.jwks_url),
        interval(config.refresh_interval),
        fetch(std::move(fetch_in)),
        monotonic(std::move(monotonic_in)),
        failure_log(logging::Level::kWarn, kAuthTarget, kFetchFailedMessage, monotonic) {}

  const std::optional<std::string> url;
  const Seconds interval;
  const JwksFetchFn fetch;
  const MonotonicClock monotonic;
  logging::BurstLog failure_log;

  std::mutex mu;
  // Wakes the refresher (a fetch is wanted, or it is to stop) and the
  // requests waiting for a fetch to end.
  std::condition_variable changed;
  std::shared_ptr<const Snapshot> set;
  bool started = false;
  bool stopping = false;
  bool fetching = false;
  // The refresher, until the cache goes.
  std::thread refresher;
  // When the running fetch began, by the real clock: requests wait by it.
  Instant fetch_began{};
  // A request for an unknown kid asked for a fetch.
  bool wanted = false;
  uint64_t completed = 0;
  // Fetches failed since the last one that succeeded, the last one's error,
  // and when the next may run.
  uint32_t failures = 0;
  std::optional<RpcError> last_failure;
  Instant retry_at{};

  bool OlderThan(Instant now, Seconds age) const {
    return set && AtLeast(Since(now, set->fetched_at), age);
  }
  bool Stale(Instant now) const { return OlderThan(now, interval); }
  bool Pausing(Instant now) const { return failures > 0 && now < retry_at; }

  // Whether a request for a kid that the set lacks may have it fetched now.
  bool UnknownKidMayFetch(Instant now) const {
    return !Pausing(now) && (!set || OlderThan(now, std::min(interval, kUnknownKidCooldown)));
  }

  // Whether the refresher fetches now. A set is refreshed by age alone only
  // with an interval: with none, only unknown kids fetch.
  bool Due(Instant now) const {
    if (Pausing(now)) return false;
    if (wanted) return UnknownKidMayFetch(now);
    return set && Stale(now) && interval.count() > 0;
  }

  // How long the refresher may sleep before it looks again.
  Duration Sleep(Instant now) const {
    Duration sleep = kLongestSleep;
    if (Pausing(now)) {
      sleep = std::min(sleep, Since(retry_at, now));
    } else if (set && interval.count() > 0) {
      sleep = std::min(sleep, Since(Later(set->fetched_at, interval), now));
    }
    return std::max<Duration>(sleep, std::chrono::milliseconds(1));
  }

  Seconds Pause() const {
    const uint32_t doublings = std::min<uint32_t>(failures - 1, 16);
    return std::min(Seconds(kFirstRetry.count() << doublings), kLongestRetry);
  }

  Result<Jwks> Fetch() const {
    try {
      return fetch(*url);
    } catch (const std::exception&) {
      // The fetch function broke its contract; the set stays as it was.
      return errors::Fail("RuntimeError", "jwks fetch failed");
    }
  }

  void Publish(Jwks document) {
    auto snapshot = std::make_shared<Snapshot>();
    for (JwksKey& key : document.keys) {
      if (!key.kid) continue;
      std::string id = *key.kid;
      snapshot->keys.insert_or_assign(std::move(id), std::move(key));
    }
    snapshot->fetched_at = monotonic();
    set = std::move(snapshot);
    failures = 0;
    last_failure.reset();
  }

  // The refresher's loop; it holds the state, so it may outlive the cache.
  static void Run(const std::shared_ptr<State>& state) {
    State& s = *state;
    std::unique_lock lock(s.mu);
    while (!s.stopping) {
      const Instant now = s.monotonic();
      if (!s.Due(now)) {
        s.changed.wait_for(lock, s.Sleep(now));
        continue;
      }
      s.fetching = true;
      s.wanted = false;
      s.fetch_began = std::chrono::steady_clock::now();
      lock.unlock();
      Result<Jwks> document = s.Fetch();
      lock.lock();
      s.fetching = false;
      // A cache gone while the fetch ran: its clock may be gone too.
      if (s.stopping) {
        ++s.completed;
        break;
      }
      // The fetch's line is written before the requests waiting for it are
      // let go: what they are told has been logged by then, on the clock of
      // the fetch's end.
      std::function<void()> say;
      if (document) {
        const uint32_t ended = s.failures;
        s.Publish(std::move(*document));
        if (ended > 0) {
          say = [&s, ended, keys = s.set->keys.size()] {
            logging::Log(
                logging::Level::kInfo, kAuthTarget, kFetchRecoveredMessage,
                {{"url", *s.url}, {"failures", std::to_string(ended)}, {"keys", std::to_string(keys)}});
          };
        }
      } else {
        ++s.failures;
        const Seconds pause = s.Pause();
        s.retry_at = Later(s.monotonic(), pause);
        s.last_failure = document.error();
        say = [&s, reason = document.error().message, failures = s.failures,
               kept = s.set ? std::to_string(s.set->keys.size()) : "none", pause] {
          s.failure_log.Record({{"url", *s.url},
                                {"reason", reason},
                                {"failures", std::to_string(failures)},
                                {"kept_keys", kept},
                                {"retry_in_seconds", std::to_string(pause.count())}});
        };
      }
      if (say) {
        lock.unlock();
        say();
        lock.lock();
      }
      ++s.completed;
      s.changed.notify_all();
    }
  }

  // Starts the refresher once; a failure to start is tried again by the
  // next lookup.
  void Start(const std::shared_ptr<State>& self) {
    if (started || !url) return;
    try {
      refresher = std::thread(Run, self);
      started = true;
    } catch (const std::system_error&) {}
  }
};

KeyCache::KeyCache(const JwtConfig& config, JwksFetchFn fetch, MonotonicClock monotonic)
    : state_(std::make_shared<State>(config, std::move(fetch), std::move(monotonic))) {}

KeyCache::~KeyCache() {
  std::thread refresher;
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
    state_->changed.notify_all();
    refresher = std::move(state_->refresher);
    // A refresher inside a fetch ends when the fetch does, which may take
    // the fetch's whole time limit: it is left to end on its own, holding
    // the state. One that waits ends at once and is joined, so that nothing
    // of it outlives the cache: not its thread's library state either,
    // which a process ending meanwhile would report as lost.
    if (state_->fetching && refresher.joinable()) refresher.detach();
  }
  if (refresher.joinable()) refresher.join();
}

Result<JwksKey> KeyCache::lookup(const std::string& kid) {
  State& s = *state_;
  const Instant arrived = std::chrono::steady_clock::now();
  std::unique_lock lock(s.mu);
  s.Start(state_);
  const Instant now = s.monotonic();
  if (s.set) {
    if (const auto it = s.set->keys.find(kid); it != s.set->keys.end()) {
      // The refresher may sleep past an injected clock's jump: a hit in a
      // set due for a refresh reminds it, and does not wait for it.
      if (!s.fetching && s.Due(now)) s.changed.notify_all();
      return it->second;
    }
  }
  if (!s.url) return errors::Fail("RuntimeError", "JwtConfig.jwks_url must be set to refresh");

  const uint64_t seen = s.completed;
  if (!s.fetching) {
    if (!s.UnknownKidMayFetch(now)) {
      if (s.last_failure) return errors::Fail(*s.last_failure);
      return errors::Fail(UnknownKid(kid));
    }
    s.wanted = true;
    s.changed.notify_all();
  }
  while (s.completed == seen && !s.stopping) {
    Instant deadline = arrived + kUnknownKidWait;
    if (s.fetching) deadline = std::min(deadline, s.fetch_began + kUnknownKidWait);
    if (std::chrono::steady_clock::now() >= deadline) break;
    s.changed.wait_until(lock, deadline);
  }
  if (s.completed == seen) return errors::Fail(UnknownKid(kid));
  if (s.set) {
    if (const auto it = s.set->keys.find(kid); it != s.set->keys.end()) return it->second;
  }
  if (s.last_failure) return errors::Fail(*s.last_failure);
  return errors::Fail(UnknownKid(kid));
}

}  // namespace tazu_rpc::auth::jwt::internal
