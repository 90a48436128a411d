// Many sessions opening, querying, uploading and closing at once, a fixed
// number of times; afterwards no thread, file descriptor or driver object may
// be left behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <thread>

#include "corvane_server/backend/driver_manager_backend.h"
#include "corvane_server/runtime/threads.h"
#include "corvane_server/session/manager.h"
#include "driver_paths.h"
#include "session_fixtures.h"

namespace corvane_server::session {
namespace {

using namespace std::chrono_literals;
using corvane_server::testing::Int64Batch;
using corvane_server::testing::MockCalls;
using corvane_server::testing::ValueSchema;

size_t Entries(const char* directory) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(directory)) ++n;
  return n;
}

// Waits (bounded) until the process has at most `count` threads: detached
// threads leave their tracking count just before they exit.
bool WaitForTasks(size_t count) {
  for (int i = 0; i < 1000; ++i) {
    if (Entries("/proc/self/task") <= count) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(SessionStress, ConcurrentSessionsLeaveNothingBehind) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 8;
  auto targets = std::make_shared<TargetMap>();
  config::TargetConfig target;
  target.driver = corvane_server::testing::MockDriverPath();
  (*targets)["mock"] = target;
  auto manager = SessionManager::with_limits_authorizer_and_timeout(
      std::make_shared<backend::DriverManagerBackend>(), targets, 3600s, true, SessionLimits{},
      std::nullopt, 30s);

  // Load the driver once so that its library and counters exist before the baseline.
  {
    auto warm = manager->open_on_transport(std::string("d\0warm", 6), "mock", {}, {}, std::nullopt);
    ASSERT_TRUE(warm.has_value()) << warm.error().ToString();
    ASSERT_TRUE(manager->close(*warm, std::string("d\0warm", 6)).has_value());
  }
  for (int i = 0; i < 1000 && MockCalls("ConnectionRelease") < MockCalls("ConnectionNew"); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(runtime::wait_for_detached_threads(0, 10s))
      << "the baseline is taken with no detached thread running";
  const size_t tasks_before = Entries("/proc/self/task");
  const size_t fds_before = Entries("/proc/self/fd");
  const char* kCounted[] = {
      "DatabaseNew",  "DatabaseRelease",  "ConnectionNew",         "ConnectionRelease",
      "StatementNew", "StatementRelease", "StatementExecuteQuery", "ConnectionGetTableTypes",
      "StreamRelease"};
  std::map<std::string, int64_t> before;
  for (const char* name : kCounted) before[name] = MockCalls(name);

  std::atomic<int> failures{0};
  auto client = [&](int client_index) {
    const std::string principal =
        "example.org" + std::string(1, '\0') + "client" + std::to_string(client_index);
    auto check = [&](bool ok, const std::string& what) {
      if (!ok) {
        ++failures;
        ADD_FAILURE() << "client " << client_index << ": " << what;
      }
      return ok;
    };
    for (int round = 0; round < kRounds; ++round) {
      std::optional<std::string> transport;
      if (round % 3 == 2) transport = *manager->register_transport(principal, std::nullopt);
      auto id = manager->open_on_transport(principal, "mock", {}, {}, transport);
      if (!check(id.has_value(), "open")) continue;
      SessionPtr session = *manager->get(*id, principal);
      auto statement = session->new_statement();
      if (!check(statement.has_value(), "new statement")) continue;
      check(session->set_sql_query(*statement, "SELECT rows").has_value(), "sql");

      auto executed = session->execute(*statement);
      if (check(executed.has_value(), "execute")) {
        auto result = session->insert_statement_query_result(*statement, std::move(*executed));
        if (check(result.has_value(), "register")) {
          auto batch = session->next_result(result->first, 0);
          check(batch.has_value() && *batch != nullptr, "first batch");
          if (round % 2 == 0)
            check(session->close_result(result->first).has_value(), "close result");
        }
      }
      auto types = session->get_table_types();
      if (check(types.has_value(), "table types")) {
        arrow::SchemaPtr schema = (*types)->schema();
        check(session
                  ->insert_query_result(
                      std::nullopt,
                      QueryResult{schema, ResultSource{ResultSource::Reader{std::move(*types)}}})
                  .has_value(),
              "register table types");
      }

      auto upload = session->start_bind_upload(*statement, true, ValueSchema(), 1 << 20);
      if (check(upload.has_value(), "start upload")) {
        check(session->push_bind_upload(*upload, Int64Batch({1, 2})).has_value(), "push");
        if (round % 4 == 1) {
          // The client vanishes mid-upload: the upload is left for teardown.
        } else {
          check(session->push_bind_upload(*upload, Int64Batch({3})).has_value(), "push");
          check(session->finish_bind_upload(*upload).has_value(), "finish");
          auto bound = session->get_statement_option(*statement, "mock.bound_rows", "int");
          check(bound.has_value() && std::get<int64_t>(*bound) == 3, "bound rows");
        }
      }
      if (round % 5 == 3)
        check(session->close_statement(*statement).has_value(), "close statement");
      session.reset();
      if (transport) {
        check(manager->close_transport(*transport).value_or(0) == 1, "close transport");
      } else {
        check(manager->close(*id, principal).has_value(), "close");
      }
    }
  };
  std::vector<std::thread> clients;
  for (int i = 0; i < kThreads; ++i) clients.emplace_back(client, i);
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(*manager->close_all(), 0u);
  manager.reset();

  ASSERT_TRUE(runtime::wait_for_detached_threads(0, 30s))
      << runtime::live_detached_threads() << " threads still live";
  EXPECT_TRUE(WaitForTasks(tasks_before))
      << Entries("/proc/self/task") << " tasks, " << tasks_before << " before";
  EXPECT_LE(Entries("/proc/self/fd"), fds_before);
  std::map<std::string, int64_t> delta;
  for (const char* name : kCounted) delta[name] = MockCalls(name) - before[name];
  EXPECT_EQ(delta["ConnectionNew"], kThreads * kRounds);
  EXPECT_EQ(delta["ConnectionRelease"], delta["ConnectionNew"]);
  EXPECT_EQ(delta["DatabaseRelease"], delta["DatabaseNew"]);
  EXPECT_EQ(delta["StatementRelease"], delta["StatementNew"]);
  EXPECT_EQ(delta["StreamRelease"], delta["StatementExecuteQuery"] + delta["ConnectionGetTableTypes"]);
}

}  // namespace
}  // namespace corvane_server::session
