// A confined connection reaches no file but its own database: what its SQL
// would open, create or load elsewhere is refused with a message naming it,
// and nothing on disk changes; what it attached before it was confined, and
// ordinary SQL, keep working.
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "adbc_sqlite/driver.h"
#include "sqlite_fixture.h"
#include "test_support/folder_snapshot.h"
#include "test_support/temp_dir.h"

namespace adbc_sqlite_test {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Checks the driver's confined option against real database files in a temporary folder. The
// fixture creates two side databases, opens its own through the driver, attaches one of the side
// databases and then confines the connection. The tests send SQL through the driver's function
// table and compare the status, the message and, for the table of refusals, the vendor code. The
// order in SetUp matters: whatever the connection needs from another file has to be attached
// before the option is set. The last test uses the plain base fixture, to check when the option is
// accepted.
void MakeDatabase(const fs::path& path, const char* sql) {
  sqlite3* db = nullptr;
  // A failed ASSERT leaves just this function, so SetUp would carry on after the recorded failure.
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

class Confined : public SqliteTest {
 protected:
  void SetUp() override {
    MakeDatabase(dir_.path("hr.db"),
                 "CREATE TABLE staff(name TEXT); INSERT INTO staff VALUES ('ann'), ('bo')");
    MakeDatabase(dir_.path("reference.db"),
                 "CREATE TABLE codes(code INTEGER); INSERT INTO codes VALUES (7)");
    // Takes the place of the base fixture's in-memory database. sales.db is the connection's own
    // file, while hr.db is left unattached as a target that must stay out of reach.
    Open(dir_.path("sales.db").string());
    Exec("CREATE TABLE orders(id INTEGER)");
    // What the operator's set-up attaches before the confinement.
    Exec("ATTACH '" + dir_.path("reference.db").string() + "' AS reference");
    Error err;
    // Comes last because a confined connection refuses ATTACH: set any earlier, the option would
    // make the line that attaches reference.db fail.
    ASSERT_EQ(drv_.ConnectionSetOption(&conn_, ADBC_SQLITE_OPTION_CONFINED, "true", &err), ADBC_STATUS_OK)
        << err.message();
  }

  std::string Path(const char* name) const { return dir_.path(name).string(); }

  test_support::TempDir dir_{"adbc-sqlite-confined"};
};

// One row of the refusal table: name labels the trace, sql is run as it stands, and message is a
// part that the error text must contain, not the whole of it.
struct Refusal {
  const char* name;
  std::string sql;
  std::string message;
};

TEST_F(Confined, RefusesWhatReachesBeyondItsDatabaseAndChangesNoFile) {
  // Taken after SetUp has written its tables, so the comparison at the end covers only what the
  // refused statements did.
  const auto before = test_support::FolderSnapshot(dir_.path());
  const std::string confined = " is refused: this connection is confined to its own database";
  const Refusal refusals[] = {
      {"another target's file", "ATTACH '" + Path("hr.db") + "' AS h",
       "failed to prepare statement: ATTACH of \"" + Path("hr.db") + "\"" + confined},
      {"a new file", "ATTACH DATABASE '" + Path("new.db") + "' AS n",
       "ATTACH of \"" + Path("new.db") + "\"" + confined},
      {"a file: URI", "ATTACH 'file:" + Path("hr.db") + "?mode=ro' AS h",
       "ATTACH of \"file:" + Path("hr.db") + "?mode=ro\"" + confined},
      {"a computed name", "ATTACH '" + Path("") + "' || 'hr.db' AS h",
       "ATTACH of a computed file name" + confined},
      {"a private memory database", "ATTACH ':memory:' AS m", "ATTACH of \":memory:\"" + confined},
      {"a temporary database, VACUUM's place", "ATTACH '' AS spare",
       "ATTACH of a temporary database" + confined},
      {"a copy elsewhere", "VACUUM INTO '" + Path("copy.db") + "'",
       "VACUUM INTO \"" + Path("copy.db") + "\"" + confined},
      {"a copy, the keyword before a comment", "VACUUM/**/INTO '" + Path("copy.db") + "'",
       "VACUUM INTO \"" + Path("copy.db") + "\"" + confined},
      {"a copy of an attached schema", "VACUUM reference INTO '" + Path("copy.db") + "'",
       "VACUUM INTO \"" + Path("copy.db") + "\"" + confined},
      {"an extension", "SELECT load_extension('" + Path("evil.so") + "')", "load_extension()" + confined},
      {"a tokenizer pointer", "SELECT fts3_tokenizer('simple')", "fts3_tokenizer()" + confined},
      {"a writable schema", "PRAGMA writable_schema = ON", "setting PRAGMA writable_schema" + confined},
      {"a trusted schema", "PRAGMA trusted_schema = 1", "setting PRAGMA trusted_schema" + confined},
      {"the process's temporary folder", "PRAGMA temp_store_directory = '" + Path("") + "'",
       "setting PRAGMA temp_store_directory" + confined},
      {"the process's heap limit", "PRAGMA hard_heap_limit = 1",
       "setting PRAGMA hard_heap_limit" + confined},
      {"the process's soft heap limit", "pragma Soft_Heap_Limit=1",
       "setting PRAGMA Soft_Heap_Limit" + confined},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    Error err;
    EXPECT_EQ(Fails(r.sql, err), ADBC_STATUS_UNAUTHORIZED) << err.message();
    EXPECT_THAT(err.message(), HasSubstr(r.message));
    EXPECT_EQ(err.e.vendor_code, SQLITE_AUTH);
  }
  // Names bound as parameters: the name of the file is known only as the
  // statement runs.
  for (const char* sql : {"VACUUM INTO ?", "ATTACH ? AS h"}) {
    SCOPED_TRACE(sql);
    AdbcStatement stmt = NewStatement(sql);
    ArrowArray array;
    ArrowSchema schema;
    // One row with one utf8 column supplies the single question mark in either statement.
    BindBatch().AddUtf8("path", {Path("copy.db")}).Export(&array, &schema);
    Error err;
    ASSERT_EQ(drv_.StatementBind(&stmt, &array, &schema, &err), ADBC_STATUS_OK) << err.message();
    EXPECT_EQ(drv_.StatementExecuteQuery(&stmt, nullptr, nullptr, &err), ADBC_STATUS_UNAUTHORIZED);
    // The two bound cases differ in what the message can name: VACUUM INTO quotes the bound path,
    // while ATTACH reports a computed file name, as it does for an expression.
    EXPECT_THAT(err.message(), HasSubstr(std::string(sql).starts_with("VACUUM")
                                             ? "VACUUM INTO \"" + Path("copy.db") + "\"" + confined
                                             : "ATTACH of a computed file name" + confined));
    Release(&stmt);
  }
  // Defensive mode: the schema table is never written by SQL.
  Error err;
  // This refusal is SQLite's own, hence another status and a message without the confinement
  // wording.
  EXPECT_EQ(Fails("UPDATE sqlite_master SET sql = 'CREATE TABLE orders(x)' WHERE name = 'orders'", err),
            ADBC_STATUS_INVALID_ARGUMENT);
  EXPECT_THAT(err.message(), HasSubstr("table sqlite_master may not be modified"));
  // A statement that was refused only after copy.db or new.db had been created would pass the
  // message checks above but fail here.
  EXPECT_EQ(test_support::FolderSnapshot(dir_.path()), before);
}

TEST_F(Confined, KeepsWhatWasAttachedBeforeAndOrdinarySql) {
  EXPECT_EQ(Query("SELECT code FROM reference.codes").col(0).values, std::vector<std::string>{"7"});
  EXPECT_EQ(Exec("INSERT INTO orders VALUES (1), (2)"), 2);
  // Temporary tables still work. The rows 1 and 2 inserted above give v the values 10 and 20.
  Exec("CREATE TEMP TABLE scratch AS SELECT id * 10 AS v FROM orders");
  // The recursion yields 1, 2 and 3, which sum to 6; scratch adds 10 + 20 = 30, making 36.
  EXPECT_EQ(Query("WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 3) "
                  "SELECT sum(i) + (SELECT sum(v) FROM scratch) FROM c")
                .col(0)
                .values,
            std::vector<std::string>{"36"});
  // Reading a refused pragma, and plain VACUUM (which attaches SQLite's own
  // temporary database for itself), again and again, also after a client's
  // try at taking that place and in one batch with it.
  EXPECT_EQ(Query("PRAGMA writable_schema").col(0).values, std::vector<std::string>{"0"});
  Exec("VACUUM");
  for (const char* spare :
       {"ATTACH '' AS spare", "ATTACH DATABASE '' AS spare; VACUUM", "VACUUM; ATTACH '' AS spare"}) {
    SCOPED_TRACE(spare);
    Error err;
    // Wherever the empty-name ATTACH stands in the batch, the batch as a whole reports the
    // refusal, and the two VACUUMs after it must still succeed.
    EXPECT_EQ(Fails(spare, err), ADBC_STATUS_UNAUTHORIZED) << err.message();
    Exec("VACUUM");
    Exec("VACUUM main");
  }
  Exec("INSERT INTO orders VALUES (3); VACUUM; INSERT INTO orders VALUES (4)");
  EXPECT_EQ(Query("SELECT count(*) FROM orders").col(0).values, std::vector<std::string>{"4"});
  // The temp schema is listed because scratch was created in it. No spare entry may remain from
  // the refused tries or from VACUUM's own work.
  EXPECT_EQ(Query("SELECT name FROM pragma_database_list ORDER BY seq").col(0).values,
            (std::vector<std::string>{"main", "temp", "reference"}));
}

TEST_F(Confined, StaysConfined) {
  Error err;
  // The option goes one way: "false" is an error once confined, while setting "true" again below
  // is accepted and changes nothing.
  EXPECT_EQ(drv_.ConnectionSetOption(&conn_, ADBC_SQLITE_OPTION_CONFINED, "false", &err),
            ADBC_STATUS_INVALID_STATE);
  EXPECT_THAT(err.message(), HasSubstr("cannot be released from its confinement"));
  err.Reset();
  EXPECT_EQ(drv_.ConnectionSetOption(&conn_, ADBC_SQLITE_OPTION_CONFINED, "true", &err), ADBC_STATUS_OK);
  char value[8] = {};
  // Passed in as the buffer's capacity; "true" needs five of the eight bytes with its terminator.
  size_t length = sizeof value;
  ASSERT_EQ(drv_.ConnectionGetOption(&conn_, ADBC_SQLITE_OPTION_CONFINED, value, &length, &err),
            ADBC_STATUS_OK);
  EXPECT_STREQ(value, "true");
  // A later connection of the same database is not confined unless asked.
  AdbcConnection other;
  // Opened on the same db_, which shows that the confinement belongs to the connection and not to
  // the database.
  ASSERT_EQ(OpenConnection(&db_, &other, err), ADBC_STATUS_OK) << err.message();
  Exec("ATTACH '" + Path("hr.db") + "' AS h", &other);
  // Released here because TearDown knows only conn_ and releases db_ straight after it.
  EXPECT_EQ(drv_.ConnectionRelease(&other, &err), ADBC_STATUS_OK);
}

// A statement prepared before the confinement was never checked by it.
using Confining = SqliteTest;
TEST_F(Confining, IsRefusedWhileAStatementIsOpen) {
  // Batches of one row: the second row is still to be stepped.
  AdbcStatement stmt = NewStatement("SELECT 1 UNION ALL SELECT 2");
  Error err;
  ASSERT_EQ(drv_.StatementSetOption(&stmt, ADBC_SQLITE_OPTION_BATCH_ROWS, "1", &err), ADBC_STATUS_OK);
  ArrowArrayStream stream;
  ASSERT_EQ(drv_.StatementExecuteQuery(&stmt, &stream, nullptr, &err), ADBC_STATUS_OK);
  EXPECT_EQ(drv_.ConnectionSetOption(&conn_, ADBC_SQLITE_OPTION_CONFINED, "true", &err),
            ADBC_STATUS_INVALID_STATE);
  EXPECT_THAT(err.message(), HasSubstr("cannot be confined"));
  // The stream goes first, then its statement; with both gone, the same option call that failed
  // above succeeds.
  stream.release(&stream);
  Release(&stmt);
  err.Reset();
  EXPECT_EQ(drv_.ConnectionSetOption(&conn_, ADBC_SQLITE_OPTION_CONFINED, "true", &err), ADBC_STATUS_OK)
      << err.message();
  // Shows that the second call really confined the connection and did not merely return OK.
  EXPECT_EQ(Fails("ATTACH ':memory:' AS m", err), ADBC_STATUS_UNAUTHORIZED);
}

}  // namespace
}  // namespace adbc_sqlite_test
