// A test tool, not a transport of the product: serves the gateway's RPC
// server on loopback so that clients written without our code
// (tests/interop) can hold a conversation with it.
//
// usage: gateway_harness [--http [--cors-origin <origin>] [--client-script] [--upload-urls]]
//                        [--iroh <key file>]
//                        <sqlite driver> <sqlite database file> <duckdb library>
//                        [--tls <chain.pem> <key.pem> <client-ca.pem> <trust domain>]
//
// Targets: "sqlite" (the file) and "duckdb" (in memory). Without --http the
// server is served through the TCP listener, plain or (with --tls) mutual
// TLS; authentication is not required, and with --tls callers are
// authenticated by their X.509-SVID as the gateway's mutual-TLS listener
// does it. With --http it is served by the HTTP transport with its call
// routes; callers authenticate with the static bearer tokens "alice-token"
// and "bob-token" (principals alice and bob, domain "bearer"), and
// authentication is required; --client-script
// serves the client module (worker "Gateway harness", version "0.0-test");
// --upload-urls answers the upload-URL route with made-up locations
// ("https://uploads.example/put/<n>", ".../get/<n>", expiring at
// 1,700,000,000,000,000 + n microseconds). With --iroh it is served over
// QUIC by the serving process's peer-to-peer listener (start_iroh_listener),
// as the endpoint whose key the file holds, with both targets public and
// authentication not required: every peer is admitted under its endpoint id
// and its sessions end with its QUIC connection; the harness prints
// "endpoint <id>" on a line of its own first, and the port is the endpoint's
// 127.0.0.1 address (it binds every interface). Otherwise the harness binds
// 127.0.0.1 port 0. It prints "port <n>" on one line, and stops serving and
// exits when its standard input closes; over QUIC it then closes every
// connection with code 0 and "tazu-rpc transport closed".
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corvane_protocol/option_value.h"
#include "corvane_server/backend/driver_manager_backend.h"
#include "corvane_server/config/iroh_config.h"
#include "corvane_server/hosting/iroh_listener.h"
#include "corvane_server/hosting/tcp_tls.h"
#include "corvane_server/service/server.h"
#include "corvane_server/session/manager.h"
#include "tazu_rpc/auth/bearer.h"
#include "tazu_rpc/external/upload_url.h"
#include "tazu_rpc/http/routes.h"
#include "tazu_rpc/http/server.h"
#include "tazu_rpc/http/state.h"
#include "tazu_rpc/runtime.h"
#include "tazu_rpc/tcp/listener.h"

