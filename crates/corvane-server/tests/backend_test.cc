// The driver-manager backend with real drivers (our SQLite driver, DuckDB)
// and the scriptable mock driver for failures.
#include "corvane_server/backend/driver_manager_backend.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "arrow/builder.h"
#include "corvane_server/backend/option_merge.h"
#include "driver_paths.h"

namespace corvane_server::backend {
namespace {

using corvane_protocol::JsonOptionValue;
using corvane_protocol::WireOption;

// Runs merge_options over a table: a case expects either an exact refusal or an exact merged list.
// The policy is built from the same server options that are merged, since that is how it learns
// which keys the target has taken.
TEST(OptionMerge, RefusalsAndPrecedence) {
  struct Case {
    const char* name;
    // Lifts the allowlist but not the target's hold on its own keys, as the second case shows.
    bool allow_all;
    std::vector<std::string> allowed;
    std::vector<WireOption> server;
    OptionList client;
    std::string error;  // empty: the merge succeeds
    OptionList merged;
  };
  const WireOption server_mode{"mode", JsonOptionValue::String("wal")};
  const std::vector<Case> cases = {
      {"not on the allowlist",
       false,
       {"x"},
       {},
       {{"k", OptionValue(int64_t{1})}},
       "client database option \"k\" is not allowed by the target policy",
       {}},
      {"set by the target, even with allow-all",
       true,
       {"mode"},
       {server_mode},
       {{"mode", OptionValue("rollback")}},
       "client database option \"mode\" is controlled by the proxy server",
       {}},
      {"first refused key in byte order",
       false,
       {},
       {},
       {{"b", OptionValue(1.5)}, {"a", OptionValue("v")}},
       "client database option \"a\" is not allowed by the target policy",
       {}},
      {"quoted key",
       false,
       {},
       {},
       {{"a\"b\\\n\t\x01", OptionValue("v")}},
       "client database option \"a\\\"b\\\\\\n\\t\\u{1}\" is not allowed by the target policy",
       {}},
      {"permitted client options under the target's own",
       false,
       {"x", "y"},
       {server_mode},
       {{"y", OptionValue(OptionBytes{1, 2})}, {"x", OptionValue(int64_t{7})}},
       "",
       {{"mode", OptionValue("wal")}, {"x", OptionValue(int64_t{7})}, {"y", OptionValue(OptionBytes{1, 2})}}},
      {"allow-all", true, {}, {}, {{"anything", OptionValue(2.5)}}, "", {{"anything", OptionValue(2.5)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto policy = config::ClientOptionPolicy::New(c.allow_all, c.allowed, c.server);
    // The first argument is the word that appears in the refusals, as in "client database option".
    auto merged = merge_options("database", c.client, c.server, policy);
    if (c.error.empty()) {
      ASSERT_TRUE(merged.has_value()) << merged.error().message();
      EXPECT_EQ(*merged, c.merged);
    } else {
      ASSERT_FALSE(merged.has_value());
      // A refusal made here, not by a driver, has the status for invalid arguments and a vendor
      // code of zero.
      EXPECT_EQ(merged.error().status(), ADBC_STATUS_INVALID_ARGUMENT);
      EXPECT_EQ(merged.error().message(), c.error);
      EXPECT_EQ(merged.error().vendor_code(), 0);
    }
  }

  // A server value that cannot be converted fails every merge of its kind.
  const std::vector<WireOption> bad = {{"blob", JsonOptionValue::Bytes("not base64!")}};
  auto merged = merge_options("connection", {}, bad, config::ClientOptionPolicy::New(false, {}, bad));
  ASSERT_FALSE(merged.has_value());
  EXPECT_EQ(merged.error().status(), ADBC_STATUS_INVALID_ARGUMENT);
  // Just the prefix is compared; the rest describes the decoding problem.
  EXPECT_TRUE(merged.error().message().starts_with("invalid options JSON: "))
      << merged.error().message();
}

// Fills in the driver and leaves the other settings at their defaults. Under those defaults a
// client option is refused, which the test of the step order relies on.
config::TargetConfig Target(std::string driver) {
  config::TargetConfig target;
  target.driver = std::move(driver);
  return target;
}

// Creating a table proves that the loaded driver works, beyond the open having succeeded. The name
// t is used on every call without IF NOT EXISTS, so a database surviving from an earlier call
// would make this fail.
void ExpectOpens(DriverManagerBackend& backend, const config::TargetConfig& target) {
  auto connection = backend.open(target, {}, {});
  ASSERT_TRUE(connection.has_value()) << connection.error().ToString();
  auto statement = (*connection)->new_statement();
  ASSERT_TRUE(statement.has_value());
  ASSERT_TRUE((*statement)->set_sql_query("CREATE TABLE t (x INTEGER)").has_value());
  ASSERT_TRUE((*statement)->execute_update().has_value());
}

TEST(DriverManagerBackend, AcceptsTheThreeFormsOfDriverText) {
  DriverManagerBackend backend;
  testing::TempDir dir;
  // One manifest text serves three cases: named by its full path, by its path without extension,
  // and by its installed name. It points to the library that the first case loads directly.
  const std::string manifest =
      "name = \"SQLite\"\n[Driver]\nshared = \"" + testing::SqliteDriverPath() + "\"\n";
  {
    SCOPED_TRACE("library path");
    ExpectOpens(backend, Target(testing::SqliteDriverPath()));
  }
  {
    SCOPED_TRACE("manifest path");
    ExpectOpens(backend, Target(dir.Write("sqlite-driver.toml", manifest).string()));
  }
  {
    SCOPED_TRACE("absolute path without extension: its manifest");
    // The target will name "bare", which does not exist itself; the manifest beside it with .toml
    // added has to be found.
    dir.Write("bare.toml", manifest);
    ExpectOpens(backend, Target((dir.path() / "bare").string()));
  }
  {
    SCOPED_TRACE("installed name, found through ADBC_DRIVER_PATH");
    dir.Write("corvane-test-sqlite.toml", manifest);
    // Has to be set before the open, because the driver manager looks it up while resolving the
    // name.
    setenv("ADBC_DRIVER_PATH", dir.path().c_str(), 1);
    ExpectOpens(backend, Target("corvane-test-sqlite"));
    auto missing = backend.open(Target("corvane-test-no-such-driver"), {}, {});
    // Cleared before the assertion, which would leave the test on failure and let the variable
    // reach later tests.
    unsetenv("ADBC_DRIVER_PATH");
    ASSERT_FALSE(missing.has_value());
    // A name that cannot be resolved comes back with the trace of the places searched, attached as
    // an error detail.
    EXPECT_NE(missing.error().FindDetail("adbc.drivermanager.driver_load_trace"), nullptr);
  }
}

TEST(DriverManagerBackend, OpensDuckDbThroughItsEntryPointAndRunsInitStatements) {
  DriverManagerBackend backend;
  auto target = Target(testing::DuckDbPath());
  target.entrypoint = "duckdb_adbc_init";
  // The second statement is a query with 1000 rows, which shows that an init statement may return
  // a result.
  target.init_statements = {"CREATE TABLE seeded AS SELECT 42 AS answer", "SELECT * FROM range(1000)"};
  auto connection = backend.open(target, {}, {});
  ASSERT_TRUE(connection.has_value()) << connection.error().ToString();
  auto statement = (*connection)->new_statement();
  ASSERT_TRUE(statement.has_value());
  // seeded holds one row, 42, so this inserts one row, 43. It would fail if the init statements
  // had not run on this connection.
  ASSERT_TRUE(
      (*statement)->set_sql_query("INSERT INTO seeded SELECT answer + 1 FROM seeded").has_value());
  auto inserted = (*statement)->execute_update();
  ASSERT_TRUE(inserted.has_value()) << inserted.error().ToString();
  // An unknown count would turn into -1 here and so could not pass for the expected 1.
  EXPECT_EQ(inserted->value_or(-1), 1);
}

// The entry point is named because DuckDB's library exports its ADBC init function under this
// name.
config::TargetConfig DuckDbTarget(std::vector<WireOption> database_options = {}) {
  auto target = Target(testing::DuckDbPath());
  target.entrypoint = "duckdb_adbc_init";
  target.database_options = std::move(database_options);
  return target;
}

WireOption Text(std::string key, std::string value) {
  return WireOption{std::move(key), JsonOptionValue::String(std::move(value))};
}

// Runs one statement and hands back the first error of the three steps: creating it, setting the
// text, executing. The affected row count is dropped, and the statement is released on return.
Result<void> Exec(BackendConnection& connection, const std::string& sql) {
  auto statement = connection.new_statement();
  if (!statement) return std::unexpected(statement.error());
  if (auto set = (*statement)->set_sql_query(sql); !set) return set;
  auto done = (*statement)->execute_update();
  if (!done) return std::unexpected(done.error());
  return {};
}

// The one BIGINT of `sql`'s one row.
int64_t Single(BackendConnection& connection, const std::string& sql) {
  // The connection must be able to make a statement, as this is not checked. The later checks use
  // EXPECT with an explicit return because gtest's ASSERT macros need a void function; -1 cannot
  // be mistaken for a row count.
  auto statement = std::move(*connection.new_statement());
  EXPECT_TRUE(statement->set_sql_query(sql).has_value());
  auto reader = statement->execute();
  EXPECT_TRUE(reader.has_value()) << reader.error().ToString();
  if (!reader) return -1;
  auto batch = (*reader)->next();
  EXPECT_TRUE(batch.has_value() && *batch != nullptr && (*batch)->num_rows() == 1);
  // The expectation above records a failure but carries on, so the same condition is tested again
  // before the batch is touched. A null batch means the stream has ended.
  if (!batch || *batch == nullptr || (*batch)->num_rows() != 1) return -1;
  // The column is read as int64 without a look at its type, so the query must yield a BIGINT, as
  // count(*) does in DuckDB.
  return arrow::Int64Array((*batch)->column(0)->data()).Value(0);
}

// The sessions of one DuckDB file share one instance of it: with one each,
// DuckDB's per-process file lock let several instances write one file, and
// the last to checkpoint kept only its own rows.
TEST(DriverManagerBackend, ConnectionsOfOneDuckDbFileShareOneDatabase) {
  DriverManagerBackend backend;
  testing::TempDir dir;
  const std::string file = (dir.path() / "shared.duckdb").string();
  auto target = DuckDbTarget({Text("path", file), Text("enable_external_access", "false")});
  // Init statements run for every connection. Without IF NOT EXISTS the second open would fail on
  // the table the first one made.
  target.init_statements = {"CREATE TABLE IF NOT EXISTS t (x BIGINT)"};
  auto first = backend.open(target, {}, {});
  auto second = backend.open(target, {}, {});
  ASSERT_TRUE(first.has_value()) << first.error().ToString();
  ASSERT_TRUE(second.has_value()) << second.error().ToString();
  // Two connections with equal option sets count as one database. The next two lines show it from
  // the data: 1000 rows written through one are counted through the other.
  EXPECT_EQ(backend.open_databases(), 1u);
  ASSERT_TRUE(Exec(**first, "INSERT INTO t SELECT * FROM range(1000)").has_value());
  EXPECT_EQ(Single(**second, "SELECT count(*) FROM t"), 1000);

  // Another option set naming the same file, by another name of it, is
  // refused while the file is open.
  std::filesystem::create_symlink(dir.path(), dir.path() / "link");
  // The path runs through a linked directory, so its text differs from the first one while the
  // file is the same. The added thread setting makes the option set a different one.
  auto other = DuckDbTarget({Text("path", (dir.path() / "link" / "shared.duckdb").string()),
                             Text("enable_external_access", "false"), Text("threads", "2")});
  auto refused = backend.open(other, {}, {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().status(), ADBC_STATUS_INVALID_STATE);
  // The message gives the path as this target wrote it, not the resolved one, so that whoever
  // configured it can recognise it.
  EXPECT_EQ(refused.error().message(),
            "the DuckDB file \"" + (dir.path() / "link" / "shared.duckdb").string() +
                "\" is already open with other database options; DuckDB opens a file once per "
                "process, so every target and client naming it must give the same database options");
  // A hard link is a second name with no link to resolve, so comparing resolved paths would not
  // reveal it; the file's own identity has to be compared.
  std::filesystem::create_hard_link(file, dir.path() / "hard.duckdb");
  other.database_options[0] = Text("path", (dir.path() / "hard.duckdb").string());
  EXPECT_FALSE(backend.open(other, {}, {}).has_value());

  // Released with its last connection: then the other option set opens the
  // file, every row in it.
  first->reset();
  second->reset();
  // The backend keeps no database alive by itself: once both connections are gone, the count is
  // back to zero.
  EXPECT_EQ(backend.open_databases(), 0u);
  other.database_options[0] = Text("path", file);
  auto reopened = backend.open(other, {}, {});
  ASSERT_TRUE(reopened.has_value()) << reopened.error().ToString();
  EXPECT_EQ(Single(**reopened, "SELECT count(*) FROM t"), 1000);
}

TEST(DriverManagerBackend, AnInMemoryDuckDbDatabaseIsItsConnectionsOwn) {
  DriverManagerBackend backend;
  // Both spellings of an in-memory database are tried: no path at all, and the explicit :memory:
  // path.
  for (const std::vector<WireOption>& options :
       {std::vector<WireOption>{}, std::vector<WireOption>{Text("path", ":memory:")}}) {
    auto target = DuckDbTarget(options);
    // Deliberately without IF NOT EXISTS: if the two connections shared a database, the second
    // open would fail on the existing table.
    target.init_statements = {"CREATE TABLE t AS SELECT 1 AS x"};
    auto first = backend.open(target, {}, {});
    auto second = backend.open(target, {}, {});
    ASSERT_TRUE(first.has_value() && second.has_value());
    ASSERT_TRUE(Exec(**first, "INSERT INTO t VALUES (2), (3)").has_value());
    // One row from the init statement plus two inserted makes 3, while the second connection still
    // sees the 1 row of its own table.
    EXPECT_EQ(Single(**first, "SELECT count(*) FROM t"), 3);
    EXPECT_EQ(Single(**second, "SELECT count(*) FROM t"), 1);
    // Databases private to a connection are left out of this count, even though two are open at
    // this point.
    EXPECT_EQ(backend.open_databases(), 0u);
  }
}

// DuckDB's connection cleanup flushes its log to the storage a client chose
// and throws, inside a noexcept destructor, when that storage may not be
// written: the connection's release must not end the process. What its
// transaction wrote is rolled back, and the file opens again once every
// connection of it is gone.
TEST(DriverManagerBackend, ADuckDbConnectionWhoseLogCannotBeWrittenClosesWithoutEndingTheProcess) {
  DriverManagerBackend backend;
  testing::TempDir dir;
  auto target = DuckDbTarget({Text("path", (dir.path() / "logged.duckdb").string()),
                              Text("enable_external_access", "false")});
  // The primary key turns a leftover row into an error: each round inserts 1 again, and so does
  // the last line of the test.
  target.init_statements = {"CREATE TABLE IF NOT EXISTS t (x BIGINT PRIMARY KEY)"};
  // Varies how many statements fail on the log before the connection is released, from one to
  // three.
  for (int statements : {1, 2, 3}) {
    SCOPED_TRACE(statements);
    auto writer = backend.open(target, {}, {});
    auto logger = backend.open(target, {}, {});
    ASSERT_TRUE(writer.has_value() && logger.has_value());
    // The transaction is never committed, so releasing the connection has to undo the insert.
    ASSERT_TRUE(Exec(**writer, "BEGIN").has_value());
    ASSERT_TRUE(Exec(**writer, "INSERT INTO t VALUES (1)").has_value());
    // The storage path lies below folders that do not exist. The call itself succeeds, and it is
    // the statements after it that fail.
    ASSERT_TRUE(Exec(**logger, "CALL enable_logging(storage = 'file', storage_path = '" +
                                   (dir.path() / "no" / "such" / "folder").string() + "')")
                    .has_value());
    for (int i = 0; i < statements; ++i) EXPECT_FALSE(Exec(**logger, "SELECT 1").has_value());
    // The logging connection goes first, while the writer still keeps the shared database open.
    // The writer's release then closes the file, and the next round opens it afresh.
    logger->reset();
    writer->reset();
  }
  auto after = backend.open(target, {}, {});
  ASSERT_TRUE(after.has_value()) << after.error().ToString();
  EXPECT_EQ(Single(**after, "SELECT count(*) FROM t"), 0);
  EXPECT_TRUE(Exec(**after, "INSERT INTO t VALUES (1)").has_value());
}

// What a driver is comes from the driver, not from the name it goes by.
TEST(DriverManagerBackend, ADriversKindIsWhatItSaysItIs) {
  DriverManagerBackend backend;
  testing::TempDir dir;
  // Neither the file name nor the name inside the manifest mentions DuckDB, so the kind cannot
  // come from either of them.
  auto analytics = Target(dir.Write("analytics.toml",
                                    "name = \"Analytics\"\n[Driver]\nentrypoint = "
                                    "\"duckdb_adbc_init\"\nshared = \"" +
                                        testing::DuckDbPath() + "\"\n")
                              .string());
  // Each fallback is a kind other than the expected one, so a failed lookup cannot pass as a
  // match.
  EXPECT_EQ(backend.driver_kind(analytics).value_or(DriverKind::kOther), DriverKind::kDuckDb);
  EXPECT_EQ(backend.driver_kind(DuckDbTarget()).value_or(DriverKind::kOther), DriverKind::kDuckDb);
  EXPECT_EQ(backend.driver_kind(Target(testing::SqliteDriverPath())).value_or(DriverKind::kDuckDb),
            DriverKind::kOther);
  // A driver that does not load gives an error, not the kind for other drivers.
  EXPECT_FALSE(backend.driver_kind(Target("/nonexistent/libadbc_driver_nothing.so")).has_value());
  // Asking for a kind leaves no database open behind it.
  EXPECT_EQ(backend.open_databases(), 0u);

  // SQLite's connections open their own handles: sharing its database
  // changes nothing they see.
  auto sqlite = Target(testing::SqliteDriverPath());
  // The mode rwc lets SQLite create the file, which does not exist yet in the new folder.
  sqlite.database_options = {Text("uri", "file:" + (dir.path() / "s.db").string() + "?mode=rwc")};
  auto first = backend.open(sqlite, {}, {});
  auto second = backend.open(sqlite, {}, {});
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(backend.open_databases(), 1u);
  ASSERT_TRUE(Exec(**first, "CREATE TABLE t (x INTEGER)").has_value());
  ASSERT_TRUE(Exec(**second, "INSERT INTO t VALUES (1)").has_value());
  // A temporary table belongs to one SQLite handle. The second connection sees the ordinary table
  // t but fails on this one, which shows that the two hold separate handles on their shared
  // database.
  ASSERT_TRUE(Exec(**first, "CREATE TEMP TABLE mine (x INTEGER)").has_value());
  EXPECT_FALSE(Exec(**second, "INSERT INTO mine VALUES (1)").has_value());
}

TEST(DriverManagerBackend, InitStatementsRunInOrderOnSqlite) {
  DriverManagerBackend backend;
  auto target = Target(testing::SqliteDriverPath());
  // The order matters: the insert needs the table, and the query needs both. The three inserted
  // rows are then counted by the DELETE below.
  target.init_statements = {"CREATE TABLE t (x INTEGER)", "INSERT INTO t VALUES (1), (2), (3)",
                            "SELECT * FROM t"};
  auto connection = backend.open(target, {}, {});
  ASSERT_TRUE(connection.has_value()) << connection.error().ToString();
  auto statement = (*connection)->new_statement();
  ASSERT_TRUE((*statement)->set_sql_query("DELETE FROM t").has_value());
  EXPECT_EQ((*statement)->execute_update().value_or(std::nullopt), std::optional<int64_t>(3));

  // The first statement is valid and the second is not, so the error has to come from the second.
  // A failing init statement fails the whole open, and the driver's message about the missing
  // table is kept.
  target.init_statements = {"CREATE TABLE u (x INTEGER)", "SELECT * FROM no_such_table"};
  auto failed = backend.open(target, {}, {});
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().status(), ADBC_STATUS_OK);
  EXPECT_NE(failed.error().message().find("no_such_table"), std::string::npos)
      << failed.error().ToString();
}

// Failures are reported in the order of the open's steps, and whatever was
// made before a failure is released.
TEST(DriverManagerBackend, FailuresComeInStepOrderAndReleaseWhatWasMade) {
  DriverManagerBackend backend;
  // Passed as database and as connection options below, so the text of the error tells which of
  // the two was checked first.
  const OptionList refused = {{"not.allowed", OptionValue("x")}};
  {
    SCOPED_TRACE("load failure before any option check");
    // Both option lists would be refused, yet the status is the one for the load, not the one for
    // invalid arguments: the driver is loaded first.
    auto failed = backend.open(Target("/nonexistent/libadbc_driver_nothing.so"), refused, refused);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().status(), ADBC_STATUS_INTERNAL);
  }
  {
    SCOPED_TRACE("database options checked before connection options");
    auto failed = backend.open(Target(testing::MockDriverPath()), refused, refused);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message(),
              "client database option \"not.allowed\" is not allowed by the target policy");
    // With the database options now empty, the same call gets as far as the connection options and
    // fails there.
    failed = backend.open(Target(testing::MockDriverPath()), {}, refused);
    EXPECT_EQ(failed.error().message(),
              "client connection option \"not.allowed\" is not allowed by the target policy");
    // An absolute count, which holds while nothing earlier in the process has made a mock
    // database; the tests above use other drivers. The later checks compare with a count taken
    // beforehand instead.
    EXPECT_EQ(testing::MockCalls("DatabaseNew"), 0);  // refused before a database exists
  }
  {
    SCOPED_TRACE("driver error at connection init, unchanged");
    auto target = Target(testing::MockDriverPath());
    // The mock takes its failure from these options, so they have to reach it before the
    // connection is initialised. Status, message, vendor code and SQLSTATE must all come through
    // as given here.
    target.connection_options = {{"mock.error.function", JsonOptionValue::String("ConnectionInit")},
                                 {"mock.error.status", JsonOptionValue::Int(ADBC_STATUS_UNAUTHENTICATED)},
                                 {"mock.error.message", JsonOptionValue::String("who are you")},
                                 {"mock.error.vendor_code", JsonOptionValue::Int(77)},
                                 {"mock.error.sqlstate", JsonOptionValue::String("28000")}};
    const int64_t released_before = testing::MockCalls("DatabaseRelease");
    auto failed = backend.open(target, {}, {});
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().status(), ADBC_STATUS_UNAUTHENTICATED);
    EXPECT_EQ(failed.error().message(), "who are you");
    EXPECT_EQ(failed.error().vendor_code(), 77);
    // A SQLSTATE is five characters without a terminating zero, so the length is passed
    // explicitly.
    EXPECT_EQ(std::string(failed.error().sqlstate().data(), 5), "28000");
    // By the time the connection failed, the database had already been made. It must be released
    // exactly once.
    EXPECT_EQ(testing::MockCalls("DatabaseRelease"), released_before + 1);
  }
  {
    SCOPED_TRACE("an init statement's stream fails while being read");
    auto target = Target(testing::MockDriverPath());
    // With one row per batch and the failure at index 1, the first batch arrives and the second
    // read fails. The open can notice this only by reading the init statement's result beyond its
    // first batch.
    target.connection_options = {{"mock.batch_rows", JsonOptionValue::Int(1)},
                                 {"mock.stream_fail_at", JsonOptionValue::Int(1)}};
    target.init_statements = {"SELECT 1"};
    const int64_t connections_released = testing::MockCalls("ConnectionRelease");
    auto failed = backend.open(target, {}, {});
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().status(), ADBC_STATUS_INTERNAL);
    EXPECT_TRUE(failed.error().message().starts_with("C Data interface error: "))
        << failed.error().message();
    // The connection was already open when the init statement failed, so it too has to be
    // released, once.
    EXPECT_EQ(testing::MockCalls("ConnectionRelease"), connections_released + 1);
  }
}

TEST(DriverManagerBackend, ForwardsOperationsAndShapes) {
  DriverManagerBackend backend;
  auto target = Target(testing::MockDriverPath());
  // Needed for the client option on the next line, which the default policy would refuse.
  target.allow_client_connection_options = true;
  auto connection = backend.open(target, {}, {{"custom.flag", OptionValue(int64_t{5})}});
  ASSERT_TRUE(connection.has_value()) << connection.error().ToString();
  EXPECT_EQ((*connection)->get_option_int("custom.flag").value_or(-1), 5);
  // The target names no entry point, so this is the one that was picked for it.
  EXPECT_EQ((*connection)->get_option_string("mock.entrypoint").value_or(""), "AdbcDriverMockInit");

  auto statement = std::move(*(*connection)->new_statement());
  ASSERT_TRUE(statement->set_sql_query("UPDATE t SET x = 1").has_value());
  // The fallback of -2 keeps an error apart from the expected empty value: a failed call would
  // give -2, not "unknown".
  EXPECT_EQ(statement->execute_update().value_or(int64_t{-2}), std::nullopt);  // -1: unknown
  // Zero is a real count and must not be merged with the unknown case above.
  ASSERT_TRUE(statement->set_option("mock.rows_affected", OptionValue(int64_t{0})).has_value());
  EXPECT_EQ(statement->execute_update().value_or(std::nullopt), std::optional<int64_t>(0));

  // A cancel handle outlives its statement: afterwards it does nothing and
  // succeeds.
  CancelHandlePtr cancel = statement->cancel_handle();
  EXPECT_TRUE(cancel->cancel().has_value());
  // The count is taken after the first cancel, so the comparison below covers just the one made
  // once the statement is gone.
  const int64_t cancels = testing::MockCalls("StatementCancel");
  statement.reset();
  EXPECT_TRUE(cancel->cancel().has_value());
  EXPECT_EQ(testing::MockCalls("StatementCancel"), cancels);
}

// Reads every batch of `reader`; returns the int64 values of column 0.
std::vector<int64_t> ReadInts(BatchReader& reader) {
  // Reads until the null batch that marks the end. An error is recorded as a test failure and ends
  // the loop as well, returning the values read so far.
  std::vector<int64_t> values;
  while (true) {
    auto batch = reader.next();
    EXPECT_TRUE(batch.has_value()) << batch.error().ToString();
    if (!batch || *batch == nullptr) return values;
    arrow::Int64Array column((*batch)->column(0)->data());
    for (int64_t i = 0; i < (*batch)->num_rows(); ++i) values.push_back(column.Value(i));
  }
}

TEST(DriverManagerBackend, QueryResultsBindingAndSchemasOnSqlite) {
  DriverManagerBackend backend;
  auto connection = std::move(*backend.open(Target(testing::SqliteDriverPath()), {}, {}));
  auto statement = std::move(*connection->new_statement());
  ASSERT_TRUE(statement->set_sql_query("CREATE TABLE t (x INTEGER)").has_value());
  ASSERT_TRUE(statement->execute_update().has_value());

  // The batch has one column for the single placeholder and two rows, so the insert runs once per
  // row and reports 2 affected rows.
  arrow::Int64Builder builder;
  ASSERT_TRUE(builder.Append(10).has_value());
  ASSERT_TRUE(builder.Append(20).has_value());
  auto column = std::move(*builder.Finish());
  auto schema = arrow::schema({arrow::field("x", arrow::int64())});
  auto batch = std::move(*arrow::RecordBatch::Make(schema, 2, {column}));
  ASSERT_TRUE(statement->set_sql_query("INSERT INTO t VALUES (?)").has_value());
  ASSERT_TRUE(statement->bind(batch).has_value());
  EXPECT_EQ(statement->execute_update().value_or(std::nullopt), std::optional<int64_t>(2));

  statement = std::move(*connection->new_statement());  // a fresh one, without bound data
  ASSERT_TRUE(statement->set_sql_query("SELECT x FROM t ORDER BY x").has_value());
  auto result = statement->execute_query();
  ASSERT_TRUE(result.has_value()) << result.error().ToString();
  ASSERT_EQ(result->schema->num_fields(), 1);
  EXPECT_EQ(result->schema->field(0)->name(), "x");
  // std::get throws when the source holds another alternative, so this also checks that the result
  // comes as a reader. The reference points into result, which must stay alive while it is read.
  auto& reader = std::get<backend::ResultSource::Reader>(result->source.source).reader;
  EXPECT_EQ(reader->schema(), result->schema);
  EXPECT_EQ(ReadInts(*reader), (std::vector<int64_t>{10, 20}));

  ASSERT_TRUE(statement->set_sql_query("SELECT x FROM t WHERE x < 0").has_value());
  // A query without rows still has its schema with the one column, and its reader ends at once
  // instead of failing.
  auto empty = statement->execute_query();
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->schema->num_fields(), 1);
  EXPECT_TRUE(ReadInts(*std::get<backend::ResultSource::Reader>(empty->source.source).reader).empty());

