// The built corvane-server against queries nobody waits for: a runaway
// query whose HTTP client leaves (ending its connection or resetting it),
// and one that runs past the driver-operation time-out while its client
// waits. The statement is cancelled in the driver: the process stops using
// a core within a second, and the session's worker answers the next call;
// the waiting client still gets the time-out's error, no sooner than the
// time-out.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child_resources.h"
#include "driver_paths.h"
#include "process_driver.h"
#include "service_test_support.h"
#include "test_support/temp_dir.h"

namespace corvane_server::testing {
namespace {

namespace fs = std::filesystem;
using service::testing::AdbcMessage;
using namespace std::chrono_literals;
using service::testing::ParamBatch;

constexpr char kToken[] = "token-0123456789";
// Never ends: each step of the recursion yields the next row.
constexpr char kSqliteRunaway[] =
    "WITH RECURSIVE r(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM r) SELECT count(*) FROM r";
// A quadrillion rows, one thread: days.
constexpr char kDuckDbRunaway[] = "SELECT count(*) FROM range(1000000000000000)";

const long kTicksPerSecond = ::sysconf(_SC_CLK_TCK);

// The request bytes of one call: the method's parameter batch with its
// call metadata, as an Arrow IPC stream.
std::vector<uint8_t> RequestBody(const std::string& method, const arrow::RecordBatchPtr& params) {
  tazu_rpc::wire::VectorSink request;
  auto writer = tazu_rpc::wire::IpcStreamWriter::Open(request, params->schema());
  EXPECT_TRUE(writer.has_value());
  EXPECT_TRUE((*writer)->WriteBatch(*params, service::testing::CallMetadata(method)).has_value());
  EXPECT_TRUE((*writer)->Finish().has_value());
  return request.bytes();
}

class AbandonedWorkProcess : public ::testing::Test {
 protected:
  // One target "main" on `driver`; the reaper and the time-to-live never
  // end a session within the test.
  // With `tcp`, a plain TCP listener beside the HTTP one, for anonymous
  // callers.
  void Start(const std::string& target, int driver_timeout_seconds, bool tcp = false) {
    std::ofstream(dir_ / "corvane.toml")
        << "[server]\nlisten = \"127.0.0.1:0\"\nsession_reap_interval_seconds = 3600\n"
        << (tcp ? "require_authentication = false\n" : "")
        << "request_timeout_seconds = 600\ndriver_operation_timeout_seconds = " << driver_timeout_seconds
        << "\n[auth.static_bearer_tokens]\n\"" << kToken << "\" = \"alice\"\n"
        << (tcp ? "[tcp]\nlisten = \"127.0.0.1:0\"\n" : "") << "[targets.main]\n" << target;
    child_ = ChildProcess::Start(
        ServerExecutable(),
        {.arguments = {"serve"}, .environment = {{"NO_COLOR", "1"}}, .working_directory = dir_});
    ASSERT_NE(child_, nullptr);
    // The TCP listener says so before the HTTP one.
    if (tcp) {
      ASSERT_NE(tcp_port_ = AwaitListening(*child_, "tcp"), 0);
    }
    ASSERT_NE(port_ = AwaitListening(*child_), 0);
  }

  std::string SqliteTarget() const {
    return "driver = \"" + SqliteDriverPath() +
           "\"\ndatabase_options = [{ key = \"uri\", type = \"string\", value = \"" +
           (dir_ / "main.db").string() + "\" }]\n";
  }

  void TearDown() override {
    if (!child_) return;
    EXPECT_TRUE(child_->Signal(SIGTERM));
    EXPECT_EQ(child_->Wait(), ExitStatus::Exited(0));
  }

