// Sessions over real driver connections: the worker-call family runs each
// backend operation as a job on the session's worker.
#include "corvane_server/session/session.h"

#include <gtest/gtest.h>

#include <latch>
#include <stdexcept>
#include <thread>

#include "corvane_server/backend/driver_manager_backend.h"
#include "corvane_server/session/ids.h"
#include "driver_paths.h"
#include "fake_backend.h"
#include "logging/log.h"
#include "manual_env.h"

namespace corvane_server::session {
namespace {

using namespace std::chrono_literals;

// Opens a connection through the driver manager and wraps it in a session. A failed open records a
// test failure and returns null, so callers assert on the pointer before using it.
SessionPtr OpenSession(const std::string& driver, runtime::Duration timeout = 30s,
                       std::optional<std::string> entrypoint = std::nullopt,
                       runtime::EnvPtr env = runtime::Env::Default()) {
  backend::DriverManagerBackend backend;
  config::TargetConfig target;
  target.driver = driver;
  target.entrypoint = std::move(entrypoint);
  auto connection = backend.open(target, {}, {});
  // The streamed text is evaluated only when the expectation fails, so error() is not called on a
  // connection that opened.
  EXPECT_TRUE(connection.has_value()) << connection.error().ToString();
  if (!connection) return nullptr;
  // The explicit length keeps the leading NUL: one NUL and nine letters make 10. Without it the
  // string would end at once.
  return corvane_server::testing::MakeSession(std::move(*connection), std::string("\0anonymous", 10),
                                              runtime::SteadyClock::now(), timeout, std::move(env));
}

// Registers a new statement the way the new-statement job does, on the worker.
std::string AddStatement(Session& session) {
  // The job captures the shared pointer by value, so the resources stay alive for it even if the
  // caller stops waiting.
  auto id = session.worker().call([resources = session.resources()]() -> Result<std::string> {
    // The registry is locked first and stays locked while the connection is used and the entry is
    // added. Taking the two locks in the opposite order elsewhere could deadlock.
    auto registry = resources->statements.lock();
    if (!registry) return std::unexpected(registry.error());
    auto statement =
        with_connection(*resources, [](backend::BackendConnection& c) { return c.new_statement(); });
    if (!statement) return std::unexpected(statement.error());
    // Fetched in a statement of its own: within the make_shared call below, the order in which
    // arguments are evaluated is not fixed, and the move could come first.
    auto cancel = (*statement)->cancel_handle();
    std::string id = new_uuid_v4();
    (**registry)[id] = std::make_shared<StatementEntry>(std::move(cancel), std::move(*statement));
    return id;
  });
  EXPECT_TRUE(id.has_value());
  return id.value_or("");
}

TEST(Session, RunsStatementAndConnectionOperationsOnSqlite) {
  SessionPtr session = OpenSession(corvane_server::testing::SqliteDriverPath());
  ASSERT_NE(session, nullptr);
  const std::string id = AddStatement(*session);
  ASSERT_TRUE(session->set_sql_query(id, "CREATE TABLE t (x INTEGER)").has_value());
  ASSERT_TRUE(session->execute_update(id).has_value());
  ASSERT_TRUE(session->set_sql_query(id, "INSERT INTO t VALUES (1), (2)").has_value());
  // The result is an optional count inside an expected. A failed call is folded into an empty
  // count, which differs from the 2 rows inserted above.
  EXPECT_EQ(session->execute_update(id).value_or(std::nullopt), std::optional<int64_t>(2));

  // An unknown id comes back through the worker as an ordinary error, and the session goes on
  // serving the calls below.
  auto missing = session->execute_update("no-such-statement");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().status(), ADBC_STATUS_NOT_FOUND);
  EXPECT_EQ(missing.error().message(), "statement was not found");

