// Connections served by the listener, plain and mutual TLS, against
// independent clients: `openssl s_client` with certificates made by the
// openssl command line (good, foreign, refused, none, silence), and a real
// haproxy sending PROXY v2 before the TLS handshake.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>

#include "haproxy_front.h"
#include "logging/log.h"
#include "openssl_workdir.h"
#include "tazu_rpc/auth/identity/peer_authenticator.h"
#include "tazu_rpc/tcp/connection.h"
#include "tazu_rpc/tcp/listener.h"
#include "tazu_rpc/tcp/peer_watch.h"
#include "tazu_rpc/wire/writer.h"
#include "tcp_test_server.h"
#include "test_support/shape.h"

namespace tazu_rpc::tcp {
namespace {

using namespace std::chrono_literals;
using testing::OpensslWorkdir;
using testing::RunningListener;

constexpr const char* kValid = "20250101000000Z";
constexpr const char* kUntil = "20350101000000Z";

// Certificates for the whole suite, made once.
class Certificates {
 public:
  Certificates() {
    const std::string common =
        "basicConstraints = critical,CA:FALSE\nkeyUsage = critical,digitalSignature\n";
    ok_ = dir_.MakeCa(
              "ca",
              "[server]\nsubjectAltName = DNS:localhost,IP:127.0.0.1\nextendedKeyUsage = serverAuth\n" +
                  common + "[svid]\nsubjectAltName = URI:spiffe://example.org/svc/api\n" + common +
                  "[dns]\nsubjectAltName = DNS:client.example\n" + common +
                  "[foreign_domain]\nsubjectAltName = URI:spiffe://other.org/svc/api\n" + common) &&
          dir_.MakeCa("other", "[svid]\nsubjectAltName = URI:spiffe://example.org/svc/api\n" + common) &&
          dir_.Sign("ca", "server", "/CN=server", "server", kValid, kUntil) &&
          dir_.Sign("ca", "svid", "/CN=svid", "svid", kValid, kUntil) &&
          dir_.Sign("ca", "dns", "/CN=dns", "dns", kValid, kUntil) &&
          dir_.Sign("ca", "foreign_domain", "/CN=fd", "foreign_domain", kValid, kUntil) &&
          dir_.Sign("other", "stranger", "/CN=stranger", "svid", kValid, kUntil) &&
          dir_.Run("openssl x509 -in ca.pem -outform DER -out ca.der");
  }
  bool ok() const { return ok_; }
  const OpensslWorkdir& dir() const { return dir_; }

  TcpMutualTlsConfig Config(std::chrono::nanoseconds handshake_timeout = 5s) const {
    ClientRootStore roots;
    EXPECT_TRUE(roots.Add(Der("ca")));
    PrivateKeyDer key{PrivateKeyDer::Form::kPkcs8, {}};
    EXPECT_TRUE(dir_.Run("openssl pkcs8 -topk8 -nocrypt -in server.key -outform DER -out server.key.der"));
    key.der = dir_.ReadBytes("server.key.der");
    auto config = TcpMutualTlsConfig::New({Der("server")}, key, roots, {"example.org"});
    EXPECT_TRUE(config) << config.error().ToString();
    return *(*std::move(config)).WithHandshakeTimeout(handshake_timeout);
  }

 private:
  std::vector<uint8_t> Der(const std::string& name) const { return dir_.ReadBytes(name + ".der"); }