namespace {

// Blocks until the test closes our standard input.
void WaitForStdinToClose() {
  char buffer[256];
  while (::read(STDIN_FILENO, buffer, sizeof(buffer)) > 0) {}
}

tazu_rpc::auth::AuthContext Bearer(std::string principal) {
  tazu_rpc::auth::AuthContext context;
  context.domain = "bearer";
  context.principal = std::move(principal);
  context.authenticated = true;
  return context;
}

// Made-up upload locations, numbered from 1.
class NumberedUploadUrls final : public tazu_rpc::external::UploadUrlProvider {
 public:
  tazu_rpc::Result<tazu_rpc::external::UploadUrl> generate_upload_url() override {
    const int64_t n = ++issued_;
    return tazu_rpc::external::UploadUrl{"https://uploads.example/put/" + std::to_string(n),
                                         "https://uploads.example/get/" + std::to_string(n),
                                         1'700'000'000'000'000 + n};
  }

 private:
  std::atomic<int64_t> issued_{0};
};

struct HttpOptions {
  std::string cors_origin;
  bool client_script = false;
  bool upload_urls = false;
};

// The gateway over the HTTP transport until standard input closes.
int ServeHttp(std::shared_ptr<const tazu_rpc::server::RpcServer> server, const HttpOptions& options) {
  namespace http = tazu_rpc::http;
  auto runtime = tazu_rpc::runtime::Runtime::New({.io_threads = 2});
  if (!runtime) {
    std::fprintf(stderr, "gateway_harness: %s\n", runtime.error().ToString().c_str());
    return 1;
  }
  http::HttpStateBuilder builder =
      http::HttpStateBuilder()
          .server(server)
          .authenticate(tazu_rpc::auth::bearer::bearer_authenticate_static(
              {{"alice-token", Bearer("alice")}, {"bob-token", Bearer("bob")}}))
          .max_request_bytes(64 << 20);
  if (!options.cors_origin.empty()) builder = std::move(builder).cors_origins(options.cors_origin);
  if (options.client_script) {
    builder =
        std::move(builder).client_script({"Gateway harness", "The gateway under test", "0.0-test"});
  }
  if (options.upload_urls)
    builder = std::move(builder).upload_url_provider(std::make_shared<NumberedUploadUrls>());
  auto state = std::move(builder).build();
  if (!state) {
    std::fprintf(stderr, "gateway_harness: %s\n", state.error().ToString().c_str());
    return 1;
  }
  auto router = http::build_router(*state);
  auto listener = http::HttpListener::bind(*tazu_rpc::net::SocketAddress::Parse("127.0.0.1:0"));
  if (!listener) {
    std::fprintf(stderr, "gateway_harness: %s\n", listener.error().ToString().c_str());
    return 1;
  }
  std::printf("port %d\n", listener->local_address().port());
  std::fflush(stdout);
  tazu_rpc::runtime::CancellationToken token;
  std::thread serving([&] { (void)http::serve(**runtime, std::move(*listener), router, token); });
  WaitForStdinToClose();
  token.cancel();
  serving.join();
  (*runtime)->shutdown();
  return 0;
}

// The gateway through the TCP listener until standard input closes; mutual
// TLS when `tls` holds the chain, key, client CA and trust domain.
int ServeTcp(std::shared_ptr<const tazu_rpc::server::RpcServer> server,
             const std::vector<std::string>& tls) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  const auto report = [](std::string address) {
    std::printf("port %s\n", address.substr(address.rfind(':') + 1).c_str());
    std::fflush(stdout);
  };
  std::optional<tazu_rpc::tcp::TcpMutualTlsOptions> options;
  if (!tls.empty()) {
    auto loaded = corvane_server::hosting::tcp_mtls_options({.server_certificate_chain = tls[0],
                                                             .server_private_key = tls[1],
                                                             .client_ca = tls[2],
                                                             .trust_domains = {tls[3]}});
    if (!loaded) {
      std::fprintf(stderr, "gateway_harness: %s\n", loaded.error().ToString().c_str());
      return 1;
    }
    options = *std::move(loaded);
  }
  std::thread loop([&] {
    auto result = options
                      ? tazu_rpc::tcp::serve_tcp_mtls(server, "127.0.0.1", 0, std::nullopt, stop,
                                                      *std::move(options), report)
                      : tazu_rpc::tcp::serve_tcp(server, "127.0.0.1", 0, std::nullopt, stop, report);
    if (!result) {
      std::fprintf(stderr, "gateway_harness: %s\n", result.error().ToString().c_str());
      std::fflush(stderr);
      ::_exit(1);
    }
  });
  WaitForStdinToClose();
  stop->store(true);
  loop.join();
  return 0;
}

// The gateway over QUIC through the serving process's peer-to-peer listener
// until standard input closes. Both targets are public, so every peer is
// admitted under its own endpoint id and its sessions end with its
// connection.
int ServeIroh(std::shared_ptr<const tazu_rpc::server::RpcServer> server,
              std::shared_ptr<corvane_server::session::SessionManager> sessions,
              const std::string& key_file) {
  namespace cs = corvane_server;
  const auto fail = [](const std::string& message) {
    std::fprintf(stderr, "gateway_harness: %s\n", message.c_str());
    return 1;
  };
  auto runtime = tazu_rpc::runtime::Runtime::New({.io_threads = 2});
  if (!runtime) return fail(runtime.error().ToString());
  cs::config::IrohConfig config;
  config.issuer = "iroh";
  config.secret_key_file = key_file;
  config.public_targets = {"sqlite", "duckdb"};
  config.disable_relays = true;
  tazu_rpc::runtime::CancellationToken token;
  auto started = cs::hosting::start_iroh_listener(**runtime, config, std::chrono::seconds(3600),
                                                  server, std::move(sessions), token,
                                                  /*require_authentication=*/false);
  if (!started) return fail(started.error().ToString());
  std::optional<quic::SocketAddress> loopback;
  for (const auto& address : started->addr.direct_addresses) {
    if (address.ToString().rfind("127.0.0.1:", 0) == 0) loopback = address;
  }
  if (!loopback) return fail("the endpoint has no 127.0.0.1 address");
  std::printf("endpoint %s\nport %d\n", started->addr.id.ToHex().c_str(), loopback->port());
  std::fflush(stdout);
  WaitForStdinToClose();
  token.cancel();
  // The accept loop closes every connection with code 0 and "tazu-rpc
  // transport closed" and lets go of the endpoint, which waits until the
  // peers have what is still in flight.
  auto served = started->task->join();
  (*runtime)->shutdown();
  if (!served) return fail(served.error().ToString());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  namespace cs = corvane_server;
  bool over_http = false;
  std::string iroh_key_file;
  HttpOptions http_options;
  std::vector<std::string> positional;
  std::vector<std::string> tls;
  bool usage_error = false;
  for (int i = 1; i < argc && !usage_error; ++i) {
    const std::string arg = argv[i];
    if (arg == "--http" && positional.empty()) {
      over_http = true;
    } else if (arg == "--cors-origin" && positional.empty() && i + 1 < argc) {
      http_options.cors_origin = argv[++i];
    } else if (arg == "--client-script" && positional.empty()) {
      http_options.client_script = true;
    } else if (arg == "--upload-urls" && positional.empty()) {
      http_options.upload_urls = true;
    } else if (arg == "--iroh" && positional.empty() && i + 1 < argc) {
      iroh_key_file = argv[++i];
    } else if (arg == "--tls" && positional.size() == 3 && i + 4 < argc) {
      tls.assign(argv + i + 1, argv + i + 5);
      i += 4;
    } else if (arg.rfind("--", 0) != 0 && tls.empty()) {
      positional.push_back(arg);
    } else {
      usage_error = true;
    }
  }
  const bool over_iroh = !iroh_key_file.empty();
  if (usage_error || positional.size() != 3 || (over_http && !tls.empty()) ||
      (over_iroh && (over_http || !tls.empty()))) {
    std::fprintf(stderr,
                 "usage: %s [--http [--cors-origin <origin>] [--client-script] [--upload-urls]] [--iroh <key file>] "
                 "<sqlite driver> <sqlite database> <duckdb library> "
                 "[--tls <chain> <key> <client ca> <trust domain>]\n",
                 argv[0]);
    return 2;
  }
  auto targets = std::make_shared<cs::session::TargetMap>();
  cs::config::TargetConfig sqlite;
  sqlite.driver = positional[0];
  sqlite.database_options = {{"uri", corvane_protocol::JsonOptionValue::String(positional[1])}};
  sqlite.allowed_client_connection_options = {"adbc.connection.autocommit"};
  (*targets)["sqlite"] = sqlite;
  cs::config::TargetConfig duck;
  duck.driver = positional[2];
  duck.entrypoint = "duckdb_adbc_init";
  (*targets)["duckdb"] = duck;
  auto manager = cs::session::SessionManager::with_limits_authorizer_and_timeout(
      std::make_shared<cs::backend::DriverManagerBackend>(), targets, 3600s,
      /*require_authentication=*/over_http, {}, std::nullopt, 60s);
  std::shared_ptr<const tazu_rpc::server::RpcServer> server =
      cs::service::build_server_with_max_bind(manager, "gateway-harness", 64 << 20);
  const int code = over_http   ? ServeHttp(server, http_options)
                   : over_iroh ? ServeIroh(server, manager, iroh_key_file)
                               : ServeTcp(server, tls);
  std::fflush(stdout);
  ::_exit(code);
}
