// The read-ahead budget's arithmetic: room in a share and in the process,
// settling past the limit, kept batches held whatever the room, release, and
// the charge as a value.
#include "corvane_server/session/read_ahead_budget.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvane_server::session {
namespace {

// One step on a session share of a process budget of 800 (share 100): a
// reservation of `bytes` (answered or refused), a hold of `bytes` (always
// answered), a settle of the charge made at step `charge` to `bytes`, or the
// release of that charge; then what the share and the process hold.
struct Step {
  enum Kind { kReserve, kHold, kSettle, kRelease } kind;
  uint64_t bytes = 0;
  bool granted = true;  // kReserve only
  size_t charge = 0;    // kSettle, kRelease: the index of the reserving step
  uint64_t share_held = 0;
  uint64_t process_held = 0;
};

Step Reserve(uint64_t bytes, bool granted, uint64_t held) {
  return {Step::kReserve, bytes, granted, 0, held, held};
}
Step Hold(uint64_t bytes, uint64_t held) { return {Step::kHold, bytes, true, 0, held, held}; }
Step Settle(size_t charge, uint64_t bytes, uint64_t held) {
  return {Step::kSettle, bytes, true, charge, held, held};
}
Step Release(size_t charge, uint64_t held) { return {Step::kRelease, 0, true, charge, held, held}; }

TEST(ReadAheadBudget, ReservationsSettlesAndReleases) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"fills to the limit exactly",
       {Reserve(60, true, 60), Reserve(41, false, 60), Reserve(40, true, 100), Reserve(0, false, 100)}},
      {"an unknown size is admitted while below the limit",
       {Reserve(0, true, 0), Settle(0, 99, 99), Reserve(0, true, 99), Settle(2, 30, 129),
        Reserve(0, false, 129)}},
      {"a settle past the limit holds it, and only a release makes room",
       {Reserve(10, true, 10), Settle(0, 250, 250), Reserve(0, false, 250), Release(0, 0),
        Reserve(100, true, 100)}},
      {"settling down gives the difference back",
       {Reserve(80, true, 80), Settle(0, 20, 20), Reserve(80, true, 100), Release(2, 20), Release(0, 0)}},
      {"a batch larger than the share is never reserved ahead",
       {Reserve(101, false, 0), Reserve(100, true, 100)}},
      {"kept batches leave read aheads only the rest of the room",
       {Hold(70, 70), Reserve(31, false, 70), Reserve(30, true, 100), Reserve(0, false, 100)}},
      {"kept batches are held past the limit, and room comes back only below it",
       {Hold(90, 90), Hold(90, 180), Reserve(0, false, 180), Release(0, 90), Reserve(10, true, 100),
        Release(1, 10), Reserve(90, true, 100)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadAheadBudgetPtr process = ReadAheadBudget::Process(800);
    ReadAheadBudgetPtr share = ReadAheadBudget::SessionShare(process);
    ASSERT_EQ(share->limit(), 100u);
    std::vector<std::optional<ReadAheadCharge>> charges(c.steps.size());
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const Step& step = c.steps[i];
      switch (step.kind) {
        case Step::kReserve:
          EXPECT_EQ(share->has_room(step.bytes), step.granted);
          charges[i] = share->reserve(step.bytes);
          EXPECT_EQ(charges[i].has_value(), step.granted);
          break;
        case Step::kHold:
          charges[i] = share->hold(step.bytes);
          EXPECT_TRUE(charges[i]->active());
          EXPECT_EQ(charges[i]->bytes(), step.bytes);
          break;
        case Step::kSettle:
          charges[step.charge]->settle(step.bytes);
          EXPECT_EQ(charges[step.charge]->bytes(), step.bytes);
          break;
        case Step::kRelease: charges[step.charge]->release(); break;
      }
      EXPECT_EQ(share->held(), step.share_held);
      EXPECT_EQ(process->held(), step.process_held);
    }
    charges.clear();
    EXPECT_EQ(share->held(), 0u);
    EXPECT_EQ(process->held(), 0u);
  }
}

// Shares draw on one process budget: a share with room is refused once the
// process is full, and the refusal leaves nothing held in the share.
TEST(ReadAheadBudget, SharesDrawOnTheProcessBudget) {
  ReadAheadBudgetPtr process = ReadAheadBudget::Process(160);  // shares of 20
  std::vector<ReadAheadBudgetPtr> shares;
  std::vector<ReadAheadCharge> held;
  for (int i = 0; i < 8; ++i) {
    shares.push_back(ReadAheadBudget::SessionShare(process));
    held.push_back(*shares.back()->reserve(20));
  }
  EXPECT_EQ(process->held(), 160u);
  ReadAheadBudgetPtr ninth = ReadAheadBudget::SessionShare(process);
  EXPECT_FALSE(ninth->has_room(1));
  EXPECT_FALSE(ninth->reserve(1).has_value());
  EXPECT_FALSE(ninth->reserve(0).has_value());
  EXPECT_EQ(ninth->held(), 0u);
  EXPECT_EQ(process->held(), 160u);

  held[3].release();
  EXPECT_EQ(shares[3]->held(), 0u);
  EXPECT_EQ(process->held(), 140u);
  auto granted = ninth->reserve(20);
  ASSERT_TRUE(granted.has_value());
  EXPECT_EQ(process->held(), 160u);
}

TEST(ReadAheadBudget, ZeroReadsNothingAhead) {
  ReadAheadBudgetPtr process = ReadAheadBudget::Process(0);
  EXPECT_FALSE(process->reserve(0).has_value());
  EXPECT_FALSE(ReadAheadBudget::SessionShare(process)->reserve(0).has_value());
  // Below the divisor the share is empty even though the process is not.
  ReadAheadBudgetPtr small = ReadAheadBudget::Process(ReadAheadBudget::kSessionShareDivisor - 1);
  EXPECT_EQ(ReadAheadBudget::SessionShare(small)->limit(), 0u);
  EXPECT_FALSE(ReadAheadBudget::SessionShare(small)->reserve(0).has_value());
}

TEST(ReadAheadBudget, AChargeIsGivenBackOnceWhereverItMoves) {
  ReadAheadBudgetPtr process = ReadAheadBudget::Process(800);
  ReadAheadBudgetPtr share = ReadAheadBudget::SessionShare(process);
  ReadAheadCharge first = *share->reserve(30);
  ReadAheadCharge second = *share->reserve(40);
  ReadAheadCharge moved(std::move(first));
  EXPECT_FALSE(first.active());
  EXPECT_EQ(first.bytes(), 0u);
  first.release();  // a moved-from charge holds nothing
  EXPECT_EQ(share->held(), 70u);
  moved = std::move(second);  // what `moved` held is given back
  EXPECT_EQ(share->held(), 40u);
  EXPECT_EQ(process->held(), 40u);
  { ReadAheadCharge last = std::move(moved); }
  EXPECT_EQ(share->held(), 0u);
  EXPECT_EQ(process->held(), 0u);
}

// Reservations racing on many threads never take the process past its
// limit: each checks and adds in one step.
TEST(ReadAheadBudget, RacingReservationsStayWithinTheLimit) {
  ReadAheadBudgetPtr process = ReadAheadBudget::Process(8 * 1000);
  std::vector<std::thread> threads;
  std::vector<std::vector<ReadAheadCharge>> granted(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        if (auto charge = process->reserve(7)) granted[t].push_back(std::move(*charge));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  size_t count = 0;
  for (const auto& charges : granted) count += charges.size();
  EXPECT_EQ(count, 8000u / 7);
  EXPECT_EQ(process->held(), count * 7);
}

}  // namespace
}  // namespace corvane_server::session
