// Statements, connection operations and options, and catalog and partition
// readers, on sessions opened through the manager: SQLite, and the mock
// driver where SQLite cannot (partitions).
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "adbc/adbc.h"
#include "corvane_server/backend/driver_manager_backend.h"
#include "corvane_server/session/manager.h"
#include "driver_paths.h"
#include "logging/burst_log.h"
#include "manual_env.h"
#include "session_fixtures.h"

namespace corvane_server::session {
namespace {

using namespace std::chrono_literals;
using corvane_server::testing::Values;

const std::string kAnonymous = std::string(1, '\0') + "anonymous";

struct Opened {
  std::shared_ptr<SessionManager> manager;
  SessionPtr session;
};

// A session on a target of `driver`, opened the way a client opens one.
Opened OpenOn(const std::string& driver, SessionLimits limits = {},
              std::function<void(config::TargetConfig&)> adjust = nullptr) {
  auto targets = std::make_shared<TargetMap>();
  config::TargetConfig target;
  target.driver = driver;
  if (adjust) adjust(target);
  (*targets)["main"] = target;
  auto manager = SessionManager::with_limits_authorizer_and_timeout(
      std::make_shared<backend::DriverManagerBackend>(), targets, 3600s, false, limits,
      std::nullopt, 30s);
  auto id = manager->open_on_transport(kAnonymous, "main", {}, {}, std::nullopt);
  EXPECT_TRUE(id.has_value()) << id.error().ToString();
  if (!id) return {manager, nullptr};
  auto session = manager->get(*id, kAnonymous);
  return {manager, session.value_or(nullptr)};
}

std::string Statement(Session& session, const std::string& sql) {
  auto id = session.new_statement();
  EXPECT_TRUE(id.has_value()) << id.error().ToString();
  EXPECT_TRUE(session.set_sql_query(*id, sql).has_value());
  return id.value_or("");
}

std::vector<int64_t> ReadAll(Session& session, const std::string& result_id) {
  std::vector<int64_t> values;
  for (int64_t sequence = 0;; ++sequence) {
    auto batch = session.next_result(result_id, sequence);
    EXPECT_TRUE(batch.has_value()) << batch.error().ToString();
    if (!batch || *batch == nullptr) return values;
    for (int64_t v : Values(**batch)) values.push_back(v);
  }
}

TEST(Statements, QuotaIdsAndUnknownStatementsOnSqlite) {
  SessionLimits limits;
  limits.max_statements_per_session = 2;
  Opened opened = OpenOn(corvane_server::testing::SqliteDriverPath(), limits);
  ASSERT_NE(opened.session, nullptr);
  Session& session = *opened.session;
  auto a = session.new_statement();
  auto b = session.new_statement();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->size(), 36u);
  auto c = session.new_statement();
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message(), "statement quota exceeded");
  EXPECT_EQ(c.error().status(), ADBC_STATUS_INVALID_STATE);
  ASSERT_TRUE(session.close_statement(*a).has_value());
  EXPECT_TRUE(session.new_statement().has_value());

  for (const char* op : {"close", "cancel", "prepare", "option"}) {
    SCOPED_TRACE(op);
    Result<void> outcome;
    if (std::string(op) == "close") outcome = session.close_statement(*a);
    if (std::string(op) == "cancel") outcome = session.cancel_statement(*a);
    if (std::string(op) == "prepare") outcome = session.prepare(*a);
    if (std::string(op) == "option") {
      auto got = session.get_statement_option(*a, "k", "nonsense");
      outcome = got ? Result<void>() : Result<void>(std::unexpect, got.error());
    }
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().message(), "statement was not found");
    EXPECT_EQ(outcome.error().status(), ADBC_STATUS_NOT_FOUND);
  }
  for (const char* type : {"INT", "Int", ""}) {
    auto got = session.get_statement_option(*b, "k", type);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "unknown option value type");
    EXPECT_EQ(got.error().status(), ADBC_STATUS_INVALID_ARGUMENT);
  }
  EXPECT_TRUE(session.cancel_statement(*b).has_value());
}

