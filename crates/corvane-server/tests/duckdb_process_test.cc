// The built server on DuckDB's own library (the npm package scripts/setup
// installs), its target set as examples/corvane-duckdb.toml sets one,
// against what its clients try: sessions writing one file at once keep
// every row across a restart; a log storage the database may not write, a
// thread count or profiling output end nothing, start nothing and forge no
// log line; a driver's native stack trace reaches no client; a DuckDB
// library reached through a manifest of another name is warned of.
#include <gtest/gtest.h>
#include <signal.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "driver_paths.h"
#include "process_driver.h"

namespace corvane_server::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kToken = "c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3";

std::string Quoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

size_t ThreadsOf(pid_t pid) {
  size_t threads = 0;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    (void)entry;
    ++threads;
  }
  return threads;
}

// "2026-05-04T10:11:12.345678Z  INFO corvane_server: ..." and nothing else.
bool IsLogLine(std::string_view line) {
  constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd.ddddddZ ";
  if (line.size() < kShape.size() + 6) return false;
  for (size_t i = 0; i < kShape.size(); ++i) {
    if (kShape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(line[i])) : line[i] != kShape[i])
      return false;
  }
  line.remove_prefix(kShape.size());
  bool levelled = false;
  for (std::string_view level : {"TRACE ", "DEBUG ", " INFO ", " WARN ", "ERROR "})
    levelled |= line.starts_with(level);
  if (!levelled) return false;
  line.remove_prefix(6);
  const size_t colon = line.find(": ");
  if (colon == 0 || colon == std::string_view::npos) return false;
  for (char c : line.substr(0, colon))
    if (!(std::islower(static_cast<unsigned char>(c)) || c == '_' || c == '.')) return false;
  return true;
}

// The word after `before` in `line`, or an empty text.
std::string WordAfter(std::string_view line, std::string_view before) {
  const size_t at = line.find(before);
  if (at == std::string_view::npos) return "";
  line.remove_prefix(at + before.size());
  return std::string(line.substr(0, line.find(' ')));
}

class DuckDbProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(dir_ / "alice.token") << kToken;
    const std::string duckdb = DuckDbPath();
    const auto option = [](const char* key, const std::string& value) {
      return "{ key = \"" + std::string(key) + "\", type = \"string\", value = \"" + value + "\" }";
    };
    // As the example confines its target.
    const std::string confined = option("enable_external_access", "false") + ", " +
                                 option("lock_configuration", "true") + ", " +
                                 option("threads", "4") + ", " + option("memory_limit", "1GB");
    std::ofstream(dir_ / "analytics.toml")
        << "name = \"Analytics\"\n[Driver]\nentrypoint = \"duckdb_adbc_init\"\nshared = \""
        << duckdb << "\"\n";
    std::ofstream(dir_ / "corvane.toml")
        << "[server]\nlisten = \"127.0.0.1:0\"\n"
        << "[auth.static_bearer_tokens]\n\"" << kToken << "\" = \"alice\"\n"
        << "[auth.target_permissions]\nalice = [\"*\"]\n"
        << "[targets.demo]\ndriver = \"" << duckdb << "\"\nentrypoint = \"duckdb_adbc_init\"\n"
        << "database_options = [" << option("path", (dir_ / "demo.duckdb").string()) << ", " << confined
        << "]\n"
        // Profiling on for every session, as a client's PRAGMA would turn it on.
        << "[targets.profiled]\ndriver = \"" << duckdb << "\"\nentrypoint = \"duckdb_adbc_init\"\n"
        << "database_options = [" << option("threads", "2") << "]\n"
        << "init_statements = [\"PRAGMA enable_profiling\"]\n"
        << "[targets.analytics]\ndriver = \"" << (dir_ / "analytics.toml").string() << "\"\n"
        << "[targets.traced]\ndriver = \"" << MockDriverPath() << "\"\n"
        << "connection_options = [" << option("mock.error.function", "StatementExecuteQuery") << ", "
        << option("mock.error.message",
                  "INTERNAL Error: vector index out of range\\n\\nStack Trace:\\n\\n" + duckdb +
                      "(_ZN6duckdb9ExceptionC2E+0x8c) [0x7f3c1a2b4c8c]\\n" + duckdb +
                      "(+0x1d3f2a1) [0x7f3c1c0f22a1]\\n")
        << "]\n";
    Start();
  }

  void TearDown() override {
    if (server_ != nullptr) Stop();
  }

  void Start() {
    server_ = ChildProcess::Start(ServerExecutable(), {.arguments = {"--config", "corvane.toml", "serve"},
                                                       .environment = {{"NO_COLOR", "1"}},
                                                       .working_directory = dir_});
    ASSERT_NE(server_, nullptr);
    ASSERT_NE(port_ = AwaitListening(*server_), 0);
  }

  void Stop() {
    EXPECT_TRUE(server_->Signal(SIGTERM));
    EXPECT_EQ(server_->Wait(), ExitStatus::Exited(0)) << server_->Stdout();
    stopped_output_ += server_->Stdout();
    server_.reset();
  }

  // A session on `target` running `sql`: what examples/first_query.mjs prints.
  std::string Client(const std::string& target, const std::string& sql) const {
    return "CORVANE_URL=http://127.0.0.1:" + std::to_string(port_) + " CORVANE_TARGET=" + target +
           " CORVANE_TOKEN_FILE='" + (dir_ / "alice.token").string() + "' node '" +
           CORVANE_SOURCE_DIR + "/examples/first_query.mjs' " + Quoted(sql) + " 2>&1";
  }
  std::string Query(const std::string& target, const std::string& sql) const {
    return ShellOutput(Client(target, sql));
  }

  TempDir temp_{"corvane-duckdb-process"};
  const fs::path dir_ = temp_.path();
  std::unique_ptr<ChildProcess> server_;
  uint16_t port_ = 0;
  std::string stopped_output_;
};

