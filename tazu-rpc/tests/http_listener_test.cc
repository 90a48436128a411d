// The HTTP accept loop's interleavings with its own stop, held where they
// cross by the listener's seam.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <latch>
#include <memory>
#include <string>
#include <thread>

#include "http/listener.h"
#include "tazu_rpc/http/router.h"
#include "tazu_rpc/http/server.h"
#include "tazu_rpc/runtime.h"

namespace tazu_rpc::http {
namespace {

using namespace std::chrono_literals;

int ConnectTo(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return fd;
}

// A stop that begins while the accept of a client to be refused has just
// completed (the refusal is being taken in on the acceptor's strand) ends
// the serve: the accept loop finishes, and the connection in a call
// finishes its request.
TEST(HttpListener, AStopAsARefusalIsAcceptedEndsTheServe) {
  auto runtime = runtime::Runtime::New({.io_threads = 2});
  ASSERT_TRUE(runtime.has_value());
  std::latch in_call{1};
  std::latch release{1};
  auto router = std::make_shared<Router>();
  router->add("POST", "/held", [&](HttpRequest&) {
    in_call.count_down();
    release.wait();
    return HttpResponse::Empty(204);
  });
  auto bound = HttpListener::bind(*net::SocketAddress::Parse("127.0.0.1:0"));
  ASSERT_TRUE(bound.has_value());
  const uint16_t port = bound->local_address().port();

  std::latch refusal_accepted{1};
  std::latch stop_begun{1};
  std::atomic<bool> held_one{false};
  ListenerSeams seams{.accepted =
                          [&](bool refusal) {
                            if (!refusal || held_one.exchange(true)) return;
                            refusal_accepted.count_down();
                            stop_begun.wait();
                          },
                      .shedding = std::nullopt};
  auto listener = std::make_shared<Listener>(
      **runtime, router, ServeOptions{.max_connections = 1, .defer_accept = false}, std::move(seams));
  ASSERT_TRUE(listener->open(bound->release()).has_value());
  listener->accept();
  std::promise<void> drained;
  std::thread waiter([&] {
    listener->wait_drained();
    drained.set_value();
  });

  // The one place is in a call, which never gives way: the next client is
  // refused once its wait is over.
  const int calling = ConnectTo(port);
  const std::string held = "POST /held HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
  ASSERT_EQ(::send(calling, held.data(), held.size(), MSG_NOSIGNAL), static_cast<ssize_t>(held.size()));
  in_call.wait();
  const int refused = ConnectTo(port);
  refusal_accepted.wait();
  listener->stop();
  stop_begun.count_down();
  release.count_down();

  if (drained.get_future().wait_for(20s) != std::future_status::ready) {
    // The accept loop is stuck for good; nothing would end this process.
    std::fprintf(stderr, "the serve did not end after its stop\n");
    std::abort();
  }
  waiter.join();
  ::close(calling);
  ::close(refused);
  listener.reset();
  (*runtime)->shutdown();
}

}  // namespace
}  // namespace tazu_rpc::http
