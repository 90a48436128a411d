/*
 * Stores live sessions in a mutex-guarded map from random ids to entries that carry a state
 * object, a caller binding and a deadline. Lookup hands out a shared pointer to the state, so a
 * call that holds one can go on using it after the entry is removed. Expired entries leave either
 * when a lookup meets them or when drain_expired sweeps the map, which the reaper timer does at
 * each interval. The helpers at the top make ids and turn them into hex and back.
 */
#include "tazu_rpc/sticky/registry.h"

#include <sodium.h>

#include <vector>

#include "crypto/random_block.h"
#include "tazu_rpc/crypto/sodium.h"

namespace tazu_rpc::sticky {
namespace {

// The per-process key of the map's hash, so that the bucket of an id is not
// predictable from outside.
const std::array<uint8_t, crypto_shorthash_KEYBYTES>& HashKey() {
  // A function-local static is initialised once even under concurrent first calls, and the key
  // must then stay the same, or stored ids would no longer be found in their buckets.
  static const auto key = [] {
    crypto::EnsureSodium();
    std::array<uint8_t, crypto_shorthash_KEYBYTES> k;
    randombytes_buf(k.data(), k.size());
    return k;
  }();
  return key;
}

}  // namespace

SessionId new_session_id() {
  SessionId id;
  crypto::FillRandom(id);
  return id;
}

std::string session_id_hex(const SessionId& id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(id.size() * 2);
  for (uint8_t b : id) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

std::optional<SessionId> parse_session_id_hex(std::string_view text) {
  SessionId id;
  // The exact length is checked first, so the loop below can index two digits per byte without
  // running past the text.
  if (text.size() != id.size() * 2) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < id.size(); ++i) {
    const int high = digit(text[2 * i]);
    const int low = digit(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // For example, "a7" gives 10 and 7, and 10 << 4 | 7 is 167.
    id[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return id;
}

size_t SessionRegistry::SeededHash::operator()(const SessionId& id) const {
  uint64_t hash = 0;
  crypto_shorthash(reinterpret_cast<unsigned char*>(&hash), id.data(), id.size(), HashKey().data());
  return static_cast<size_t>(hash);
}

SessionRegistry::SessionRegistry(std::chrono::nanoseconds default_ttl, MonotonicClock clock)
    : default_ttl_(default_ttl),
      clock_(clock ? std::move(clock)
                   : MonotonicClock([] { return std::chrono::steady_clock::now(); })) {}

// Entries taken out of the map are destroyed after the lock is released: a
// state object's destructor is the handler's code and may take its time.

std::optional<std::shared_ptr<void>> SessionRegistry::lookup(const SessionId& id,
                                                             std::string_view binding) {
  const MonotonicTime now = clock_();
  std::optional<SessionEntry> expired;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return std::nullopt;
    // The deadline itself still counts as alive: an entry expires only once now is past
    // expires_at. A wrong binding gets the same answer as an unknown id and leaves the entry in
    // place for its owner.
    if (!(it->second.expires_at < now)) {
      if (it->second.binding != binding) return std::nullopt;
      return it->second.state;
    }
    expired = std::move(it->second);
    sessions_.erase(it);
  }
  return std::nullopt;
}

void SessionRegistry::insert(const SessionId& id, SessionEntry entry) {
  // Declared outside the locked block so that the state of an entry with the same id is released
  // after unlocking. For a new id it just receives a null pointer.
  std::shared_ptr<void> replaced;
  {
    std::lock_guard lock(mu_);
    auto [it, inserted] = sessions_.try_emplace(id);
    replaced = std::move(it->second.state);
    it->second = std::move(entry);
  }
}

bool SessionRegistry::remove(const SessionId& id) {
  std::optional<SessionEntry> removed;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return false;
    removed = std::move(it->second);
    sessions_.erase(it);
  }
  return true;
}

size_t SessionRegistry::drain_expired() {
  const MonotonicTime now = clock_();
  // Collects the swept entries, whose destructors run when the function returns, with the mutex
  // already free.
  std::vector<SessionEntry> expired;
  {
    std::lock_guard lock(mu_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if (it->second.expires_at < now) {
        expired.push_back(std::move(it->second));
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
  }
  return expired.size();
}

size_t SessionRegistry::size() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

runtime::TimerHandle spawn_sticky_reaper(runtime::Runtime& runtime,
                                         std::weak_ptr<SessionRegistry> registry,
                                         std::chrono::steady_clock::duration interval) {
  // The timer's own handle, so that a tick that finds the registry gone
  // stops the timer.
  struct Self {
    std::mutex mu;
    runtime::TimerHandle handle;
    bool registry_gone = false;
  };
  auto self = std::make_shared<Self>();
  runtime::TimerHandle handle = runtime.every(interval, [self, registry = std::move(registry)] {
    if (std::shared_ptr<SessionRegistry> live = registry.lock()) {
      live->drain_expired();
      return;
    }
    // The first tick may run before spawn_sticky_reaper has stored the handle. Under this mutex
    // one of two orders holds: either the handle is already stored and the cancel here reaches the
    // timer, or the flag is set first and the spawning thread cancels after storing it.
    std::lock_guard lock(self->mu);
    self->registry_gone = true;
    self->handle.cancel();
  });
  std::lock_guard lock(self->mu);
  self->handle = handle;
  if (self->registry_gone) handle.cancel();
  return handle;
}

}  // namespace tazu_rpc::sticky
