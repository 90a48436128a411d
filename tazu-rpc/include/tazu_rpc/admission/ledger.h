// The ledger of what each caller holds, in all its calls together: memory of
// results (read ahead, kept, held by a driver for an unfinished result),
// memory of requests being received (HTTP bodies, TCP and peer-to-peer
// messages, bind turns), and disk (spilled batches, staged uploads).
//
// Each bound on one unit (a message, a batch, a session's part) holds per
// unit, so a caller with many units multiplies it. Here the bytes of every
// unit count in one place per caller, for each account against a
// process-wide total, and against the caller's share of it:
//
//   - A caller with a configured identity (a principal) may hold a quarter
//     of the total, as an address holds a quarter of a set of places.
//   - Callers without one (anonymous callers, keys let in for what is open
//     to all) are each their source address (address_share.h counts an
//     address the same way), and all of them together hold at most half of
//     the total when identities are configured, all of it otherwise; each
//     address a quarter of that. Anybody can come as such a caller from
//     many addresses, so they must never take what the configured callers'
//     shares need: two principals each keep their share whatever the
//     others do.
//   - No share is below `least_share` (what one unit may need at once, a
//     request message of the largest size), unless the total is: a caller
//     may always send the largest message it is allowed.
//
// A reservation takes bytes now when the caller's share, the callers'
// part it belongs to and the total all have room, or waits for room (up
// to a deadline), or is refused. Waiting reservations are served in the
// order they came: a freed byte goes to the one waiting longest that it
// fits, and a newcomer never takes room that an earlier waiter is owed,
// so a flood of small reservations cannot starve a large one. A waiter
// whose own caller's share is full waits only for its own caller's units:
// nobody else waits behind it. Bytes that must be held whatever the room
// (a batch already read, which a result keeps) are held (Hold): they
// count, so the next reservations see less room.
//
// A reservation larger than the caller's share can never be served and is
// refused at once; one that found no room by its deadline is refused
// then. Both name the bound (the refusals below).
//
// Thread-safe; one lock for the whole ledger, taken once a reservation or
// release (a message, a batch, a file's growth), never per byte.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tazu_rpc/admission/rules.h"
#include "tazu_rpc/errors.h"
#include "tazu_rpc/net/socket_address.h"

namespace tazu_rpc::admission {

// What the ledger counts, each against its own total.
enum class Account : uint8_t { kResultMemory, kRequestMemory, kDisk };
inline constexpr size_t kAccounts = 3;

// "result memory", "request memory", "disk".
std::string_view AccountName(Account account);

// Who holds bytes: a configured principal, or, for a caller without one,
// its source address (an IPv4 address, or an IPv6 /64 prefix).
class CallerKey {
 public:
  // A principal as the services key it: its domain, a NUL, its name (or
  // the name alone); its text is the name.
  static CallerKey Principal(std::string_view principal);
  static CallerKey Address(const net::IpAddress& address);
  // A caller without a configured identity known by something other than
  // an address (a connection): it counts as an address does.
  static CallerKey Unidentified(std::string_view id);

  bool identified() const { return identified_; }
  // The principal, or the address as received: for refusals and logs.
  const std::string& text() const { return text_; }
  // What the ledger keys its callers by.
  const std::string& id() const { return id_; }

 private:
  CallerKey() = default;
  bool identified_ = false;
  std::string id_;
  std::string text_;
};

// The refusals of a reservation, error kind by account: "ValueError"
// "request_too_large" for a request message larger than its caller's share
// (it could never be read), and for every account "RuntimeError"
// "<account>_budget_exhausted" ("result_budget_exhausted",
// "request_budget_exhausted", "disk_budget_exhausted") when no room was
// found: the message names the bytes asked, the share and the total with
// the setting that sets it.
std::string_view BudgetExhaustedKind(Account account);
bool IsBudgetRefusal(const RpcError& error);

class Ledger;

// Bytes held in one account for one caller; given back when released or
// destroyed. Move-only; may outlive its ledger's other users (it keeps the
// ledger alive).
class Holding {
 public:
  Holding() = default;
  Holding(Holding&& other) noexcept;
  Holding& operator=(Holding&& other) noexcept;
  Holding(const Holding&) = delete;
  Holding& operator=(const Holding&) = delete;
  ~Holding() { Release(); }

