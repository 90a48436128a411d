#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "tazu_rpc/net/deferred_accept.h"

namespace tazu_rpc::net {
namespace {

using Clock = std::chrono::steady_clock;

struct Fd {
  explicit Fd(int value) : fd(value) {}
  Fd(Fd&& other) noexcept : fd(other.fd) { other.fd = -1; }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

Fd Listening(uint16_t* port) {
  Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
  EXPECT_EQ(::bind(listener.fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(listener.fd, 16), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&address), &length);
  *port = ntohs(address.sin_port);
  return listener;
}

Fd Connected(uint16_t port) {
  Fd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{.sin_family = AF_INET, .sin_port = htons(port), .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
  EXPECT_EQ(::connect(client.fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return client;
}

// The next connection the kernel hands out, within `wait`.
Fd Accepted(const Fd& listener, std::chrono::milliseconds wait) {
  pollfd ready{.fd = listener.fd, .events = POLLIN, .revents = 0};
  if (::poll(&ready, 1, static_cast<int>(wait.count())) != 1) return Fd(-1);
  return Fd(::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
}

// A client that speaks is handed out at once, as connected when accepted; a
// silent one only after the deferral, as connected that much earlier. On a
// listener that does not defer, a silent client is handed out at once and
// counts as connected at its accept.
TEST(DeferredAccept, ClientsThatSpeakComeFirstAndHeldBackOnesCountFromTheirConnect) {
  uint16_t port = 0;
  const Fd listener = Listening(&port);
  ASSERT_TRUE(DeferAccept(listener.fd));
  const Fd silent = Connected(port);
  const Fd speaking = Connected(port);
  ASSERT_EQ(::send(speaking.fd, "x", 1, MSG_NOSIGNAL), 1);

  const Fd first = Accepted(listener, std::chrono::seconds(10));
  ASSERT_GE(first.fd, 0);
  const Clock::time_point at_first = Clock::now();
  EXPECT_EQ(ConnectedBy(first.fd, at_first), at_first) << "the speaking client, accepted as it connected";
  char byte = 0;
  EXPECT_EQ(::recv(first.fd, &byte, 1, 0), 1);

  const Fd second = Accepted(listener, std::chrono::seconds(10));
  ASSERT_GE(second.fd, 0) << "held back for a while, then handed out";
  const Clock::time_point at_second = Clock::now();
  EXPECT_EQ(ConnectedBy(second.fd, at_second), at_second - kDeferAcceptFor);

  uint16_t plain_port = 0;
  const Fd plain = Listening(&plain_port);
  const Fd quiet = Connected(plain_port);
  const Fd at_once = Accepted(plain, std::chrono::seconds(10));
  ASSERT_GE(at_once.fd, 0);
  const Clock::time_point now = Clock::now();
  EXPECT_EQ(ConnectedBy(at_once.fd, now), now);
}

}  // namespace
}  // namespace tazu_rpc::net
