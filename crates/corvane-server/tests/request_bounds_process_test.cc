// The built corvane-server bounds every request on its stream transports as
// it bounds an HTTP one: over plain TCP, mutual TLS and a peer-to-peer
// stream (reached through the Go peer's forwarded port), a request
// declaring more than `max_request_body_bytes` is refused in band before
// its bytes are read, and the server's resident set does not grow with it;
// requests dripped just above the progress floor by as many peers as the
// TCP listener has places are refused when `request_timeout_seconds` has
// passed, naming it, and a fresh client is served then; an honest slow
// upload within that time is answered.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "child_resources.h"
#include "driver_paths.h"
#include "openssl_workdir.h"
#include "process_driver.h"
#include "test_support/address_sanitizer.h"
#include "test_support/temp_dir.h"

namespace corvane_server::testing {
namespace {

namespace fs = std::filesystem;

const std::string kGoPeer = QUIC_GO_PEER;
constexpr uint64_t kMiB = uint64_t{1} << 20;
// What a request may hold here.
constexpr uint64_t kBound = 8 * kMiB;
// What a refused request declares: the server would hold all of it.
constexpr uint64_t kDeclared = 128 * kMiB;
// The resident set beyond its start that no refused request may pass: the
// bound and a few MiB for the connection's thread and buffers. Under
// AddressSanitizer the resident set is the sanitizer's, not the server's.
constexpr uint64_t kMargin = kBound + 16 * kMiB;
constexpr bool kResidentSetIsTheServers = !test_support::kAddressSanitizer;
constexpr char kSvid[] = "spiffe://interop.test/node/client";
constexpr char kSvidPrincipal[] =
    "peer/spiffe/spiffe%3A%2F%2Finterop.test/spiffe%3A%2F%2Finterop.test%2Fnode%2Fclient";

std::string Node(const std::string& script) {
  return "node " + std::string(CORVANE_SOURCE_DIR) + "/tests/interop/" + script;
}

uint64_t Resident(pid_t pid) {
  const long kb = StatusKb(pid, "VmRSS");
  return kb < 0 ? 0 : static_cast<uint64_t>(kb) * 1024;
}

bool MakeCertificates(const tazu_rpc::testing::OpensslWorkdir& w) {
  const std::string common = "basicConstraints = critical,CA:FALSE\nkeyUsage = critical,digitalSignature\n";
  return w.MakeCa("ca", "[server]\nsubjectAltName = IP:127.0.0.1\nextendedKeyUsage = serverAuth\n" +
                            common + "[svid]\nsubjectAltName = URI:" + kSvid + "\n" + common) &&
         w.Sign("ca", "server", "/CN=server", "server", "20250101000000Z", "20350101000000Z") &&
         w.Sign("ca", "svid", "/CN=svid", "svid", "20250101000000Z", "20350101000000Z");
}

class RequestBoundsProcess : public ::testing::Test {
 protected:
  // The SQLite target "main", requests bounded to kBound bytes and
  // `timeout` seconds; `tail` adds the transport's sections.
  std::string Config(const std::string& tail, int timeout = 300) const {
    return "[server]\nlisten = \"127.0.0.1:0\"\nrequire_authentication = false\nmax_request_body_bytes = " +
           std::to_string(kBound) + "\nrequest_timeout_seconds = " + std::to_string(timeout) +
           "\n[targets.main]\ndriver = \"" + SqliteDriverPath() +
           "\"\ndatabase_options = [{ key = \"uri\", type = \"string\", value = \"" +
           (dir_ / "main.db").string() + "\" }]\n" + tail;
  }

  std::unique_ptr<ChildProcess> Start(const std::string& config, bool few_descriptors = false) {
    std::ofstream(dir_ / "corvane.toml") << config;
    if (!few_descriptors) {
      return ChildProcess::Start(
          ServerExecutable(),
          {.arguments = {"serve"}, .environment = {{"NO_COLOR", "1"}}, .working_directory = dir_});
    }
    // 256 descriptors: 16 TCP places.
    return ChildProcess::Start("/bin/sh", {.arguments = {"-c", "ulimit -n 256 && exec \"$0\" serve",
                                                         ServerExecutable().string()},
                                           .environment = {{"NO_COLOR", "1"}},
                                           .working_directory = dir_});
  }

  // The port `transport` listens on, once the HTTP listener followed it; 0
  // (a test failure) when it never came.
  static int TcpPort(ChildProcess& child, const std::string& transport) {
    const uint16_t port = AwaitListening(child, transport);
    EXPECT_NE(AwaitListening(child, "http"), 0);
    return port;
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
    return "[iroh]\nissuer = \"iroh\"\nsecret_key_file = \"" + (dir_ / "iroh.key").string() + "\"\n";
  }

  std::string MutualTls(const tazu_rpc::testing::OpensslWorkdir& w) const {
    return "[tcp]\nlisten = \"127.0.0.1:0\"\n[tcp.tls]\nserver_certificate_chain = \"" +
           w.path("server.pem").string() + "\"\nserver_private_key = \"" +
           w.path("server.key").string() + "\"\nclient_ca = \"" + w.path("ca.pem").string() +
           "\"\ntrust_domains = [\"interop.test\"]\n" + "[auth.target_permissions]\n\"" +
           kSvidPrincipal + "\" = [\"main\"]\n";
  }