  // The two leading arguments may be left empty; the table name alone finds the table.
  auto table = connection->get_table_schema(std::nullopt, std::nullopt, "t");
  ASSERT_TRUE(table.has_value()) << table.error().ToString();
  EXPECT_EQ((*table)->field(0)->name(), "x");
}

TEST(DriverManagerBackend, AFailingDriverStreamIsAnInternalError) {
  DriverManagerBackend backend;
  auto connection = std::move(*backend.open(Target(testing::MockDriverPath()), {}, {}));
  auto statement = std::move(*connection->new_statement());
  ASSERT_TRUE(statement->set_sql_query("SELECT 1").has_value());
  // One row per batch and a failure at index 1: executing succeeds, the first read succeeds, and
  // the error appears at the second read.
  ASSERT_TRUE(statement->set_option("mock.batch_rows", OptionValue(int64_t{1})).has_value());
  ASSERT_TRUE(statement->set_option("mock.stream_fail_at", OptionValue(int64_t{1})).has_value());
  auto reader = statement->execute();
  ASSERT_TRUE(reader.has_value()) << reader.error().ToString();
  EXPECT_TRUE((*reader)->next().has_value());
  auto failed = (*reader)->next();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().status(), ADBC_STATUS_INTERNAL);
  EXPECT_TRUE(failed.error().message().starts_with("C Data interface error: "))
      << failed.error().message();

  // The same statement can still be executed after its stream has failed. The partitions it yields
  // are read through the connection, and the second one holds the single value 1.
  auto partitions = statement->execute_partitions();
  ASSERT_TRUE(partitions.has_value()) << partitions.error().ToString();
  ASSERT_EQ(partitions->partitions.size(), 2u);
  auto partition = connection->read_partition(partitions->partitions[1]);
  ASSERT_TRUE(partition.has_value()) << partition.error().ToString();
  EXPECT_EQ(ReadInts(**partition), (std::vector<int64_t>{1}));
}

TEST(DriverManagerBackend, AnAdbc10DriverLacksTheTypedSetters) {
  DriverManagerBackend backend;
  auto target = Target(testing::MockDriverPath());
  // This entry point makes the mock present itself as an ADBC 1.0 driver. Opening must still work;
  // what such a driver lacks shows up when it is used.
  target.entrypoint = "MockDriverInit10";
  auto connection = backend.open(target, {}, {});
  ASSERT_TRUE(connection.has_value()) << connection.error().ToString();
  // A bytes value needs the typed setter that came with ADBC 1.1, as version 1.0 has setters for
  // strings only. The result is a clear status rather than a conversion to text.
  auto set = (*connection)->set_option("k", OptionValue(OptionBytes{1}));
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().status(), ADBC_STATUS_NOT_IMPLEMENTED);
}

}  // namespace
}  // namespace corvane_server::backend
