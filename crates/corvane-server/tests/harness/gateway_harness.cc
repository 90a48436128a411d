// A test tool, not a transport of the product: serves the gateway's RPC
// server on loopback so that clients written without our code
// (tests/interop) can hold a conversation with it.
//
// usage: gateway_harness [--http [--cors-origin <origin>] [--client-script] [--upload-urls]]
//                        <sqlite driver> <sqlite database file> <duckdb library>
//
// Targets: "sqlite" (the file) and "duckdb" (in memory). Without --http the
// server speaks over plain TCP with the connection serve loop; callers are
// anonymous and authentication is not required. With --http it is served by
// the HTTP transport with its call routes; callers authenticate with the
// static bearer tokens "alice-token" and "bob-token" (principals alice and
// bob, domain "bearer"), and authentication is required. --client-script
// serves the client module (worker "Gateway harness", version "0.0-test");
// --upload-urls answers the upload-URL route with made-up locations
// ("https://uploads.example/put/<n>", ".../get/<n>", expiring at
// 1,700,000,000,000,000 + n microseconds). The harness binds
// 127.0.0.1 port 0, prints "port <n>" on one line, and exits when its
// standard input closes.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "corvane_protocol/option_value.h"
#include "corvane_server/backend/driver_manager_backend.h"
#include "corvane_server/service/server.h"
#include "corvane_server/session/manager.h"
#include "tazu_rpc/auth/bearer.h"
#include "tazu_rpc/external/upload_url.h"
#include "tazu_rpc/http/routes.h"
#include "tazu_rpc/http/server.h"
#include "tazu_rpc/http/state.h"
#include "tazu_rpc/runtime.h"
#include "tazu_rpc/server/serve_loop.h"
#include "tazu_rpc/wire/io.h"

namespace {

// Blocks until the test closes our standard input.
void WaitForStdinToClose() {
  char buffer[256];
  while (::read(STDIN_FILENO, buffer, sizeof(buffer)) > 0) {
  }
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

}  // namespace

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  namespace cs = corvane_server;
  bool over_http = false;
  HttpOptions http_options;
  int first = 1;
  while (first < argc && std::string(argv[first]).rfind("--", 0) == 0) {
    const std::string flag = argv[first++];
    if (flag == "--http") {
      over_http = true;
    } else if (flag == "--cors-origin" && first < argc) {
      http_options.cors_origin = argv[first++];
    } else if (flag == "--client-script") {
      http_options.client_script = true;
    } else if (flag == "--upload-urls") {
      http_options.upload_urls = true;
    } else {
      first = argc + 1;
    }
  }
  if (argc - first != 3) {
    std::fprintf(stderr,
                 "usage: %s [--http [--cors-origin <origin>] [--client-script] [--upload-urls]] <sqlite driver> "
                 "<sqlite database> <duckdb library>\n",
                 argv[0]);
    return 2;
  }
  argv += first - 1;
  auto targets = std::make_shared<cs::session::TargetMap>();
  cs::config::TargetConfig sqlite;
  sqlite.driver = argv[1];
  sqlite.database_options = {{"uri", corvane_protocol::JsonOptionValue::String(argv[2])}};
  sqlite.allowed_client_connection_options = {"adbc.connection.autocommit"};
  (*targets)["sqlite"] = sqlite;
  cs::config::TargetConfig duck;
  duck.driver = argv[3];
  duck.entrypoint = "duckdb_adbc_init";
  (*targets)["duckdb"] = duck;
  auto manager = cs::session::SessionManager::with_limits_authorizer_and_timeout(
      std::make_shared<cs::backend::DriverManagerBackend>(), targets, 3600s,
      /*require_authentication=*/over_http, {}, std::nullopt, 60s);
  std::shared_ptr<const tazu_rpc::server::RpcServer> server =
      cs::service::build_server_with_max_bind(manager, "gateway-harness", 64 << 20);
  if (over_http) return ServeHttp(server, http_options);

  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof(address);
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listener, 16) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("gateway_harness: listen");
    return 1;
  }
  std::printf("port %d\n", ntohs(address.sin_port));
  std::fflush(stdout);

  std::thread([listener, server] {
    // A failing accept (out of descriptors, out of memory) fails again at
    // once: back off, doubling up to a second, instead of spinning.
    auto backoff = 0ms;
    while (true) {
      const int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;  // that one connection
        if (errno == EBADF || errno == EINVAL || errno == ENOTSOCK) return;  // no listener
        backoff = std::clamp(backoff * 2, 5ms, 1000ms);
        std::this_thread::sleep_for(backoff);
        continue;
      }
      backoff = 0ms;
      (void)tazu_rpc::wire::SetTcpNoDelay(fd);
      std::thread([fd, server] {
        tazu_rpc::wire::SocketSource source(fd);
        tazu_rpc::wire::SocketSink sink(fd);
        server->serve_with_context(source, sink, tazu_rpc::auth::ConnectionContext{});
        ::close(fd);
      }).detach();
    }
  }).detach();

  WaitForStdinToClose();
  std::fflush(stdout);
  ::_exit(0);
}
