// The built corvane-server with a `tcp` section, as a child process: the
// listening event and a node conversation over plain TCP and over mutual TLS
// with certificates made by the openssl tool, the connections mutual TLS
// refuses, the TCP start-up failures, a TCP session closed by the shutdown,
// large answers that stay inline over TCP beside external storage, and a
// flood of silent peers and a table of hostile peers on a child with few
// descriptors.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "driver_paths.h"
#include "openssl_workdir.h"
#include "process_driver.h"
#include "s3_stub.h"
#include "test_support/temp_dir.h"

namespace corvane_server::testing {
namespace {

namespace fs = std::filesystem;

constexpr char kToken[] = "token-0123456789";
constexpr char kSvid[] = "spiffe://interop.test/node/client";
// The caller the mutual-TLS listener makes of that SVID.
constexpr char kSvidPrincipal[] =
    "peer/spiffe/spiffe%3A%2F%2Finterop.test/spiffe%3A%2F%2Finterop.test%2Fnode%2Fclient";

// The SQLite target "main" on a file of `dir`; `server` and `tail` are
// added to the [server] section and after the target.
std::string Config(const fs::path& dir, const std::string& server, const std::string& tail) {
  return "[server]\nlisten = \"127.0.0.1:0\"\n" + server + "[auth.static_bearer_tokens]\n\"" +
         kToken + "\" = \"alice\"\n" + "[targets.main]\ndriver = \"" + SqliteDriverPath() +
         "\"\ndatabase_options = [{ key = \"uri\", type = \"string\", value = \"" +
         (dir / "main.db").string() + "\" }]\n" + tail;
}

std::string PlainTcp(const std::string& listen) { return "[tcp]\nlisten = \"" + listen + "\"\n"; }

// Where a flood comes from: five addresses (loopback ones other than
// 127.0.0.1, which the honest clients use), more than the four whose
// shares of the places fill the bound.
constexpr const char* kFloodSources = "127.0.0.2,127.0.0.3,127.0.0.4,127.0.0.5,127.0.0.6";
// A flood from eight: more addresses than the bound over one address's
// share.
constexpr const char* kEightSources =
    "127.0.0.2,127.0.0.3,127.0.0.4,127.0.0.5,127.0.0.6,127.0.0.7,127.0.0.8,127.0.0.9";

// A CA; the server's certificate for 127.0.0.1; SVIDs of the trust domain
// "interop.test" (the permitted principal and another one) and of
// "other.test".
bool MakeCertificates(const tazu_rpc::testing::OpensslWorkdir& w) {
  const std::string common = "basicConstraints = critical,CA:FALSE\nkeyUsage = critical,digitalSignature\n";
  const char* from = "20250101000000Z";
  const char* until = "20350101000000Z";
  return w.MakeCa("ca",
                  "[server]\nsubjectAltName = IP:127.0.0.1\nextendedKeyUsage = serverAuth\n" +
                      common + "[svid]\nsubjectAltName = URI:" + kSvid + "\n" + common +
                      "[neighbour]\nsubjectAltName = URI:spiffe://interop.test/node/neighbour\n" + common +
                      "[foreign]\nsubjectAltName = URI:spiffe://other.test/node/client\n" + common) &&
         w.Sign("ca", "server", "/CN=server", "server", from, until) &&
         w.Sign("ca", "svid", "/CN=svid", "svid", from, until) &&
         w.Sign("ca", "neighbour", "/CN=neighbour", "neighbour", from, until) &&
         w.Sign("ca", "foreign", "/CN=foreign", "foreign", from, until);
}

std::string MutualTls(const tazu_rpc::testing::OpensslWorkdir& w,
                      const std::string& chain = "server.pem") {
  return "[tcp]\nlisten = \"127.0.0.1:0\"\n[tcp.tls]\nserver_certificate_chain = \"" +
         w.path(chain).string() + "\"\nserver_private_key = \"" + w.path("server.key").string() +
         "\"\nclient_ca = \"" + w.path("ca.pem").string() + "\"\ntrust_domains = [\"interop.test\"]\n";
}

size_t Count(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    ++count;
  return count;
}

// A port of 127.0.0.1 held in the listening state by the test.
class TakenPort {
 public:
  TakenPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~TakenPort() { ::close(fd_); }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

class ServeTcpProcess : public ::testing::Test {
 protected:
  std::unique_ptr<ChildProcess> Start(const std::string& config,
                                      std::map<std::string, std::string> environment = {}) {
    std::ofstream(dir_ / "corvane.toml") << config;
    environment["NO_COLOR"] = "1";
    return ChildProcess::Start(
        ServerExecutable(),
        {.arguments = {"serve"}, .environment = std::move(environment), .working_directory = dir_});
  }

  // The address of the TCP listening event with `transport`, once the HTTP
  // one followed it (so the server is ready); "" when it never came.
  static std::string TcpAddress(ChildProcess& child, const std::string& transport) {
    const std::string prefix = " INFO corvane_server: Corvane listening address=";
    const std::string suffix = " transport=" + transport;
    const auto line = child.WaitForStdoutLine([&](std::string_view l) { return l.ends_with(suffix); });
    if (!line) return "";
    const size_t at = line->find(prefix);
    EXPECT_NE(at, std::string::npos) << *line;
    if (at == std::string::npos) return "";
    EXPECT_TRUE(
        child.WaitForStdoutLine([](std::string_view l) { return l.ends_with("transport=http"); }));
    return line->substr(at + prefix.size(), line->size() - at - prefix.size() - suffix.size());
  }

  static uint16_t PortOf(const std::string& address) {
    return static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
  }