  OpensslWorkdir dir_;
  bool ok_ = false;
};

const Certificates& Certs() {
  static const Certificates certs;  // its folder goes at exit
  return certs;
}

// The bytes of a call of `method` with no parameters.
std::vector<uint8_t> CallBytes(const std::string& method) {
  wire::VectorSink sink;
  auto params = testing::EmptyParams();
  auto out = wire::IpcStreamWriter::Open(sink, params->schema());
  const MetadataMap metadata = testing::CallMetadata(method, "Demo.v1");
  EXPECT_TRUE((*out)->WriteBatch(*params, &metadata));
  EXPECT_TRUE((*out)->Finish());
  return sink.Take();
}

// `openssl s_client` sending request.bin and keeping what it receives in
// `out`; it ends when the server closes, or is ended once `marker` arrived.
struct SClientRun {
  bool exited = false;
  std::string out;
};

SClientRun RunSClient(const OpensslWorkdir& dir, uint16_t port, const std::string& cert,
                      const std::string& marker, const std::string& out) {
  std::string command = "exec openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                        " -quiet -ign_eof -CAfile ca.pem";
  if (!cert.empty()) command += " -cert " + cert + ".pem -key " + cert + ".key";
  command += " <request.bin >" + out + " 2>" + out + ".err";
  std::vector<std::string> args = {"/bin/sh", "-c", "cd '" + dir.dir().string() + "' && " + command};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  SClientRun run;
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv.data(), environ) != 0) {
    ADD_FAILURE() << "could not start openssl";
    return run;
  }
  const auto until = std::chrono::steady_clock::now() + 20s;
  int status = 0;
  while (std::chrono::steady_clock::now() < until) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      run.exited = true;
      break;
    }
    if (!marker.empty() && dir.Read(out).find(marker) != std::string::npos) break;
    std::this_thread::sleep_for(10ms);
  }
  if (!run.exited) {
    kill(pid, SIGTERM);
    waitpid(pid, &status, 0);
  }
  run.out = dir.Read(out);
  return run;
}

// The error_kind of the one rejection event with `message`, waiting for it.
std::string RejectionKind(logging::CapturingSink& sink, std::string_view message) {
  for (int i = 0; i < 2000; ++i) {
    auto events = sink.WithMessage(message);
    if (!events.empty()) {
      EXPECT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].target, kTcpTarget);
      EXPECT_EQ(events[0].fields.size(), 2u);  // and the burst's "suppressed" count
      const std::string* kind = events[0].field("error_kind");
      return kind ? *kind : "?";
    }
    std::this_thread::sleep_for(5ms);
  }
  return "none";
}

RunningListener MutualTls(const testing::TestServer& t, TcpMutualTlsOptions options,
                          TcpConnectionLimits limits = TcpConnectionLimits::ForThisProcess(),
                          ListenerSeams seams = {}) {
  return RunningListener([server = t.server, options = std::move(options), limits, seams](
                             auto stop, BoundAddressCallback on_bound) {
    return serve_tcp_mtls(server, "127.0.0.1", 0, std::nullopt, stop, options, std::move(on_bound),
                          seams, limits);
  });
}

TcpMutualTlsOptions SpiffeOptions(std::chrono::nanoseconds handshake_timeout = 5s) {
  TcpIdentityOptions identity;
  identity.authenticate = std::make_shared<const auth::identity::PeerAuthenticateFn>(
      auth::identity::peer_identity_authenticator("spiffe"));
  return TcpMutualTlsOptions::New(Certs().Config(handshake_timeout)).WithIdentity(std::move(identity));
}

TEST(TcpMutualTls, IndependentClients) {
  ASSERT_TRUE(Certs().ok());
  const OpensslWorkdir& dir = Certs().dir();
  const auto request = CallBytes("whoami");
  dir.Write("request.bin", std::string(request.begin(), request.end()));
  struct Case {
    std::string cert;
    std::string kind;  // "" when served
  };
  const Case cases[] = {
      {"svid", ""},
      {"", "Other"},                           // no certificate: the handshake refuses it
      {"stranger", "Other"},                   // issued under roots we do not trust
      {"dns", "PermissionDenied"},             // no URI name
      {"foreign_domain", "PermissionDenied"},  // trust domain not allowed
  };
  auto t = testing::BuildTestServer();
  for (const Case& c : cases) {
    // A listener of its own: each logs a burst of rejections once.
    RunningListener listener = MutualTls(t, SpiffeOptions());
    logging::ScopedCapture capture;
    const std::string subject = "spiffe://example.org/svc/api";
    const SClientRun run =
        RunSClient(dir, listener.port(), c.cert, c.kind.empty() ? subject : "", "out-" + c.cert);
    if (c.kind.empty()) {
      EXPECT_NE(run.out.find("spiffe|peer/spiffe/"), std::string::npos) << c.cert;
      EXPECT_NE(run.out.find(subject + "|spiffe:127.0.0.1:"), std::string::npos) << c.cert;
      EXPECT_TRUE(capture.sink().WithMessage(kMutualTlsRejectedMessage).empty());
      continue;
    }
    EXPECT_TRUE(run.exited) << c.cert << ": s_client was not disconnected";
    EXPECT_EQ(run.out, "") << c.cert;
    EXPECT_EQ(RejectionKind(capture.sink(), kMutualTlsRejectedMessage), c.kind) << c.cert;
  }
}