TEST(Statements, ExecuteRegistersResultsAndClosingTheStatementDropsThem) {
  Opened opened = OpenOn(corvane_server::testing::SqliteDriverPath());
  ASSERT_NE(opened.session, nullptr);
  Session& session = *opened.session;
  const std::string query = Statement(session, "SELECT 1 AS value UNION ALL SELECT 2");
  const std::string other = Statement(session, "SELECT 7 AS value");
  auto run = [&](const std::string& id) {
    auto executed = session.execute(id);
    EXPECT_TRUE(executed.has_value()) << executed.error().ToString();
    auto registered = session.insert_statement_query_result(id, std::move(*executed));
    EXPECT_TRUE(registered.has_value());
    return registered->first;
  };
  const std::string first = run(query);
  const std::string second = run(query);  // replaces the first
  const std::string kept = run(other);
  EXPECT_EQ(session.next_result(first, 0).error().message(), "result was not found");
  EXPECT_EQ(ReadAll(session, second), (std::vector<int64_t>{1, 2}));

  ASSERT_TRUE(session.close_statement(query).has_value());
  EXPECT_EQ(session.next_result(second, 0).error().message(), "result was not found");
  EXPECT_EQ(session.close_statement(query).error().message(), "statement was not found");
  EXPECT_EQ(ReadAll(session, kept), std::vector<int64_t>{7});
}

// What a confined SQLite connection refuses is the operator's to see: who
// tried, where, and what, once per burst of one principal and target, by
// each road a statement's SQL reaches the driver; other errors are not.
TEST(Statements, RefusalsOfTheTargetAreLoggedOncePerBurstWithWhoWhereAndWhat) {
  auto env = std::make_shared<corvane_server::testing::ManualEnv>();
  auto targets = std::make_shared<TargetMap>();
  config::TargetConfig target;
  target.driver = corvane_server::testing::SqliteDriverPath();
  (*targets)["main"] = target;
  auto manager = SessionManager::with_limits_authorizer_and_timeout(
      std::make_shared<backend::DriverManagerBackend>(), targets, 3600s, false, {}, std::nullopt,
      30s, env);
  const std::string alice = std::string("example.org") + '\0' + "alice";
  auto open = [&](const std::string& principal) -> SessionPtr {
    auto id = manager->open_on_transport(principal, "main", {}, {}, std::nullopt);
    EXPECT_TRUE(id.has_value()) << id.error().ToString();
    return id ? manager->get(*id, principal).value_or(nullptr) : nullptr;
  };
  SessionPtr anonymous = open(kAnonymous);
  SessionPtr by_alice = open(alice);
  ASSERT_TRUE(anonymous && by_alice);
  logging::ScopedCapture capture;
  const std::string confined = " is refused: this connection is confined to its own database";

  Session& session = *anonymous;
  const std::string attach = Statement(session, "ATTACH '/nonexistent/other.db' AS other");
  EXPECT_EQ(session.execute_into_result(attach).error().status(), ADBC_STATUS_UNAUTHORIZED);
  // Not a refusal: the client's alone.
  EXPECT_EQ(session.execute_update(Statement(session, "SELEC 1")).error().status(),
            ADBC_STATUS_INVALID_ARGUMENT);
  std::vector<logging::Event> logged = capture.sink().WithMessage(kSqlRefusedMessage);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, logging::Level::kWarn);
  EXPECT_EQ(logged[0].target, "corvane_server");
  EXPECT_EQ(*logged[0].field("principal"), "anonymous");
  EXPECT_EQ(*logged[0].field("domain"), "");
  EXPECT_EQ(*logged[0].field("target"), "main");
  EXPECT_EQ(*logged[0].field("refused"),
            "failed to prepare statement: ATTACH of \"/nonexistent/other.db\"" + confined);
  EXPECT_EQ(*logged[0].field("suppressed"), "0");

  // Within the burst: counted, by every road, and another principal's first
  // is logged all the same.
  EXPECT_FALSE(session.prepare(Statement(session, "SELECT load_extension('/x.so')")));
  EXPECT_FALSE(session.execute_update(Statement(session, "VACUUM INTO '/nonexistent/copy.db'")));
  EXPECT_FALSE(session.execute_schema(Statement(session, "PRAGMA writable_schema = 1")));
  EXPECT_FALSE(by_alice->execute_into_result(Statement(*by_alice, "SELECT fts3_tokenizer('simple')")));
  logged = capture.sink().WithMessage(kSqlRefusedMessage);
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(*logged[1].field("principal"), "alice");
  EXPECT_EQ(*logged[1].field("domain"), "example.org");
  EXPECT_EQ(*logged[1].field("refused"), "failed to prepare statement: fts3_tokenizer()" + confined);

  // The next burst says how many were left out; what was refused is cut to
  // its bound, at a character's end.
  env->advance(logging::BurstCounter::kQuiet);
  const std::string long_name = "/nonexistent/" + std::string(600, 'x') + "\xC3\xA9";
  EXPECT_FALSE(session.execute_into_result(Statement(session, "ATTACH '" + long_name + "' AS far")));
  logged = capture.sink().WithMessage(kSqlRefusedMessage);
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(*logged[2].field("suppressed"), "3");
  const std::string refused = *logged[2].field("refused");
  EXPECT_EQ(refused,
            ("failed to prepare statement: ATTACH of \"" + long_name).substr(0, kMaxRefusedBytes) + "...");
}