  // The node client's whole output (tests/interop/tcp_session.mjs).
  static std::string Node(const std::string& arguments) {
    return ShellOutput("node " + std::string(CORVANE_SOURCE_DIR) +
                       "/tests/interop/tcp_session.mjs " + arguments + " 2>&1");
  }

  // The node client as a child: it holds its session until its standard
  // input closes.
  static std::unique_ptr<ChildProcess> HoldingNode(const std::string& arguments) {
    return ChildProcess::Start(
        "/bin/sh", {.arguments = {"-c", "exec node " + std::string(CORVANE_SOURCE_DIR) +
                                            "/tests/interop/tcp_session.mjs " + arguments + " --hold"},
                    .environment = {{"PATH", ::getenv("PATH")}},
                    .stdin_mode = Stdio::kPipe});
  }

  test_support::TempDir temp_{"corvane-tcp"};
  const fs::path dir_ = temp_.path();
};

TEST_F(ServeTcpProcess, PlainListenerReportsItsBoundAddressAndServes) {
  struct Row {
    const char* listen;
    const char* host;  // as logged and as node connects
  } rows[] = {{"127.0.0.1:0", "127.0.0.1"}, {"[::1]:0", "::1"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.listen);
    auto child = Start(Config(dir_, "require_authentication = false\n", PlainTcp(row.listen)));
    ASSERT_NE(child, nullptr);
    const std::string address = TcpAddress(*child, "tcp");
    ASSERT_TRUE(address.starts_with(std::string(row.host) + ":")) << address;
    const uint16_t port = PortOf(address);
    EXPECT_NE(port, 0);
    bool listening = false;
    for (const ListeningSocket& socket : child->ListeningSockets())
      listening |= socket == ListeningSocket{row.host, port};
    EXPECT_TRUE(listening) << address;

    EXPECT_EQ(Node(std::string(row.host) + " " + std::to_string(port) + " main"), "one=1\n");

    EXPECT_TRUE(child->Signal(SIGTERM));
    EXPECT_EQ(child->Wait(), ExitStatus::Exited(0));
    EXPECT_EQ(Count(child->Stdout(), "Corvane listening"), 2u) << child->Stdout();
    EXPECT_EQ(child->Stderr(), "");
  }
}

TEST_F(ServeTcpProcess, MutualTlsServesTheSvidPrincipalAndRefusesOtherPeers) {
  tazu_rpc::testing::OpensslWorkdir w;
  ASSERT_TRUE(MakeCertificates(w));
  // Only the SVID's principal may open the target.
  auto child = Start(Config(
      dir_, "", MutualTls(w) + "[auth.target_permissions]\n\"" + kSvidPrincipal + "\" = [\"main\"]\n"));
  ASSERT_NE(child, nullptr);
  const std::string address = TcpAddress(*child, "tls+tcp");
  ASSERT_TRUE(address.starts_with("127.0.0.1:")) << address;
  const std::string at =
      "127.0.0.1 " + std::to_string(PortOf(address)) + " main --tls " + w.path("ca.pem").string();
  const auto client = [&](const std::string& name) {
    return at + " " + w.path(name + ".pem").string() + " " + w.path(name + ".key").string();
  };

  EXPECT_EQ(Node(client("svid")), "one=1\n");
  // Authenticated as its own principal, which may not open the target.
  const std::string neighbour = Node(client("neighbour"));
  EXPECT_NE(neighbour.find("principal is not authorized for the requested target"), std::string::npos)
      << neighbour;
  // Refused before any call is answered.
  for (const std::string& refused : {at, client("foreign")}) {
    SCOPED_TRACE(refused);
    const std::string out = Node(refused);
    EXPECT_TRUE(out.starts_with("error: ")) << out;
    EXPECT_EQ(out.find("one="), std::string::npos) << out;
  }

  EXPECT_TRUE(child->Signal(SIGTERM));
  EXPECT_EQ(child->Wait(), ExitStatus::Exited(0));
  EXPECT_EQ(child->Stderr(), "");
}

// What an operator reads of refused client certificates: the warning once
// for the burst (at its first, an unknown CA's certificate), and at debug
// why each one was refused.
TEST_F(ServeTcpProcess, RefusedClientCertificatesSayWhyAtDebug) {
  tazu_rpc::testing::OpensslWorkdir w;
  ASSERT_TRUE(MakeCertificates(w));
  const std::string common = "basicConstraints = critical,CA:FALSE\nkeyUsage = critical,digitalSignature\n";
  const char* from = "20250101000000Z";
  const char* until = "20350101000000Z";
  ASSERT_TRUE(w.MakeCa("stranger_ca", std::string("[svid]\nsubjectAltName = URI:") + kSvid + "\n" + common));
  // Signed by the client CA, but not as SVIDs that serve for clients.
  w.Write("more.cnf", std::string("[server_auth]\nsubjectAltName = URI:") + kSvid +
                          "\nextendedKeyUsage = serverAuth\n" + common +
                          "[dns]\nsubjectAltName = DNS:client.example\n" + common);
  ASSERT_TRUE(w.Run("cat more.cnf >>ca.cnf"));
  ASSERT_TRUE(w.Sign("stranger_ca", "unknown_ca", "/CN=unknown", "svid", from, until) &&
              w.Sign("ca", "server_auth", "/CN=server-auth", "server_auth", from, until) &&
              w.Sign("ca", "dns", "/CN=dns", "dns", from, until));
  auto child = Start(Config(dir_, "", MutualTls(w)), {{"CORVANE_LOG", "tazu_rpc.tcp=debug,info"}});
  ASSERT_NE(child, nullptr);
  const std::string address = TcpAddress(*child, "tls+tcp");
  ASSERT_FALSE(address.empty()) << child->Stdout() << child->Stderr();
  const std::string at =
      "127.0.0.1 " + std::to_string(PortOf(address)) + " main --tls " + w.path("ca.pem").string();

  struct Row {
    const char* cert;
    const char* debug;  // what the connection's debug line says
  } rows[] = {
      {"unknown_ca",
       " DEBUG tazu_rpc.tcp: mutual-TLS handshake failed error=\"mutual-TLS handshake: "
       "error:0A000086:SSL routines::certificate verify failed (unknown issuer: the client "
       "certificate is not signed by a trusted client CA)\""},
      {"server_auth",
       " DEBUG tazu_rpc.tcp: mutual-TLS handshake failed error=\"mutual-TLS handshake: "
       "error:0A000086:SSL routines::certificate verify failed (not a client certificate: its "
       "extended key usage lacks client authentication)\""},
      {"dns",
       " DEBUG tazu_rpc.tcp: client certificate is not an allowed X.509-SVID rule=\"exactly one URI "
       "name\""},
      {"foreign",
       " DEBUG tazu_rpc.tcp: client certificate is not an allowed X.509-SVID rule=\"a SPIFFE ID of an "
       "allowed trust domain\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.cert);
    const std::string out =
        Node(at + " " + w.path(std::string(row.cert) + ".pem").string() + " " +
             w.path(std::string(row.cert) + ".key").string());
    EXPECT_TRUE(out.starts_with("error: ")) << out;
    const auto line = child->WaitForStdoutLine(
        [&](std::string_view l) { return l.find(" DEBUG tazu_rpc.tcp: ") != std::string_view::npos; });
    ASSERT_TRUE(line) << child->Stdout();
    EXPECT_TRUE(line->ends_with(row.debug)) << *line;
    // The first of the burst is warned of, with its text and kind only.
    if (&row == &rows[0]) {
      EXPECT_TRUE(child->WaitForStdoutLine([](std::string_view l) {
        return l.ends_with(" WARN tazu_rpc.tcp: TCP mutual-TLS identity rejected error_kind=Other "
                           "suppressed=0");
      })) << child->Stdout();
    }
  }
  EXPECT_TRUE(child->Signal(SIGTERM));
  EXPECT_EQ(child->Wait(), ExitStatus::Exited(0));
  EXPECT_LT(Count(child->Stdout(), "TCP mutual-TLS identity rejected"), std::size(rows)) << child->Stdout();
  EXPECT_EQ(child->Stderr(), "");
}

// A server certificate outside its validity: `check` and start-up say so
// with the file and the dates, and the client's refusal of it is logged as
// what it is, with the client's alert, not as a refused client identity.
TEST_F(ServeTcpProcess, AServerCertificateOutsideItsValidityIsSaidAndTheClientsRefusalNamed) {
  tazu_rpc::testing::OpensslWorkdir w;
  ASSERT_TRUE(MakeCertificates(w));
  struct Row {
    const char* name;
    const char* from;
    const char* until;
    std::string message;
  } rows[] = {
      {"expired", "20200101000000Z", "20210101000000Z", "TCP server certificate has expired"},
      {"not yet valid", "20900101000000Z", "20910101000000Z", "TCP server certificate is not yet valid"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string name = std::string("server_") + (row.from[1] == '0' ? "expired" : "early");
    ASSERT_TRUE(w.Sign("ca", name, "/CN=server", "server", row.from, row.until));
    const std::string from = std::string(row.from, 4) + "-" + std::string(row.from + 4, 2) + "-" +
                             std::string(row.from + 6, 2) + "T00:00:00Z";
    const std::string until = std::string(row.until, 4) + "-" + std::string(row.until + 4, 2) +
                              "-" + std::string(row.until + 6, 2) + "T00:00:00Z";
    const std::string chain = w.path(name + ".pem").string();
    const std::string config = Config(
        dir_, "",
        "[tcp]\nlisten = \"127.0.0.1:0\"\n[tcp.tls]\nserver_certificate_chain = \"" + chain +
            "\"\nserver_private_key = \"" + w.path(name + ".key").string() + "\"\nclient_ca = \"" +
            w.path("ca.pem").string() + "\"\ntrust_domains = [\"interop.test\"]\n");
    std::ofstream(dir_ / "corvane.toml") << config;
    auto checked = RunProcess(ServerExecutable(), {.arguments = {"check"}, .working_directory = dir_});
    ASSERT_TRUE(checked);
    EXPECT_EQ(checked->status, ExitStatus::Exited(0));
    EXPECT_TRUE(checked->out.starts_with(
        "Configuration is valid (drivers and database connectivity were not checked).\n"))
        << checked->out;
    EXPECT_EQ(checked->err,
              "warning: " + row.message + ": tcp.tls.server_certificate_chain at path \"" + chain +
                  "\" is valid from " + from + " to " + until + "; clients will refuse it\n");

    auto child = Start(config);
    ASSERT_NE(child, nullptr);
    const std::string address = TcpAddress(*child, "tls+tcp");
    ASSERT_FALSE(address.empty()) << child->Stdout() << child->Stderr();
    EXPECT_NE(child->Stdout().find(" WARN corvane_server: " + row.message + " path=" + chain +
                                   " not_before=" + from + " not_after=" + until + "\n"),
              std::string::npos)
        << child->Stdout();
    // A client that ends the handshake with an alert, as OpenSSL's does.
    const std::string out =
        ShellOutput("openssl s_client -connect 127.0.0.1:" + std::to_string(PortOf(address)) +
                    " -CAfile " + w.path("ca.pem").string() + " -cert " + w.path("svid.pem").string() +
                    " -key " + w.path("svid.key").string() + " -verify_return_error </dev/null 2>&1");
    EXPECT_NE(out.find(row.message.ends_with("expired") ? "certificate has expired"
                                                        : "certificate is not yet valid"),
              std::string::npos)
        << out;
    const std::string alert = row.message.ends_with("expired") ? "certificate expired"
                                                               : "bad certificate";
    EXPECT_TRUE(child->WaitForStdoutLine([&](std::string_view l) {
      return l.ends_with(" WARN tazu_rpc.tcp: TCP client refused the server certificate alert=\"" +
                         alert + "\" suppressed=0");
    })) << child->Stdout();
    // One that closes the connection on it without an alert, as Node's does.
    const std::string node = Node("127.0.0.1 " + std::to_string(PortOf(address)) + " main --tls " +
                                  w.path("ca.pem").string() + " " + w.path("svid.pem").string() +
                                  " " + w.path("svid.key").string());
    EXPECT_NE(node.find(row.message.ends_with("expired") ? "certificate has expired"
                                                         : "certificate is not yet valid"),
              std::string::npos)
        << node;
    EXPECT_TRUE(child->WaitForStdoutLine([&](std::string_view l) {
      return l.ends_with(
          " WARN tazu_rpc.tcp: TCP client refused the server certificate alert=\"none: the client closed "
          "the connection on the server certificate, which " +
          std::string(row.message.ends_with("expired") ? "has expired" : "is not yet valid") +
          "\" suppressed=0");
    })) << child->Stdout();
    EXPECT_TRUE(child->Signal(SIGTERM));
    EXPECT_EQ(child->Wait(), ExitStatus::Exited(0));
    EXPECT_EQ(child->Stdout().find("TCP mutual-TLS identity rejected"), std::string::npos)
        << child->Stdout();
  }
}

TEST_F(ServeTcpProcess, StartUpFailuresOfTheTcpSection) {
  tazu_rpc::testing::OpensslWorkdir w;
  ASSERT_TRUE(MakeCertificates(w));
  w.Write("empty.pem", "no certificate in here\n");
  TakenPort taken;
  struct Row {
    const char* name;
    std::string config;
    std::string error;  // the whole "Error: " line
  };
  const Row rows[] = {
      {"a chain file without certificates", Config(dir_, "", MutualTls(w, "empty.pem")),
       "Error: IoError { kind: Other, message: \"ValueError: certificate file \\\"" +
           w.path("empty.pem").string() +
           "\\\" contains no certificates (tcp.tls.server_certificate_chain)\" }\n"},
      {"a TCP port in use",
       Config(dir_, "require_authentication = false\n",
              PlainTcp("127.0.0.1:" + std::to_string(taken.port()))),
       "Error: bind 127.0.0.1:" + std::to_string(taken.port()) + ": Address already in use (tcp.listen)\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto child = Start(row.config);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->Wait(), ExitStatus::Exited(1));
    EXPECT_EQ(child->Stderr(), row.error);
    EXPECT_EQ(Count(child->Stdout(), "Corvane listening"), 0u) << child->Stdout();
  }
}

TEST_F(ServeTcpProcess, ShutdownClosesTheSessionsOfTcpClients) {
  auto child = Start(Config(dir_, "require_authentication = false\n", PlainTcp("127.0.0.1:0")));
  ASSERT_NE(child, nullptr);
  const std::string address = TcpAddress(*child, "tcp");
  ASSERT_FALSE(address.empty());
  auto node = HoldingNode("127.0.0.1 " + std::to_string(PortOf(address)) + " main");
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->ReadStdoutLine(), "one=1");
  EXPECT_EQ(node->ReadStdoutLine(), "holding");

  EXPECT_TRUE(child->Signal(SIGTERM));
  EXPECT_EQ(child->Wait(), ExitStatus::Exited(0));
  EXPECT_EQ(Count(child->Stdout(), "closed ADBC sessions during shutdown closed=1\n"), 1u)
      << child->Stdout();
  node->CloseStdin();
  EXPECT_TRUE(node->Wait());
  // Closed by its worker: no journal left beside a consistent file.
  EXPECT_FALSE(fs::exists(dir_ / "main.db-journal"));
  EXPECT_EQ(ShellOutput("sqlite3 '" + (dir_ / "main.db").string() + "' 'PRAGMA integrity_check' 2>&1"),
            "ok\n");
}

TEST_F(ServeTcpProcess, LargeAnswersStayInlineOverTcpAndGoToTheBucketOverHttp) {
  tazu_rpc_s3::testing::S3Stub stub;
  const std::string storage = "[external_storage]\nendpoint = \"" + stub.base() +
                              "\"\nbucket = \"data\"\nprefix = \"answers/\"\nthreshold_bytes = 16384\n"
                              "max_upload_bytes = 1048576\n";
  auto child = Start(Config(dir_, "require_authentication = false\n", PlainTcp("127.0.0.1:0") + storage),
                     {{"AWS_ACCESS_KEY_ID", tazu_rpc_s3::testing::kAccessKey},
                      {"AWS_SECRET_ACCESS_KEY", tazu_rpc_s3::testing::kSecret}});
  ASSERT_NE(child, nullptr);
  const std::string address = TcpAddress(*child, "tcp");
  ASSERT_FALSE(address.empty());

  EXPECT_EQ(Node("127.0.0.1 " + std::to_string(PortOf(address)) + " main --wide"), "wide=400 inline\n");
  const std::string log = stub.base() + "/__log__";
  EXPECT_EQ(ShellOutput("curl -sS --max-time 10 " + log).find("PUT "), std::string::npos);

  uint16_t http_port = 0;
  for (const ListeningSocket& socket : child->ListeningSockets()) {
    if (socket.port != PortOf(address)) http_port = socket.port;
  }
  ASSERT_NE(http_port, 0);
  const std::string out = ShellOutput(
      "node " + std::string(CORVANE_SOURCE_DIR) +
      "/tests/interop/external_storage_client.mjs http://127.0.0.1:" + std::to_string(http_port) +
      " " + stub.base() + "/data/answers/ " + kToken + " 2>&1");
  EXPECT_EQ(out.find("not ok"), std::string::npos) << out;
  // The same wide schema answer, this time as a pointer into the bucket.
  EXPECT_NE(out.find("ok - a large answer is a pointer into the bucket that reads back whole"), std::string::npos)
      << out;
  EXPECT_NE(ShellOutput("curl -sS --max-time 10 " + log).find("PUT /data/answers/"), std::string::npos);

  EXPECT_TRUE(child->Signal(SIGTERM));
  EXPECT_EQ(child->Wait(), ExitStatus::Exited(0));
}

}  // namespace
}  // namespace corvane_server::testing

namespace corvane_server::testing {
namespace {

// The child's thread count, from /proc.
int Threads(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

// A connection to 127.0.0.1:`port` that never sends; not waited for. It
// comes from 127.0.0.`2 + source % 5`, the flood's addresses, so that the
// flood fills the listener rather than one address's share of it.
int SilentPeer(uint16_t port, int source) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 2 + static_cast<uint32_t>(source % 5));
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  (void)::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  return fd;
}

// A child allowed 256 descriptors (the limit is set for it alone, so the
// sanitized test process keeps its own), its plain TCP port flooded with
// silent peers: the connections stop at the bound, logged once, the
// threads stay bounded and a fresh client is served during the flood.
TEST_F(ServeTcpProcess, SilentPeersNeitherExhaustThreadsNorLockAFreshClientOut) {
  std::ofstream(dir_ / "corvane.toml")
      << Config(dir_, "require_authentication = false\n", PlainTcp("127.0.0.1:0"));
  auto child = ChildProcess::Start(
      "/bin/sh", {.arguments = {"-c", "ulimit -n 256 && exec \"$0\" serve", ServerExecutable().string()},
                  .environment = {{"NO_COLOR", "1"}},
                  .working_directory = dir_});
  ASSERT_NE(child, nullptr);
  const std::string address = TcpAddress(*child, "tcp");
  ASSERT_FALSE(address.empty());
  const uint16_t port = PortOf(address);
  const int before = Threads(child->pid());
  ASSERT_GT(before, 0);
  const auto flood_started = std::chrono::steady_clock::now();

  // A quarter of the 192 descriptors above the reserve, three per connection.
  constexpr int kBound = 16;
  std::vector<int> silent;
  for (int i = 0; i < 300; ++i) silent.push_back(SilentPeer(port, i));
  const auto limit = child->WaitForStdoutLine([](std::string_view l) {
    return l.find("TCP connection limit reached; new connections wait") != l.npos;
  });
  ASSERT_TRUE(limit);
  EXPECT_NE(limit->find(" limit=" + std::to_string(kBound)), std::string::npos) << *limit;
  // Connection threads come and go as peers are shed: one that has given
  // its place back may not have exited yet when the next starts.
  constexpr int kEnding = 4;
  EXPECT_LE(Threads(child->pid()), before + kBound + kEnding) << child->Stdout();

  EXPECT_EQ(Node("127.0.0.1 " + std::to_string(port) + " main"), "one=1\n");
  EXPECT_LE(Threads(child->pid()), before + kBound + kEnding);
  for (int fd : silent) ::close(fd);

  EXPECT_TRUE(child->Signal(SIGTERM));
  EXPECT_EQ(child->Wait(), ExitStatus::Exited(0));
  // Once per burst: at most once in ten seconds while peers keep coming.
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - flood_started)
          .count();
  EXPECT_LE(Count(child->Stdout(), "TCP connection limit reached"), 1u + static_cast<size_t>(seconds) / 10)
      << child->Stdout();
  EXPECT_EQ(Count(child->Stdout(), "TCP accept failed"), 0u) << child->Stdout();
  EXPECT_EQ(child->Stderr(), "");
}

}  // namespace
}  // namespace corvane_server::testing

namespace corvane_server::testing {
namespace {

// Peers an attacker would use (tests/interop/tcp_peers.mjs), each kind in
// turn filling the bound of a child allowed 256 descriptors (16
// connections), on plain TCP and on mutual TLS: a fresh client is answered
// within 5 seconds under every kind (served; or, beside readers that keep
// taking their answers, or non-readers whose answers the server is still
// making, which are progressing or in a call, refused), a certified client
// idle with a session of its own keeps its connection through them all and
// uses it afterwards, and the peers given way and the connections they
// reset are logged once per burst. Silent peers that reconnect at once
// stand behind clients that send a request (the listener hands those out
// first), and are silent at once when they are handed out; peers that
// trickle a first flight and reconnect are each held for admission's
// silent grace (a quarter of a second), one turnover per bound of peers
// ahead of a client: a hundred such peers are six bounds deep.
TEST_F(ServeTcpProcess, HostilePeersAtTheBoundLockNoFreshClientOutAndSessionHoldersStay) {
  tazu_rpc::testing::OpensslWorkdir w;
  ASSERT_TRUE(MakeCertificates(w));
  struct Kind {
    const char* kind;
    int count;
    bool may_refuse = false;
    const char* from = kFloodSources;
  };
  struct Transport {
    const char* name;
    std::string tcp;
    std::vector<Kind> kinds;
  };
  const Transport transports[] = {
      {"tcp",
       PlainTcp("127.0.0.1:0"),
       {{"answered-idle", 16},
        {"next-byte", 16},
        {"drip", 16},
        // Valid requests that would arrive long after the request time.
        {"valid-drip", 20},
        {"valid-drip", 20, false, kEightSources},
        {"not-reading", 15},
        {"slow-reader", 15, true},
        {"silent", 200}}},
      {"tls+tcp",
       MutualTls(w) + "[auth.target_permissions]\n\"" + kSvidPrincipal + "\" = [\"main\"]\n",
       // Every peer here has the one certificate.
       {{"silent", 200},
        {"slow-handshake", 100},
        {"answered-idle", 16},
        {"drip", 16},
        {"valid-drip", 20},
        {"not-reading", 15, true}}},
  };
  for (const Transport& transport : transports) {
    SCOPED_TRACE(transport.name);
    const bool tls = std::string(transport.name) == "tls+tcp";
    std::ofstream(dir_ / "corvane.toml")
        // Every client here is one principal, and the peers leave the
        // sessions they opened to the reaper: the quota is not under test
        // (though at this descriptor limit it is lowered with max_sessions).
        << Config(dir_,
                  std::string(tls ? "" : "require_authentication = false\n") +
                      "max_sessions_per_principal = 256\n",
                  transport.tcp);
    auto child = ChildProcess::Start(
        "/bin/sh", {.arguments = {"-c", "ulimit -n 256 && exec \"$0\" serve", ServerExecutable().string()},
                    .environment = {{"NO_COLOR", "1"}},
                    .working_directory = dir_});
    ASSERT_NE(child, nullptr);
    const std::string address = TcpAddress(*child, transport.name);
    ASSERT_FALSE(address.empty());
    const auto started = std::chrono::steady_clock::now();
    std::string at = "127.0.0.1 " + std::to_string(PortOf(address));
    std::string credentials;
    if (tls) {
      credentials = " --tls " + w.path("ca.pem").string() + " " + w.path("svid.pem").string() + " " +
                    w.path("svid.key").string();
    }
    // A holder without a configured identity (plain TCP's anonymous
    // caller) idles like any connection: only the certified one stays.
    std::unique_ptr<ChildProcess> holder;
    if (tls) {
      holder = HoldingNode(at + " main" + credentials + " --reuse");
      ASSERT_NE(holder, nullptr);
      ASSERT_EQ(holder->ReadStdoutLine(), "one=1");
      ASSERT_EQ(holder->ReadStdoutLine(), "holding");
    }

    for (const Kind& kind : transport.kinds) {
      SCOPED_TRACE(kind.kind);
      auto peers = ChildProcess::Start(
          "/bin/sh", {.arguments = {"-c", "exec node " + std::string(CORVANE_SOURCE_DIR) +
                                              "/tests/interop/tcp_peers.mjs " + at + " " + kind.kind +
                                              " " + std::to_string(kind.count) + credentials},
                      .environment = {{"PATH", ::getenv("PATH")}, {"TCP_FROM", kind.from}},
                      .stdin_mode = Stdio::kPipe});
      ASSERT_NE(peers, nullptr);
      ASSERT_EQ(peers->ReadStdoutLine(), "ready");
      const std::string fresh = ShellOutput("timeout 5 node " + std::string(CORVANE_SOURCE_DIR) +
                                            "/tests/interop/tcp_session.mjs " + at + " main" + credentials +
                                            " 2>&1");
      if (fresh.find("per-principal session quota exceeded") != std::string::npos) {
        // Served, and refused only a session: the descriptor limit lowers
        // the one principal's quota with max_sessions, and the peers hold
        // its sessions. The connection itself was not locked out.
      } else if (kind.may_refuse && fresh.starts_with("error: ")) {
        // Refused without a byte: over TLS, before the handshake.
        EXPECT_TRUE(fresh.find("connection closed") != std::string::npos ||
                    fresh.find("disconnected before secure TLS connection was established") != std::string::npos)
            << fresh;
      } else {
        EXPECT_EQ(fresh, "one=1\n");
      }
      peers->CloseStdin();
      EXPECT_TRUE(peers->Wait());
    }
    if (holder) {
      holder->CloseStdin();
      EXPECT_EQ(holder->ReadStdoutLine(), "one=1") << "the session holder kept its connection";
      EXPECT_TRUE(holder->Wait());
    }

    EXPECT_TRUE(child->Signal(SIGTERM));
    EXPECT_EQ(child->Wait(), ExitStatus::Exited(0));
    const auto seconds = static_cast<size_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count());
    const std::string out = child->Stdout();
    EXPECT_GE(Count(out, "TCP connection shed at the limit"), 1u) << out;
    EXPECT_LE(Count(out, "TCP connection refused at the limit"), 1u + seconds / 10) << out;
    EXPECT_LE(Count(out, "TCP connection shed at the limit"), 1u + seconds / 10) << out;
    EXPECT_LE(Count(out, "TCP mutual-TLS identity rejected"), 1u + seconds / 10) << out;
    // The peers reset their connections as they go.
    EXPECT_LE(Count(out, "serve loop terminating connection on error"), 1u + seconds / 10) << out;
    EXPECT_EQ(child->Stderr(), "");
  }
}

}  // namespace
}  // namespace corvane_server::testing