  static std::string TlsArguments(const tazu_rpc::testing::OpensslWorkdir& w) {
    return " --tls " + w.path("ca.pem").string() + " " + w.path("svid.pem").string() + " " +
           w.path("svid.key").string();
  }

  test_support::TempDir temp_{"corvane-bounds"};
  const fs::path dir_ = temp_.path();
  std::unique_ptr<ChildProcess> peer_;
};

// One row per transport: the refusal names the bound and comes before the
// declared bytes were read, so the resident set stays where it was; the
// server then serves the next client.
TEST_F(RequestBoundsProcess, ARequestDeclaringMoreThanTheBoundIsRefusedBeforeItsBytesAreRead) {
  tazu_rpc::testing::OpensslWorkdir w;
  ASSERT_TRUE(MakeCertificates(w));
  const std::string refusal_end =
      " bytes refused: a request may hold at most " + std::to_string(kBound) + " bytes\n";
  for (const std::string transport : {"tcp", "tls+tcp", "iroh"}) {
    SCOPED_TRACE(transport);
    std::string section = "[tcp]\nlisten = \"127.0.0.1:0\"\n";
    if (transport == "tls+tcp") section = MutualTls(w);
    if (transport == "iroh") section = IrohSection();
    auto child = Start(Config(section));
    ASSERT_NE(child, nullptr);
    const int port = transport == "iroh" ? ForwardedPort(*child) : TcpPort(*child, transport);
    ASSERT_NE(port, 0) << child->Stdout();
    const std::string at = "127.0.0.1 " + std::to_string(port);
    const std::string tls = transport == "tls+tcp" ? TlsArguments(w) : "";
    const uint64_t before = Resident(child->pid());
    const std::string refused = ShellOutput("timeout 60 " + Node("tcp_request_bounds.mjs ") + at +
                                            " oversized " + std::to_string(kDeclared) + tls + " 2>&1");
    EXPECT_TRUE(refused.starts_with("refused ValueError request_too_large: request message of ") &&
                refused.ends_with(refusal_end))
        << refused << child->Stdout() << (peer_ ? peer_->Stdout() + peer_->Stderr() : "");
    const uint64_t after = Resident(child->pid());
    if (kResidentSetIsTheServers) {
      EXPECT_LT(after, before + kMargin) << "resident set grew from " << before << " to " << after;
    }
    // A request within the bound is answered on a new connection.
    EXPECT_EQ(ShellOutput("timeout 60 " + Node("tcp_upload.mjs ") + at +
                          " main first 100000 1000000" + tls + " 2>&1"),
              "answered\none=1\n");
    if (peer_) {
      EXPECT_TRUE(peer_->Signal(SIGTERM));
      peer_->Wait();
      peer_.reset();
    }
    EXPECT_TRUE(child->Signal(SIGTERM));
    EXPECT_EQ(child->Wait(), ExitStatus::Exited(0));
    EXPECT_EQ(child->Stderr(), "");
  }
}

// As many peers as one address may hold places of (a quarter of 16 at 256
// descriptors) each declare a request of 4 MB and send it at 6 KiB/s, just
// above the progress floor: they are never stalled, but each is refused when the
// request time has passed, naming it, and a fresh client is then served.
// An honest upload that takes a few seconds of that time is answered.
TEST_F(RequestBoundsProcess, DripsAboveTheFloorEndAtTheRequestTimeAndHonestUploadsWithinItComplete) {
  constexpr int kTimeout = 8;
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls+tcp" : "tcp");
    tazu_rpc::testing::OpensslWorkdir w;
    ASSERT_TRUE(MakeCertificates(w));
    auto child = Start(Config(tls ? MutualTls(w) : "[tcp]\nlisten = \"127.0.0.1:0\"\n", kTimeout),
                       /*few_descriptors=*/true);
    ASSERT_NE(child, nullptr);
    const int port = TcpPort(*child, tls ? "tls+tcp" : "tcp");
    ASSERT_NE(port, 0) << child->Stdout();
    const std::string at = "127.0.0.1 " + std::to_string(port);
    const std::string credentials = tls ? TlsArguments(w) : "";

    EXPECT_EQ(ShellOutput("timeout 60 " + Node("tcp_upload.mjs ") + at +
                          " main first 300000 100000" + credentials + " 2>&1"),
              "answered\none=1\n");

    auto drips = ChildProcess::Start(
        "/bin/sh", {.arguments = {"-c", "exec " + Node("tcp_request_bounds.mjs ") + at +
                                            " drip 4000000 6144 4" + credentials},
                    .environment = {{"PATH", ::getenv("PATH")}}});
    ASSERT_NE(drips, nullptr);
    ASSERT_EQ(drips->ReadStdoutLine(), "ready");
    const auto began = std::chrono::steady_clock::now();
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(drips->ReadStdoutLine(),
                "refused IOError request_timeout: request did not arrive within the request time limit of " +
                    std::to_string(kTimeout) + " s");
    }
    EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::seconds(kTimeout - 1));
    EXPECT_TRUE(drips->Wait());
    EXPECT_EQ(
        ShellOutput("timeout 30 " + Node("tcp_session.mjs ") + at + " main" + credentials + " 2>&1").find("one=1"),
        0u);
    EXPECT_TRUE(child->Signal(SIGTERM));
    EXPECT_EQ(child->Wait(), ExitStatus::Exited(0));
    EXPECT_EQ(child->Stderr(), "");
  }
}

}  // namespace
}  // namespace corvane_server::testing
