#include "tazu_rpc/server/client_end_watch.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace tazu_rpc::server {
namespace {

using namespace std::chrono_literals;
using End = ClientEndWatch::End;

// A connected loopback TCP pair: the server's end and the client's.
struct Pair {
  int server = -1;
  int client = -1;
  Pair() {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener, 1), 0);
    EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
  }
  ~Pair() {
    ::close(server);
    if (client >= 0) ::close(client);
  }
};

// The ends told, in order.
struct Told {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<End> ends;
  void operator()(End end) {
    std::lock_guard lock(mu);
    ends.push_back(end);
    changed.notify_all();
  }
  bool WaitFor(size_t count) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, 10s, [&] { return ends.size() >= count; });
  }
  std::vector<End> Seen() {
    std::lock_guard lock(mu);
    return ends;
  }
};

// Bytes of a pipelined request are no end; the client's FIN is, and a
// write to a client that closed meets the reset that tells it is gone.
TEST(ClientEndWatch, TellsTheClientsEndOfSendingThenItsGoingButNoBytes) {
  ClientEndWatch* watch = ClientEndWatch::Process();
  ASSERT_NE(watch, nullptr);
  Pair pair;
  Told told;
  auto watching = watch->watch(pair.server, [&](End end) { told(end); });
  ASSERT_TRUE(watching);
  ASSERT_EQ(::send(pair.client, "next request", 12, 0), 12);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(told.Seen().empty());
  ASSERT_EQ(::shutdown(pair.client, SHUT_WR), 0);
  ASSERT_TRUE(told.WaitFor(1));
  EXPECT_EQ(told.Seen(), std::vector<End>{End::kSendingEnded});
  // Half-closed, it still reads; closed, the server's next write is reset.
  ::close(pair.client);
  pair.client = -1;
  ASSERT_EQ(::send(pair.server, "probe", 5, MSG_NOSIGNAL), 5);
  ASSERT_TRUE(told.WaitFor(2));
  EXPECT_EQ(told.Seen(), (std::vector<End>{End::kSendingEnded, End::kGone}));
}

TEST(ClientEndWatch, ACallsSignalTripsWhenItsClientEndsOnlyOnceItIsAwaited) {
  Pair pair;
  auto watch = CallClientWatch::OfSocket(pair.server);
  {
    // Never awaited: a call that ends at once is never watched.
    CallClientWatch::Call call(*watch);
    ASSERT_EQ(::shutdown(pair.client, SHUT_WR), 0);
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(call.signal()->cancelled());
  }
  // A client that ended before the watch began is told at once.
  CallClientWatch::Call call(*watch);
  std::mutex mu;
  std::condition_variable tripped;
  bool cancelled = false;
  auto subscription = call.signal()->on_cancel([&] {
    std::lock_guard lock(mu);
    cancelled = true;
    tripped.notify_all();
  });
  std::unique_lock lock(mu);
  EXPECT_TRUE(tripped.wait_for(lock, 10s, [&] { return cancelled; }));
}

}  // namespace
}  // namespace tazu_rpc::server