// DuckDB with its external access off refuses a file with a permission
// error of its own: logged the same way.
TEST(Statements, ADuckDbRefusalOfAFileIsLoggedToo) {
  Opened opened = OpenOn(corvane_server::testing::DuckDbPath(), {}, [](config::TargetConfig& target) {
    target.entrypoint = "duckdb_adbc_init";
    target.database_options.push_back(corvane_protocol::WireOption{
        "enable_external_access", corvane_protocol::JsonOptionValue::String("false")});
  });
  ASSERT_NE(opened.session, nullptr);
  logging::ScopedCapture capture;
  Session& session = *opened.session;
  auto id = session.new_statement();
  ASSERT_TRUE(id);
  const auto set = session.set_sql_query(*id, "SELECT * FROM read_text('/etc/passwd')");
  ASSERT_FALSE(set);
  const std::vector<logging::Event> logged = capture.sink().WithMessage(kSqlRefusedMessage);
  ASSERT_EQ(logged.size(), 1u) << set.error().message();
  EXPECT_EQ(*logged[0].field("target"), "main");
  EXPECT_TRUE(logged[0].field("refused")->starts_with("Permission Error: Cannot access file \"/etc/passwd\""))
      << *logged[0].field("refused");
}

TEST(ConnectionOptions, PolicyRefusesOnTheCallersThreadWithoutAJob) {
  auto connection = std::make_unique<corvane_server::testing::FakeConnection>();
  corvane_protocol::WireOption server_option{"adbc.connection.autocommit",
                                             corvane_protocol::JsonOptionValue::String("true")};
  auto policy = config::ClientOptionPolicy::New(false, {"allowed", "adbc.connection.autocommit"},
                                                {server_option});
  SessionPtr session =
      corvane_server::testing::MakeSessionWith(std::move(connection), SessionLimits{}, policy);
  ASSERT_NE(session, nullptr);

  // Fill the worker: one running job and 32 queued.
  std::latch release(1);
  std::vector<std::thread> callers;
  std::latch running(1);
  callers.emplace_back([&] {
    (void)session->worker().call([&]() -> Result<void> {
      running.count_down();
      release.wait();
      return {};
    });
  });
  running.wait();
  for (size_t i = 0; i < SessionWorker::kQueueCapacity; ++i) {
    callers.emplace_back([&] { (void)session->commit(); });
  }
  session->worker().wait_until_waiting(SessionWorker::kQueueCapacity);

  struct Case {
    std::string key;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"adbc.connection.autocommit",
       "client connection option \"adbc.connection.autocommit\" is controlled by the proxy server"},
      {"unlisted", "client connection option \"unlisted\" is not allowed by the target policy"},
      {"quo\"te", "client connection option \"quo\\\"te\" is not allowed by the target policy"},
  };
  for (const Case& c : cases) {
    auto refused = session->set_connection_option(c.key, std::string("x"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), c.message);
    EXPECT_EQ(refused.error().status(), ADBC_STATUS_INVALID_ARGUMENT);
  }
  // A permitted key reaches the queue, which is full.
  EXPECT_EQ(session->set_connection_option("allowed", std::string("x")).error().message(),
            "session worker queue is full");
  release.count_down();
  for (std::thread& t : callers) t.join();
  // ...and then the backend, whose answer passes through unchanged.
  EXPECT_EQ(session->set_connection_option("allowed", std::string("x")).error().message(),
            "not implemented by the fake");
  EXPECT_EQ(std::get<std::string>(*session->get_connection_option("any.key", "string")), "c:any.key");
  EXPECT_EQ(session->get_connection_option("any.key", "STRING").error().message(),
            "unknown option value type");
}

