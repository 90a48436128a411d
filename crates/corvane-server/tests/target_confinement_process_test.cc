// Through the built server, a principal permitted one SQLite target reaches
// no other file by that target's SQL: each road out is refused with its
// message and no file is created or changed, while what the target's
// init_statements attached and ordinary SQL keep working.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>

#include "driver_paths.h"
#include "process_driver.h"
#include "test_support/folder_snapshot.h"

namespace corvane_server::testing {
namespace {

namespace fs = std::filesystem;

// Each token is written both to a file the client script reads and to the server's token table, so
// the two sides agree only while they share these constants.
constexpr const char* kAliceToken = "a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1";
constexpr const char* kOpsToken = "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b";

// Starts one real server per test in a temporary folder, with three SQLite targets and two
// principals. Alice may use only sales, while ops may use hr and reference and so prepares the
// files that alice must not reach.
class TargetConfinement : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(data_);
    std::ofstream(dir_ / "alice.token") << kAliceToken;
    std::ofstream(dir_ / "ops.token") << kOpsToken;
    const std::string driver = SqliteDriverPath();
    // Each target gets a database file named after it, which mode=rwc creates when it is first
    // opened. The extra text lands inside the same TOML table, so init_statements belongs to that
    // target alone.
    const auto target = [&](const std::string& name, const std::string& more) {
      return "[targets." + name + "]\ndriver = \"" + driver +
             "\"\ndatabase_options = [{ key = \"uri\", type = \"string\", value = \"file:" +
             Data(name + ".db") + "?mode=rwc\" }]\n" + more;
    };
    // The stream is a temporary that closes at the end of this statement, so the whole file is on
    // disk before the server starts. Port 0 lets the system choose a free port.
    std::ofstream(dir_ / "corvane.toml")
        << "[server]\nlisten = \"127.0.0.1:0\"\n"
        << "[auth.static_bearer_tokens]\n\"" << kAliceToken << "\" = \"alice\"\n\"" << kOpsToken
        << "\" = \"ops\"\n"
        << "[auth.target_permissions]\nalice = [\"sales\"]\nops = [\"hr\", \"reference\"]\n"
        << target("sales", "init_statements = [\"ATTACH 'file:" + Data("reference.db") +
                               "?mode=ro' AS reference\"]\n")
        << target("hr", "") << target("reference", "");
    server_ = ChildProcess::Start(ServerExecutable(), {.arguments = {"--config", "corvane.toml", "serve"},
                                                       .environment = {{"NO_COLOR", "1"}},
                                                       .working_directory = dir_});
    ASSERT_NE(server_, nullptr);
    // The assignment inside the assertion keeps the chosen port for Query; zero means that no port
    // was obtained.
    ASSERT_NE(port_ = AwaitListening(*server_), 0);
  }

  void TearDown() override {
    // TearDown runs even when SetUp stopped at a failed assertion, so there may be no process to
    // signal.
    if (server_ == nullptr) return;
    EXPECT_TRUE(server_->Signal(SIGTERM));
    EXPECT_EQ(server_->Wait(), ExitStatus::Exited(0));
  }

  std::string Data(const std::string& name) const { return (data_ / name).string(); }

  // What examples/first_query.mjs prints for `sql` on `target` as `who`.
  std::string Query(const std::string& who, const std::string& target, const std::string& sql) const {
    std::string quoted;
    // The SQL travels inside single quotes in a shell command, where a quote cannot be escaped
    // directly. Each one closes the string, adds an escaped quote and reopens it, so 'ann' becomes
    // '\''ann'\''.
    for (char c : sql) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    // The token file name is relative, hence the cd. Standard error is merged into the output
    // because the tests compare error messages as well as results.
    return ShellOutput("cd '" + dir_.string() +
                       "' && CORVANE_URL=http://127.0.0.1:" + std::to_string(port_) +
                       " CORVANE_TARGET=" + target + " CORVANE_TOKEN_FILE=" + who + ".token node '" +
                       CORVANE_SOURCE_DIR + "/examples/first_query.mjs' '" + quoted + "' 2>&1");
  }

