// The built corvane-server against callers without a configured identity
// that try to take every session: an anonymous TCP client that opens a
// session on a fresh connection and drops it, again and again; peer-to-peer
// keys admitted for the public targets, each opening all it may on a child
// with few descriptors; and an anonymous HTTP peer that opens all it may.
// Fresh callers keep their room, the process keeps its descriptors for
// accepting, and abandoned sessions do not outlive their connection.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "driver_paths.h"
#include "gateway_tcp_client.h"
#include "child_resources.h"
#include "process_driver.h"
#include "service_test_support.h"
#include "test_support/temp_dir.h"

namespace corvane_server::testing {
namespace {

namespace fs = std::filesystem;
using service::testing::AdbcMessage;
using namespace std::chrono_literals;

const std::string kGoPeer = QUIC_GO_PEER;
constexpr char kToken[] = "token-0123456789";
const std::string kOwnQuota = "per-principal session quota exceeded";
const std::string kGlobalQuota = "global session quota exceeded";

size_t Count(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

// The answer batch of one call's answer stream, or its error.
tazu_rpc::Result<arrow::RecordBatchPtr> DecodeAnswer(const std::vector<uint8_t>& bytes) {
  tazu_rpc::wire::MemorySource source(bytes);
  return ReadAnswer(source);
}

class SessionBudgetProcess : public ::testing::Test {
 protected:
  // The SQLite target "main", the bearer token of "alice", and `tail`; the
  // reaper and the time-to-live never end a session within the test.
  std::string Config(const std::string& server, const std::string& tail) const {
    return "[server]\nlisten = \"127.0.0.1:0\"\nsession_reap_interval_seconds = 3600\n" + server +
           "[auth.static_bearer_tokens]\n\"" + kToken + "\" = \"alice\"\n[targets.main]\ndriver = \"" +
           SqliteDriverPath() + "\"\ndatabase_options = [{ key = \"uri\", type = \"string\", value = \"" +
           (dir_ / "main.db").string() + "\" }]\n" + tail;
  }

  // The server under `descriptors` (0: the test's own limit).
  std::unique_ptr<ChildProcess> Start(const std::string& config, int descriptors) {
    std::ofstream(dir_ / "corvane.toml") << config;
    const std::string limit = descriptors > 0 ? "ulimit -n " + std::to_string(descriptors) + " && " : "";
    return ChildProcess::Start("/bin/sh", {.arguments = {"-c", limit + "exec \"$0\" serve",
                                                         ServerExecutable().string()},
                                           .environment = {{"NO_COLOR", "1"}},
                                           .working_directory = dir_});
  }

  // The port of a listening event line.
  // The line of what the child logged so far that ends with `suffix`.
  static std::string LineEnding(const ChildProcess& child, const std::string& suffix) {
    const std::string out = child.Stdout();
    for (size_t start = 0, end; start < out.size(); start = end + 1) {
      end = out.find('\n', start);
      if (end == std::string::npos) end = out.size();
      const std::string_view line(out.data() + start, end - start);
      if (line.ends_with(suffix)) return std::string(line);
    }
    return "";
  }

  // How many of the child's descriptors are open on the SQLite file: one
  // for each open session.
  size_t DatabaseDescriptors(const ChildProcess& child) const { return DescriptorsOn(child.pid(), dir_ / "main.db"); }

  // Waits (20 s at most) until the child holds `count` sessions.
  bool WaitForSessions(const ChildProcess& child, size_t count) const {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (DatabaseDescriptors(child) != count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  // One HTTP call from the loopback address `from`, through curl; anonymous
  // without a `token`.
  tazu_rpc::Result<arrow::RecordBatchPtr> HttpCall(uint16_t port, const std::string& from,
                                                   const std::string& method,
                                                   const arrow::RecordBatchPtr& params,
                                                   const std::string& token = "") const {
    tazu_rpc::wire::VectorSink request;
    auto writer = tazu_rpc::wire::IpcStreamWriter::Open(request, params->schema());
    EXPECT_TRUE(writer.has_value());
    EXPECT_TRUE((*writer)->WriteBatch(*params, service::testing::CallMetadata(method)).has_value());
    EXPECT_TRUE((*writer)->Finish().has_value());
    const fs::path body = dir_ / "request.arrows";
    const fs::path answer = dir_ / "answer.arrows";
    {
      std::ofstream out(body, std::ios::binary);
      out.write(reinterpret_cast<const char*>(request.bytes().data()),
                static_cast<std::streamsize>(request.bytes().size()));
    }
    const std::string status = ShellOutput(
        "curl -sS --max-time 10 --interface " + from +
        (token.empty() ? std::string() : " -H 'Authorization: Bearer " + token + "'") +
        " -H 'Content-Type: application/vnd.apache.arrow.stream' --data-binary @" + body.string() +
        " -o " + answer.string() + " -w '%{http_code}' http://127.0.0.1:" + std::to_string(port) +
        "/" + method + " 2>&1");
    if (status != "200") return tazu_rpc::errors::Fail("TestError", "HTTP answer " + status);
    std::ifstream in(answer, std::ios::binary);
    const std::vector<uint8_t> bytes(std::istreambuf_iterator<char>(in), {});
    return DecodeAnswer(bytes);
  }

  tazu_rpc::Result<std::string> HttpOpen(uint16_t port, const std::string& from,
                                         const std::string& token = "") const {
    auto open = HttpCall(
        port, from, "open_connection",
        service::testing::TypedBatch(corvane_protocol::requests::OpenConnectionRequest{"main", {}, {}}),
        token);
    if (!open) return std::unexpected(open.error());
    return service::testing::InnerText(*open, "session_id");
  }

  // `identity create` of the built executable.
  void CreateKey(const fs::path& path) const {
    auto created = RunProcess(ServerExecutable(), {.arguments = {"identity", "create", path.string()}});
    EXPECT_TRUE(created && created->status == ExitStatus::Exited(0));
  }

  test_support::TempDir temp_{"corvane-session-budget"};
  const fs::path dir_ = temp_.path();
};

// The number a log line gives for `key`; 0 when it has none.
size_t LoggedNumber(const std::string& line, const std::string& key) {
  const size_t at = line.find(" " + key + "=");
  if (at == std::string::npos) return 0;
  return static_cast<size_t>(std::stoull(line.substr(at + key.size() + 2)));
}

// The peer-to-peer listening event: the endpoint id and its loopback
// address.
struct IrohListening {
  std::string endpoint_id;
  std::string loopback;
};

std::optional<IrohListening> IrohListeningOf(const std::string& line) {
  const std::string prefix = "endpoint_id=";
  const size_t id = line.find(prefix);
  const size_t loopback = line.find("127.0.0.1:");
  if (id == std::string::npos || loopback == std::string::npos) return std::nullopt;
  const size_t end = line.find_first_of(",]", loopback);
  return IrohListening{line.substr(id + prefix.size(), 64), line.substr(loopback, end - loopback)};
}

TEST_F(SessionBudgetProcess, CallersWithoutAConfiguredIdentityCannotTakeEveryoneElsesRoom) {
  struct Row {
    const char* name;
    int descriptors;  // 0: the test's own limit
    std::string server;
    std::function<std::string()> tail;
    // Runs the callers against the child; the HTTP port is given.
    std::function<void(ChildProcess&, uint16_t)> callers;
  };
  const Row rows[] = {
      {"an anonymous TCP client that drops its connections 40 times", 0, "require_authentication = false\n",
       [] { return std::string("[tcp]\nlisten = \"127.0.0.1:0\"\n"); },
       [&](ChildProcess& child, uint16_t) {
         const std::string listening = LineEnding(child, " transport=tcp");
         ASSERT_FALSE(listening.empty()) << child.Stdout();
         const uint16_t tcp = ListeningPortOf(listening);
         for (int i = 0; i < 40; ++i) {
           TcpClient dropped(tcp);
           auto opened = dropped.OpenSession("main");
           ASSERT_TRUE(opened.has_value()) << i << ": " << opened.error().ToString();
         }
         // A fresh anonymous client opens a session at once...
         {
           TcpClient fresh(tcp);
           auto opened = fresh.OpenSession("main");
           ASSERT_TRUE(opened.has_value()) << opened.error().ToString();
           // ...and the dropped ones went with their connections, not with
           // the reaper or the time-to-live: its session is the only one.
           EXPECT_TRUE(WaitForSessions(child, 1)) << DatabaseDescriptors(child);
         }
         EXPECT_TRUE(WaitForSessions(child, 0)) << DatabaseDescriptors(child);
       }},
      {"an anonymous TCP peer that keeps its connections, at 256 descriptors", 256,
       "require_authentication = false\n",
       [] { return std::string("[tcp]\nlisten = \"127.0.0.1:0\"\n"); },
       [&](ChildProcess& child, uint16_t) {
         const std::string listening = LineEnding(child, " transport=tcp");
         ASSERT_FALSE(listening.empty()) << child.Stdout();
         const uint16_t tcp = ListeningPortOf(listening);
         // One peer opens sessions on connection after connection, keeping
         // them all, until it is refused: its connections count as one.
         std::vector<std::unique_ptr<TcpClient>> kept;
         std::optional<tazu_rpc::RpcError> refused;
         for (int c = 0; c < 64 && !refused; ++c) {
           kept.push_back(std::make_unique<TcpClient>(tcp));
           for (int s = 0; s < 4 && !refused; ++s) {
             auto opened = kept.back()->OpenSession("main");
             if (!opened) refused = opened.error();
           }
         }
         ASSERT_TRUE(refused.has_value()) << "never refused";
         EXPECT_NE(refused->ToString().find("per-principal session quota exceeded"), std::string::npos)
             << refused->ToString();
         // Another peer still opens a session.
         TcpClient other(tcp, "127.0.0.2");
         auto opened = other.OpenSession("main");
         EXPECT_TRUE(opened.has_value()) << opened.error().ToString();
       }},
      {"peer-to-peer keys admitted for a public target, 32 sessions each, at 256 descriptors", 256, "",
       [&] {
         CreateKey(dir_ / "iroh.key");
         return "[iroh]\nissuer = \"iroh\"\nsecret_key_file = \"" + (dir_ / "iroh.key").string() +
                "\"\ndisable_relays = true\npublic_targets = [\"main\"]\n";
       },
       [&](ChildProcess& child, uint16_t http) {
         // The sessions the descriptors hold, and the keys' share of them.
         const size_t at = child.Stdout().find(
             " WARN corvane_server: max_sessions lowered to the sessions the descriptor limit holds configured=1024 ");
         ASSERT_NE(at, std::string::npos) << child.Stdout();
         const std::string line = child.Stdout().substr(at, child.Stdout().find('\n', at) - at);
         const size_t effective = LoggedNumber(line, "effective");
         const size_t share = LoggedNumber(line, "unidentified_sessions");
         EXPECT_LT(share, effective) << line;
         EXPECT_LT(effective * 2, 256u) << line;
         auto listening = IrohListeningOf(LineEnding(child, " transport=iroh"));
         ASSERT_TRUE(listening.has_value()) << child.Stdout();
         constexpr int kKeys = 8;
         std::vector<std::unique_ptr<ChildProcess>> peers;
         std::vector<std::unique_ptr<TcpClient>> clients;
         int opened = 0;
         for (int k = 0; k < kKeys; ++k) {
           // Each peer dials with a fresh key of its own.
           peers.push_back(ChildProcess::Start(
               kGoPeer, {.arguments = {"dial", "-addr", listening->loopback, "-id", listening->endpoint_id,
                                       "-script", "forward"}}));
           ASSERT_NE(peers.back(), nullptr) << kGoPeer;
           ASSERT_EQ(peers.back()->ReadStdoutLine(), "connected " + listening->endpoint_id);
           const auto forwarding = peers.back()->ReadStdoutLine();
           ASSERT_TRUE(forwarding && forwarding->starts_with("forwarding ")) << forwarding.value_or("");
           clients.push_back(std::make_unique<TcpClient>(static_cast<uint16_t>(std::stoi(forwarding->substr(11)))));
           for (int s = 0; s < 32; ++s) {
             auto session = clients.back()->OpenSession("main");
             if (session) {
               ++opened;
               continue;
             }
             const std::string message = AdbcMessage(session.error());
             EXPECT_TRUE(message == kOwnQuota || message == kGlobalQuota) << session.error().ToString();
           }
         }
         // The keys filled their share, and no more: sessions that went
         // unused past their grace gave way to later keys, so more may have
         // opened than the share holds, but never more at once.
         EXPECT_GE(static_cast<size_t>(opened), share);
         EXPECT_EQ(DatabaseDescriptors(child), share);
         // The process still accepts and answers...
         EXPECT_EQ(ShellOutput("curl -sS --max-time 5 -o /dev/null -w '%{http_code}' http://127.0.0.1:" +
                               std::to_string(http) + "/healthz 2>&1"),
                   "204");
         // ...and a configured principal opens a session and queries.
         std::ofstream(dir_ / "token") << kToken << "\n";
         EXPECT_EQ(ShellOutput("cd '" + dir_.string() + "' && CORVANE_URL=http://127.0.0.1:" +
                               std::to_string(http) + " CORVANE_TOKEN_FILE=token CORVANE_TARGET=main timeout 20 node '" +
                               std::string(CORVANE_SOURCE_DIR) + "/examples/first_query.mjs' 'SELECT 1 AS one' 2>&1"),
                   "one\n1\n");
         clients.clear();
         for (auto& peer : peers) {
           EXPECT_TRUE(peer->Signal(SIGKILL));
           peer->Wait();
         }
       }},
      {"an anonymous HTTP peer that opens all it may", 1024, "require_authentication = false\n",
       [] { return std::string(); },
       [&](ChildProcess& child, uint16_t http) {
         // A part of the anonymous callers' share for each peer address.
         std::vector<std::string> held;
         for (int i = 0; i < 40; ++i) {
           auto session = HttpOpen(http, "127.0.0.1");
           if (!session) {
             EXPECT_EQ(AdbcMessage(session.error()), kOwnQuota) << session.error().ToString();
             break;
           }
           held.push_back(*session);
         }
         ASSERT_FALSE(held.empty());
         EXPECT_LT(held.size(), 40u);
         // Another peer keeps its room at once.
         auto other = HttpOpen(http, "127.0.0.2");
         EXPECT_TRUE(other.has_value()) << other.error().ToString();
         // Over HTTP a session outlives the connection that opened it: the
         // first peer's sessions are still its own to use.
         auto statement = HttpCall(http, "127.0.0.1", "new_statement",
                                   service::testing::ParamBatch({{"session_id", held.front()}}));
         EXPECT_TRUE(statement.has_value()) << statement.error().ToString();
         EXPECT_EQ(DatabaseDescriptors(child), held.size() + 1);
       }},
      {"anonymous HTTP peers from address after address, at 256 descriptors", 256,
       "require_authentication = false\n", [] { return std::string(); },
       [&](ChildProcess& child, uint16_t http) {
         // The sessions the descriptors hold: every caller is anonymous, so
         // their share is all of them.
         const size_t at =
             child.Stdout().find(" WARN corvane_server: max_sessions lowered to the sessions ");
         ASSERT_NE(at, std::string::npos) << child.Stdout();
         const size_t share = LoggedNumber(
             child.Stdout().substr(at, child.Stdout().find('\n', at) - at), "unidentified_sessions");
         ASSERT_GT(share, 0u);
         // Address after address opens all it may, until they hold the share.
         std::vector<std::string> first_peers;
         size_t opened = 0;
         for (int peer = 1; peer < 64 && opened < share; ++peer) {
           const std::string from = "127.0.0." + std::to_string(peer);
           while (opened < share) {
             auto session = HttpOpen(http, from);
             if (!session) {
               EXPECT_EQ(AdbcMessage(session.error()), kOwnQuota) << session.error().ToString();
               break;
             }
             ++opened;
             if (peer == 1) first_peers.push_back(*session);
           }
         }
         ASSERT_EQ(opened, share);
         ASSERT_FALSE(first_peers.empty());
         // Once their sessions have gone unused past the grace (a second),
         // a newcomer opens in place of the first peer's oldest.
         std::this_thread::sleep_for(std::chrono::milliseconds(1500));
         auto newcomer = HttpOpen(http, "127.0.0.200");
         ASSERT_TRUE(newcomer.has_value()) << newcomer.error().ToString();
         auto gone = HttpCall(http, "127.0.0.1", "new_statement",
                              service::testing::ParamBatch({{"session_id", first_peers.front()}}));
         ASSERT_FALSE(gone.has_value());
         EXPECT_NE(gone.error().ToString().find("session was not found"), std::string::npos)
             << gone.error().ToString();
         EXPECT_TRUE(WaitForSessions(child, share)) << DatabaseDescriptors(child);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto child = Start(Config(row.server, row.tail()), row.descriptors);
    ASSERT_NE(child, nullptr);
    // Start-up is over once the HTTP listener, the last, reports.
    const uint16_t http = AwaitListening(*child);
    ASSERT_NE(http, 0);
    row.callers(*child, http);
    EXPECT_TRUE(child->Signal(SIGTERM));
    EXPECT_EQ(child->Wait(), ExitStatus::Exited(0));
    const std::string out = child->Stdout();
    EXPECT_EQ(Count(out, "Too many open files"), 0u) << out;
    EXPECT_EQ(Count(out, "could not accept"), 0u) << out;
    EXPECT_EQ(child->Stderr(), "");
  }
}

// When the descriptor limit lowers max_sessions, the per-principal quota
// comes down with it: one configured principal that opens all it may
// leaves room for the next.
TEST_F(SessionBudgetProcess, EachConfiguredPrincipalOpensSessionsWhenTheDescriptorLimitLowersTheQuota) {
  constexpr char kBobToken[] = "token-bob-0123456789";
  const std::string config = Config("", "");
  const std::string tokens = std::string("\"") + kToken + "\" = \"alice\"\n";
  const size_t at = config.find(tokens);
  ASSERT_NE(at, std::string::npos);
  auto child = Start(config.substr(0, at + tokens.size()) + "\"" + kBobToken + "\" = \"bob\"\n" +
                         config.substr(at + tokens.size()),
                     256);
  ASSERT_NE(child, nullptr);
  const uint16_t port = AwaitListening(*child);
  ASSERT_NE(port, 0);

  // The warning gives both quotas as configured and as they now stand.
  const size_t warned = child->Stdout().find(
      " WARN corvane_server: max_sessions lowered to the sessions the descriptor limit holds configured=1024 ");
  ASSERT_NE(warned, std::string::npos) << child->Stdout();
  const std::string line = child->Stdout().substr(warned, child->Stdout().find('\n', warned) - warned);
  const size_t effective = LoggedNumber(line, "effective");
  const size_t per_principal = LoggedNumber(line, "effective_per_principal");
  EXPECT_EQ(LoggedNumber(line, "configured_per_principal"), 32u) << line;
  ASSERT_GT(per_principal, 0u) << line;
  EXPECT_LT(per_principal * 2, effective) << line;

  // Alice opens all she may...
  size_t alice = 0;
  for (; alice < 64; ++alice) {
    auto session = HttpOpen(port, "127.0.0.1", kToken);
    if (!session) {
      EXPECT_EQ(AdbcMessage(session.error()), kOwnQuota) << session.error().ToString();
      break;
    }
  }
  EXPECT_EQ(alice, per_principal);
  // ...and Bob still opens as many, from the same address.
  for (size_t bob = 0; bob < per_principal; ++bob) {
    auto session = HttpOpen(port, "127.0.0.1", kBobToken);
    ASSERT_TRUE(session.has_value()) << bob << ": " << session.error().ToString();
  }
  EXPECT_EQ(DatabaseDescriptors(*child), 2 * per_principal);

  EXPECT_TRUE(child->Signal(SIGTERM));
  EXPECT_EQ(child->Wait(), ExitStatus::Exited(0));
  EXPECT_EQ(Count(child->Stdout(), "Too many open files"), 0u) << child->Stdout();
}

}  // namespace
}  // namespace corvane_server::testing