  // Type names are matched exactly, case included; the lower-case "int" is the spelling accepted
  // later in this file.
  for (const char* type : {"INT", "Int", ""}) {
    auto option = session->get_connection_option("adbc.connection.autocommit", type);
    ASSERT_FALSE(option.has_value());
    EXPECT_EQ(option.error().status(), ADBC_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(option.error().message(), "unknown option value type");
  }
  // An unregistered statement is reported before the value type is read.
  EXPECT_EQ(session->get_statement_option("nope", "INT", "").error().message(), "statement was not found");
}

TEST(Session, ExecutesOnDuckDbAndReadsTheResultOnTheWorker) {
  SessionPtr session = OpenSession(corvane_server::testing::DuckDbPath(), 30s, "duckdb_adbc_init");
  ASSERT_NE(session, nullptr);
  const std::string id = AddStatement(*session);
  ASSERT_TRUE(session->set_sql_query(id, "SELECT 42::BIGINT AS answer").has_value());
  auto result = session->execute(id);
  ASSERT_TRUE(result.has_value()) << result.error().ToString();
  ASSERT_EQ(result->schema->num_fields(), 1);
  EXPECT_EQ(result->schema->field(0)->name(), "answer");
  // The reader is a driver object: it is read (and released) by a job.
  auto rows = session->worker().call(
      [reader = std::move(std::get<ResultSource::Reader>(result->source.source).reader)]() -> Result<int64_t> {
        // The lambda owns the reader through its capture, so the driver object moves into the job
        // instead of being read on the test's thread.
        int64_t rows = 0;
        while (true) {
          auto batch = reader->next();
          if (!batch) return std::unexpected(batch.error());
          // A null batch is the normal end of the stream, and the total so far is the answer.
          // Errors leave through the line above.
          if (*batch == nullptr) return rows;
          rows += (*batch)->num_rows();
        }
      });
  // The fallback of -1 keeps a failed read apart from a result with no rows.
  EXPECT_EQ(rows.value_or(-1), 1);
  auto info = session->get_info(std::vector<uint32_t>{0});
  EXPECT_TRUE(info.has_value()) << info.error().ToString();
}

TEST(Session, AJobWhoseCallerGaveUpNeverReachesTheDriver) {
  // Time for the session's timeouts comes from this clock, so the 50ms limit is reached when the
  // test advances it and not because the machine is slow.
  auto env = std::make_shared<corvane_server::testing::ManualEnv>();
  SessionPtr session = OpenSession(corvane_server::testing::MockDriverPath(), 50ms, std::nullopt, env);
  ASSERT_NE(session, nullptr);
  // `started` tells the test that the blocker occupies the worker; `release` keeps it there until
  // the test lets go.
  std::latch started(1), release(1);
  std::thread blocker([&] {
    (void)session->worker().call([&]() -> Result<int> {
      started.count_down();
      release.wait();
      return 0;
    });
  });
  // Without this wait, get_table_types could be queued ahead of the blocker and reach the driver.
  started.wait();
  // The blocker's caller and this one both give up.
  std::jthread clock([&] { env->advance_when_waiting(50ms, 2); });
  // The clock moves only once two callers are waiting, so this job is already in the queue behind
  // the blocker when its time runs out.
  auto gave_up = session->get_table_types();
  ASSERT_FALSE(gave_up.has_value());
  EXPECT_EQ(gave_up.error().status(), ADBC_STATUS_TIMEOUT);
  EXPECT_EQ(gave_up.error().message(), "downstream operation exceeded 50ms");
  // Released only after the timeout was seen, so the abandoned job was still queued when its
  // caller left.
  release.count_down();
  blocker.join();
  // Queued behind the abandoned job, so it runs after that job was skipped.
  auto calls = session->get_connection_option("mock.calls.ConnectionGetTableTypes", "int");
  ASSERT_TRUE(calls.has_value()) << calls.error().ToString();
  // The mock driver keeps a count of calls by function name. Zero means the abandoned job was
  // dropped before it touched the connection.
  EXPECT_EQ(std::get<int64_t>(*calls), 0);
}

TEST(Session, AConnectionLockWhoseHolderFailedStaysMarked) {
  logging::ScopedCapture quiet;
  auto connection = std::make_unique<corvane_server::testing::FakeConnection>();
  SessionPtr session =
      corvane_server::testing::MakeSession(std::move(connection), "p", runtime::SteadyClock::now());
  // The exception unwinds the connection's lock first, which marks it, and then leaves the job and
  // stops the worker.
  auto failed = session->worker().call([resources = session->resources()]() -> Result<void> {
    return with_connection(*resources, [](backend::BackendConnection&) -> Result<void> {
      throw std::runtime_error("driver wrapper threw");
    });
  });
  // The caller gets an error result, not the exception, and the text thrown by the job isn't part
  // of it.
  EXPECT_EQ(failed.error().message(), "session worker stopped");
  EXPECT_TRUE(session->resources()->connection.poisoned());
  // The job never took the registry's lock, so that one is unmarked.
  EXPECT_FALSE(session->resources()->statements.poisoned());
  // The worker is gone; the mark is what any later holder of the resources sees.
  auto later = with_connection(*session->resources(),
                               [](backend::BackendConnection& c) { return c.commit(); });
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().status(), ADBC_STATUS_INTERNAL);
  EXPECT_EQ(later.error().message(), "connection is poisoned");
}

}  // namespace
}  // namespace corvane_server::session