TEST(ConnectionOptions, RollbackAndCommitReachSqlite) {
  Opened opened =
      OpenOn(corvane_server::testing::SqliteDriverPath(), {},
             [](config::TargetConfig& target) { target.allow_client_connection_options = true; });
  ASSERT_NE(opened.session, nullptr);
  Session& session = *opened.session;
  const std::string ddl = Statement(session, "CREATE TABLE t (value INTEGER)");
  ASSERT_TRUE(session.execute_update(ddl).has_value());
  ASSERT_TRUE(
      session.set_connection_option(ADBC_CONNECTION_OPTION_AUTOCOMMIT, std::string("false")).has_value());
  const std::string insert = Statement(session, "INSERT INTO t VALUES (1)");
  ASSERT_TRUE(session.execute_update(insert).has_value());
  ASSERT_TRUE(session.rollback().has_value());
  const std::string count = Statement(session, "SELECT count(*) AS value FROM t");
  auto counted = [&] {
    auto executed = session.execute(count);
    auto id = session.insert_statement_query_result(count, std::move(*executed));
    return ReadAll(session, id->first);
  };
  EXPECT_EQ(counted(), std::vector<int64_t>{0});
  ASSERT_TRUE(session.execute_update(insert).has_value());
  ASSERT_TRUE(session.commit().has_value());
  EXPECT_EQ(counted(), std::vector<int64_t>{1});
  auto schema = session.get_table_schema(std::nullopt, std::nullopt, "t");
  ASSERT_TRUE(schema.has_value()) << schema.error().ToString();
  EXPECT_EQ((*schema)->field(0)->name(), "value");
}

TEST(Catalog, ReadersBecomeResultCursorsUnderTheQuota) {
  SessionLimits limits;
  limits.max_results_per_session = 2;
  Opened opened = OpenOn(corvane_server::testing::SqliteDriverPath(), limits);
  ASSERT_NE(opened.session, nullptr);
  Session& session = *opened.session;
  auto register_types = [&]() -> Result<RegisteredResult> {
    auto reader = session.get_table_types();
    if (!reader) return std::unexpected(reader.error());
    arrow::SchemaPtr schema = (*reader)->schema();
    return session.insert_query_result(
        std::nullopt, QueryResult{schema, ResultSource{ResultSource::Reader{std::move(*reader)}}});
  };
  auto first = register_types();
  auto second = register_types();
  ASSERT_TRUE(first && second) << (first ? second.error().ToString() : first.error().ToString());
  EXPECT_NE(first->first, second->first);
  for (const auto& id : {first->first, second->first}) {
    auto batch = session.next_result(id, 0);
    ASSERT_TRUE(batch.has_value() && *batch != nullptr);
    EXPECT_GT((*batch)->num_rows(), 0);
  }
  auto third = register_types();
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(third.error().message(), "result quota exceeded");
  // The statement's invalidation never touches catalog results.
  ASSERT_TRUE(session.invalidate_statement_results("any").has_value());
  EXPECT_TRUE(session.next_result(first->first, 1).has_value());
}

