// The abort of the HTTP serve loop: a drain that waits for a request still
// running is cut short, the connection closed without the answer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <latch>
#include <string>

#include "tazu_rpc/http/server.h"

namespace tazu_rpc::http {
namespace {

using namespace std::chrono_literals;

TEST(HttpServerAbort, ClosesConnectionsThatTheDrainWaitsFor) {
  auto runtime = runtime::Runtime::New({.io_threads = 2});
  ASSERT_TRUE(runtime);
  std::latch entered(1), release(1);
  auto router = std::make_shared<Router>();
  router->add("GET", "/held", [&](HttpRequest&) {
    entered.count_down();
    release.wait();
    return HttpResponse::Text(200, "held");
  });
  auto listener = HttpListener::bind(*net::SocketAddress::Parse("127.0.0.1:0"));
  ASSERT_TRUE(listener);
  const uint16_t port = listener->local_address().port();
  runtime::CancellationToken token, abort;
  auto served = (*runtime)->spawn_blocking_future(
      [&, listener = std::make_shared<HttpListener>(std::move(*listener))]() mutable {
        return serve(**runtime, std::move(*listener), router, token,
                     ServeOptions{.max_head_bytes = kMaxRequestHeadBytes, .request_timeout = 30s, .abort = abort});
      });

  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string request = "GET /held HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(client, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  entered.wait();

  // Draining waits for the held request...
  token.cancel();
  EXPECT_EQ(served.wait_for(200ms), std::future_status::timeout);
  // ...the abort does not.
  abort.cancel();
  ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(served.get().has_value());
  char byte;
  EXPECT_LE(::recv(client, &byte, 1, 0), 0);
  ::close(client);
  // The job ends later; its answer goes nowhere.
  release.count_down();
  (*runtime)->shutdown();
}

}  // namespace
}  // namespace tazu_rpc::http