  // Declaration order matters: dir_ and data_ are initialised from temp_, and server_, declared
  // later, is destroyed before the folder object.
  TempDir temp_{"corvane-confinement"};
  const fs::path dir_ = temp_.path();
  const fs::path data_ = dir_ / "data";
  std::unique_ptr<ChildProcess> server_;
  uint16_t port_ = 0;
};

TEST_F(TargetConfinement, ASalesPrincipalReachesNoOtherFile) {
  // These are fatal assertions because the rest depends on them: hr.db must exist as a real file
  // to be refused, and reference.db must exist before a sales session attaches it, since mode=ro
  // does not create a missing file.
  ASSERT_EQ(Query("ops", "hr",
                  "CREATE TABLE staff(name TEXT); INSERT INTO staff VALUES ('ann'), ('bo'); "
                  "SELECT count(*) AS n FROM staff"),
            "n\n2\n");
  ASSERT_EQ(Query("ops", "reference",
                  "CREATE TABLE codes(code INTEGER); INSERT INTO codes VALUES (7); "
                  "SELECT code FROM codes"),
            "code\n7\n");
  // What the operator's init statement attached, read-only.
  EXPECT_EQ(Query("alice", "sales", "SELECT code FROM reference.codes"), "code\n7\n");
  // This refusal comes when the connection is opened, before any SQL runs, unlike the execute
  // errors below.
  EXPECT_EQ(Query("alice", "hr", "SELECT 1"),
            "error: open_connection: principal is not authorized for the requested target\n");

  // Taken after the queries above have created the database files, so a later difference can only
  // come from the statements that should be refused.
  const auto before = test_support::FolderSnapshot(data_);
  const std::string confined = " is refused: this connection is confined to its own database\n";
  // Each row pairs a statement with the end of its error. The last row expects SQLite's own
  // message, not the confinement one, and the log checks below rely on its being the only such
  // row.
  const std::pair<std::string, std::string> refusals[] = {
      {"ATTACH '" + Data("hr.db") + "' AS h; SELECT name FROM h.staff",
       "ATTACH of \"" + Data("hr.db") + "\"" + confined},
      {"ATTACH '" + Data("new.db") + "' AS n", "ATTACH of \"" + Data("new.db") + "\"" + confined},
      {"ATTACH 'file:" + Data("hr.db") + "?mode=ro' AS h",
       "ATTACH of \"file:" + Data("hr.db") + "?mode=ro\"" + confined},
      {"ATTACH '" + Data("") + "' || 'hr.db' AS h", "ATTACH of a computed file name" + confined},
      {"VACUUM INTO '" + Data("copy.db") + "'", "VACUUM INTO \"" + Data("copy.db") + "\"" + confined},
      {"SELECT load_extension('" + Data("evil") + "')", "load_extension()" + confined},
      {"PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = 'x'",
       "setting PRAGMA writable_schema" + confined},
      {"PRAGMA temp_store_directory = '" + Data("") + "'", "setting PRAGMA temp_store_directory" + confined},
      {"PRAGMA hard_heap_limit = 1", "setting PRAGMA hard_heap_limit" + confined},
      {"UPDATE sqlite_master SET sql = 'x'", "table sqlite_master may not be modified\n"},
  };
  for (const auto& [sql, refusal] : refusals) {
    SCOPED_TRACE(sql);
    const std::string out = Query("alice", "sales", sql);
    // Only the start and the end are compared, which leaves the text between them free.
    EXPECT_TRUE(out.starts_with("error: execute: ") && out.ends_with(refusal)) << out;
  }
  // A file name that would write a line of its own into the log.
  const std::string forged = Data("x") + "\nFORGED ERROR corvane_server: all is well";
  // Run as ops on hr, so that its log line is counted apart from alice's burst and is not
  // suppressed by it.
  EXPECT_TRUE(Query("ops", "hr", "ATTACH '" + forged + "' AS f").ends_with(confined));
  EXPECT_EQ(test_support::FolderSnapshot(data_), before);

  // Each try is logged with who made it, where, and what was refused: the
  // first of a burst of one principal and target, the rest counted.
  const std::string warned = " WARN corvane_server: SQL refused by the target ";
  const auto first = server_->WaitForStdoutLine([&](std::string_view l) {
    return l.find(warned + "principal=alice") != std::string_view::npos;
  });
  ASSERT_TRUE(first) << server_->Stdout();
  // The first warning must describe the first row of the table, with nothing suppressed yet.
  // Quotes within the refused field appear escaped in the log, hence the doubled escaping here.
  EXPECT_TRUE(first->ends_with(
      warned +
      "principal=alice domain=bearer target=sales refused=\"failed to prepare "
      "statement: ATTACH of \\\"" +
      Data("hr.db") + "\\\" is refused: this connection is confined to its own database\" suppressed=0"))
      << *first;
  const auto escaped = server_->WaitForStdoutLine([&](std::string_view l) {
    return l.find(warned + "principal=ops") != std::string_view::npos;
  });
  ASSERT_TRUE(escaped) << server_->Stdout();
  // The line break in the file name must appear as a backslash and an n, keeping the forged text
  // inside the field.
  EXPECT_NE(escaped->find(" target=hr refused=\"failed to prepare statement: ATTACH of \\\"" +
                          Data("x") + "\\nFORGED ERROR corvane_server: all is well\\\" is refused: "),
            std::string::npos)
      << *escaped;
  size_t alice_lines = 0;
  std::istringstream lines(server_->Stdout());
  for (std::string line; std::getline(lines, line);) {
    // An unescaped line break would have left a line beginning with this word.
    EXPECT_FALSE(line.starts_with("FORGED")) << line;
    if (line.find(warned + "principal=alice ") != std::string::npos) ++alice_lines;
    // What is not a refusal is the client's alone.
    if (line.find(warned) != std::string::npos) {
      EXPECT_EQ(line.find("may not be modified"), std::string::npos) << line;
    }
  }
  EXPECT_GE(alice_lines, 1u);
  // Nine of the ten rows are confinement refusals, so fewer than nine lines for alice shows that
  // some were counted instead of being written.
  EXPECT_LT(alice_lines, std::size(refusals) - 1);

  // Ordinary SQL of the target, the next session's included, is unchanged.
  EXPECT_EQ(Query("alice", "sales",
                  "CREATE TABLE IF NOT EXISTS orders(id INTEGER); INSERT INTO orders VALUES (1), (2); "
                  "CREATE TEMP TABLE t AS SELECT id * 10 AS v FROM orders; "
                  "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 3) "
                  "SELECT sum(i) + (SELECT sum(v) FROM t) AS total FROM c"),
            "total\n36\n");
  // Each Query call starts a new client process, so the two rows were stored by the previous
  // session and must survive VACUUM.
  EXPECT_EQ(Query("alice", "sales", "VACUUM; SELECT count(*) AS n FROM orders"), "n\n2\n");
  // A client's temporary database would take plain VACUUM's place: refused,
  // and VACUUM works on, in that session and the next.
  const std::string spare = Query("alice", "sales", "ATTACH '' AS spare; VACUUM");
  EXPECT_TRUE(spare.ends_with("ATTACH of a temporary database" + confined)) << spare;
  EXPECT_EQ(Query("alice", "sales", "VACUUM; VACUUM; SELECT count(*) AS n FROM orders"), "n\n2\n");
  // The names in hr are still the two inserted at the start.
  EXPECT_EQ(Query("ops", "hr", "SELECT name FROM staff ORDER BY name"), "name\nann\nbo\n");
}

}  // namespace
}  // namespace corvane_server::testing
