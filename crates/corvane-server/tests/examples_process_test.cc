// The README's examples run as a newcomer runs them, so that none of them
// rots: examples/first_query.mjs against `serve sqlite` and a DuckDB file,
// examples/tcp_query.mjs over plain TCP and, with the certificates of
// examples/make-pki.sh, mutual TLS and, through examples/quic-forward.sh
// and the Go QUIC peer, the peer-to-peer endpoint, and every example
// configuration through `check`.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "driver_paths.h"
#include "process_driver.h"

namespace corvane_server::testing {
namespace {

namespace fs = std::filesystem;

const fs::path kExamples = fs::path(CORVANE_SOURCE_DIR) / "examples";

class Examples : public ::testing::Test {
 protected:
  // The driver named "sqlite" resolves through its manifest's folder.
  std::map<std::string, std::string> ServerEnvironment() const {
    return {{"NO_COLOR", "1"},
            {"ADBC_DRIVER_PATH", fs::path(SqliteDriverPath()).parent_path().string()}};
  }

  // The port of the server's one listening event of `transport` once the
  // HTTP listener's followed it; 0 (a test failure) when it never came.
  static uint16_t Listening(ChildProcess& child, const std::string& transport) {
    const uint16_t port = AwaitListening(child, transport);
    if (port != 0 && transport != "http" && AwaitListening(child, "http") == 0) return 0;
    return port;
  }

  // Starts `serve sqlite demo.db --create` on a port of its own; the port,
  // or 0 when it did not start (a test failure).
  uint16_t ServeSqlite() {
    server_ = ChildProcess::Start(
        ServerExecutable(),
        {.arguments = {"serve", "sqlite", "demo.db", "--create", "--listen", "127.0.0.1:0"},
         .environment = ServerEnvironment(),
         .working_directory = dir_});
    return server_ ? AwaitListening(*server_) : 0;
  }

  // The command line of examples/first_query.mjs against the server at
  // `port`, with more of its environment's settings; its SQL to follow.
  static std::string FirstQuery(uint16_t port, const std::string& settings = "") {
    return "CORVANE_URL=http://127.0.0.1:" + std::to_string(port) + " " + settings +
           (settings.empty() ? "" : " ") + Node("first_query.mjs");
  }

  std::string Read(const fs::path& path) const {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // An example configuration in the scratch folder with its fixed ports
  // replaced by 0, and each of `also` replaced.
  fs::path Copy(const std::string& name, std::vector<std::pair<std::string, std::string>> also = {}) const {
    std::string text = Read(kExamples / name);
    also.emplace_back("127.0.0.1:8080", "127.0.0.1:0");
    also.emplace_back("127.0.0.1:9090", "127.0.0.1:0");
    for (const auto& [from, to] : also) {
      for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
      }
    }
    std::ofstream(dir_ / name, std::ios::binary) << text;
    return dir_ / name;
  }

  // Serves an example configuration (a copy, see Copy) from the scratch
  // folder; the port of its `transport` listener, 0 when it never came.
  uint16_t Serve(const fs::path& config, const std::string& transport) {
    server_ =
        ChildProcess::Start(ServerExecutable(), {.arguments = {"--config", config.string(), "serve"},
                                                 .environment = ServerEnvironment(),
                                                 .working_directory = dir_});
    if (server_ == nullptr) return 0;
    return Listening(*server_, transport);
  }

  // Stops the server and expects that every session an example client
  // opened was closed by that client, whether its query succeeded or not:
  // only `left_open` sessions of other clients remain for the shutdown.
  void ExpectStoppedWithNoSessionLeftOpen(int left_open = 0) {
    ASSERT_NE(server_, nullptr);
    EXPECT_TRUE(server_->Signal(SIGTERM));
    EXPECT_EQ(server_->Wait(), ExitStatus::Exited(0));
    const std::string closed =
        "closed ADBC sessions during shutdown closed=" + std::to_string(left_open) + "\n";
    EXPECT_NE(server_->Stdout().find(closed), std::string::npos) << server_->Stdout();
  }

  void MakePki() const {
    ASSERT_EQ(Shell("bash '" + (kExamples / "make-pki.sh").string() +
                    "' >pki.log 2>&1 && echo made || cat pki.log"),
              "made\n");
  }

  static std::string Node(const std::string& script) {
    return "node '" + (kExamples / script).string() + "' ";
  }