namespace corvane_server::testing {
namespace {

// Honest clients that upload slowly (tests/interop/tcp_upload.mjs) on a
// child allowed 256 descriptors (16 connections), on plain TCP and on
// mutual TLS, beside each kind of flood in turn: peers silent and
// reconnecting as soon as they are closed, peers that trickle a first
// flight (the start of a request or of a handshake) and reconnect, and
// peers that drip a next request a byte at a time. A keep-alive client's
// third request, 300 kB written at 200 kB/s, is answered every time.
TEST_F(ServeTcpProcess, HonestSlowUploadsCompleteBesideFloods) {
  tazu_rpc::testing::OpensslWorkdir w;
  ASSERT_TRUE(MakeCertificates(w));
  struct Flood {
    const char* kind;
    int count;
  };
  const Flood floods[] = {{"silent", 200}, {"slow-handshake", 200}, {"drip", 16}};
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls+tcp" : "tcp");
    std::ofstream(dir_ / "corvane.toml")
        << Config(dir_,
                  std::string(tls ? "" : "require_authentication = false\n") +
                      "max_sessions_per_principal = 256\n",
                  tls ? MutualTls(w) + "[auth.target_permissions]\n\"" + kSvidPrincipal + "\" = [\"main\"]\n"
                      : PlainTcp("127.0.0.1:0"));
    auto child = ChildProcess::Start(
        "/bin/sh", {.arguments = {"-c", "ulimit -n 256 && exec \"$0\" serve", ServerExecutable().string()},
                    .environment = {{"NO_COLOR", "1"}},
                    .working_directory = dir_});
    ASSERT_NE(child, nullptr);
    const std::string address = TcpAddress(*child, tls ? "tls+tcp" : "tcp");
    ASSERT_FALSE(address.empty());
    const std::string at = "127.0.0.1 " + std::to_string(PortOf(address));
    std::string credentials;
    if (tls) {
      credentials = " --tls " + w.path("ca.pem").string() + " " + w.path("svid.pem").string() + " " +
                    w.path("svid.key").string();
    }
    for (const Flood& flood : floods) {
      SCOPED_TRACE(flood.kind);
      auto peers = ChildProcess::Start(
          "/bin/sh", {.arguments = {"-c", "exec node " + std::string(CORVANE_SOURCE_DIR) +
                                              "/tests/interop/tcp_peers.mjs " + at + " " + flood.kind +
                                              " " + std::to_string(flood.count) + credentials},
                      .environment = {{"PATH", ::getenv("PATH")}, {"TCP_FROM", kFloodSources}},
                      .stdin_mode = Stdio::kPipe});
      ASSERT_NE(peers, nullptr);
      ASSERT_EQ(peers->ReadStdoutLine(), "ready");
      EXPECT_EQ(ShellOutput("timeout 60 node " + std::string(CORVANE_SOURCE_DIR) + "/tests/interop/tcp_upload.mjs " +
                            at + " main next 300000 200000" + credentials + " 2>&1"),
                "one=1\n");
      peers->CloseStdin();
      EXPECT_TRUE(peers->Wait());
    }
    EXPECT_TRUE(child->Signal(SIGTERM));
    EXPECT_EQ(child->Wait(), ExitStatus::Exited(0));
    EXPECT_EQ(child->Stderr(), "");
  }
}

// Peers from other sources: loopback addresses other than 127.0.0.1 stand
// for other machines. Each is a tcp_peers.mjs of `kind` with `count`
// connections from `from`, ready once it printed so.
std::unique_ptr<ChildProcess> PeersFrom(const std::string& from, const std::string& at,
                                        const std::string& kind, int count) {
  auto peers = ChildProcess::Start(
      "/bin/sh", {.arguments = {"-c", "exec node " + std::string(CORVANE_SOURCE_DIR) +
                                          "/tests/interop/tcp_peers.mjs " + at + " " + kind + " " +
                                          std::to_string(count)},
                  .environment = {{"PATH", ::getenv("PATH")}, {"TCP_FROM", from}},
                  .stdin_mode = Stdio::kPipe});
  if (peers != nullptr && peers->ReadStdoutLine() != "ready") return nullptr;
  return peers;
}

// A served TCP gateway at 256 descriptors, for the rows below.
std::unique_ptr<ChildProcess> StartAt256(const std::filesystem::path& dir) {
  std::ofstream(dir / "corvane.toml")
      << Config(dir, "require_authentication = false\nmax_sessions_per_principal = 256\n",
                PlainTcp("127.0.0.1:0"));
  return ChildProcess::Start("/bin/sh", {.arguments = {"-c", "ulimit -n 256 && exec \"$0\" serve",
                                                       ServerExecutable().string()},
                                         .environment = {{"NO_COLOR", "1"}},
                                         .working_directory = dir});
}

// A query from `from` on a fresh connection: "one=1" and how long it took.
std::pair<std::string, std::chrono::steady_clock::duration> FreshQueryFrom(const std::string& from,
                                                                           const std::string& at) {
  const auto started = std::chrono::steady_clock::now();
  std::string out =
      ShellOutput("TCP_FROM=" + from + " timeout 60 node " + std::string(CORVANE_SOURCE_DIR) +
                  "/tests/interop/tcp_upload.mjs " + at + " main next 1000 100000 2>&1");
  return {out, std::chrono::steady_clock::now() - started};
}

// Connections that hold sessions of callers without a configured identity
// are spared nothing for them: sixteen such holders from four addresses,
// which fill every place, idle like any connection, and a fresh client
// from a fifth address is served.
TEST_F(ServeTcpProcess, AnonymousSessionHoldersGiveWayToAFreshClient) {
  auto child = StartAt256(dir_);
  ASSERT_NE(child, nullptr);
  const std::string address = TcpAddress(*child, "tcp");
  ASSERT_FALSE(address.empty());
  const std::string at = "127.0.0.1 " + std::to_string(PortOf(address));
  std::vector<std::unique_ptr<ChildProcess>> holders;
  for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
    holders.push_back(PeersFrom(from, at, "session-idle", 4));
    ASSERT_NE(holders.back(), nullptr) << from;
  }
  auto [out, took] = FreshQueryFrom("127.0.0.6", at);
  if (out.find("global session quota exceeded") != std::string::npos) {
    // Served, and refused only a session: the holders fill the sessions of
    // callers without a configured identity, and one gives way only once it
    // has gone unused for a second. The next try, after that second, gets
    // one.
    EXPECT_LT(took, std::chrono::seconds(5));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::tie(out, took) = FreshQueryFrom("127.0.0.6", at);
  }
  EXPECT_EQ(out, "one=1\n");
  EXPECT_LT(took, std::chrono::seconds(5));
  for (auto& holder : holders) {
    holder->CloseStdin();
    EXPECT_TRUE(holder->Wait());
  }
  EXPECT_TRUE(child->Signal(SIGTERM));
  EXPECT_EQ(child->Wait(), ExitStatus::Exited(0));
  EXPECT_EQ(child->Stderr(), "");
}

