// A test tool, not a transport of the product: serves the gateway's RPC
// server over plain loopback TCP with the connection serve loop, so that
// clients written without our code (tests/interop) can hold a conversation
// with it.
//
// usage: gateway_harness <sqlite driver> <sqlite database file> <duckdb library>
//
// Targets: "sqlite" (the file) and "duckdb" (in memory). Callers are
// anonymous and the server does not require authentication. The harness
// binds 127.0.0.1 port 0, prints "port <n>" on one line, serves every
// connection on its own thread, and exits when its standard input closes.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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
#include "tazu_rpc/server/serve_loop.h"
#include "tazu_rpc/wire/io.h"

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  namespace cs = corvane_server;
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <sqlite driver> <sqlite database> <duckdb library>\n", argv[0]);
    return 2;
  }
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
      /*require_authentication=*/false, {}, std::nullopt, 60s);
  std::shared_ptr<const tazu_rpc::server::RpcServer> server =
      cs::service::build_server_with_max_bind(manager, "gateway-harness", 64 << 20);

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

  // Until the test closes our standard input.
  char buffer[256];
  while (::read(STDIN_FILENO, buffer, sizeof(buffer)) > 0) {
  }
  std::fflush(stdout);
  ::_exit(0);
}