  // Holds `bytes` in place of what it held so far, whatever the room: the
  // bytes are there either way (a batch read, a file written).
  void Settle(uint64_t bytes);
  // Settle(bytes) when that holds less, or when the share, the callers'
  // part and the total have room for what it adds and no earlier waiter
  // is owed that room; false, and nothing changed, otherwise.
  bool TryGrow(uint64_t bytes);
  // TryGrow, with the refusal that names the bound when it finds no room
  // (as Reserve gives it); an inactive holding grows without counting.
  Result<void> GrowTo(uint64_t bytes);
  // Gives the bytes back (waiters that now fit are served).
  void Release();

  uint64_t bytes() const { return bytes_; }
  bool active() const { return ledger_ != nullptr; }
  explicit operator bool() const { return active(); }

 private:
  friend class Ledger;
  struct Caller;
  Holding(std::shared_ptr<Ledger> ledger, Account account, Caller* caller, uint64_t bytes)
      : ledger_(std::move(ledger)), caller_(caller), bytes_(bytes), account_(account) {}

  std::shared_ptr<Ledger> ledger_;
  Caller* caller_ = nullptr;
  uint64_t bytes_ = 0;
  Account account_ = Account::kRequestMemory;
};

// A reservation waiting for room (Ledger::ReserveOrWait). Destroying it
// stops the wait as Cancel does.
class PendingReservation {
 public:
  ~PendingReservation() { Cancel(); }
  PendingReservation(const PendingReservation&) = delete;
  PendingReservation& operator=(const PendingReservation&) = delete;
  // Stops waiting: true when it still waited (its callback will not run),
  // false when it was served already (the callback runs or has run).
  bool Cancel();

  struct Private {};
  PendingReservation(Private, std::shared_ptr<Ledger> ledger, Account account)
      : ledger_(std::move(ledger)), account_(account) {}

 private:
  friend class Ledger;
  std::shared_ptr<Ledger> ledger_;
  Account account_;
  // The ledger's waiter; null once served or cancelled.
  void* waiter_ = nullptr;
};

class Ledger : public std::enable_shared_from_this<Ledger> {
 public:
  struct Bounds {
    // The process-wide total; 0 holds nothing (every reservation of a
    // byte or more is refused, Hold still counts).
    uint64_t total = 0;
    // No share is smaller than this, or than the total when that is
    // smaller.
    uint64_t least_share = 0;
    // The setting the total comes from, named in refusals
    // ("server.max_request_memory_bytes").
    std::string setting;
  };
  struct Options {
    Bounds result_memory;
    Bounds request_memory;
    Bounds disk;
    // Whether any caller can have a configured identity: when none can,
    // the callers without one may hold the whole total between them.
    bool identities_configured = true;
  };
  static std::shared_ptr<Ledger> New(Options options);

  // The fractions of the total (ledger.h's header says why).
  static constexpr uint64_t kPrincipalShareDivisor = 4;
  static constexpr uint64_t kUnidentifiedPartDivisor = 2;
  static constexpr uint64_t kAddressShareDivisor = 4;

  // What each kind of caller may hold of `account`.
  uint64_t total(Account account) const { return bounds(account).total; }
  uint64_t principal_share(Account account) const { return shares_[Index(account)].principal; }
  uint64_t unidentified_part(Account account) const { return shares_[Index(account)].unidentified; }
  uint64_t address_share(Account account) const { return shares_[Index(account)].address; }
  uint64_t ShareOf(Account account, const CallerKey& caller) const;
  const Bounds& bounds(Account account) const;