  // The lines a client prints for the numbers 0 to n - 1 under the header
  // `name`: enough rows that they come in several batches.
  static std::string Counted(const std::string& name, int n) {
    std::string text = name + "\n";
    for (int i = 0; i < n; ++i) text += std::to_string(i) + "\n";
    return text;
  }

  std::string Shell(const std::string& command) const {
    return ShellOutput("cd '" + dir_.string() + "' && (" + command + ")");
  }

  // One of this directory's python3 relays, in front of the server's `port`;
  // `relay_port` is the port it listens on (empty when it did not start).
  static std::unique_ptr<ChildProcess> StartRelay(const std::string& script, uint16_t port,
                                                  std::string& relay_port) {
    auto relay = ChildProcess::Start(
        "/usr/bin/env", {.arguments = {"python3", std::string(CORVANE_SERVER_TEST_DIR) + "/" + script,
                                       std::to_string(port)},
                         .environment = {{"PATH", ::getenv("PATH")}}});
    if (relay == nullptr) return nullptr;
    relay_port = relay->ReadStdoutLine().value_or("");
    return relay;
  }

  TempDir temp_{"corvane-examples"};
  const fs::path dir_ = temp_.path();
  std::unique_ptr<ChildProcess> server_;
};

// SQLite numbers the rows of a recursive count, n of them.
std::string SqliteCount(int n) {
  return "\"WITH RECURSIVE c(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM c WHERE i < " +
         std::to_string(n - 1) + ") SELECT i FROM c\"";
}

TEST_F(Examples, FirstQueryPrintsTheRowsOfServeSqlite) {
  const uint16_t port = ServeSqlite();
  ASSERT_NE(port, 0);
  const std::string client = FirstQuery(port);

  EXPECT_EQ(Shell(client + "\"SELECT 1 AS one, 'two' AS two UNION ALL SELECT 3, 'four'\""),
            "one\ttwo\n1\ttwo\n3\tfour\n");
  EXPECT_EQ(Shell(client + SqliteCount(5000)), Counted("i", 5000));
  // The error comes after the session was opened: the client still closes it.
  EXPECT_EQ(Shell(client + "'SELECT 1 FROM nowhere' || echo exit=$?"),
            "error: execute: failed to prepare statement: no such table: nowhere\nexit=1\n");
  // Every type the SQLite driver returns: integer, real, text, blob, null.
  EXPECT_EQ(Shell(client + "\"SELECT 9223372036854775807 AS i, 1.5 AS r, 'x' AS t, x'78' AS one, "
                           "x'AABB00' AS three, x'' AS none, NULL AS n\""),
            "i\tr\tt\tone\tthree\tnone\tn\n9223372036854775807\t1.5\tx\t\\x78\t\\xAA\\xBB\\x00\t\tnull\n");
  EXPECT_EQ(Shell(client + "|| echo exit=$?"),
            "usage: node examples/first_query.mjs <SQL>\n(CORVANE_TOKEN_FILE names the bearer token's "
            "file; set empty, no token is sent)\nexit=2\n");
  EXPECT_EQ(Shell("CORVANE_TOKEN_FILE=absent/token " + client + "'SELECT 1' || echo exit=$?"),
            "cannot read token file absent/token: no such file or directory; start `scripts/serve "
            "sqlite demo.db --create` first or set CORVANE_TOKEN_FILE (empty for none)\nexit=1\n");

  // Its calls, seven of them, go one after another over one connection:
  // none is left idle beside it, for a server at its bound to close just
  // as a later call picks it up.
  std::string relay_port;
  auto relay = StartRelay("counting_relay.py", port, relay_port);
  ASSERT_NE(relay, nullptr);
  ASSERT_NE(relay_port, "") << relay->Stderr();
  EXPECT_EQ(Shell(FirstQuery(static_cast<uint16_t>(std::stoi(relay_port))) + "'SELECT 1 AS one'"),
            "one\n1\n");
  EXPECT_TRUE(relay->Signal(SIGTERM));
  (void)relay->Wait();
  EXPECT_EQ(relay->Stdout(), relay_port + "\nconnection\n");

  ExpectStoppedWithNoSessionLeftOpen();
}

// SQLite has no DECIMAL, DATE, TIME or INTERVAL of its own: the DuckDB
// example's file shows them, and the other types DuckDB's driver returns.
// Its driver path is the one of this tree's node_modules.
// Writers that share the file of `serve sqlite` wait for each other, as
// users of one SQLite file expect: six clients inserting at once, five
// times each, rows enough that each insert holds the write lock while
// others ask for it, with a count read after each: all succeed.
TEST_F(Examples, ConcurrentWritersOfServeSqliteWaitForEachOther) {
  const uint16_t port = ServeSqlite();
  ASSERT_NE(port, 0);
  const std::string client = FirstQuery(port);
  ASSERT_EQ(Shell(client + "'CREATE TABLE t (writer INTEGER, n INTEGER, note TEXT)' >/dev/null && echo made"),
            "made\n");
  // Each writer prints one line per failed call; none is expected.
  std::string writers;
  for (int writer = 0; writer < 6; ++writer) {
    writers += "(for n in 0 1 2 3 4; do " + client +
               "\"WITH RECURSIVE c(i) AS (SELECT 0 UNION ALL SELECT i + 1 "
               "FROM c WHERE i < 1999) INSERT INTO t SELECT " +
               std::to_string(writer) + ", $n, hex(randomblob(100)) FROM c\" >/dev/null 2>err." +
               std::to_string(writer) + " || cat err." + std::to_string(writer) + "; " + client +
               "'SELECT count(*) AS c FROM t' >/dev/null 2>&1 || echo count failed; done) & ";
  }
  EXPECT_EQ(Shell(writers + "wait"), "");
  EXPECT_EQ(Shell(client + "'SELECT count(*) AS c FROM t'"), "c\n60000\n");
  ExpectStoppedWithNoSessionLeftOpen();
}

TEST_F(Examples, FirstQueryPrintsEveryDuckDbTypeAsSqlShowsIt) {
  const uint16_t port =
      Serve(Copy("corvane-duckdb.toml",
                 {{"node_modules/@duckdb/node-bindings-linux-x64/libduckdb.so", DuckDbPath()}}),
            "http");
  ASSERT_NE(port, 0) << server_->Stdout() << server_->Stderr();
  const std::string client =
      FirstQuery(port, "CORVANE_TARGET=demo CORVANE_TOKEN_FILE='" + (kExamples / "alice.token").string() + "'");

  EXPECT_EQ(
      Shell(client + "\"SELECT 1.50::DECIMAL(10,2) AS price, -0.05::DECIMAL(10,2) AS refund, "
                     "12345678901234567890.1::DECIMAL(38,1) AS wide, DATE '2024-01-05' AS day, "
                     "TIMESTAMP '2024-01-05 01:02:03.5' AS at, TIMESTAMP '1969-12-31 23:59:59' AS before\""),
      "price\trefund\twide\tday\tat\tbefore\n"
      "1.50\t-0.05\t12345678901234567890.1\t2024-01-05\t2024-01-05 01:02:03.5\t1969-12-31 23:59:59\n");
  EXPECT_EQ(Shell(client + "'SELECT i FROM range(5000) t(i)'"), Counted("i", 5000));
  // A value of each type DuckDB's driver returns, a column each.
  const std::pair<std::string, std::string> types[] = {
      {"170141183460469231731687303715884105727::HUGEINT", "170141183460469231731687303715884105727"},
      {"(-170141183460469231731687303715884105727)::HUGEINT", "-170141183460469231731687303715884105727"},
      {"99999999999999999999999999999999999999::DECIMAL(38,0)", "99999999999999999999999999999999999999"},
      {"-1.5::DECIMAL(38,10)", "-1.5000000000"},
      {"18446744073709551615::UBIGINT", "18446744073709551615"},
      {"(-128)::TINYINT", "-128"},
      {"65535::USMALLINT", "65535"},
      {"255::UTINYINT", "255"},
      {"true", "true"},
      {"1.5::FLOAT", "1.5"},
      {"0.25::DOUBLE", "0.25"},
      {"'text'", "text"},
      {"'x'::BLOB", "\\x78"},
      {"'\\xAA\\xBB'::BLOB", "\\xAA\\xBB"},
      {"TIME '12:34:56'", "12:34:56"},
      {"TIME '00:00:00.25'", "00:00:00.25"},
      {"INTERVAL '1 year 2 months 3 days 04:05:06.5'", "1 year 2 months 3 days 04:05:06.5"},
      {"INTERVAL 3 DAY", "3 days"},
      {"INTERVAL (-90) MINUTE", "-01:30:00"},
      {"INTERVAL 0 DAY", "00:00:00"},
      {"'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'::UUID", "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"},
      {"[1, 2, NULL]", "[1, 2, null]"},
      {"{'a': 1, 'b': 'x'}", "{'a': 1, 'b': x}"},
      {"MAP {'k': 1, 'l': 2}", "{k=1, l=2}"},
      {"[[TIME '01:02:03']]", "[[01:02:03]]"},
      {"[1, 2]::INTEGER[2]", "[1, 2]"},
      {"'b'::ENUM('a', 'b')", "b"},
      {"TIMESTAMPTZ '2024-01-05 01:02:03+00'", "2024-01-05 01:02:03+00"},
      {"TIMESTAMP_NS '2024-01-05 01:02:03.123456789'", "2024-01-05 01:02:03.123456789"},
      {"DATE '2024-01-05'", "2024-01-05"},
      {"NULL", "null"},
  };
  std::string select;
  std::string header;
  std::string row;
  size_t column = 0;
  for (const auto& [sql, shown] : types) {
    const std::string name = "c" + std::to_string(column++);
    select += (select.empty() ? "SELECT " : ", ") + sql + " AS " + name;
    header += (header.empty() ? "" : "\t") + name;
    row += (row.empty() ? "" : "\t") + shown;
  }
  EXPECT_EQ(Shell(client + "\"" + select + "\" 2>&1"), header + "\n" + row + "\n");
  EXPECT_TRUE(fs::exists(dir_ / "demo.duckdb"));

  // The example keeps its SQL to its file: nothing outside it is read,
  // written or attached, and a session cannot turn that back, nor change
  // any setting the sessions share.
  std::ofstream(dir_ / "outside.txt") << "secret\n";
  const std::string disabled = " - file system operations are disabled by configuration";
  const std::pair<std::string, std::string> refused[] = {
      {"SELECT content FROM read_text('outside.txt')",
       "Permission Error: Cannot access file \"outside.txt\"" + disabled},
      {"COPY (SELECT 1) TO 'copied.csv'", "Permission Error: Cannot access file \"copied.csv\"" + disabled},
      {"ATTACH 'other.duckdb' AS other", "Permission Error: Cannot access file \"" +
                                             (dir_ / "other.duckdb").string() + "\"" + disabled},
      {"SET enable_external_access = true",
       "Invalid Input Error: Cannot change configuration option \"enable_external_access\" - the "
       "configuration has been locked"},
      {"SET threads = 2000",
       "Invalid Input Error: Cannot change configuration option \"threads\" - the configuration has "
       "been locked"},
  };
  for (const auto& [sql, refusal] : refused) {
    SCOPED_TRACE(sql);
    const std::string out = Shell(client + "\"" + sql + "\" 2>&1");
    EXPECT_TRUE(out.starts_with("error: ") && out.find(refusal) != std::string::npos) << out;
  }
  EXPECT_FALSE(fs::exists(dir_ / "copied.csv"));
  EXPECT_FALSE(fs::exists(dir_ / "other.duckdb"));

  ExpectStoppedWithNoSessionLeftOpen();
}

// The token of examples/alice.token is the example's principal "alice",
// whom it permits its target and no other.
TEST_F(Examples, FirstQueryReadsTheTargetOfTheHttpExampleWithAlicesToken) {
  const uint16_t port = Serve(Copy("corvane.toml"), "http");
  ASSERT_NE(port, 0) << server_->Stdout() << server_->Stderr();
  const std::string client =
      FirstQuery(port, "CORVANE_TOKEN_FILE='" + (kExamples / "alice.token").string() + "'") + "'SELECT 1 AS one'";

  EXPECT_EQ(Shell("CORVANE_TARGET=demo " + client), "one\n1\n");
  EXPECT_EQ(Shell("CORVANE_TARGET=sqlite " + client + " || echo exit=$?"),
            "error: open_connection: principal is not authorized for the requested target\nexit=1\n");
  // The client may not learn which targets exist; the operator's line says
  // that this one is not configured, so that no permission is added for it.
  const auto refusal = server_->WaitForStdoutLine([](std::string_view l) {
    return l.find(" principal is not authorized for the requested target") != std::string_view::npos;
  });
  ASSERT_TRUE(refusal) << server_->Stdout();
  EXPECT_TRUE(refusal->find(" principal=alice ") != std::string::npos &&
              refusal->ends_with(" target=sqlite configured=false"))
      << *refusal;
  EXPECT_TRUE(fs::exists(dir_ / "demo.db"));

  ExpectStoppedWithNoSessionLeftOpen();
}

// Once the README's steps made the files the examples name (the PKI, the
// endpoint's key), every example passes check; before them check refuses
// what serve would refuse.
TEST_F(Examples, ConfigurationsPassCheck) {
  const auto check = [&](const char* name) {
    const std::optional<ProcessOutcome> checked = RunProcess(
        ServerExecutable(), {.arguments = {"--config", (kExamples / name).string(), "check"},
                             .environment = ServerEnvironment(),
                             .working_directory = dir_});
    return checked ? *checked : ProcessOutcome{ExitStatus::Exited(-2), "", "did not run"};
  };
  for (const char* name : {"corvane-mtls.toml", "corvane-iroh.toml"}) {
    SCOPED_TRACE(name);
    const ProcessOutcome refused = check(name);
    EXPECT_EQ(refused.status, ExitStatus::Exited(1));
    EXPECT_TRUE(refused.err.find("No such file or directory") != std::string::npos) << refused.err;
  }
  MakePki();
  const std::optional<ProcessOutcome> created = RunProcess(
      ServerExecutable(),
      {.arguments = {"identity", "create", ".corvane-iroh.key"}, .working_directory = dir_});
  ASSERT_TRUE(created);
  ASSERT_EQ(created->status, ExitStatus::Exited(0)) << created->err;
  for (const char* name : {"corvane.toml", "corvane-tcp.toml", "corvane-mtls.toml",
                           "corvane-duckdb.toml", "corvane-iroh.toml"}) {
    SCOPED_TRACE(name);
    const ProcessOutcome checked = check(name);
    EXPECT_EQ(checked.status, ExitStatus::Exited(0)) << checked.err;
    EXPECT_TRUE(checked.out.starts_with(
        "Configuration is valid (drivers and database connectivity were not checked).\n"))
        << checked.out;
    EXPECT_EQ(checked.err, "");
  }
}

// A DuckDB target that leaves external access on is valid, but check and
// start-up say which target's SQL reaches every file and how to confine it.
TEST_F(Examples, ADuckDbTargetWithExternalAccessIsWarnedOf) {
  const fs::path open =
      Copy("corvane-duckdb.toml",
           {{"node_modules/@duckdb/node-bindings-linux-x64/libduckdb.so", DuckDbPath()},
            {"\n  { key = \"enable_external_access\", type = \"string\", value = \"false\" },", ""}});
  ASSERT_EQ(Read(open).find("enable_external_access"), std::string::npos);
  const std::string warning =
      "a DuckDB target's SQL reads and writes any file the server can; set its database option "
      "enable_external_access to false to confine it to its database";
  const std::optional<ProcessOutcome> checked =
      RunProcess(ServerExecutable(), {.arguments = {"--config", open.string(), "check"},
                                      .environment = ServerEnvironment(),
                                      .working_directory = dir_});
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->status, ExitStatus::Exited(0));
  EXPECT_EQ(checked->err, "warning: target demo: " + warning + "\n");

