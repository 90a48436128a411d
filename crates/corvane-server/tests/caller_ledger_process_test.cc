// The built corvane-server counts what each caller holds in all its calls
// together: many requests from one address, each just under the message
// bound, over TCP and over peer-to-peer streams, hold no more memory than
// the address's share of the request budget while the rest wait unread and
// are refused naming the bound; one principal's unread results fill its
// disk share and are then refused naming the disk bound, and the files go
// with the session; and two principals each keep their share of request
// memory while the other is at its own.
//
// Memory is judged by the peak resident set (/proc's VmHWM, reset before
// the load). Under AddressSanitizer the resident set is the sanitizer's,
// not the server's, so there only the refusals are checked.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "child_resources.h"
#include "driver_paths.h"
#include "process_driver.h"
#include "test_support/address_sanitizer.h"
#include "test_support/temp_dir.h"

namespace corvane_server::testing {
namespace {

namespace fs = std::filesystem;

const std::string kGoPeer = QUIC_GO_PEER;
constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr bool kResidentSetIsTheServers = !test_support::kAddressSanitizer;
// What the process may hold beyond the requests it counts: one message
// being grown (its buffer doubles as its bytes come), the connections'
// threads and buffers.
constexpr uint64_t kFew = 32 * kMiB;
const std::string kAlice = "alice-token-0123456789abcdefghijklmnopqrstuvwxyz";
const std::string kBob = "bob-token-0123456789abcdefghijklmnopqrstuvwxyz01";

uint64_t Resident(pid_t pid) {
  const long kb = StatusKb(pid, "VmRSS");
  return kb < 0 ? 0 : static_cast<uint64_t>(kb) * 1024;
}

uint64_t PeakResident(pid_t pid) {
  const long kb = StatusKb(pid, "VmHWM");
  return kb < 0 ? 0 : static_cast<uint64_t>(kb) * 1024;
}

bool ResetPeak(pid_t pid) {
  std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
  clear << "5\n";
  clear.flush();
  return clear.good();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string Node(const std::string& script) {
  return "node " + std::string(CORVANE_SOURCE_DIR) + "/tests/interop/" + script;
}

class CallerLedgerProcess : public ::testing::Test {
 protected:
  // The SQLite target "main"; `server` adds to the server section, `tail`
  // the other sections.
  std::string Config(const std::string& server, const std::string& tail) const {
    return "[server]\nlisten = \"127.0.0.1:0\"\nsession_reap_interval_seconds = 1\n" + server +
           "[targets.main]\ndriver = \"" + SqliteDriverPath() +
           "\"\ndatabase_options = [{ key = \"uri\", type = \"string\", value = \"file:" +
           (dir_ / "main.db").string() + "?mode=rwc\" }]\n" + tail;
  }

  std::unique_ptr<ChildProcess> Start(const std::string& config) {
    std::ofstream(dir_ / "corvane.toml") << config;
    fs::create_directories(tmp_);
    return ChildProcess::Start(ServerExecutable(),
                               {.arguments = {"serve"},
                                .environment = {{"NO_COLOR", "1"}, {"TMPDIR", tmp_.string()}},
                                .working_directory = dir_});
  }

  // The Go peer dialling the child's endpoint and forwarding a local TCP
  // port to a stream per connection; the port, or 0.
  int ForwardedPort(ChildProcess& child) {
    const std::string prefix = " INFO corvane_server: Corvane listening endpoint_id=";
    const auto line =
        child.WaitForStdoutLine([](std::string_view l) { return l.ends_with(" transport=iroh"); });
    if (!line || line->find(prefix) == std::string::npos) return 0;
    const std::string id = line->substr(line->find(prefix) + prefix.size(), 64);
    const size_t at = line->find("127.0.0.1:");
    if (at == std::string::npos) return 0;
    const std::string address = line->substr(at, line->find_first_of(",]", at) - at);
    EXPECT_TRUE(
        child.WaitForStdoutLine([](std::string_view l) { return l.ends_with("transport=http"); }));
    peer_ = ChildProcess::Start(
        kGoPeer, {.arguments = {"dial", "-addr", address, "-id", id, "-script", "forward"}});
    if (!peer_) return 0;
    EXPECT_EQ(peer_->ReadStdoutLine(), "connected " + id);
    const auto forwarding = peer_->ReadStdoutLine();
    if (!forwarding || !forwarding->starts_with("forwarding ")) return 0;
    return std::stoi(forwarding->substr(11));
  }

  std::string IrohSection() {
    auto created = RunProcess(ServerExecutable(),
                              {.arguments = {"identity", "create", (dir_ / "iroh.key").string()}});
    EXPECT_TRUE(created && created->status == ExitStatus::Exited(0));
    return "[iroh]\nissuer = \"iroh\"\nsecret_key_file = \"" + (dir_ / "iroh.key").string() +
           "\"\nmax_active_streams_per_connection = 64\n";
  }

  void Stop(std::unique_ptr<ChildProcess>& child) {
    if (peer_) {
      EXPECT_TRUE(peer_->Signal(SIGTERM));
      peer_->Wait();
      peer_.reset();
    }
    EXPECT_TRUE(child->Signal(SIGTERM));
    EXPECT_EQ(child->Wait(), ExitStatus::Exited(0));
    EXPECT_EQ(child->Stderr(), "");
  }

  test_support::TempDir temp_{"corvane-ledger"};
  const fs::path dir_ = temp_.path();
  const fs::path tmp_ = dir_ / "tmp";
  std::unique_ptr<ChildProcess> peer_;
};

// `count` connections (or streams) from one address each send a message
// just under the bound but its last byte: the address holds at most its
// share of the request budget at once, the others wait with their bytes
// unread, and each request ends refused naming the request time or the
// request budget; a fresh client is served after.
void HoldAndJudge(ChildProcess& child, int port, int count, uint64_t bound, uint64_t at_once,
                  const std::string& budget_text) {
  const std::string at = "127.0.0.1 " + std::to_string(port);
  // The process at rest, after one request has been served.
  ASSERT_EQ(ShellOutput("timeout 60 " + Node("tcp_upload.mjs ") + at + " main first 1000 1000000 2>&1"),
            "answered\none=1\n");
  const uint64_t before = Resident(child.pid());
  ASSERT_TRUE(ResetPeak(child.pid()));
  const std::string out =
      ShellOutput("timeout 120 " + Node("tcp_request_bounds.mjs ") + at + " hold " +
                  std::to_string(bound - 4096) + " " + std::to_string(count) + " 2>&1");
  const uint64_t peak = PeakResident(child.pid());
  size_t ended = 0;
  size_t budget = 0;
  for (const std::string& line : Lines(out)) {
    if (line == "ready" || line == "sent") continue;
    ++ended;
    if (line.starts_with("refused RuntimeError request_budget_exhausted: no room for ")) {
      ++budget;
      EXPECT_NE(line.find(budget_text), std::string::npos) << line;
      continue;
    }
    // Through the peer-to-peer forwarder a refused stream may end before
    // its answer reaches the client.
    if (line == "closed without an answer" && !!std::getenv("CORVANE_LEDGER_FORWARDED")) continue;
    EXPECT_TRUE(line.starts_with("refused IOError request_timeout: ") || line == "closed without an answer")
        << line;
  }
  EXPECT_EQ(ended, static_cast<size_t>(count)) << out;
  if (kResidentSetIsTheServers) {
    // Each message held may pass through twice its size as its buffer
    // doubles (the old one copied into the new).
    EXPECT_LT(peak, before + 2 * at_once * bound + kFew)
        << "peak resident set " << peak << " from " << before << "\n"
        << out;
  }
  EXPECT_EQ(ShellOutput("timeout 60 " + Node("tcp_upload.mjs ") + at + " main first 100000 1000000 2>&1"),
            "answered\none=1\n");
}

// Over raw TCP, at the defaults (the budget eight messages, an address
// without a configured identity a quarter of it: two) and with a small
// budget (one message a share).
TEST_F(CallerLedgerProcess, ManyTcpRequestsFromOneAddressHoldNoMoreThanItsShare) {
  struct Row {
    const char* name;
    uint64_t bound;
    std::string settings;
    uint64_t at_once;
    uint64_t budget;
  };
  const Row rows[] = {
      {"defaults", 68'157'440, "", 2, 8 * uint64_t{68'157'440}},
      {"small budget", 32 * kMiB,
       "max_request_body_bytes = 33554432\nmax_request_memory_bytes = 67108864\n", 1, 64 * kMiB},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto child =
        Start(Config("require_authentication = false\nrequest_timeout_seconds = 5\n" + row.settings,
                     "[tcp]\nlisten = \"127.0.0.1:0\"\n"));
    ASSERT_NE(child, nullptr);
    const uint16_t port = AwaitListening(*child, "tcp");
    ASSERT_NE(port, 0) << child->Stdout();
    ASSERT_NE(AwaitListening(*child, "http"), 0);
    HoldAndJudge(*child, port, 16, row.bound, row.at_once,
                 "server.max_request_memory_bytes = " + std::to_string(row.budget));
    Stop(child);
  }
}

// The same over peer-to-peer streams, 48 of them on one connection.
TEST_F(CallerLedgerProcess, ManyStreamsFromOneAddressHoldNoMoreThanItsShare) {
  ::setenv("CORVANE_LEDGER_FORWARDED", "1", 1);
  auto child =
      Start(Config("require_authentication = false\nrequest_timeout_seconds = 5\n"
                   "max_request_body_bytes = 33554432\nmax_request_memory_bytes = 67108864\n",
                   IrohSection()));
  ASSERT_NE(child, nullptr);
  const int port = ForwardedPort(*child);
  ASSERT_NE(port, 0) << child->Stdout();
  HoldAndJudge(*child, port, 48, 32 * kMiB, 1, "server.max_request_memory_bytes = 67108864");
  ::unsetenv("CORVANE_LEDGER_FORWARDED");
  Stop(child);
}

// One principal leaves results unread while nothing is kept in memory: the
// first batches wait on disk until its share of max_disk_bytes (a quarter:
// 16 MiB of 64) has no room for the next, whose read is refused naming the
// bound; the results before it read, and the files go with the session.
TEST_F(CallerLedgerProcess, UnreadResultsFillTheDiskShareAndTheRestAreRefusedNamingTheBound) {
  std::ofstream(dir_ / "alice") << kAlice << "\n";
  auto child = Start(Config("max_read_ahead_bytes = 0\nmax_disk_bytes = 67108864\n",
                            "[auth.static_bearer_tokens]\n\"" + kAlice + "\" = \"alice\"\n"));
  ASSERT_NE(child, nullptr);
  const uint16_t port = AwaitListening(*child);
  ASSERT_NE(port, 0);
  // Start-up names the folder and the bound (before it listens).
  EXPECT_NE(child->Stdout().find("temporary files bounded folder=" + tmp_.string() +
                                 " max_disk_bytes=67108864 bound=\"temporary files (spilled results, staged "
                                 "uploads) go in " +
                                 tmp_.string() + ", at most 67108864 bytes (server.max_disk_bytes)\""),
            std::string::npos)
      << child->Stdout();
  const std::string out =
      ShellOutput("cd '" + dir_.string() + "' && timeout 120 " + Node("disk_share.mjs") +
                  " http://127.0.0.1:" + std::to_string(port) + " alice main 8 2>&1");
  const std::vector<std::string> lines = Lines(out);
  ASSERT_EQ(lines.size(), 3u) << out;
  // Each first batch is 4 MiB and a few bytes: four chunks of the file and
  // part of a fifth; three fit in 16 MiB.
  EXPECT_EQ(lines[0], "read 3");
  EXPECT_TRUE(lines[1].starts_with("refused ") &&
              lines[1].find("result batch not kept on disk: no room for 1048576 bytes of disk: principal alice "
                            "holds ") != std::string::npos &&
              lines[1].find("server.max_disk_bytes = 67108864") != std::string::npos)
      << lines[1];
  EXPECT_EQ(lines[2], "closed");
  // Closed, the session's file goes.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (UnnamedFilesIn(child->pid(), tmp_).count > 0 && std::chrono::steady_clock::now() < until) {
    ::usleep(100'000);
  }
  EXPECT_EQ(UnnamedFilesIn(child->pid(), tmp_).count, 0u);
  EXPECT_TRUE(fs::is_empty(tmp_));
  Stop(child);
}

// Alice fills her share of request memory (a quarter of 16 MiB, at least
// one 8 MiB body) with bodies she never finishes, the second waiting for
// the first, unread; Bob's bodies are read and answered meanwhile, while
// Alice's still wait. Alice's end refused when their request time has
// passed, naming that time or the bound.
TEST_F(CallerLedgerProcess, TwoPrincipalsEachKeepTheirShareWhileTheOtherIsAtItsBound) {
  std::ofstream(dir_ / "alice") << kAlice << "\n";
  std::ofstream(dir_ / "bob") << kBob << "\n";
  auto child = Start(Config(
      "request_timeout_seconds = 6\nmax_request_body_bytes = 8388608\n"
      "max_request_memory_bytes = 16777216\n",
      "[auth.static_bearer_tokens]\n\"" + kAlice + "\" = \"alice\"\n\"" + kBob + "\" = \"bob\"\n"));
  ASSERT_NE(child, nullptr);
  const uint16_t port = AwaitListening(*child);
  ASSERT_NE(port, 0);
  const std::string base = " http://127.0.0.1:" + std::to_string(port) + " ";
  auto alice = ChildProcess::Start(
      "/bin/sh", {.arguments = {"-c", "cd '" + dir_.string() + "' && exec " +
                                          Node("http_holds.mjs") + base + "alice 2 8388000 hold"},
                  .environment = {{"PATH", ::getenv("PATH")}}});
  ASSERT_NE(alice, nullptr);
  ASSERT_EQ(alice->ReadStdoutLine(), "ready");
  const std::string bob = ShellOutput("cd '" + dir_.string() + "' && timeout 60 " +
                                      Node("http_holds.mjs") + base + "bob 2 8388000 whole 2>&1");
  // Both of Bob's bodies were read (one after the other, in his share) and
  // answered by the route; none was refused for room, and Alice's requests
  // were still waiting.
  EXPECT_TRUE(alice->Signal(0)) << "Alice's requests ended before Bob's were answered";
  const std::vector<std::string> answers = Lines(bob);
  ASSERT_EQ(answers.size(), 3u) << bob;
  for (size_t i = 1; i < answers.size(); ++i) {
    EXPECT_TRUE(answers[i].starts_with("answered 400 ")) << answers[i];
  }
  ASSERT_TRUE(alice->Wait(std::chrono::seconds(60)));
  for (const std::string& line : Lines(alice->Stdout())) {
    if (line == "ready") continue;
    EXPECT_TRUE(line == "answered 408 " ||
                (line.starts_with("answered 503 no room for 8388000 bytes of request memory within ") &&
                 line.find("principal alice holds 8388000 of its share of 8388608 bytes") !=
                     std::string::npos))
        << line;
  }
  Stop(child);
}

}  // namespace
}  // namespace corvane_server::testing