// Peers from one address that send their requests well above the
// progress floor never stall, and hold at most their address's share of
// the places, however many come: a fresh client from another address is
// served within 5 s.
TEST_F(ServeTcpProcess, DrippersFromOneAddressCannotFillTheListener) {
  auto child = StartAt256(dir_);
  ASSERT_NE(child, nullptr);
  const std::string address = TcpAddress(*child, "tcp");
  ASSERT_FALSE(address.empty());
  const std::string at = "127.0.0.1 " + std::to_string(PortOf(address));
  auto drippers = PeersFrom("127.0.0.2", at, "steady-drip", 24);
  ASSERT_NE(drippers, nullptr);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const auto [out, took] = FreshQueryFrom("127.0.0.3", at);
    EXPECT_EQ(out, "one=1\n");
    EXPECT_LT(took, std::chrono::seconds(5));
  }
  drippers->CloseStdin();
  EXPECT_TRUE(drippers->Wait());
  EXPECT_TRUE(child->Signal(SIGTERM));
  EXPECT_EQ(child->Wait(), ExitStatus::Exited(0));
  EXPECT_EQ(child->Stderr(), "");
}

// A first request that takes longer than the first-request deadline (30
// seconds) to arrive, at a steady rate well above the progress floor, is
// answered: that deadline bounds only the wait for its first bytes.
TEST_F(ServeTcpProcess, AFirstUploadLongerThanThirtySecondsIsAnswered) {
  auto child = Start(Config(dir_, "require_authentication = false\n", PlainTcp("127.0.0.1:0")));
  ASSERT_NE(child, nullptr);
  const std::string address = TcpAddress(*child, "tcp");
  ASSERT_FALSE(address.empty());
  // 512 kB at 16 kB/s: 32 seconds.
  EXPECT_EQ(ShellOutput("timeout 120 node " + std::string(CORVANE_SOURCE_DIR) + "/tests/interop/tcp_upload.mjs 127.0.0.1 " +
                        std::to_string(PortOf(address)) + " main first 512000 16000 2>&1"),
            "answered\none=1\n");
  EXPECT_TRUE(child->Signal(SIGTERM));
  EXPECT_EQ(child->Wait(), ExitStatus::Exited(0));
  EXPECT_EQ(child->Stderr(), "");
}

}  // namespace
}  // namespace corvane_server::testing

