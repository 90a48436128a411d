// The ledger of what each caller holds: the shares of each kind of caller,
// the order waiting reservations are served in, and the refusals that name
// the bound.
#include "tazu_rpc/admission/ledger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tazu_rpc::admission {
namespace {

using namespace std::chrono_literals;

constexpr Account kRequests = Account::kRequestMemory;

CallerKey Alice() { return CallerKey::Principal("alice"); }
CallerKey Bob() { return CallerKey::Principal("bob"); }
CallerKey From(const char* ip) { return CallerKey::Address(*net::IpAddress::Parse(ip)); }

LedgerPtr LedgerOf(uint64_t total, uint64_t least = 0, bool identities = true) {
  const Ledger::Bounds bounds{
      .total = total, .least_share = least, .setting = "server.max_request_memory_bytes"};
  return Ledger::New({.result_memory = bounds,
                      .request_memory = bounds,
                      .disk = bounds,
                      .identities_configured = identities});
}

TimePoint Far() { return std::chrono::steady_clock::now() + 1h; }

// Waits until `ledger` has `n` reservations waiting for room (they are
// queued before they block).
void UntilWaiting(const Ledger& ledger, size_t n) {
  while (ledger.waiting(kRequests) != n) std::this_thread::yield();
}

TEST(Ledger, SharesOfEachKindOfCaller) {
  struct Row {
    uint64_t total;
    uint64_t least;
    bool identities;
    uint64_t principal;
    uint64_t unidentified;
    uint64_t address;
  };
  const Row rows[] = {
      // A principal a quarter; the callers without an identity half, each
      // address a quarter of that.
      {1024, 0, true, 256, 512, 128},
      // Nobody can have an identity: the callers without one hold it all.
      {1024, 0, false, 256, 1024, 256},
      // No share below what one unit needs at once...
      {1024, 200, true, 256, 512, 200},
      {1024, 300, true, 300, 512, 300},
      // ...unless the total is smaller.
      {100, 300, true, 100, 100, 100},
      {0, 0, true, 0, 0, 0},
      {3, 0, true, 0, 1, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.total) + " least " + std::to_string(row.least));
    LedgerPtr ledger = LedgerOf(row.total, row.least, row.identities);
    EXPECT_EQ(ledger->principal_share(kRequests), row.principal);
    EXPECT_EQ(ledger->unidentified_part(kRequests), row.unidentified);
    EXPECT_EQ(ledger->address_share(kRequests), row.address);
    EXPECT_EQ(ledger->ShareOf(kRequests, Alice()), row.principal);
    EXPECT_EQ(ledger->ShareOf(kRequests, From("192.0.2.1")), row.address);
  }
}

TEST(Ledger, EachPrincipalKeepsItsShareWhateverTheOthersHold) {
  LedgerPtr ledger = LedgerOf(1024);
  std::vector<Holding> held;
  // Four addresses take what callers without an identity may hold.
  for (const char* ip : {"192.0.2.1", "192.0.2.2", "192.0.2.3", "2001:db8::1"}) {
    held.push_back(*ledger->Reserve(kRequests, From(ip), 128));
  }
  auto fifth = ledger->Reserve(kRequests, From("192.0.2.5"), 1);
  ASSERT_FALSE(fifth);
  EXPECT_EQ(fifth.error().error_kind, "request_budget_exhausted");
  EXPECT_NE(fifth.error().message.find("callers without a configured identity 512 of their 512 bytes"),
            std::string::npos)
      << fifth.error().message;
  // Alice at her share is refused more; Bob still has his.
  held.push_back(*ledger->Reserve(kRequests, Alice(), 256));
  auto more = ledger->Reserve(kRequests, Alice(), 1);
  ASSERT_FALSE(more);
  EXPECT_EQ(more.error().message,
            "no room for 1 bytes of request memory: principal alice holds 256 of its share of 256 bytes, the "
            "process 768 of server.max_request_memory_bytes = 1024");
  held.push_back(*ledger->Reserve(kRequests, Bob(), 256));
  EXPECT_EQ(ledger->held(kRequests), 1024u);
  EXPECT_EQ(ledger->HeldBy(kRequests, Alice()), 256u);
  // The accounts are apart: requests at their bound take no disk.
  EXPECT_TRUE(ledger->Reserve(Account::kDisk, Alice(), 256));
  held.clear();
  EXPECT_EQ(ledger->held(kRequests), 0u);
  EXPECT_EQ(ledger->callers(), 0u);
}