TEST(Catalog, PartitionsAndCatalogArgumentsReachTheMockDriver) {
  Opened opened = OpenOn(corvane_server::testing::MockDriverPath());
  ASSERT_NE(opened.session, nullptr);
  Session& session = *opened.session;
  const std::string id = Statement(session, "SELECT partitions");
  auto partitioned = session.execute_partitions(id);
  ASSERT_TRUE(partitioned.has_value()) << partitioned.error().ToString();
  ASSERT_EQ(partitioned->partitions.size(), 2u);
  auto reader = session.read_partition(partitioned->partitions[1]);
  ASSERT_TRUE(reader.has_value()) << reader.error().ToString();
  arrow::SchemaPtr schema = (*reader)->schema();
  auto registered = session.insert_query_result(
      std::nullopt, QueryResult{schema, ResultSource{ResultSource::Reader{std::move(*reader)}}});
  ASSERT_TRUE(registered.has_value());
  auto batch = session.next_result(registered->first, 0);
  ASSERT_TRUE(batch.has_value() && *batch != nullptr);
  EXPECT_EQ(Values(**batch), std::vector<int64_t>{1});

  ASSERT_TRUE(session
                  .get_objects(0, std::nullopt, std::string(""), std::nullopt,
                               std::vector<std::string>{""}, std::nullopt)
                  .has_value());
  auto args = session.get_connection_option("mock.last_call_args", "string");
  ASSERT_TRUE(args.has_value()) << args.error().ToString();
  const std::string text = std::get<std::string>(*args);
  EXPECT_NE(text.find("depth=0;catalog=(null);db_schema=;table=(null)"), std::string::npos) << text;
}

}  // namespace
}  // namespace corvane_server::session

namespace corvane_server::session {
namespace {

TEST(TransportRevocation, CloseTransportCancelsTheDriverCallInFlight) {
  auto targets = std::make_shared<TargetMap>();
  config::TargetConfig target;
  target.driver = corvane_server::testing::MockDriverPath();
  target.connection_options.push_back(corvane_protocol::WireOption{
      "mock.sleep_ms.ConnectionGetTableTypes", corvane_protocol::JsonOptionValue::Int(20000)});
  (*targets)["slow"] = target;
  auto manager = SessionManager::with_limits_authorizer_and_timeout(
      std::make_shared<backend::DriverManagerBackend>(), targets, 3600s, false, SessionLimits{},
      std::nullopt, 60s);
  const std::string transport = *manager->register_transport(kAnonymous, std::nullopt);
  auto id = manager->open_on_transport(kAnonymous, "slow", {}, {}, transport);
  ASSERT_TRUE(id.has_value()) << id.error().ToString();

  const int64_t calls_before = corvane_server::testing::MockCalls("ConnectionGetTableTypes");
  std::optional<Result<backend::BatchReaderPtr>> outcome;
  std::thread caller([&] {
    SessionPtr session = *manager->get(*id, kAnonymous);
    outcome.emplace(session->get_table_types());
  });
  // The call is in the driver once the mock has counted it.
  for (int i = 0;
       i < 2000 && corvane_server::testing::MockCalls("ConnectionGetTableTypes") == calls_before; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  const auto revoked_at = std::chrono::steady_clock::now();
  EXPECT_EQ(*manager->close_transport(transport), 1u);
  caller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - revoked_at, 10s) << "the cancel reached the sleeping call";
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->has_value());
  EXPECT_EQ((*outcome).error().status(), ADBC_STATUS_CANCELLED);
  EXPECT_EQ(manager->get(*id, kAnonymous).error().message(), "session was not found");
}

}  // namespace
}  // namespace corvane_server::session
