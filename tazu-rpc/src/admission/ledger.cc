/*
 * Counts bytes of result memory, request memory and disk against nested limits: the caller's
 * share, the part open to callers without a configured identity, and the account's total. A
 * reservation that fits becomes a Holding, which gives its bytes back on release; one that does
 * not is refused or queued. Whenever bytes come back or the queue changes, Serve hands out room in
 * queue order under mu_. Callbacks run later, from Tell, once the lock is dropped, because they
 * may release or reserve and so need mu_ themselves.
 */
#include "tazu_rpc/admission/ledger.h"

#include <algorithm>
#include <chrono>
#include <list>
#include <optional>
#include <utility>

#include "tazu_rpc/admission/address_share.h"

namespace tazu_rpc::admission {

struct Holding::Caller {
  // The key in callers_, with a letter for the kind of caller in front; `text` is what error
  // messages show.
  std::string id;
  std::string text;
  bool identified = false;
  std::array<uint64_t, kAccounts> held{};
  // Holdings and waiters naming this caller: it is forgotten when none is
  // left.
  size_t users = 0;
};

// One queued reservation. A blocked thread keeps its waiter on its own stack, with `pending` null;
// a waiter with a callback is on the heap and is deleted by Serve or Cancel, whichever takes it
// off the queue.
struct Ledger::Waiter {
  Holding::Caller* caller = nullptr;
  uint64_t bytes = 0;
  // A thread waits for it to be set, or `callback` is handed the bytes.
  bool served = false;
  Served callback;
  PendingReservation* pending = nullptr;
};

struct Ledger::AccountState {
  uint64_t held = 0;
  // Held by callers without a configured identity.
  uint64_t unidentified = 0;
  // In order of arrival, threads and callbacks mixed.
  std::list<Waiter*> waiters;
  // Left by the last Serve: an earlier waiter is owed the total's next
  // room, or the unidentified part's.
  bool total_owed = false;
  bool part_owed = false;
};

namespace {

// The cap wins over the least: a share of 10 with a least of 64 and a cap of 32 gives 32.
uint64_t AtLeast(uint64_t share, uint64_t least, uint64_t cap) {
  return std::min(std::max(share, least), cap);
}

std::string Bytes(uint64_t n) { return std::to_string(n) + " bytes"; }

std::string Span(Duration span) {
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(span).count();
  // Whole seconds read as seconds, the rest as milliseconds: 2000 ms gives "2 s", 1500 ms gives
  // "1500 ms".
  if (millis % 1000 == 0) return std::to_string(millis / 1000) + " s";
  return std::to_string(millis) + " ms";
}

}  // namespace

std::string_view AccountName(Account account) {
  switch (account) {
    case Account::kResultMemory: return "result memory";
    case Account::kRequestMemory: return "request memory";
    case Account::kDisk: return "disk";
  }
  return "?";
}

std::string_view BudgetExhaustedKind(Account account) {
  switch (account) {
    case Account::kResultMemory: return "result_budget_exhausted";
    case Account::kRequestMemory: return "request_budget_exhausted";
    case Account::kDisk: return "disk_budget_exhausted";
  }
  return "?";
}

// Matches the three exhausted kinds only. A request message above its caller's whole share is
// "request_too_large" and does not count: no return of bytes could make it fit.
bool IsBudgetRefusal(const RpcError& error) {
  if (!error.error_kind) return false;
  for (Account account : {Account::kResultMemory, Account::kRequestMemory, Account::kDisk}) {
    if (*error.error_kind == BudgetExhaustedKind(account)) return true;
  }
  return false;
}

CallerKey CallerKey::Principal(std::string_view principal) {
  CallerKey key;
  key.identified_ = true;
  // The leading letter keeps the kinds of caller apart in one map: principal "x" is "px",
  // unidentified "x" is "ux".
  key.id_ = "p" + std::string(principal);
  const size_t nul = principal.find('\0');
  // Messages show what follows the first NUL, while the id keeps the whole string, so principals
  // that differ only before the NUL are still counted apart.
  key.text_ = std::string(nul == std::string_view::npos ? principal : principal.substr(nul + 1));
  return key;
}

CallerKey CallerKey::Unidentified(std::string_view id) {
  CallerKey key;
  key.id_ = "u" + std::string(id);
  key.text_ = std::string(id);
  return key;
}

CallerKey CallerKey::Address(const net::IpAddress& address) {
  CallerKey key;
  // Addresses with the same Source count as one caller. For IPv6 that is the first 8 bytes, so a
  // whole /64 draws on one share.
  const AddressShares::Source source = AddressShares::SourceOf(address);
  key.id_ = "a";
  key.id_.append(reinterpret_cast<const char*>(source.data()), source.size());
  key.text_ = address.Canonical().ToString();
  return key;
}

// --- Holding ---

Holding::Holding(Holding&& other) noexcept
    : ledger_(std::move(other.ledger_)),
      caller_(std::exchange(other.caller_, nullptr)),
      bytes_(std::exchange(other.bytes_, 0)),
      account_(other.account_) {}

Holding& Holding::operator=(Holding&& other) noexcept {
  // Without this test, assigning a holding to itself would release its bytes.
  if (this != &other) {
    Release();
    ledger_ = std::move(other.ledger_);
    caller_ = std::exchange(other.caller_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
    account_ = other.account_;
  }
  return *this;
}

// Sets the holding to exactly `bytes`. Growth is not checked against any limit, so it cannot fail
// but may take the account over its bounds; shrinking, say from 100 to 40, gives 60 back and
// serves the waiters.
void Holding::Settle(uint64_t bytes) {
  if (!ledger_ || bytes == bytes_) return;
  if (bytes > bytes_) {
    std::lock_guard lock(ledger_->mu_);
    ledger_->Add(account_, *caller_, static_cast<int64_t>(bytes - bytes_));
    bytes_ = bytes;
    return;
  }
  Ledger::Ready ready;
  {
    std::lock_guard lock(ledger_->mu_);
    ledger_->Add(account_, *caller_, -static_cast<int64_t>(bytes_ - bytes));
    bytes_ = bytes;
    ready = ledger_->Serve(account_);
  }
  ledger_->Tell(std::move(ready));
}

// Shrinking always succeeds. Growth asks only for the difference, under a newcomer's rules: going
// from 100 to 130 needs room for 30. On failure the holding keeps its old size.
bool Holding::TryGrow(uint64_t bytes) {
  if (!ledger_) return false;
  if (bytes <= bytes_) {
    Settle(bytes);
    return true;
  }
  if (!ledger_->Grow(account_, caller_, bytes_, bytes)) return false;
  bytes_ = bytes;
  return true;
}

Result<void> Holding::GrowTo(uint64_t bytes) {
  // A holding without a ledger (released or moved from) counts nothing, so this succeeds where
  // TryGrow answers false.
  if (!ledger_ || TryGrow(bytes)) return {};
  const uint64_t more = bytes - bytes_;
  // TryGrow has let go of the lock by now, so the figures in the message may be newer than the
  // refusal.
  std::lock_guard lock(ledger_->mu_);
  return errors::Fail(ledger_->NoRoom(account_, *caller_, more, {}));
}

void Holding::Release() {
  if (!ledger_) return;
  ledger_->Return(account_, caller_, bytes_);
  // Dropping the ledger makes a second Release do nothing.
  ledger_.reset();
  caller_ = nullptr;
  bytes_ = 0;
}

// --- Ledger ---

namespace {

// The order must match Index: shares_ is filled by position here and read by Index(account).
std::array<Ledger::Bounds, kAccounts> BoundsOf(const Ledger::Options& options) {
  return {options.result_memory, options.request_memory, options.disk};
}

}  // namespace

std::shared_ptr<Ledger> Ledger::New(Options options) {
  return std::make_shared<Ledger>(Private{}, std::move(options));
}

Ledger::Ledger(Private, Options options)
    : options_(std::move(options)), shares_([&] {
        std::array<Shares, kAccounts> shares;
        const auto bounds = BoundsOf(options_);
        for (size_t i = 0; i < kAccounts; ++i) {
          const uint64_t total = bounds[i].total;
          const uint64_t least = bounds[i].least_share;
          Shares& s = shares[i];
          // Each share is capped by the limit around it: address within unidentified, both within
          // total. With a total of 10 and a least share of 64, all three come to 10.
          s.principal = AtLeast(total / kPrincipalShareDivisor, least, total);
          // Without configured identities nothing is set aside for principals, and the part is the
          // whole total.
          s.unidentified = options_.identities_configured ? total / kUnidentifiedPartDivisor : total;
          s.unidentified = AtLeast(s.unidentified, least, total);
          s.address = AtLeast(s.unidentified / kAddressShareDivisor, least, s.unidentified);
        }
        return shares;
      }()) {
  for (auto& account : accounts_) account = std::make_unique<AccountState>();
}

const Ledger::Bounds& Ledger::bounds(Account account) const {
  switch (account) {
    case Account::kResultMemory: return options_.result_memory;
    case Account::kRequestMemory: return options_.request_memory;
    case Account::kDisk: break;
  }
  return options_.disk;
}

uint64_t Ledger::ShareOf(Account account, const CallerKey& caller) const {
  return caller.identified() ? principal_share(account) : address_share(account);
}

// Finds or makes the caller and counts one use of it. The use passes to a holding or waiter, or
// must be given back through Forget. Needs mu_.
Holding::Caller* Ledger::CallerFor(const CallerKey& key) {
  auto it = callers_.find(key.id());
  if (it == callers_.end()) {
    auto caller = std::make_unique<Holding::Caller>();
    caller->id = key.id();
    caller->text = key.text();
    caller->identified = key.identified();
    it = callers_.emplace(key.id(), std::move(caller)).first;
  }
  ++it->second->users;
  return it->second.get();
}

void Ledger::Forget(Holding::Caller* caller) {
  if (--caller->users > 0) return;
  callers_.erase(caller->id);
}

// Names the first limit that blocks, from the innermost out; Serve relies on that order. Holdings
// can exceed their limits through Hold and Settle, so each test compares before it subtracts, or
// the unsigned difference would wrap. With a share of 100 and 70 held, 30 more passes this test
// and 31 gives kShare.
Ledger::Room Ledger::RoomFor(Account account, const Holding::Caller& caller, uint64_t bytes) const {
  const size_t i = Index(account);
  const AccountState& state = *accounts_[i];
  const Shares& shares = shares_[i];
  const uint64_t share = caller.identified ? shares.principal : shares.address;
  const uint64_t mine = caller.held[i];
  if (mine > share || bytes > share - mine) return Room::kShare;
  if (!caller.identified &&
      (state.unidentified > shares.unidentified || bytes > shares.unidentified - state.unidentified)) {
    return Room::kPart;
  }
  const uint64_t total = bounds(account).total;
  if (state.held > total || bytes > total - state.held) return Room::kTotal;
  return Room::kFits;
}

bool Ledger::NewcomerFits(Account account, const Holding::Caller& caller, uint64_t bytes) const {
  // Asking for nothing succeeds even for a caller already over its share.
  if (bytes == 0) return true;
  const AccountState& state = *accounts_[Index(account)];
  if (RoomFor(account, caller, bytes) != Room::kFits) return false;
  // The room an earlier waiter is owed is not a newcomer's: a waiter
  // blocked by its own share owes nothing to anyone else.
  if (state.total_owed) return false;
  if (state.part_owed && !caller.identified) return false;
  return true;
}

void Ledger::Add(Account account, Holding::Caller& caller, int64_t delta) {
  // Unsigned wrap-around makes a negative delta a subtraction; a holding
  // never gives back more than it added.
  const size_t i = Index(account);
  const auto d = static_cast<uint64_t>(delta);
  caller.held[i] += d;
  accounts_[i]->held += d;
  if (!caller.identified) accounts_[i]->unidentified += d;
}

// Walks the queue once, booking bytes for each waiter that fits, and returns the callbacks due
// with their holdings. Needs mu_; the result goes to Tell after unlocking.
Ledger::Ready Ledger::Serve(Account account) {
  AccountState& state = *accounts_[Index(account)];
  state.total_owed = false;
  state.part_owed = false;
  Ready ready;
  for (auto it = state.waiters.begin(); it != state.waiters.end();) {
    Waiter& waiter = **it;
    const Room room = RoomFor(account, *waiter.caller, waiter.bytes);
    if (room == Room::kTotal) {
      state.total_owed = true;
      // Nobody behind may overtake, or small requests could starve a large one. With a total of
      // 100 and 90 held, a waiter for 20 also holds up one for 5 behind it.
      break;
    }
    if (room == Room::kShare) {
      // Only its own caller's units can make room for it.
      ++it;
      continue;
    }
    if (!waiter.caller->identified && (room == Room::kPart || state.part_owed)) {
      // Later unidentified waiters now queue behind this one; identified ones still pass, since
      // they do not draw on the part.
      state.part_owed = true;
      ++it;
      continue;
    }
    // Booked at once, so the next waiter is measured against what is left.
    Add(account, *waiter.caller, static_cast<int64_t>(waiter.bytes));
    waiter.served = true;
    it = state.waiters.erase(it);
    if (waiter.pending != nullptr) {
      // The holding takes over the waiter's use of its caller.
      waiter.pending->waiter_ = nullptr;
      ready.emplace_back(std::move(waiter.callback),
                         Holding(shared_from_this(), account, waiter.caller, waiter.bytes));
      delete &waiter;
    }
  }
  return ready;
}

// Must run without mu_. Served threads are not in `ready`, so all sleepers are woken and each
// checks its own flag.
void Ledger::Tell(Ready ready) {
  served_.notify_all();
  for (auto& [served, holding] : ready) served(std::move(holding));
}

// The request exceeds the caller's whole share, so waiting could not help. Reads only the options
// and the key, hence no lock.
RpcError Ledger::TooLarge(Account account, const CallerKey& caller, uint64_t bytes, uint64_t share) const {
  const Bounds& b = bounds(account);
  std::string message;
  if (account == Account::kRequestMemory) {
    message = "request message of " + Bytes(bytes) + " refused: a caller may hold at most " +
              Bytes(share) + " of requests at once";
  } else {
    message = std::string(AccountName(account)) + " of " + Bytes(bytes) +
              " refused: a caller may hold at most " + Bytes(share) + " of " +
              std::string(AccountName(account));
  }
  message += " (" + std::string(caller.identified() ? "principal " : "address ") + caller.text() +
             "'s share of " + b.setting + " = " + std::to_string(b.total) + ")";
  RpcError error = RpcError::WithMessage("ValueError", std::move(message));
  error.error_kind = std::string(account == Account::kRequestMemory ? "request_too_large"
                                                                    : BudgetExhaustedKind(account));
  return error;
}

// Needs mu_ for the counts it quotes, and a caller not yet forgotten.
RpcError Ledger::NoRoom(Account account, const Holding::Caller& caller, uint64_t bytes,
                        std::string_view within) const {
  const size_t i = Index(account);
  const Bounds& b = bounds(account);
  const uint64_t share = caller.identified ? shares_[i].principal : shares_[i].address;
  std::string message = "no room for " + Bytes(bytes) + " of " + std::string(AccountName(account));
  if (!within.empty()) message += " within " + std::string(within);
  message += ": " + std::string(caller.identified ? "principal " : "address ") + caller.text +
             " holds " + std::to_string(caller.held[i]) + " of its share of " + Bytes(share);
  if (!caller.identified) {
    message += ", callers without a configured identity " + std::to_string(accounts_[i]->unidentified) +
               " of their " + Bytes(shares_[i].unidentified);
  }
  message += ", the process " + std::to_string(accounts_[i]->held) + " of " + b.setting + " = " +
             std::to_string(b.total);
  RpcError error = RpcError::WithMessage("RuntimeError", std::move(message));
  error.error_kind = std::string(BudgetExhaustedKind(account));
  return error;
}

Result<Holding> Ledger::Reserve(Account account, const CallerKey& key, uint64_t bytes) {
  const uint64_t share = ShareOf(account, key);
  if (bytes > share) return Fail(TooLarge(account, key, bytes, share));
  std::lock_guard lock(mu_);
  Holding::Caller* caller = CallerFor(key);
  if (!NewcomerFits(account, *caller, bytes)) {
    // The message is made first, because Forget may free the caller.
    RpcError error = NoRoom(account, *caller, bytes, {});
    Forget(caller);
    return Fail(std::move(error));
  }
  Add(account, *caller, static_cast<int64_t>(bytes));
  return Holding(shared_from_this(), account, caller, bytes);
}

// Blocks the calling thread until the bytes are booked, the deadline passes or `give_up` returns
// true. A request above the share fails at once.
Result<Holding> Ledger::ReserveWithin(Account account, const CallerKey& key, uint64_t bytes,
                                      TimePoint deadline, std::function<bool()> give_up) {
  const uint64_t share = ShareOf(account, key);
  if (bytes > share) return Fail(TooLarge(account, key, bytes, share));
  const TimePoint start = std::chrono::steady_clock::now();
  std::unique_lock lock(mu_);
  Holding::Caller* caller = CallerFor(key);
  if (NewcomerFits(account, *caller, bytes)) {
    Add(account, *caller, static_cast<int64_t>(bytes));
    return Holding(shared_from_this(), account, caller, bytes);
  }
  AccountState& state = *accounts_[Index(account)];
  Waiter waiter{.caller = caller, .bytes = bytes, .served = false, .callback = {}, .pending = nullptr};
  state.waiters.push_back(&waiter);
  // A list iterator stays valid while others come and go. It is used only if the waiter was not
  // served, since Serve erases those it serves.
  const auto mine = std::prev(state.waiters.end());
  // What blocks it is noted, so that newcomers do not take its room.
  Ready ready = Serve(account);
  if (!ready.empty()) {
    lock.unlock();
    Tell(std::move(ready));
    lock.lock();
  }
  bool gave_up = false;
  while (!waiter.served && std::chrono::steady_clock::now() < deadline) {
    // Runs with mu_ held, so it must be brief and must not wait for anything that needs the
    // ledger.
    if (give_up && give_up()) {
      gave_up = true;
      break;
    }
    // Nothing signals a change in `give_up`, so the sleep is cut into polls.
    const TimePoint until =
        give_up ? std::min(deadline, std::chrono::steady_clock::now() + kGiveUpPoll) : deadline;
    served_.wait_until(lock, until, [&] { return waiter.served; });
  }
  // Checked before the deadline's outcome: Serve has already booked these bytes, and only a
  // Holding will return them.
  if (waiter.served) return Holding(shared_from_this(), account, caller, bytes);
  state.waiters.erase(mine);
  // Its leaving may unblock those behind it.
  ready = Serve(account);
  RpcError error = NoRoom(account, *caller, bytes, gave_up ? "" : Span(Elapsed(deadline, start)));
  Forget(caller);
  lock.unlock();
  Tell(std::move(ready));
  return Fail(std::move(error));
}

// Books bytes without asking for room, so the account may go over its limits; reservations are
// then refused or wait until it falls back.
Holding Ledger::Hold(Account account, const CallerKey& key, uint64_t bytes) {
  std::lock_guard lock(mu_);
  Holding::Caller* caller = CallerFor(key);
  Add(account, *caller, static_cast<int64_t>(bytes));
  return Holding(shared_from_this(), account, caller, bytes);
}

void Ledger::Return(Account account, Holding::Caller* caller, uint64_t bytes) {
  if (caller == nullptr) return;
  Ready ready;
  {
    std::lock_guard lock(mu_);
    // Subtract before Forget, which may free the caller.
    Add(account, *caller, -static_cast<int64_t>(bytes));
    Forget(caller);
    ready = Serve(account);
  }
  Tell(std::move(ready));
}

// Fails if the request exceeds the share, returns a Holding without calling `served` if it fits
// now, and otherwise queues it and returns a Waiting through which it can be cancelled.
Result<std::variant<Holding, Ledger::Waiting>> Ledger::ReserveOrWait(Account account,
                                                                     const CallerKey& key,
                                                                     uint64_t bytes, Served served) {
  const uint64_t share = ShareOf(account, key);
  if (bytes > share) return Fail(TooLarge(account, key, bytes, share));
  auto pending = std::make_shared<PendingReservation>(PendingReservation::Private{},
                                                      shared_from_this(), account);
  Ready ready;
  {
    std::lock_guard lock(mu_);
    Holding::Caller* caller = CallerFor(key);
    if (NewcomerFits(account, *caller, bytes)) {
      Add(account, *caller, static_cast<int64_t>(bytes));
      return Holding(shared_from_this(), account, caller, bytes);
    }
    auto* waiter = new Waiter{.caller = caller,
                              .bytes = bytes,
                              .served = false,
                              .callback = std::move(served),
                              .pending = pending.get()};
    pending->waiter_ = waiter;
    accounts_[Index(account)]->waiters.push_back(waiter);
    ready = Serve(account);
  }
  // This may already include the new waiter, so `served` can run before the Waiting is returned.
  Tell(std::move(ready));
  return Waiting{.wait = std::move(pending)};
}

// True means the waiter was taken off the queue and its callback will not run. False means there
// was nothing left to cancel, for instance because Serve got there first; mu_ decides between the
// two.
bool PendingReservation::Cancel() {
  if (!ledger_) return false;
  Ledger::Ready ready;
  bool waited = false;
  {
    std::lock_guard lock(ledger_->mu_);
    if (waiter_ != nullptr) {
      auto* waiter = static_cast<Ledger::Waiter*>(waiter_);
      waiter_ = nullptr;
      waited = true;
      std::erase(ledger_->accounts_[Ledger::Index(account_)]->waiters, waiter);
      ledger_->Forget(waiter->caller);
      delete waiter;
      // The cancelled waiter may have been holding up those behind it.
      ready = ledger_->Serve(account_);
    }
  }
  ledger_->Tell(std::move(ready));
  return waited;
}

RpcError Ledger::NoRoomNow(Account account, const CallerKey& key, uint64_t bytes, Duration waited) const {
  std::lock_guard lock(mu_);
  // A caller with no holdings or waiters has no entry; this one, holding zero, fills the message
  // without adding to callers_.
  Holding::Caller absent{
      .id = key.id(), .text = key.text(), .identified = key.identified(), .held = {}, .users = 0};
  auto it = callers_.find(key.id());
  return NoRoom(account, it == callers_.end() ? absent : *it->second, bytes, Span(waited));
}

// `to` must not be below `from`, or the difference wraps. The holding already counts as a user of
// its caller, so no use is added.
bool Ledger::Grow(Account account, Holding::Caller* caller, uint64_t from, uint64_t to) {
  std::lock_guard lock(mu_);
  if (!NewcomerFits(account, *caller, to - from)) return false;
  Add(account, *caller, static_cast<int64_t>(to - from));
  return true;
}

uint64_t Ledger::held(Account account) const {
  std::lock_guard lock(mu_);
  return accounts_[Index(account)]->held;
}

uint64_t Ledger::HeldBy(Account account, const CallerKey& caller) const {
  std::lock_guard lock(mu_);
  auto it = callers_.find(caller.id());
  return it == callers_.end() ? 0 : it->second->held[Index(account)];
}

size_t Ledger::waiting(Account account) const {
  std::lock_guard lock(mu_);
  return accounts_[Index(account)]->waiters.size();
}

size_t Ledger::callers() const {
  std::lock_guard lock(mu_);
  return callers_.size();
}

}  // namespace tazu_rpc::admission