  ASSERT_NE(Serve(open, "http"), 0) << server_->Stdout() << server_->Stderr();
  const std::string out = server_->Stdout();
  const size_t line = out.find(warning);
  ASSERT_NE(line, std::string::npos) << out;
  EXPECT_EQ(out.substr(line + warning.size(), out.find('\n', line) - line - warning.size()),
            " target=demo");
  ExpectStoppedWithNoSessionLeftOpen();
}

TEST_F(Examples, TcpQueryPrintsTheRowsOverPlainTcp) {
  const uint16_t port = Serve(Copy("corvane-tcp.toml"), "tcp");
  ASSERT_NE(port, 0) << server_->Stdout() << server_->Stderr();
  const std::string client =
      "CORVANE_ADDRESS=127.0.0.1:" + std::to_string(port) + " " + Node("tcp_query.mjs");

  EXPECT_EQ(Shell(client + "\"SELECT 1 AS one, 'two' AS two\""), "one\ttwo\n1\ttwo\n");
  EXPECT_EQ(Shell(client + SqliteCount(5000)), Counted("i", 5000));
  EXPECT_EQ(Shell(client + "'SELECT 1 FROM nowhere' || echo exit=$?"),
            "error: execute: failed to prepare statement: no such table: nowhere\nexit=1\n");
  EXPECT_EQ(Shell(client + "--cert a.pem 'SELECT 1' || echo exit=$?"),
            "usage: node examples/tcp_query.mjs [--ca <ca.pem> [--cert <cert.pem> --key <key.pem>]] "
            "<SQL>\nexit=2\n");

  // A close after an answer is the server's own: neither TLS nor the peer
  // policy is named.
  std::string relay_port;
  auto relay = StartRelay("one_answer_proxy.py", port, relay_port);
  ASSERT_NE(relay, nullptr);
  ASSERT_NE(relay_port, "") << relay->Stderr();
  EXPECT_EQ(Shell("CORVANE_ADDRESS=127.0.0.1:" + relay_port + " " + Node("tcp_query.mjs") +
                  "'SELECT 1' || echo exit=$?"),
            "error: new_statement: the server closed the connection\nexit=1\n");
  EXPECT_EQ(relay->Wait(), ExitStatus::Exited(0)) << relay->Stderr();

  // The HTTP listener beside it requires no credential and refuses one
  // presented: first_query.mjs sends none with CORVANE_TOKEN_FILE set empty.
  uint16_t http = 0;
  for (const ListeningSocket& socket : server_->ListeningSockets()) {
    if (socket.port != port) http = socket.port;
  }
  ASSERT_NE(http, 0);
  EXPECT_EQ(Shell(FirstQuery(http, "CORVANE_TARGET=demo CORVANE_TOKEN_FILE=") + "'SELECT 1 AS one'"),
            "one\n1\n");

  // The session the relay's client opened, an anonymous caller's, ended
  // with the connection it could not close it on: none is left for the
  // shutdown.
  ExpectStoppedWithNoSessionLeftOpen(0);
  EXPECT_EQ(Shell("CORVANE_ADDRESS=127.0.0.1:" + std::to_string(port) + " " +
                  Node("tcp_query.mjs") + "'SELECT 1' || echo exit=$?"),
            "error: cannot connect to 127.0.0.1:" + std::to_string(port) +
                ": connect ECONNREFUSED 127.0.0.1:" + std::to_string(port) + "\nexit=1\n");
}

// The client of make-pki.sh is the principal the example permits; without
// its certificate the server refuses it.
TEST_F(Examples, MutualTlsServesTheClientItsTargetPermits) {
  MakePki();
  const uint16_t port = Serve(Copy("corvane-mtls.toml"), "tls+tcp");
  ASSERT_NE(port, 0) << server_->Stdout() << server_->Stderr();
  EXPECT_EQ(Shell("node '" + std::string(CORVANE_SOURCE_DIR) + "/tests/interop/tcp_session.mjs' 127.0.0.1 " +
                  std::to_string(port) + " demo --tls pki/ca.pem pki/client.pem pki/client.key"),
            "one=1\n");
  const std::string client =
      "CORVANE_ADDRESS=127.0.0.1:" + std::to_string(port) + " " + Node("tcp_query.mjs");
  const std::string tls = "--ca pki/ca.pem --cert pki/client.pem --key pki/client.key ";

  EXPECT_EQ(Shell(client + tls + SqliteCount(3000)), Counted("i", 3000));
  EXPECT_EQ(Shell(client + tls + "'SELECT 1 FROM nowhere' || echo exit=$?"),
            "error: execute: failed to prepare statement: no such table: nowhere\nexit=1\n");
  EXPECT_EQ(Shell("CORVANE_CA=pki/ca.pem " + client + "'SELECT 1' >out 2>&1; echo exit=$?; wc -l <out"),
            "exit=1\n1\n");
  // A plain client: the listener closes before any answer, as a TLS
  // listener does.
  EXPECT_EQ(Shell(client + "'SELECT 1' 2>&1 || echo exit=$?"),
            "error: open_connection: the server closed the connection before answering (a TLS listener "
            "needs --ca, --cert and --key; the peer-to-peer endpoint closes a peer its iroh.principals do "
            "not name; or the server is shutting down)\nexit=1\n");
  EXPECT_EQ(Shell(client + "--ca pki/absent.pem 'SELECT 1' || echo exit=$?"),
            "cannot read CA file pki/absent.pem: no such file or directory; make it with "
            "examples/make-pki.sh or name another with --ca or CORVANE_CA\nexit=1\n");
  // A certificate with a key that is not its own, and a "key" that is no
  // key: one line naming the files, before any connection.
  EXPECT_EQ(Shell(client + "--ca pki/ca.pem --cert pki/client.pem --key pki/server.key 'SELECT 1' 2>&1 || "
                           "echo exit=$?"),
            "cannot use the TLS files (certificate pki/client.pem and key pki/server.key): the key is not "
            "the certificate's own\nexit=1\n");
  EXPECT_EQ(Shell(client + "--ca pki/ca.pem --cert pki/client.pem --key pki/client.pem 'SELECT 1' >out 2>&1; "
                           "echo exit=$?; wc -l <out; grep -c '^cannot use the TLS files (certificate "
                           "pki/client.pem and key pki/client.pem): ' out"),
            "exit=1\n1\n1\n");

  // tcp_session.mjs ends its connection with its session open.
  ExpectStoppedWithNoSessionLeftOpen(1);
  EXPECT_EQ(server_->Stderr(), "");
}

// The README's commands for the example peer's key, from a checkout that
// left it readable by all as git does: the identity commands refuse such a
// key until `chmod 600`, and its id is the one the example maps.
TEST_F(Examples, ThePeerKeyShowsTheIdTheExampleMapsOnceItsModeIsSet) {
  fs::create_directory(dir_ / "examples");
  fs::copy_file(kExamples / "quic-peer.key", dir_ / "examples/quic-peer.key");
  fs::permissions(dir_ / "examples/quic-peer.key", fs::perms(0644));
  const std::string show = "'" + ServerExecutable().string() + "' identity show examples/quic-peer.key";
  EXPECT_EQ(Shell(show + " 2>&1 || echo exit=$?"),
            "Error: \"identity key is accessible to other users; set permissions to 0600\"\nexit=1\n");

  const std::string config = Read(kExamples / "corvane-iroh.toml");
  const size_t mapped = config.find("\n[iroh.principals]\n");
  ASSERT_NE(mapped, std::string::npos) << config;
  const std::string mapped_id = config.substr(mapped + 19, 64);
  EXPECT_EQ(Shell("chmod 600 examples/quic-peer.key && " + show), mapped_id + "\n");
}

// The road of the README's "Calling the peer-to-peer endpoint": the
// endpoint's key from `identity create`, the example served with its
// endpoint-info file, and tcp_query.mjs run through quic-forward.sh, whose
// Go peer dials under the example peer's key, the one principal the example
// maps and permits its target.
TEST_F(Examples, PeerToPeerQueryReachesTheRowsThroughTheForwarder) {
  // The script runs the Go peer of this test's build tree.
  const std::string forward = "CORVANE_BUILD_DIR='" + std::string(CORVANE_BUILD_DIR) + "' '" +
                              (kExamples / "quic-forward.sh").string() + "' ";
  const std::string client = forward + Node("tcp_query.mjs");
  EXPECT_EQ(Shell(client + "'SELECT 1' || echo exit=$?"),
            "quic-forward: cannot read endpoint-info file .corvane-iroh.json; start scripts/serve "
            "--config examples/corvane-iroh.toml serve first or set CORVANE_ENDPOINT_INFO\nexit=1\n");
  // The peer key of --key: one line when it is missing or holds no key.
  EXPECT_EQ(Shell(forward + "--key absent.key " + Node("tcp_query.mjs") + "'SELECT 1' || echo exit=$?"),
            "quic-forward: cannot read the peer key file absent.key; make one with corvane-server identity "
            "create <file>\nexit=1\n");
  std::ofstream(dir_ / "not-a.key") << "-----BEGIN PRIVATE KEY-----\n";
  EXPECT_EQ(Shell(forward + "--key not-a.key " + Node("tcp_query.mjs") + "'SELECT 1' || echo exit=$?"),
            "quic-forward: not-a.key holds no peer key (64 lowercase hex digits, as corvane-server identity "
            "create writes)\nexit=1\n");

  const std::optional<ProcessOutcome> created = RunProcess(
      ServerExecutable(),
      {.arguments = {"identity", "create", ".corvane-iroh.key"}, .working_directory = dir_});
  ASSERT_TRUE(created);
  ASSERT_EQ(created->status, ExitStatus::Exited(0)) << created->err;
  const std::string endpoint_id = created->out.substr(0, created->out.find('\n'));
  ASSERT_EQ(endpoint_id.size(), 64u) << created->out;

  server_ = ChildProcess::Start(
      ServerExecutable(), {.arguments = {"--config", Copy("corvane-iroh.toml").string(), "serve"},
                           .environment = ServerEnvironment(),
                           .working_directory = dir_});
  ASSERT_NE(server_, nullptr);
  const auto iroh =
      server_->WaitForStdoutLine([](std::string_view l) { return l.ends_with(" transport=iroh"); });
  ASSERT_TRUE(iroh) << server_->Stdout() << server_->Stderr();
  EXPECT_NE(iroh->find(" endpoint_id=" + endpoint_id + " "), std::string::npos) << *iroh;
  ASSERT_TRUE(
      server_->WaitForStdoutLine([](std::string_view l) { return l.ends_with(" transport=http"); }));

  EXPECT_EQ(Shell(client + "\"SELECT 1 AS one, 'two' AS two\""), "one\ttwo\n1\ttwo\n");
  // Enough rows for several turns of read_result over the QUIC stream.
  EXPECT_EQ(Shell(client + SqliteCount(5000)), Counted("i", 5000));
  EXPECT_EQ(Shell(client + "'SELECT 1 FROM nowhere' || echo exit=$?"),
            "error: execute: failed to prepare statement: no such table: nowhere\nexit=1\n");

  // A peer under any other key is no principal: the endpoint closes its
  // connection once the handshake is done.
  const nlohmann::json info = nlohmann::json::parse(Read(dir_ / ".corvane-iroh.json"), nullptr, false);
  ASSERT_TRUE(info.is_object() && info.contains("direct_addresses"))
      << Read(dir_ / ".corvane-iroh.json");
  std::string loopback;
  for (const auto& address : info["direct_addresses"]) {
    if (address.is_string() && address.get<std::string>().starts_with("127.0.0.1:"))
      loopback = address;
  }
  ASSERT_FALSE(loopback.empty()) << info.dump();
  // Its endpoint id, which the refusal names: what the operator would map.
  const std::optional<ProcessOutcome> keyed = RunProcess(
      ServerExecutable(), {.arguments = {"identity", "create", "stranger.key"}, .working_directory = dir_});
  ASSERT_TRUE(keyed);
  ASSERT_EQ(keyed->status, ExitStatus::Exited(0)) << keyed->err;
  const std::string stranger_id = keyed->out.substr(0, keyed->out.find('\n'));
  std::string stranger_key = Read(dir_ / "stranger.key");
  stranger_key.erase(stranger_key.find_last_not_of('\n') + 1);
  auto stranger = ChildProcess::Start(
      QUIC_GO_PEER, {.arguments = {"dial", "-addr", loopback, "-id", endpoint_id, "-key", stranger_key,
                                   "-script", "hold"}});
  ASSERT_NE(stranger, nullptr) << QUIC_GO_PEER;
  EXPECT_EQ(stranger->ReadStdoutLine(), "connected " + endpoint_id);
  EXPECT_EQ(stranger->ReadStdoutLine(), "closed app code=0 reason=");
  EXPECT_EQ(stranger->Wait(), ExitStatus::Exited(0));
  // The forwarder under that key, named by --key, is refused the same way.
  EXPECT_EQ(Shell(forward + "--key stranger.key " + Node("tcp_query.mjs") +
                  "'SELECT 1' >out 2>&1; echo exit=$?"),
            "exit=1\n");
  const auto refused = server_->WaitForStdoutLine([](std::string_view l) {
    return l.find(
               " WARN tazu_rpc_iroh.server: Iroh TAZU connection ended with an error "
               "error_class=authentication") != std::string_view::npos;
  });
  ASSERT_TRUE(refused) << server_->Stdout();
  EXPECT_TRUE(refused->ends_with(" endpoint_id=" + stranger_id)) << *refused;

  ExpectStoppedWithNoSessionLeftOpen();
  // The file outlives the server: the forwarder dials once the client
  // connects, which then fails, and the dial times out and says so last.
  EXPECT_EQ(Shell(client + "'SELECT 1' >out 2>&1; echo exit=$?; sed -n '$s/running?): .*/running?): .../p' out"),
            "exit=1\nquic-forward: cannot reach the endpoint " + endpoint_id + " at " + loopback +
                " (is its server running?): ...\n");
}

}  // namespace
}  // namespace corvane_server::testing