namespace corvane_server::testing {
namespace {

// SIGTERM beside peers that stopped reading their answers (and the
// connections that hold places without moving) ends the process within a
// few seconds: connections that only wait on their peers end at once.
TEST_F(ServeTcpProcess, ShutdownBesidePeersThatDoNotReadIsPrompt) {
  std::ofstream(dir_ / "corvane.toml")
      << Config(dir_, "require_authentication = false\nmax_sessions_per_principal = 256\n",
                PlainTcp("127.0.0.1:0"));
  auto child = ChildProcess::Start(
      "/bin/sh", {.arguments = {"-c", "ulimit -n 256 && exec \"$0\" serve", ServerExecutable().string()},
                  .environment = {{"NO_COLOR", "1"}},
                  .working_directory = dir_});
  ASSERT_NE(child, nullptr);
  const std::string address = TcpAddress(*child, "tcp");
  ASSERT_FALSE(address.empty());
  auto peers = ChildProcess::Start(
      "/bin/sh", {.arguments = {"-c", "exec node " + std::string(CORVANE_SOURCE_DIR) +
                                          "/tests/interop/tcp_peers.mjs 127.0.0.1 " +
                                          std::to_string(PortOf(address)) + " not-reading 12"},
                  .environment = {{"PATH", ::getenv("PATH")}, {"TCP_FROM", kFloodSources}},
                  .stdin_mode = Stdio::kPipe});
  ASSERT_NE(peers, nullptr);
  ASSERT_EQ(peers->ReadStdoutLine(), "ready");
  const auto signalled = std::chrono::steady_clock::now();
  EXPECT_TRUE(child->Signal(SIGTERM));
  EXPECT_EQ(child->Wait(), ExitStatus::Exited(0));
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(10)) << child->Stdout();
  peers->CloseStdin();
  EXPECT_TRUE(peers->Wait());
  EXPECT_EQ(child->Stderr(), "");
}

}  // namespace
}  // namespace corvane_server::testing