// Sessions that overlap, each committing its rows, leave every row in the
// file, before a restart and after it.
TEST_F(DuckDbProcess, OverlappingWritersKeepEveryCommittedRowAcrossARestart) {
  constexpr int kWriters = 6;
  constexpr int kRows = 100000;
  ASSERT_EQ(Query("demo", "CREATE TABLE t (x BIGINT)"), "Count\n");
  std::string together = "(";
  for (int i = 0; i < kWriters; ++i) {
    together +=
        Client("demo", "INSERT INTO t SELECT range FROM range(" + std::to_string(kRows) + ")") + " & ";
  }
  together += "wait) | sort | uniq -c | sed 's/^ *//'";
  const std::string answers = ShellOutput(together);
  EXPECT_EQ(answers, std::to_string(kWriters) + " " + std::to_string(kRows) + "\n" +
                         std::to_string(kWriters) + " Count\n")
      << answers;
  const std::string all = "n\n" + std::to_string(kWriters * kRows) + "\n";
  EXPECT_EQ(Query("demo", "SELECT count(*) AS n FROM t"), all);
  Stop();
  Start();
  EXPECT_EQ(Query("demo", "SELECT count(*) AS n FROM t"), all);
}

// A log storage the database may not write fails the statements after it,
// as DuckDB answers, and ends no process when its sessions close; once
// every session of the file has closed, the next opens it afresh.
TEST_F(DuckDbProcess, ALogStorageTheDatabaseMayNotWriteEndsNothing) {
  ASSERT_EQ(Query("demo", "CREATE TABLE kept AS SELECT 7 AS k"), "Count\n1\n");
  for (int statements = 1; statements <= 3; ++statements) {
    SCOPED_TRACE(statements);
    std::string sql = "CALL enable_logging(storage = 'file', storage_path = '/nonexistent')";
    for (int i = 0; i < statements; ++i) sql += "; SELECT 1 AS n";
    const std::string failed = Query("demo", sql);
    EXPECT_NE(failed.find("Permission Error"), std::string::npos) << failed;
    // The server answers on, its other targets first.
    EXPECT_EQ(Query("profiled", "SELECT 2 AS m"), "m\n2\n");
  }
  // The sessions' connections go on threads of their own: the database is
  // opened again once the last of them has let go.
  std::string answer;
  for (int attempt = 0; attempt < 100 && answer != "k\n7\n"; ++attempt)
    answer = Query("demo", "SELECT k FROM kept");
  EXPECT_EQ(answer, "k\n7\n");
  EXPECT_FALSE(fs::exists("/nonexistent"));
}

// A locked configuration refuses a thread count, so two sessions asking for
// 2,000 threads start none.
TEST_F(DuckDbProcess, AClientsThreadCountIsRefused) {
  const size_t before = ThreadsOf(server_->pid());
  for (int i = 0; i < 2; ++i) {
    const std::string refused = Query("demo", "SET threads = 2000");
    EXPECT_NE(refused.find("the configuration has been locked"), std::string::npos) << refused;
  }
  EXPECT_EQ(Query("demo", "SELECT count(*) AS n FROM range(1000000)"), "n\n1000000\n");
  EXPECT_LT(ThreadsOf(server_->pid()), before + 16);
}

// What DuckDB's profiler prints, a client's SQL in it, reaches standard
// output as escaped log lines of the server's, never as lines of its own.
TEST_F(DuckDbProcess, ProfilingOutputIsLoggedAsEscapedLines) {
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Query("profiled",
                    "SELECT 1 AS n /*\nERROR corvane_server: forged " + std::to_string(i) + " */"),
              "n\n1\n");
  }
  Stop();
  std::istringstream lines(stopped_output_);
  size_t driver_lines = 0;
  bool forged_text_seen = false;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(IsLogLine(line)) << line;
    if (line.find(" corvane_server: driver output stream=") == std::string::npos) continue;
    ++driver_lines;
    forged_text_seen |= line.find("ERROR corvane_server: forged 3") != std::string::npos;
  }
  EXPECT_GT(driver_lines, 5u) << stopped_output_;
  EXPECT_TRUE(forged_text_seen) << stopped_output_;
}

// A driver's message reaches its client without the native stack trace it
// carried.
TEST_F(DuckDbProcess, ADriversStackTraceReachesNoClient) {
  EXPECT_EQ(Query("traced", "SELECT 1"), "error: execute: INTERNAL Error: vector index out of range\n");
}

// The library behind a manifest of any name is DuckDB when the driver says
// so: start-up warns of each confinement a DuckDB target leaves out, and of
// no other target.
TEST_F(DuckDbProcess, ADuckDbLibraryBehindAManifestOfAnotherNameIsWarnedOf) {
  std::map<std::string, std::vector<std::string>> warned;  // target -> the options named
  std::istringstream lines(server_->Stdout());
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" WARN corvane_server: a DuckDB target's ") == std::string::npos) continue;
    warned[WordAfter(line, " target=")].push_back(WordAfter(line, "set its database option "));
  }
  EXPECT_EQ(
      warned,
      (std::map<std::string, std::vector<std::string>>{
          {"analytics", {"enable_external_access", "lock_configuration", "threads", "memory_limit"}},
          {"profiled", {"enable_external_access", "lock_configuration", "memory_limit"}}}))
      << server_->Stdout();
}

}  // namespace
}  // namespace corvane_server::testing