TEST(TcpMutualTls, SilentClientIsCutAtTheHandshakeDeadline) {
  ASSERT_TRUE(Certs().ok());
  logging::ScopedCapture capture;
  auto t = testing::BuildTestServer();
  RunningListener listener = MutualTls(t, SpiffeOptions(200ms));
  const int fd = testing::ConnectTcp("127.0.0.1", listener.port());
  ASSERT_GE(fd, 0);
  testing::ScriptedClient silent(fd);
  EXPECT_EQ(silent.NextToken(), "closed");
  EXPECT_EQ(RejectionKind(capture.sink(), kMutualTlsRejectedMessage), "Other");
  close(fd);
}

// Peers still in the handshake wait on themselves: at the bound one that
// sent part of its first flight, or nothing, gives way to a certified
// client, which is served, and their rejections are logged once for the
// burst with a count.
TEST(TcpMutualTls, PeersInTheHandshakeAreShedForACertifiedClient) {
  ASSERT_TRUE(Certs().ok());
  const OpensslWorkdir& dir = Certs().dir();
  const auto request = CallBytes("whoami");
  dir.Write("request.bin", std::string(request.begin(), request.end()));
  logging::ScopedCapture capture;
  auto t = testing::BuildTestServer();
  // The silent peer holds its place the moment it connects.
  RunningListener listener =
      MutualTls(t, SpiffeOptions(1h), {.max_connections = 1}, ListenerSeams{.defer_accept = false});
  const std::string subject = "spiffe://example.org/svc/api";
  // A record header of a ClientHello and nothing more, then silence.
  const std::string kinds[] = {std::string("\x16\x03\x01\x02\x00", 5), ""};
  for (const std::string& sent : kinds) {
    SCOPED_TRACE(sent.size());
    const int peer = testing::ConnectTcp("127.0.0.1", listener.port());
    ASSERT_EQ(send(peer, sent.data(), sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(sent.size()));
    // A client that comes while the peer's bytes still wait unread (the
    // server is behind, not the peer) may be refused first: it is answered
    // all the same, and comes again.
    SClientRun run;
    static int runs = 0;  // a fresh output file for each run of the client
    for (int attempt = 0; attempt < 2; ++attempt) {
      run = RunSClient(dir, listener.port(), "svid", subject, "out-shed-" + std::to_string(++runs));
      if (run.out.find(subject + "|spiffe:127.0.0.1:") != std::string::npos) break;
    }
    EXPECT_NE(run.out.find(subject + "|spiffe:127.0.0.1:"), std::string::npos);
    testing::ScriptedClient shed(peer);
    EXPECT_EQ(shed.NextToken(), "closed");
    close(peer);
  }
  listener.Stop();
  EXPECT_TRUE(listener.Wait());
  EXPECT_EQ(capture.sink().WithMessage(kMutualTlsRejectedMessage).size(), 1u);
  EXPECT_EQ(capture.sink().WithMessage(kConnectionShedMessage).size(), 1u);
}

TEST(TcpMutualTls, HaproxyInFrontAssertsTheClient) {
  ASSERT_TRUE(Certs().ok());
  const OpensslWorkdir& dir = Certs().dir();
  const auto request = CallBytes("whoami");
  dir.Write("request.bin", std::string(request.begin(), request.end()));
  TcpMutualTlsOptions options = SpiffeOptions();
  options.identity.require_proxy_protocol = true;
  options.identity.trusted_proxies.insert(*net::IpAddress::Parse("127.0.0.1"));
  auto t = testing::BuildTestServer();
  RunningListener listener = MutualTls(t, options);

  const testing::LoopbackListener front = testing::ListenOnLoopback(8);
  ASSERT_GE(front.fd, 0);
  const int frontend = front.fd;
  testing::HaproxyFront haproxy(
      frontend, *net::SocketAddress::Parse("127.0.0.1:" + std::to_string(listener.port())));
  ASSERT_TRUE(haproxy.spawned()) << "could not start " << testing::kHaproxy;

  const SClientRun run = RunSClient(dir, front.port, "svid", "spiffe:", "out-haproxy");
  // The asserted source (the s_client end), then haproxy's own address.
  EXPECT_TRUE(test_support::FindShape(run.out, "spiffe:127.0.0.1:#>127.0.0.1:#;"))
      << run.out << "\nhaproxy log:\n"
      << haproxy.log();
  close(frontend);

  // Straight to a listener, without the preamble: refused before TLS. One
  // of its own, since each logs a burst of rejections once.
  RunningListener alone = MutualTls(t, options);
  logging::ScopedCapture capture;
  const SClientRun direct = RunSClient(dir, alone.port(), "svid", "", "out-direct");
  EXPECT_EQ(direct.out, "");
  EXPECT_EQ(RejectionKind(capture.sink(), kMutualTlsRejectedMessage), "InvalidData");
}

TEST(TcpPlainConnection, IdentityOptionsDecideTheCaller) {
  auto t = testing::BuildTestServer();
  TcpIdentityOptions identity;
  identity.authenticate = std::make_shared<const auth::identity::PeerAuthenticateFn>(
      [](const auth::identity::PeerEvidenceSet&, const auth::AuthContext& base) -> Result<auth::AuthContext> {
        auth::AuthContext caller = base;
        caller.domain = "local";
        caller.principal = "from-callback";
        caller.authenticated = true;
        return caller;
      });
  {
    RunningListener listener([server = t.server, identity](auto stop, BoundAddressCallback on_bound) {
      return serve_tcp_inner(server, "127.0.0.1", 0, std::nullopt, stop, identity, std::nullopt,
                             std::move(on_bound));
    });
    const int fd = testing::ConnectTcp("127.0.0.1", listener.port());
    testing::ScriptedClient client(fd);
    EXPECT_EQ(testing::WhoAmI(client), "local|from-callback||");
    close(fd);
  }
  {
    logging::ScopedCapture capture;
    identity.require_proxy_protocol = true;
    identity.trusted_proxies.insert(*net::IpAddress::Parse("192.0.2.1"));
    RunningListener listener([server = t.server, identity](auto stop, BoundAddressCallback on_bound) {
      return serve_tcp_inner(server, "127.0.0.1", 0, std::nullopt, stop, identity, std::nullopt,
                             std::move(on_bound));
    });
    const int fd = testing::ConnectTcp("127.0.0.1", listener.port());
    testing::ScriptedClient client(fd);
    EXPECT_EQ(client.NextToken(), "closed");
    EXPECT_EQ(RejectionKind(capture.sink(), kPlainRejectedMessage), "PermissionDenied");
    close(fd);
  }
}

// What a mutual-TLS connection reports as its peer's progress is what TLS
// took of the peer's bytes: the handshake's messages, then the plaintext
// of its records (a record's bytes as they come, up to one record ahead of
// it). A client that pads every record to 16 KiB moves ten times as many
// record bytes in its handshake, and a thousand times as many for the
// bytes of its request it sends one to a record, and is worth no more.
TEST(TcpMutualTls, ProgressIsWhatTlsTookOfTheRecords) {
  ASSERT_TRUE(Certs().ok());
  const OpensslWorkdir& dir = Certs().dir();
  auto t = testing::BuildTestServer();
  const testing::LoopbackListener listening = testing::ListenOnLoopback(1);
  ASSERT_GE(listening.fd, 0);
  const int client = testing::ConnectTcp("127.0.0.1", listening.port);
  const int served = accept4(listening.fd, nullptr, nullptr, SOCK_CLOEXEC);
  close(listening.fd);
  ASSERT_GE(served, 0);
  const int duplicate = fcntl(served, F_DUPFD_CLOEXEC, 0);
  auto places = admission::Places::New(
      {.bound = 4, .rules = {}, .now = [] { return std::chrono::steady_clock::now(); }});
  ConnectionWatch watch;
  watch.peer = *PeerWatch::New(duplicate);
  watch.peer->Attach(places->Join(admission::Phase::kHandshake, [](admission::GiveWayClass) {}),
                     watch.holds, 1h);
  const admission::ConnectionTrack& track = watch.peer->track();
  TcpMutualTlsOptions options = SpiffeOptions();
  auto slots = std::make_shared<ResolverSlots>(options.identity.max_concurrent_resolutions);
  std::thread server([&] {
    serve_mtls_connection(t.server, served, *net::SocketAddress::Parse("127.0.0.1:1"),
                          options.identity, slots, options.tls, &watch);
  });

  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  ASSERT_EQ(SSL_CTX_use_certificate_file(context, dir.path("svid.pem").c_str(), SSL_FILETYPE_PEM), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey_file(context, dir.path("svid.key").c_str(), SSL_FILETYPE_PEM), 1);
  ASSERT_EQ(SSL_CTX_load_verify_locations(context, dir.path("ca.pem").c_str(), nullptr), 1);
  SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION);
  SSL* ssl = SSL_new(context);
  ASSERT_EQ(SSL_set_block_padding(ssl, 16384), 1);
  SSL_set_fd(ssl, client);
  ASSERT_EQ(SSL_connect(ssl), 1);
  // The server reads the client's last flight, then awaits its request.
  auto until = [](const std::function<bool()>& ready) {
    for (int i = 0; i < 20000 && !ready(); ++i) std::this_thread::sleep_for(1ms);
    return ready();
  };
  auto unread = [&] {
    int bytes = -1;
    return ioctl(duplicate, FIONREAD, &bytes) == 0 ? bytes : -1;
  };
  ASSERT_TRUE(
      until([&] { return track.phase() == admission::Phase::kAwaitingRequest && unread() == 0; }));
  const uint64_t handshake = track.received();
  EXPECT_GT(handshake, 0u);
  EXPECT_LT(handshake, 16384u) << "the client's padded records counted";

  // A request's first 64 bytes, one to a record.
  const std::vector<uint8_t> request = CallBytes("whoami");
  ASSERT_GT(request.size(), 64u);
  for (size_t i = 0; i < 64; ++i) ASSERT_EQ(SSL_write(ssl, &request[i], 1), 1);
  ASSERT_TRUE(until([&] {
    return track.phase() == admission::Phase::kReceivingRequest && unread() == 0 &&
           track.received() >= handshake + 64;
  }));
  const uint64_t worth = track.received() - handshake;
  EXPECT_LE(worth, 64u + 16384u + 256u);

  SSL_free(ssl);
  SSL_CTX_free(context);
  shutdown(client, SHUT_RDWR);
  close(client);
  server.join();
  watch.peer->Close();
  close(duplicate);
}

TEST(TcpMutualTls, InvalidIdentityOptionsBindNothing) {
  ASSERT_TRUE(Certs().ok());
  TcpMutualTlsOptions options = SpiffeOptions();
  options.identity.max_proxy_protocol_bytes = 15;
  auto t = testing::BuildTestServer();
  RunningListener listener = MutualTls(t, options);
  auto result = listener.Wait();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().ToString(), "TCP proxy and identity limits must be positive");
  EXPECT_EQ(listener.bound_calls(), 0);
}

}  // namespace
}  // namespace tazu_rpc::tcp
