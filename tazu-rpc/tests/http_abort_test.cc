// The abort of the HTTP serve loop: a drain that waits for a request still
// running is cut short, the connection closed without the answer, and serve
// returns even while the event loop cannot run the closes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <latch>
#include <string>

#include "tazu_rpc/http/server.h"

namespace tazu_rpc::http {
namespace {

using namespace std::chrono_literals;

// A server whose one route holds its request until the test releases it,
// and a client whose request is being held.
class HeldRequest : public ::testing::Test {
 protected:
  void Start(size_t io_threads) {
    auto made = runtime::Runtime::New({.io_threads = io_threads});
    ASSERT_TRUE(made);
    runtime_ = *made;
    auto router = std::make_shared<Router>();
    router->add("GET", "/held", [this](HttpRequest&) {
      entered_.count_down();
      release_.wait();
      return HttpResponse::Text(200, "held");
    });
    auto listener = HttpListener::bind(*net::SocketAddress::Parse("127.0.0.1:0"));
    ASSERT_TRUE(listener);
    const uint16_t port = listener->local_address().port();
    served_ = runtime_->spawn_blocking_future(
        [this, router, listener = std::make_shared<HttpListener>(std::move(*listener))]() mutable {
          return serve(
              *runtime_, std::move(*listener), router, token_,
              ServeOptions{
                  .max_head_bytes = kMaxRequestHeadBytes, .request_timeout = 30s, .abort = abort_});
        });

    client_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(client_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string request = "GET /held HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(::send(client_, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    entered_.wait();
  }

  void TearDown() override {
    // The job ends later; its answer goes nowhere.
    release_.count_down();
    if (runtime_) runtime_->shutdown();
    if (client_ >= 0) ::close(client_);
  }

  bool ClientClosed() {
    char byte;
    return ::recv(client_, &byte, 1, 0) <= 0;
  }

  std::shared_ptr<runtime::Runtime> runtime_;
  std::latch entered_{1}, release_{1};
  runtime::CancellationToken token_, abort_;
  std::future<Result<void>> served_;
  int client_ = -1;
};

TEST_F(HeldRequest, TheAbortClosesConnectionsThatTheDrainWaitsFor) {
  Start(2);
  // Draining waits for the held request...
  token_.cancel();
  EXPECT_EQ(served_.wait_for(200ms), std::future_status::timeout);
  // ...the abort does not.
  abort_.cancel();
  ASSERT_EQ(served_.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(served_.get().has_value());
  EXPECT_TRUE(ClientClosed());
}

TEST_F(HeldRequest, TheAbortDoesNotWaitForTheEventLoop) {
  Start(1);
  // The one I/O thread is held, as when a shutdown stops the event loop
  // before it runs the closes.
  std::latch loop_held(1), loop_release(1);
  runtime_->post([&] {
    loop_held.count_down();
    loop_release.wait();
  });
  loop_held.wait();
  abort_.cancel();
  const bool returned = served_.wait_for(10s) == std::future_status::ready;
  loop_release.count_down();
  ASSERT_TRUE(returned);
  EXPECT_TRUE(served_.get().has_value());
  // The close runs once the loop does.
  EXPECT_TRUE(ClientClosed());
}

}  // namespace
}  // namespace tazu_rpc::http