  // One call through curl, which waits for the answer.
  tazu_rpc::Result<arrow::RecordBatchPtr> Call(const std::string& method,
                                               const arrow::RecordBatchPtr& params) const {
    const std::vector<uint8_t> request = RequestBody(method, params);
    const fs::path body = dir_ / "request.arrows";
    const fs::path answer = dir_ / "answer.arrows";
    std::ofstream(body, std::ios::binary)
        .write(reinterpret_cast<const char*>(request.data()),
               static_cast<std::streamsize>(request.size()));
    const std::string status = ShellOutput(
        "curl -sS --max-time 120 -H 'Authorization: Bearer " + std::string(kToken) +
        "' -H 'Content-Type: application/vnd.apache.arrow.stream' --data-binary @" + body.string() +
        " -o " + answer.string() + " -w '%{http_code}' http://127.0.0.1:" + std::to_string(port_) +
        "/" + method + " 2>&1");
    if (status != "200") return tazu_rpc::errors::Fail("TestError", "HTTP answer " + status);
    std::ifstream in(answer, std::ios::binary);
    const std::vector<uint8_t> bytes(std::istreambuf_iterator<char>(in), {});
    tazu_rpc::wire::MemorySource source(bytes);
    return service::testing::ReadAnswer(source);
  }

  // A session with one statement holding `sql`.
  void Prepare(const std::string& sql) {
    auto open = Call("open_connection", service::testing::TypedBatch(service::testing::OpenMain()));
    ASSERT_TRUE(open.has_value()) << open.error().ToString();
    session_ = service::testing::InnerText(*open, "session_id");
    auto statement = Call("new_statement", ParamBatch({{"session_id", session_}}));
    ASSERT_TRUE(statement.has_value()) << statement.error().ToString();
    statement_ = service::testing::InnerText(*statement, "statement_id");
    SetSql(sql);
  }

  void SetSql(const std::string& sql) {
    auto set = Call("set_sql_query",
                    ParamBatch({{"session_id", session_}, {"statement_id", statement_}, {"sql", sql}}));
    ASSERT_TRUE(set.has_value()) << set.error().ToString();
  }

  arrow::RecordBatchPtr ExecuteParams() const {
    return ParamBatch({{"session_id", session_}, {"statement_id", statement_}});
  }

  // Sends the execute call on a connection of its own and leaves it open,
  // unread: the descriptor.
  int SendExecute() const {
    const std::vector<uint8_t> body = RequestBody("execute", ExecuteParams());
    std::string request = "POST /execute HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                          std::string(kToken) +
                          "\r\nContent-Type: application/vnd.apache.arrow.stream\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n";
    request.append(body.begin(), body.end());
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    return fd;
  }