TEST(Ledger, MoreThanAShareIsRefusedAtOnceNamingTheShare) {
  LedgerPtr ledger = LedgerOf(1024);
  auto refused = ledger->ReserveWithin(kRequests, From("192.0.2.1"), 129, Far());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error_type, "ValueError");
  EXPECT_EQ(refused.error().error_kind, "request_too_large");
  EXPECT_EQ(refused.error().message,
            "request message of 129 bytes refused: a caller may hold at most 128 bytes of requests at once "
            "(address 192.0.2.1's share of server.max_request_memory_bytes = 1024)");
  auto disk = ledger->Reserve(Account::kDisk, Alice(), 257);
  ASSERT_FALSE(disk);
  EXPECT_EQ(disk.error().error_kind, "disk_budget_exhausted");
  EXPECT_TRUE(IsBudgetRefusal(disk.error()));
  EXPECT_EQ(ledger->callers(), 0u);
}

TEST(Ledger, AWaiterIsServedBeforeNewcomersAndInTheOrderWaitersCame) {
  LedgerPtr ledger = LedgerOf(1024);
  Holding alice = *ledger->Reserve(kRequests, Alice(), 256);
  Holding bob = *ledger->Reserve(kRequests, Bob(), 256);
  Holding carol = *ledger->Reserve(kRequests, CallerKey::Principal("carol"), 256);
  Holding dave = *ledger->Reserve(kRequests, CallerKey::Principal("dave"), 200);
  // Erin waits for 256 at the total; Frank, behind her, for 56.
  auto erin = std::async(std::launch::async, [&] {
    return ledger->ReserveWithin(kRequests, CallerKey::Principal("erin"), 256, Far());
  });
  UntilWaiting(*ledger, 1);
  auto frank = std::async(std::launch::async, [&] {
    return ledger->ReserveWithin(kRequests, CallerKey::Principal("frank"), 56, Far());
  });
  UntilWaiting(*ledger, 2);
  // The 56 bytes left are Erin's to wait for: neither Frank nor a newcomer
  // takes them.
  EXPECT_FALSE(ledger->Reserve(kRequests, CallerKey::Principal("gina"), 8));
  EXPECT_EQ(ledger->waiting(kRequests), 2u);
  alice.Settle(56);
  Result<Holding> served = erin.get();
  ASSERT_TRUE(served) << served.error().message;
  EXPECT_EQ(served->bytes(), 256u);
  EXPECT_EQ(ledger->waiting(kRequests), 1u);
  bob.Release();
  Result<Holding> second = frank.get();
  ASSERT_TRUE(second);
  EXPECT_EQ(ledger->held(kRequests), 56u + 256 + 200 + 256 + 56);
}

TEST(Ledger, AWaiterAtItsOwnShareHoldsUpNobodyElse) {
  LedgerPtr ledger = LedgerOf(1024);
  Holding mine = *ledger->Reserve(kRequests, From("192.0.2.1"), 128);
  auto again = std::async(std::launch::async, [&] {
    return ledger->ReserveWithin(kRequests, From("192.0.2.1"), 100, Far());
  });
  UntilWaiting(*ledger, 1);
  // Another address, and a principal, are served beside it.
  EXPECT_TRUE(ledger->Reserve(kRequests, From("192.0.2.2"), 128));
  EXPECT_TRUE(ledger->ReserveWithin(kRequests, Alice(), 256, Far()));
  mine.Settle(28);
  Result<Holding> served = again.get();
  ASSERT_TRUE(served);
  EXPECT_EQ(ledger->HeldBy(kRequests, From("192.0.2.1")), 128u);
}

