// Identifiers, deadlines, failed-holder marks and statement access.
#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <stdexcept>

#include "corvane_server/runtime/time.h"
#include "corvane_server/session/guarded.h"
#include "corvane_server/session/ids.h"
#include "corvane_server/session/resources.h"
#include "fake_backend.h"

namespace corvane_server::session {
namespace {

using namespace std::chrono_literals;

TEST(Ids, AreFreshCanonicalVersion4Uuids) {
  std::set<std::string> seen;
  // Two hundred draws give the duplicate check at the end of the loop something to compare; a
  // single draw would only test the format.
  for (int i = 0; i < 200; ++i) {
    std::string id = new_uuid_v4();
    // Thirty-two hex digits and four hyphens make 36 characters. This is an ASSERT because the
    // fixed indexes read below need a string of that length.
    ASSERT_EQ(id.size(), 36u) << id;
    for (size_t j = 0; j < id.size(); ++j) {
      if (j == 8 || j == 13 || j == 18 || j == 23) {
        EXPECT_EQ(id[j], '-') << id;
      } else {
        // Upper-case hex digits fail here, so the canonical form is lower case only.
        EXPECT_TRUE((id[j] >= '0' && id[j] <= '9') || (id[j] >= 'a' && id[j] <= 'f')) << id;
      }
    }
    // Index 14 is the first digit of the third group, which holds the version.
    EXPECT_EQ(id[14], '4') << id;
    // Index 19 opens the fourth group. Its top two bits are the variant, binary 10, which leaves
    // only the digits 8, 9, a and b.
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    // insert() reports false in `second` when the set already holds the id, so a repeat fails at
    // the draw that produced it.
    EXPECT_TRUE(seen.insert(id).second) << "repeated " << id;
  }
}

TEST(Time, DeadlinesSaturateInsteadOfOverflowing) {
  const runtime::Instant now = runtime::SteadyClock::now();
  EXPECT_EQ(runtime::deadline_after(now, 270s), now + 270s);
  // A negative wait counts as no wait: the deadline is `now` itself, not a moment in the past.
  EXPECT_EQ(runtime::deadline_after(now, -5s), now);
  // An empty result means there is no deadline. It stands for a sum that the clock's type can't
  // hold.
  EXPECT_FALSE(runtime::deadline_after(now, runtime::Duration::max()).has_value());
  // This instant lies ten ticks before the largest one, so the two checks below fall on either
  // side of the limit.
  const runtime::Instant late(
      runtime::Instant::duration(std::numeric_limits<runtime::Instant::rep>::max() - 10));
  EXPECT_FALSE(runtime::deadline_after(late, 11ns).has_value());
  // Ten more nanoseconds land exactly on the maximum, which can still be represented, so this is a
  // real deadline and not an empty one.
  EXPECT_EQ(runtime::deadline_after(late, 10ns), runtime::Instant::max());

  EXPECT_EQ(runtime::saturating_seconds(270), 270s);
  EXPECT_EQ(runtime::saturating_seconds(std::numeric_limits<uint64_t>::max()), runtime::Duration::max());
  // This is the first whole second that doesn't fit: 9,223,372,037 s is 9,223,372,037,000,000,000
  // ns, while a signed 64-bit count ends at 9,223,372,036,854,775,807.
  EXPECT_EQ(runtime::saturating_seconds(9'223'372'037), runtime::Duration::max());
}

TEST(Time, ExpiryIsStrictlyLongerThanTheTtl) {
  const runtime::Instant t0 = runtime::SteadyClock::now();
  // Exactly ten seconds is not yet expired; one nanosecond more is.
  EXPECT_FALSE(runtime::elapsed_more_than(t0, t0 + 10s, 10s));
  EXPECT_TRUE(runtime::elapsed_more_than(t0, t0 + 10s + 1ns, 10s));
  // When the second instant lies before the first, nothing has elapsed, so even a zero limit is
  // not exceeded.
  EXPECT_FALSE(runtime::elapsed_more_than(t0, t0 - 1s, 0s));
  // Far-apart instants do not overflow the subtraction.
  EXPECT_TRUE(runtime::elapsed_more_than(runtime::Instant::min(), runtime::Instant::max(),
                                         runtime::Duration::max() - 1ns));
  // From the clock's epoch to its last instant is exactly the longest duration. Being equal to the
  // limit, it doesn't count as longer.
  EXPECT_FALSE(runtime::elapsed_more_than(runtime::Instant{}, runtime::Instant::max(),
                                          runtime::Duration::max()));
}

TEST(Guarded, AFailureWhileHoldingMarksTheLockForEveryLaterUser) {
  Guarded<int> guarded("thing is poisoned", 1);
  {
    // The inner scope releases the lock before poisoned() is read, which shows that an ordinary
    // release leaves no mark.
    auto lock = guarded.lock();
    ASSERT_TRUE(lock.has_value());
    **lock = 2;
  }
  EXPECT_FALSE(guarded.poisoned());
  // An exception that started before the lock was taken does not mark it.
  try {
    throw std::runtime_error("earlier");
  } catch (...) {
    auto lock = guarded.lock();
  }
  EXPECT_FALSE(guarded.poisoned());
  // The lock is destroyed while the exception unwinds the block, and that is the moment the mark
  // is set. The exception itself still reaches the caller.
  EXPECT_THROW(
      {
        auto lock = guarded.lock();
        throw std::runtime_error("holder failed");
      },
      std::runtime_error);
  // The second round shows that a refused lock() doesn't clear the mark. The error carries the
  // text given to the constructor.
  for (int i = 0; i < 2; ++i) {
    auto lock = guarded.lock();
    ASSERT_FALSE(lock.has_value());
    EXPECT_EQ(lock.error().status(), ADBC_STATUS_INTERNAL);
    EXPECT_EQ(lock.error().message(), "thing is poisoned");
  }
}

// Holds session resources over a fake connection, with one fake statement registered as "s1". Each
// test gets its own instance, so a lock marked in one test doesn't affect the next.
class StatementAccess : public ::testing::Test {
 protected:
  StatementAccess() {
    auto connection = std::make_unique<testing::FakeConnection>();
    resources = std::make_shared<SessionResources>(std::move(connection));
    auto statement = std::make_unique<testing::FakeStatement>();
    // The registry entry takes ownership of the statement below, so the plain pointer has to be
    // read first. It stays usable while the entry remains in `resources`.
    statement_raw = statement.get();
    // Taken before the statement is moved into the entry; afterwards `statement` is null.
    auto cancel = statement->cancel_handle();
    (**resources->statements.lock())["s1"] =
        std::make_shared<StatementEntry>(std::move(cancel), std::move(statement));
  }
  SessionResourcesPtr resources;
  testing::FakeStatement* statement_raw = nullptr;
};

TEST_F(StatementAccess, RunsTheOperationOnTheRegisteredStatement) {
  auto done = with_statement(
      *resources, "s1", [](backend::BackendStatement& s) { return s.set_sql_query("SELECT 1"); });
  EXPECT_TRUE(done.has_value());
  // Reading through the raw pointer proves that the callback was given this very fake.
  EXPECT_EQ(statement_raw->sql, "SELECT 1");

  // No entry has this id, so the callback doesn't run and the lookup's own error comes back.
  auto missing =
      with_statement(*resources, "s2", [](backend::BackendStatement& s) { return s.prepare(); });
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().status(), ADBC_STATUS_NOT_FOUND);
  EXPECT_EQ(missing.error().message(), "statement was not found");
}

TEST_F(StatementAccess, AFailedHolderMarksOnlyTheLockItHeld) {
  // The exception passes through with_statement unchanged; it is not turned into an error result.
  // On its way it unwinds the lock of "s1".
  EXPECT_THROW(with_statement(
                   *resources, "s1",
                   [](backend::BackendStatement&) -> Result<void> { throw std::runtime_error("x"); }),
               std::runtime_error);
  // The lookup still finds "s1", but the entry's own lock is now marked, so prepare() is not
  // reached.
  auto after =
      with_statement(*resources, "s1", [](backend::BackendStatement& s) { return s.prepare(); });
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().message(), "statement is poisoned");
  EXPECT_EQ(after.error().status(), ADBC_STATUS_INTERNAL);
  // The registry itself and the connection keep working.
  EXPECT_TRUE(resources->statements.lock().has_value());
  // The connection has a lock of its own, which the failed statement callback did not hold.
  EXPECT_TRUE(with_connection(*resources, [](backend::BackendConnection& c) {
                return c.commit();
              }).has_value());

  // Here the registry's lock is the one held when the exception starts, so now the registry is
  // marked too.
  EXPECT_THROW(
      {
        auto registry = resources->statements.lock();
        throw std::runtime_error("registry holder failed");
      },
      std::runtime_error);
  // The lock of "s1" is still marked from before, yet the registry's message is the one reported,
  // because the registry must be locked before the entry can be found.
  auto marked =
      with_statement(*resources, "s1", [](backend::BackendStatement& s) { return s.prepare(); });
  ASSERT_FALSE(marked.has_value());
  EXPECT_EQ(marked.error().message(), "statement registry is poisoned");
  EXPECT_TRUE(with_connection(*resources, [](backend::BackendConnection& c) {
                return c.rollback();
              }).has_value());
}

}  // namespace
}  // namespace corvane_server::session