  // Waits (a minute at most) until the server has used `seconds` of
  // processor time more than `from`: the query runs.
  bool Spends(long from, double seconds) const {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (CpuTicks(child_->pid()) - from < static_cast<long>(seconds * kTicksPerSecond)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  // The processor time the server uses in the second that follows the
  // second after now, in seconds: a runaway query uses most of a core.
  double CpuSecondAfterASecond() const {
    std::this_thread::sleep_for(1s);
    const long before = CpuTicks(child_->pid());
    std::this_thread::sleep_for(1s);
    return static_cast<double>(CpuTicks(child_->pid()) - before) / static_cast<double>(kTicksPerSecond);
  }

  // The session's worker is free: a next query on it answers.
  void ExpectWorkerFree() {
    SetSql("SELECT 42 AS answer");
    auto executed = Call("execute", ExecuteParams());
    EXPECT_TRUE(executed.has_value()) << executed.error().ToString();
  }

  test_support::TempDir temp_{"corvane-abandoned-work"};
  const fs::path dir_ = temp_.path();
  // A node client of a runaway (runaway_client.mjs) over `transport`.
  std::unique_ptr<ChildProcess> RunawayClient(const std::string& transport, const std::string& mode,
                                              const std::string& sql) const {
    const uint16_t port = transport == "tcp" ? tcp_port_ : port_;
    return ChildProcess::Start(
        "/bin/sh", {.arguments = {"-c", "exec node '" + std::string(CORVANE_SOURCE_DIR) +
                                            "/tests/interop/runaway_client.mjs' " + transport + " " +
                                            std::to_string(port) + " " + kToken + " " + mode + " \"$0\"",
                                  sql},
                    .environment = {{"PATH", ::getenv("PATH")}},
                    .stdin_mode = Stdio::kPipe});
  }

  std::unique_ptr<ChildProcess> child_;
  uint16_t port_ = 0;
  uint16_t tcp_port_ = 0;
  std::string session_;
  std::string statement_;
};

// Well under the tenth of a core that an idle server stays below, and the
// whole core (or the loaded machine's share of one) a runaway query takes.
constexpr double kIdle = 0.1;

TEST_F(AbandonedWorkProcess, AQueryWhoseClientLeavesStops) {
  struct Row {
    const char* name;
    bool reset;  // the client resets the connection, else ends it
  };
  for (const Row& row :
       {Row{"the client ends its connection", false}, Row{"the client resets it", true}}) {
    SCOPED_TRACE(row.name);
    // The driver's time-out lies far beyond the test.
    Start(SqliteTarget(), 600);
    Prepare(kSqliteRunaway);
    const long before = CpuTicks(child_->pid());
    const int fd = SendExecute();
    ASSERT_TRUE(Spends(before, 0.3)) << "the query never ran";
    if (row.reset) {
      const linger abort{.l_onoff = 1, .l_linger = 0};
      ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
    }
    ::close(fd);
    EXPECT_LT(CpuSecondAfterASecond(), kIdle);
    ExpectWorkerFree();
    TearDown();
    child_.reset();
  }
}

TEST_F(AbandonedWorkProcess, AQueryPastTheDriverTimeOutStopsAndItsClientGetsTheTimeOut) {
  Start(SqliteTarget(), 2);
  Prepare(kSqliteRunaway);
  const auto sent = std::chrono::steady_clock::now();
  auto executed = Call("execute", ExecuteParams());
  // A client that waits is answered at the time-out, not before.
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 2s);
  ASSERT_FALSE(executed.has_value());
  EXPECT_EQ(AdbcMessage(executed.error()), "downstream operation exceeded 2s")
      << executed.error().ToString();
  EXPECT_NE(executed.error().ToString().find("\"status\":\"timeout\""), std::string::npos)
      << executed.error().ToString();
  EXPECT_LT(CpuSecondAfterASecond(), kIdle);
  ExpectWorkerFree();
}

// Yields its first batch (the driver's first 16384 rows), then never
// another: past 20000 the recursion runs on and no row passes the filter.
constexpr char kSqliteReadRunaway[] =
    "WITH RECURSIVE r(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM r) SELECT x FROM r WHERE x <= 20000 OR x < 0";

// Over HTTP and the plain TCP listener alike, a runaway in the execute or
// in a later read of its result: its client leaves (killed, which ends its
// connection), waits past the driver's time-out, or (in the read) asks for
// nothing while the batch is read ahead. The process stops using a core
// within a second of the end, and a waiting client's session goes on.
TEST_F(AbandonedWorkProcess, ARunawayInAnExecuteOrARead) {
  struct Row {
    const char* transport;
    const char* mode;
    const char* sql;
    const char* error;  // what a waiting client is answered
  };
  const char* const kTimedOut = "downstream operation exceeded 2s";
  const char* const kCancelled = "the result's read was cancelled; execute the statement again";
  const Row rows[] = {
      {"http", "execute-leave", kSqliteRunaway, nullptr},
      {"http", "execute-wait", kSqliteRunaway, kTimedOut},
      {"http", "read-leave", kSqliteReadRunaway, nullptr},
      {"http", "read-wait", kSqliteReadRunaway, kTimedOut},
      {"http", "read-idle", kSqliteReadRunaway, kCancelled},
      {"tcp", "execute-leave", kSqliteRunaway, nullptr},
      {"tcp", "execute-wait", kSqliteRunaway, kTimedOut},
      {"tcp", "read-leave", kSqliteReadRunaway, nullptr},
      {"tcp", "read-wait", kSqliteReadRunaway, kTimedOut},
  };
  Start(SqliteTarget(), 2, /*tcp=*/true);
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.transport) + " " + row.mode);
    const long before = CpuTicks(child_->pid());
    auto client = RunawayClient(row.transport, row.mode, row.sql);
    ASSERT_NE(client, nullptr);
    const std::string mode = row.mode;
    if (mode.ends_with("-leave")) {
      ASSERT_EQ(client->ReadStdoutLine(60s), "sent") << client->Stderr();
      ASSERT_TRUE(Spends(before, 0.3)) << "the query never ran";
      ASSERT_TRUE(client->Signal(SIGKILL));
      (void)client->Wait();
      // Well before the driver's time-out would have ended it.
      EXPECT_LT(CpuSecondAfterASecond(), kIdle);
      continue;
    }
    if (mode == "read-idle") {
      ASSERT_EQ(client->ReadStdoutLine(60s), "idle") << client->Stderr();
      ASSERT_TRUE(Spends(before, 0.3)) << "the read ahead never ran";
      // Nobody asks for the batch: its read is bounded by the time-out.
      std::this_thread::sleep_for(2s);
      EXPECT_LT(CpuSecondAfterASecond(), kIdle);
      ASSERT_TRUE(client->WriteStdin("go\n"));
    }
    EXPECT_EQ(client->ReadStdoutLine(60s), "error " + std::string(row.error)) << client->Stderr();
    EXPECT_EQ(client->ReadStdoutLine(60s), "next ok") << client->Stderr();
    EXPECT_EQ(client->Wait(), ExitStatus::Exited(0)) << client->Stdout() << client->Stderr();
    EXPECT_LT(CpuSecondAfterASecond(), kIdle);
  }
}

