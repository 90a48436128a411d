// SessionRegistry: the sticky sessions of one worker process.
//
// A session is a state object a handler attached to a random 12-byte id,
// bound to the caller that opened it and alive until a fixed instant of the
// monotonic clock. Using a session never extends it. An entry leaves the
// registry when it is removed (closed or deleted by its client), when the
// first lookup after its expiry finds it, or when the reaper drains the
// expired ones. The registry only stores and hands out the state objects;
// exclusion between requests that share one is the handler's concern.
//
// Every operation is one hash-map operation under the registry's lock, which
// is never held while anything else runs (sealing, another lock, a state
// object's destructor).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "tazu_rpc/runtime.h"

namespace tazu_rpc::sticky {

using SessionId = std::array<uint8_t, 12>;
using MonotonicTime = std::chrono::steady_clock::time_point;
// The clock of session expiry; injectable so that expiry is tested without
// waiting.
using MonotonicClock = std::function<MonotonicTime()>;

// 12 bytes of the secure random source.
SessionId new_session_id();
// 24 lowercase hexadecimal digits, two per byte in byte order.
std::string session_id_hex(const SessionId& id);
// The id of 24 hexadecimal digits (either case), or nothing.
std::optional<SessionId> parse_session_id_hex(std::string_view text);

struct SessionEntry {
  // principal_binding of the caller that opened the session (token.h).
  std::string binding;
  MonotonicTime expires_at;
  std::shared_ptr<void> state;
};

class SessionRegistry {
 public:
  // A null clock is the steady clock.
  SessionRegistry(std::chrono::nanoseconds default_ttl, MonotonicClock clock);

  std::chrono::nanoseconds default_ttl() const { return default_ttl_; }
  MonotonicTime now() const { return clock_(); }

  // The state of `id` for `binding` (which may be a null object): nothing
  // when there is no entry, when
  // its expiry lies before now (the entry is then removed; an expiry equal
  // to now is still valid) or when it was opened under another binding (the
  // entry stays).
  std::optional<std::shared_ptr<void>> lookup(const SessionId& id, std::string_view binding);
  // Stores `entry` under `id`, replacing an entry of the same id.
  void insert(const SessionId& id, SessionEntry entry);
  // True when an entry was removed.
  bool remove(const SessionId& id);
  // Removes every entry whose expiry lies before now; answers how many.
  size_t drain_expired();
  size_t size() const;

  // While set, new sessions are refused. Nothing in the transport sets it.
  bool draining() const { return draining_.load(std::memory_order_acquire); }
  void set_draining(bool on) { draining_.store(on, std::memory_order_release); }

 private:
  struct SeededHash {
    size_t operator()(const SessionId& id) const;
  };

  const std::chrono::nanoseconds default_ttl_;
  const MonotonicClock clock_;
  mutable std::mutex mu_;
  std::unordered_map<SessionId, SessionEntry, SeededHash> sessions_;
  std::atomic<bool> draining_{false};
};

// The reaper: drains `registry` at once and then every `interval` on the
// runtime's timer, until the registry is gone or the handle is cancelled.
runtime::TimerHandle spawn_sticky_reaper(
    runtime::Runtime& runtime, std::weak_ptr<SessionRegistry> registry,
    std::chrono::steady_clock::duration interval = std::chrono::seconds(1));

}  // namespace tazu_rpc::sticky