  // `bytes` now, or the refusal naming the bound (larger than the share,
  // or no room now).
  Result<Holding> Reserve(Account account, const CallerKey& caller, uint64_t bytes);
  // `bytes` as soon as there is room for them, waiting on this thread for
  // it until `deadline`, or until `give_up` (asked every kGiveUpPoll while
  // it waits) says its unit has ended; the refusal naming the bound then,
  // or at once when the bytes are larger than the share. A wait keeps its
  // place in the line throughout.
  static constexpr Duration kGiveUpPoll = std::chrono::milliseconds(100);
  Result<Holding> ReserveWithin(Account account, const CallerKey& caller, uint64_t bytes,
                                TimePoint deadline, std::function<bool()> give_up = {});
  // For callers that must not block a thread: `bytes` now (a Holding), or
  // a wait that hands the holding to `served` once there is room, on the
  // thread that made it (a release), outside the ledger's lock; the caller
  // keeps the wait, cancels it at its own deadline and then refuses with
  // NoRoomNow. The refusal at once when the bytes are larger than the
  // share.
  using Served = std::move_only_function<void(Holding)>;
  struct Waiting {
    std::shared_ptr<PendingReservation> wait;
  };
  Result<std::variant<Holding, Waiting>> ReserveOrWait(Account account, const CallerKey& caller,
                                                       uint64_t bytes, Served served);
  // The refusal of a wait for `bytes` that ended after `waited` without
  // room, as ReserveWithin would give it now.
  RpcError NoRoomNow(Account account, const CallerKey& caller, uint64_t bytes, Duration waited) const;

  // `bytes` held whatever the room.
  Holding Hold(Account account, const CallerKey& caller, uint64_t bytes);

  // What is held now (for tests, logs and start-up lines).
  uint64_t held(Account account) const;
  uint64_t HeldBy(Account account, const CallerKey& caller) const;
  // Reservations waiting for room.
  size_t waiting(Account account) const;
  // Callers holding anything, or holding a Holding of nothing.
  size_t callers() const;

  struct Private {};
  Ledger(Private, Options options);

 private:
  friend class Holding;
  friend class PendingReservation;
  struct Shares {
    uint64_t principal = 0;
    uint64_t unidentified = 0;
    uint64_t address = 0;
  };
  struct Waiter;
  struct AccountState;

  static size_t Index(Account account) { return static_cast<size_t>(account); }
  // Under mu_.
  Holding::Caller* CallerFor(const CallerKey& caller);
  void Forget(Holding::Caller* caller);
  enum class Room : uint8_t { kFits, kShare, kPart, kTotal };
  Room RoomFor(Account account, const Holding::Caller& caller, uint64_t bytes) const;
  void Add(Account account, Holding::Caller& caller, int64_t delta);
  // Serves the waiters that fit now, in order; notes what blocks the rest.
  // Returns the callbacks of served waits that did not block a thread, to
  // be run once the lock is let go.
  using Ready = std::vector<std::pair<Served, Holding>>;
  [[nodiscard]] Ready Serve(Account account);
  // Runs them, and wakes the threads that wait.
  void Tell(Ready ready);
  // Whether a newcomer of `caller` for `bytes` may take room now.
  bool NewcomerFits(Account account, const Holding::Caller& caller, uint64_t bytes) const;
  RpcError TooLarge(Account account, const CallerKey& caller, uint64_t bytes, uint64_t share) const;
  RpcError NoRoom(Account account, const Holding::Caller& caller, uint64_t bytes,
                  std::string_view within) const;
  void Return(Account account, Holding::Caller* caller, uint64_t bytes);
  bool Grow(Account account, Holding::Caller* caller, uint64_t from, uint64_t to);

  const Options options_;
  const std::array<Shares, kAccounts> shares_;
  mutable std::mutex mu_;
  std::condition_variable served_;
  std::map<std::string, std::unique_ptr<Holding::Caller>, std::less<>> callers_;
  std::array<std::unique_ptr<AccountState>, kAccounts> accounts_;
};
using LedgerPtr = std::shared_ptr<Ledger>;

}  // namespace tazu_rpc::admission
