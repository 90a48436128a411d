// The SQLite driver loaded and driven through the project's driver manager,
// the way the gateway's backend uses it.
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <latch>

#include "adbc/manager.h"
#include "adbc_sqlite/driver.h"
#include "sqlite_fixture.h"

namespace adbc_sqlite_test {
namespace {

using ::testing::HasSubstr;

// Every row of every batch of `reader`, column `col` as text.
std::vector<std::string> Column0(adbc::BatchReader& reader, int64_t col = 0) {
  std::vector<std::string> out;
  // Taken once from the reader's schema, since the batches of one stream share it. The pointer
  // belongs to that schema, so the reader must outlive the loop.
  const char* format = reader.c_schema().children[col]->format;
  while (true) {
    adbc::OwnedArray batch;
    auto more = reader.NextCArray(&batch);
    EXPECT_TRUE(more.has_value()) << (more ? "" : more.error().ToString());
    // Ends the loop on an error, already recorded by the line above, or on a false value, which
    // marks the end of the stream. After an error the rows read so far are still returned.
    if (!more || !*more) break;
    for (int64_t i = 0; i < batch->length; ++i) {
      out.push_back(ValueText(batch->children[col], format, i));
    }
  }
  return out;
}

// Holds only a folder; each test opens its own databases and connections as locals. Those are gone
// when the test body returns, so TearDown removes the folder with no connection still open on it.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time apart. The spaces in the name
    // mean that a file URL built below has to be percent-encoded to work.
    dir_ = std::filesystem::path(::testing::TempDir()) / ("adbc sqlite " + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Loads the library by path; the manager derives the entry point from the
  // file name unless one is given.
  std::shared_ptr<adbc::Driver> Load(std::optional<std::string> entrypoint = std::nullopt) {
    adbc::LoadOptions options;
    options.driver = ADBC_SQLITE_DRIVER_PATH;
    options.entrypoint = entrypoint;
    auto driver = adbc::Driver::Load(options);
    EXPECT_TRUE(driver.has_value()) << (driver ? "" : driver.error().ToString());
    // A failed load is recorded as a test failure and gives a null driver, not an exception.
    return driver ? *driver : nullptr;
  }

  // A file URL of the form `serve sqlite` builds: empty host, percent-encoded
  // path, a mode parameter.
  std::string FileUrl(const std::string& file, const char* mode) {
    std::string url = "file://";
    for (const auto& part : std::filesystem::absolute(dir_ / file)) {
      // Iterating an absolute path yields the root as its first part. The loop writes a slash
      // before each name itself, so keeping the root would put extra slashes into the URL.
      if (part == "/") continue;
      url += "/";
      for (char c : part.string()) {
        // Space is the one character encoded. A folder or file name holding %, ? or # would be
        // read as URL syntax, so tests must not use such names.
        if (c == ' ')
          url += "%20";
        else
          url += c;
      }
    }
    return url + "?mode=" + mode;
  }

  // The backend's open sequence: database options, connection options, an
  // init statement read to its end.
  adbc::Result<adbc::Connection> OpenLikeTheBackend(const std::string& uri) {
    auto driver = Load("AdbcDriverSqliteInit");
    std::vector<adbc::Option> db_options{{"uri", uri}};
    auto db = adbc::Database::Open(driver, db_options);
    // Failures to open are returned instead of asserted, so that a test can examine the status and
    // vendor code of an expected failure.
    if (!db) return std::unexpected(db.error());
    std::vector<adbc::Option> conn_options{{"adbc.connection.autocommit", std::string("true")}};
    auto conn = adbc::Connection::Open(*db, conn_options);
    if (!conn) return std::unexpected(conn.error());
    auto init = conn->NewStatement();
    EXPECT_TRUE(init.has_value());
    EXPECT_TRUE(init->SetSqlQuery("PRAGMA busy_timeout = 5000").has_value());
    auto out = init->ExecuteQuery();
    if (!out) return std::unexpected(out.error());
    EXPECT_EQ(Column0(out->reader), std::vector<std::string>{"5000"});
    // The driver and database handles are locals that end here, so callers rely on the connection
    // to keep what it needs from them.
    return conn;
  }

  std::filesystem::path dir_;
};

TEST_F(ManagerTest, LoadsByPathAndOpensAFileUrl) {
  ASSERT_NE(Load(), nullptr);  // derived entry point
  // mode=rw on a missing file fails with an I/O status and SQLite's code.
  auto missing = OpenLikeTheBackend(FileUrl("my db.sqlite", "rw"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().status(), ADBC_STATUS_IO);
  EXPECT_EQ(missing.error().vendor_code(), SQLITE_CANTOPEN);
  // The rw mode must not leave an empty file behind after its failed open.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "my db.sqlite"));

  {
    // The block closes this connection before the file is opened again below.
    auto conn = OpenLikeTheBackend(FileUrl("my db.sqlite", "rwc"));
    ASSERT_TRUE(conn.has_value()) << conn.error().ToString();
    auto stmt = conn->NewStatement();
    ASSERT_TRUE(stmt->SetSqlQuery("CREATE TABLE t(x INTEGER)").has_value());
    // A CREATE TABLE counts as zero affected rows, not as an unknown number.
    EXPECT_EQ(stmt->ExecuteUpdate().value(), 0);
  }
  EXPECT_TRUE(std::filesystem::exists(dir_ / "my db.sqlite"));  // decoded path
  // The same rw URL that failed at the start works now that rwc has created the file.
  auto again = OpenLikeTheBackend(FileUrl("my db.sqlite", "rw"));
  ASSERT_TRUE(again.has_value()) << again.error().ToString();
  auto tables = again->GetTableTypes();
  ASSERT_TRUE(tables.has_value());
  EXPECT_EQ(Column0(*tables), (std::vector<std::string>{"table", "view"}));
}

TEST_F(ManagerTest, QueryBindUpdateAndTransactions) {
  auto conn = OpenLikeTheBackend(FileUrl("tx.sqlite", "rwc"));
  ASSERT_TRUE(conn.has_value()) << conn.error().ToString();
  auto stmt = conn->NewStatement();
  ASSERT_TRUE(stmt->SetSqlQuery("CREATE TABLE t(id INTEGER, name TEXT)").has_value());
  ASSERT_TRUE(stmt->ExecuteUpdate().has_value());

  ASSERT_TRUE(stmt->SetSqlQuery("INSERT INTO t VALUES (?, ?)").has_value());
  ASSERT_TRUE(stmt->Prepare().has_value());
  ArrowArray array;
  ArrowSchema schema;
  // Two rows for two parameters: the INSERT runs once per row, and the count reported below is the
  // total over both.
  BindBatch().AddInt64("id", {1, 2}).AddUtf8("name", {"a", "b"}).Export(&array, &schema);
  ASSERT_TRUE(stmt->Bind(adbc::OwnedArray(&array), adbc::OwnedSchema(&schema)).has_value());
  EXPECT_EQ(stmt->ExecuteUpdate().value(), 2);

  // From here on changes wait for Commit or Rollback. The two rows were inserted while autocommit
  // was on, so the rollback below cannot remove them.
  ASSERT_TRUE(conn->SetOption("adbc.connection.autocommit", std::string("false")).has_value());
  EXPECT_EQ(conn->GetOption("adbc.connection.autocommit").value(), "false");
  auto del = conn->NewStatement();
  ASSERT_TRUE(del->SetSqlQuery("DELETE FROM t").has_value());
  EXPECT_EQ(del->ExecuteUpdate().value(), 2);
  ASSERT_TRUE(conn->Rollback().has_value());

  auto query = conn->NewStatement();
  ASSERT_TRUE(query->SetSqlQuery("SELECT name FROM t ORDER BY id").has_value());
  auto out = query->ExecuteQuery();
  ASSERT_TRUE(out.has_value()) << out.error().ToString();
  // Both names are back although the DELETE reported two rows, so the rollback undid it.
  EXPECT_EQ(Column0(out->reader), (std::vector<std::string>{"a", "b"}));
  // Rollback does not switch autocommit back on; the SELECT ran with it off, and Commit must still
  // be accepted.
  EXPECT_TRUE(conn->Commit().has_value());
  EXPECT_EQ(conn->GetOption("adbc.connection.catalog").value(), "main");
}

TEST_F(ManagerTest, AutocommitOffAtOpenStartsATransactionThatCloseRollsBack) {
  auto driver = Load();
  const std::string url = FileUrl("open-tx.sqlite", "rwc");
  std::vector<adbc::Option> db_options{{"uri", url}};
  auto db = adbc::Database::Open(driver, db_options);
  ASSERT_TRUE(db.has_value()) << db.error().ToString();
  // Hands back the result unasserted, so a caller can check either plain success or the number of
  // rows.
  auto run = [](adbc::Connection& c, const char* sql) {
    auto stmt = c.NewStatement();
    EXPECT_TRUE(stmt->SetSqlQuery(sql).has_value());
    return stmt->ExecuteUpdate();
  };
  {
    // Runs with autocommit at its default, so the table is stored before the connection under test
    // opens.
    auto setup = adbc::Connection::Open(*db, {});
    ASSERT_TRUE(run(*setup, "CREATE TABLE t(x)").has_value());
  }
  {
    // Given as an option at open, not set afterwards: the connection must start inside a
    // transaction from its first statement.
    std::vector<adbc::Option> off{{"adbc.connection.autocommit", std::string("false")}};
    auto conn = adbc::Connection::Open(*db, off);
    ASSERT_TRUE(conn.has_value()) << conn.error().ToString();
    EXPECT_EQ(run(*conn, "INSERT INTO t VALUES (1)").value(), 1);
  }  // released without a commit
  auto check = adbc::Connection::Open(*db, {});
  auto stmt = check->NewStatement();
  ASSERT_TRUE(stmt->SetSqlQuery("SELECT count(*) FROM t").has_value());
  auto out = stmt->ExecuteQuery();
  ASSERT_TRUE(out.has_value());
  // The INSERT reported one row, yet a fresh connection counts none. With autocommit left on, the
  // count would be 1.
  EXPECT_EQ(Column0(out->reader), std::vector<std::string>{"0"});
}

TEST_F(ManagerTest, CatalogCallsAtEveryDepth) {
  auto conn = OpenLikeTheBackend(":memory:");
  ASSERT_TRUE(conn.has_value());
  auto stmt = conn->NewStatement();
  ASSERT_TRUE(stmt->SetSqlQuery("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)").has_value());
  ASSERT_TRUE(stmt->ExecuteUpdate().has_value());
  for (int depth : {ADBC_OBJECT_DEPTH_ALL, ADBC_OBJECT_DEPTH_CATALOGS, ADBC_OBJECT_DEPTH_DB_SCHEMAS,
                    ADBC_OBJECT_DEPTH_TABLES}) {
    auto objects = conn->GetObjects(depth, std::nullopt, std::nullopt, std::string("t"),
                                    std::vector<std::string>{"table"}, std::nullopt);
    ASSERT_TRUE(objects.has_value()) << objects.error().ToString();
    // Column0 reads just the catalog name, the first column, so this checks one row for main at
    // each depth and not the nested schemas or tables.
    EXPECT_EQ(Column0(*objects), std::vector<std::string>{"main"}) << "depth " << depth;
  }
  const uint32_t codes[] = {ADBC_INFO_VENDOR_NAME};
  auto info = conn->GetInfo(std::span<const uint32_t>(codes));
  ASSERT_TRUE(info.has_value());
  // The first column of the info result is the numeric code that was asked for, and
  // ADBC_INFO_VENDOR_NAME is 0. The vendor's name itself is not compared.
  EXPECT_EQ(Column0(*info), std::vector<std::string>{"0"});
  auto schema = conn->GetTableSchema(std::nullopt, std::nullopt, "t");
  ASSERT_TRUE(schema.has_value());
  EXPECT_EQ(schema.value()->n_children, 2);
  auto missing = conn->GetTableSchema(std::nullopt, std::nullopt, "nope");
  ASSERT_FALSE(missing.has_value());
  // An unknown table is an error with its own status, not an empty schema.
  EXPECT_EQ(missing.error().status(), ADBC_STATUS_NOT_FOUND);
  auto stats = conn->GetStatistics(std::nullopt, std::nullopt, std::nullopt, true);
  ASSERT_FALSE(stats.has_value());
  EXPECT_EQ(stats.error().status(), ADBC_STATUS_NOT_IMPLEMENTED);
}

TEST_F(ManagerTest, ErrorsKeepStatusVendorCodeAndSqlState) {
  auto conn = OpenLikeTheBackend(":memory:");
  ASSERT_TRUE(conn.has_value());
  auto stmt = conn->NewStatement();
  ASSERT_TRUE(stmt->SetSqlQuery("CREATE TABLE t(id INTEGER PRIMARY KEY)").has_value());
  ASSERT_TRUE(stmt->ExecuteUpdate().has_value());
  // Both rows come from one statement, and the second one repeats the key of the first.
  ASSERT_TRUE(stmt->SetSqlQuery("INSERT INTO t VALUES (1), (1)").has_value());
  auto dup = stmt->ExecuteUpdate();
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().status(), ADBC_STATUS_INTEGRITY);
  // This is SQLite's extended code, which tells a primary key clash from other constraint
  // failures.
  EXPECT_EQ(dup.error().vendor_code(), SQLITE_CONSTRAINT_PRIMARYKEY);
  // The SQLSTATE is five characters with no terminator, so the length has to be given.
  EXPECT_EQ(std::string(dup.error().sqlstate().data(), 5), "23505");
  EXPECT_THAT(dup.error().message(), HasSubstr("UNIQUE constraint failed: t.id"));

  // A failure inside a result stream reaches the reader with the driver's text.
  ASSERT_TRUE(stmt->SetSqlQuery("SELECT column1 FROM (VALUES (1), (2.5))").has_value());
  // With one row to a batch, the value 1 fills the first batch and fixes the column as int64. The
  // value 2.5 is met in the second, so ExecuteQuery and the first read succeed and the next read
  // fails.
  ASSERT_TRUE(stmt->SetOption(ADBC_SQLITE_OPTION_BATCH_ROWS, int64_t{1}).has_value());
  auto out = stmt->ExecuteQuery();
  ASSERT_TRUE(out.has_value());
  adbc::OwnedArray batch;
  ASSERT_TRUE(out->reader.NextCArray(&batch).value());
  auto failed = out->reader.NextCArray(&batch);
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().ToString(), HasSubstr("inferred as int64"));
}

TEST_F(ManagerTest, InstalledNameResolvesThroughTheManifestBesideTheLibrary) {
  const std::string folder = std::filesystem::path(ADBC_SQLITE_DRIVER_PATH).parent_path().string();
  const char* old = std::getenv("ADBC_DRIVER_PATH");
  // Copied because the setenv below may invalidate the pointer that getenv returned.
  const std::string saved = old ? old : "";
  setenv("ADBC_DRIVER_PATH", folder.c_str(), 1);
  adbc::LoadOptions options;
  options.driver = "sqlite";
  auto driver = adbc::Driver::Load(options);
  // Put back before the ASSERT, which would return from the test on failure and leave the changed
  // variable to later tests. A variable that was unset is unset again, not left empty.
  if (old)
    setenv("ADBC_DRIVER_PATH", saved.c_str(), 1);
  else
    unsetenv("ADBC_DRIVER_PATH");
  ASSERT_TRUE(driver.has_value()) << driver.error().ToString();
  // The load options gave no entry point, so this one was found by the manager.
  EXPECT_EQ((*driver)->entrypoint(), "AdbcDriverSqliteInit");
  EXPECT_EQ((*driver)->version(), ADBC_VERSION_1_1_0);
}

// SQLite calls back a plain function registered without user data, so the latch is reached through
// a global. It points at a local of the test and must be set before the query starts.
std::latch* g_manager_running = nullptr;
std::atomic<bool> g_manager_signalled{false};

void ManagerSignal(sqlite3_context* ctx, int, sqlite3_value**) {
  // The function runs for row after row, but a latch of 1 may be counted down only once. The
  // exchange lets the first call through and turns later ones away.
  if (!g_manager_signalled.exchange(true)) g_manager_running->count_down();
  // A true result keeps the row, so the WHERE clause does not shorten the work.
  sqlite3_result_int(ctx, 1);
}
// Has the signature of an extension's init function, which SQLite calls for a new connection; its
// return code decides whether that connection opens.
int RegisterManagerSignal(sqlite3* db, char**, const sqlite3_api_routines*) {
  return sqlite3_create_function(db, "signal_running", 0, SQLITE_UTF8, nullptr, ManagerSignal,
                                 nullptr, nullptr);
}

TEST_F(ManagerTest, CancelHandleStopsARunningQueryFromAnotherThread) {
  // Applies to connections opened afterwards through this copy of the SQLite library, so the
  // driver has to share that copy for signal_running to exist in its connections.
  sqlite3_auto_extension(reinterpret_cast<void (*)()>(RegisterManagerSignal));
  {
    auto conn = OpenLikeTheBackend(":memory:");
    ASSERT_TRUE(conn.has_value());
    auto stmt = conn->NewStatement();
    // The recursion has no limit and count(*) yields nothing until it ends, so the query stops
    // only when it is interrupted.
    ASSERT_TRUE(stmt->SetSqlQuery("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
                                  "SELECT count(*) FROM c WHERE signal_running()")
                    .has_value());
    // Taken before the other thread starts, so this thread need not touch the statement while it
    // is executing.
    adbc::CancelHandle cancel = stmt->cancel_handle();
    std::latch running(1);
    g_manager_running = &running;
    g_manager_signalled = false;
    // The async policy forces a thread of its own. A deferred call would not begin until get(),
    // and the wait below would hang.
    auto result = std::async(std::launch::async, [&] { return stmt->ExecuteQuery(); });
    // Returns once the query has evaluated a row, so the cancel arrives while it is running and
    // not before it has begun.
    running.wait();
    EXPECT_TRUE(cancel.Cancel().has_value());
    auto out = result.get();
    // The interrupt surfaces from ExecuteQuery itself, as no first row was ever produced.
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().status(), ADBC_STATUS_CANCELLED);
    EXPECT_EQ(out.error().vendor_code(), SQLITE_INTERRUPT);
  }
  // Takes the registration back so that connections opened by later tests do not get the function.
  sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(RegisterManagerSignal));
}

}  // namespace
}  // namespace adbc_sqlite_test