TEST(Ledger, AWaitEndsRefusedAtItsDeadlineOrWhenStopped) {
  LedgerPtr ledger = LedgerOf(1024);
  Holding alice = *ledger->Reserve(kRequests, Alice(), 256);
  auto late = ledger->ReserveWithin(kRequests, Alice(), 1, std::chrono::steady_clock::now());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().error_kind, "request_budget_exhausted");
  EXPECT_NE(late.error().message.find("no room for 1 bytes of request memory within "), std::string::npos)
      << late.error().message;
  std::atomic<bool> ended = false;
  auto stopped = std::async(std::launch::async, [&] {
    return ledger->ReserveWithin(kRequests, Alice(), 1, Far(), [&] { return ended.load(); });
  });
  UntilWaiting(*ledger, 1);
  ended = true;
  EXPECT_FALSE(stopped.get());
  EXPECT_EQ(ledger->waiting(kRequests), 0u);
  EXPECT_EQ(ledger->held(kRequests), 256u);
}

TEST(Ledger, AWaitThatBlocksNoThreadIsHandedItsHoldingOrCancelled) {
  LedgerPtr ledger = LedgerOf(1024);
  Holding alice = *ledger->Reserve(kRequests, Alice(), 256);
  // Room now: the holding at once.
  auto now = ledger->ReserveOrWait(kRequests, Bob(), 100, [](Holding) { FAIL() << "served later"; });
  ASSERT_TRUE(now);
  EXPECT_EQ(std::get<Holding>(*now).bytes(), 100u);
  std::optional<Holding> handed;
  auto later =
      ledger->ReserveOrWait(kRequests, Alice(), 56, [&](Holding h) { handed = std::move(h); });
  ASSERT_TRUE(later);
  auto wait = std::get<Ledger::Waiting>(std::move(*later)).wait;
  auto cancelled =
      ledger->ReserveOrWait(kRequests, Alice(), 8, [](Holding) { FAIL() << "cancelled"; });
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(ledger->waiting(kRequests), 2u);
  EXPECT_TRUE(std::get<Ledger::Waiting>(*cancelled).wait->Cancel());
  EXPECT_EQ(ledger->waiting(kRequests), 1u);
  alice.Settle(200);
  ASSERT_TRUE(handed);
  EXPECT_EQ(handed->bytes(), 56u);
  EXPECT_FALSE(wait->Cancel());
  // A wait dropped unserved is cancelled with it.
  auto dropped = ledger->ReserveOrWait(kRequests, Alice(), 1, [](Holding) { FAIL() << "dropped"; });
  ASSERT_TRUE(dropped);
  dropped = errors::Fail("ValueError", "gone");
  EXPECT_EQ(ledger->waiting(kRequests), 0u);
  alice.Release();
  EXPECT_EQ(ledger->NoRoomNow(kRequests, Alice(), 300, 2s).message,
            "no room for 300 bytes of request memory within 2 s: principal alice holds 56 of its share of 256 "
            "bytes, the process 156 of server.max_request_memory_bytes = 1024");
}

TEST(Ledger, HeldBytesCountWhateverTheRoomAndHoldingsMoveWithThem) {
  LedgerPtr ledger = LedgerOf(1024);
  constexpr Account kResults = Account::kResultMemory;
  // A batch read is held past the share; the next reservation finds none.
  Holding batch = ledger->Hold(kResults, Alice(), 300);
  EXPECT_FALSE(ledger->Reserve(kResults, Alice(), 1));
  EXPECT_FALSE(batch.TryGrow(301));
  EXPECT_TRUE(batch.TryGrow(100));
  EXPECT_EQ(batch.bytes(), 100u);
  EXPECT_TRUE(batch.TryGrow(256));
  EXPECT_FALSE(batch.TryGrow(257));
  auto refused = batch.GrowTo(257);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error_kind, "result_budget_exhausted");
  Holding moved = std::move(batch);
  EXPECT_FALSE(batch.active());
  EXPECT_EQ(ledger->HeldBy(kResults, Alice()), 256u);
  moved = Holding();
  EXPECT_EQ(ledger->held(kResults), 0u);
  EXPECT_EQ(ledger->callers(), 0u);
}

}  // namespace
}  // namespace tazu_rpc::admission