// A client that sends its request and ends its sending, as one that pipes
// a request through `nc -N` does, still reads: it gets its answer.
TEST_F(AbandonedWorkProcess, AHalfClosedHttpClientGetsItsRows) {
  Start(SqliteTarget(), 600);
  // About half a second of work before its one row.
  Prepare("WITH RECURSIVE r(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM r WHERE x < 3000000) "
          "SELECT count(*) AS n FROM r");
  const int fd = SendExecute();
  ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
  std::string answer;
  char buffer[4096];
  for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, got);
  ::close(fd);
  // The interim answer that found out it still reads, then its own.
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 200 OK\r\n")) << answer.substr(0, 200);
  const size_t body = answer.find("\r\n\r\n", answer.find("200 OK"));
  ASSERT_NE(body, std::string::npos);
  const std::vector<uint8_t> bytes(answer.begin() + static_cast<std::ptrdiff_t>(body + 4), answer.end());
  tazu_rpc::wire::MemorySource source(bytes);
  auto executed = service::testing::ReadAnswer(source);
  ASSERT_TRUE(executed.has_value()) << executed.error().ToString();
  EXPECT_FALSE(service::testing::InnerText(*executed, "result_id").empty());
}

// DuckDB's cancel interrupts its running query too.
TEST_F(AbandonedWorkProcess, ADuckDbQueryWhoseClientLeavesStops) {
  ASSERT_TRUE(fs::exists(DuckDbPath())) << DuckDbPath() << " is missing: run npm ci in the project root";
  Start("driver = \"" + DuckDbPath() +
            "\"\nentrypoint = \"duckdb_adbc_init\"\ndatabase_options = [{ key = \"path\", type = \"string\", "
            "value = \"" +
            (dir_ / "main.duckdb").string() +
            "\" }, { key = \"threads\", type = \"string\", value = \"1\" }]\n",
        600);
  Prepare(kDuckDbRunaway);
  const long before = CpuTicks(child_->pid());
  const int fd = SendExecute();
  ASSERT_TRUE(Spends(before, 0.3)) << "the query never ran";
  ::close(fd);
  EXPECT_LT(CpuSecondAfterASecond(), kIdle);
  ExpectWorkerFree();
}

}  // namespace
}  // namespace corvane_server::testing
