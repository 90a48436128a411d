// The TCP listener loop over real loopback sockets: bound-address reports,
// stopping, idle rules on an injected clock, connection ids, accept errors
// (injected, and a real EMFILE in a child), refused threads, the bound on
// open connections and the first-request deadline.
#include "tazu_rpc/tcp/listener.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <set>

#include "logging/log.h"
#include "tazu_rpc/admission/rules.h"
#include "tazu_rpc/auth/identity/peer_authenticator.h"
#include "tazu_rpc/server/serve_loop.h"
#include "tazu_rpc/wire/writer.h"
#include "tcp_test_server.h"

namespace tazu_rpc::tcp {
namespace {

using namespace std::chrono_literals;
using testing::RunningListener;
using testing::ScriptedClient;
using Clock = std::chrono::steady_clock;

// A client from a machine of its own (its own loopback address), unless
// `ip` names the listener's address to reach.
struct Client {
  explicit Client(uint16_t port, const std::string& ip = "")
      : fd(ip.empty() ? testing::ConnectTcpFromOwnAddress(port) : testing::ConnectTcp(ip, port)) {
    if (fd >= 0) peer.emplace(fd);
  }
  ~Client() { Close(); }
  void Close() {
    if (fd >= 0) close(std::exchange(fd, -1));
  }
  int fd;
  std::optional<ScriptedClient> peer;
};

RunningListener Plain(const testing::TestServer& t, std::string host = "127.0.0.1",
                      std::optional<std::chrono::nanoseconds> idle = std::nullopt,
                      ListenerSeams seams = {}) {
  return RunningListener([server = t.server, host, idle, seams](auto stop, BoundAddressCallback on_bound) {
    return serve_tcp_inner(server, host, 0, idle, stop, std::nullopt, std::nullopt,
                           std::move(on_bound), seams);
  });
}

// A steady clock the test moves; waits until the loop has read it again.
class FakeClock {
 public:
  Clock::time_point Now() {
    std::lock_guard lock(mu_);
    ++reads_;
    read_.notify_all();
    return now_;
  }
  void Set(Clock::duration since_start) {
    std::lock_guard lock(mu_);
    now_ = start_ + since_start;
  }
  // Waits until the clock was read `count` more times (the loop reads it
  // each pass while it may idle out).
  bool ReadAgain(int count) {
    std::unique_lock lock(mu_);
    const uint64_t target = reads_ + static_cast<uint64_t>(count);
    return read_.wait_for(lock, 20s, [&] { return reads_ >= target; });
  }
  std::function<Clock::time_point()> fn() {
    return [this] { return Now(); };
  }

 private:
  std::mutex mu_;
  std::condition_variable read_;
  const Clock::time_point start_ = Clock::now();
  Clock::time_point now_ = start_;
  uint64_t reads_ = 0;
};

// Starts connection threads like the default and tells when each task was
// released (its bookkeeping done); records the ids.
struct WatchedThreads {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<uint64_t> ids;
  size_t released = 0;
  int refuse_next = 0;

  ListenerSeams::ThreadStarter starter() {
    return [this](uint64_t id, threads::ThreadBody body) -> std::expected<std::thread, std::error_code> {
      {
        std::lock_guard lock(mu);
        ids.push_back(id);
        changed.notify_all();
        if (refuse_next > 0) {
          --refuse_next;
          body = nullptr;  // the loop's undo runs here, as when the system refuses
          ++released;
          changed.notify_all();
          return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
        }
      }
      return std::thread([this, body = std::move(body)]() mutable {
        body();
        body = nullptr;
        std::lock_guard lock(mu);
        ++released;
        changed.notify_all();
      });
    };
  }
  bool WaitReleased(size_t count) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, 20s, [&] { return released >= count; });
  }
  bool WaitStarted(size_t count) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, 20s, [&] { return ids.size() >= count; });
  }
};

RunningListener Limited(const testing::TestServer& t, TcpConnectionLimits limits,
                        ListenerSeams seams = {}, std::optional<TcpIdentityOptions> identity = {}) {
  return RunningListener(
      [server = t.server, limits, seams, identity](auto stop, BoundAddressCallback on_bound) {
        return serve_tcp_inner(server, "127.0.0.1", 0, std::nullopt, stop, identity, std::nullopt,
                               std::move(on_bound), seams, limits);
      });
}

// Identity options under which every caller authenticates as a configured
// principal.
// Each connection a principal of its own, so that no principal's share
// (a quarter of the bound) is what a row meets.
TcpIdentityOptions Configured() {
  TcpIdentityOptions identity;
  identity.authenticate = std::make_shared<const auth::identity::PeerAuthenticateFn>(
      [next = std::make_shared<std::atomic<int>>(0)](
          const auth::identity::PeerEvidenceSet&,
          const auth::AuthContext& base) -> Result<auth::AuthContext> {
        auth::AuthContext caller = base;
        caller.domain = "local";
        caller.principal = "configured-" + std::to_string(next->fetch_add(1));
        caller.authenticated = true;
        return caller;
      });
  return identity;
}

// What the server did to a silent client: 0 once it closed the connection
// (a hang guard of 20 seconds answers -1).
ssize_t ReadByte(int fd) {
  timeval guard{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  char byte;
  return recv(fd, &byte, 1, 0);
}

TEST(TcpListener, ReportsTheBoundAddressAndServes) {
  for (const std::string host : {"127.0.0.1", "::1"}) {
    auto t = testing::BuildTestServer();
    RunningListener listener = Plain(t, host);
    const std::string address = listener.address();
    ASSERT_TRUE(address.starts_with(host + ":")) << address;
    EXPECT_NE(listener.port(), 0);
    {
      Client client(listener.port(), host);
      ASSERT_GE(client.fd, 0);
      EXPECT_EQ(testing::Echo(*client.peer, 41), 41);
      EXPECT_EQ(testing::WhoAmI(*client.peer), "|||");
    }
    listener.Stop();
    EXPECT_TRUE(listener.Wait());
    EXPECT_EQ(listener.bound_calls(), 1);
  }
}

TEST(TcpListener, BindFailureDropsTheCallback) {
  auto t = testing::BuildTestServer();
  RunningListener first = Plain(t);
  const uint16_t taken = first.port();
  RunningListener second([server = t.server, taken](auto stop, BoundAddressCallback on_bound) {
    return serve_tcp(server, "127.0.0.1", taken, std::nullopt, stop, std::move(on_bound));
  });
  auto result = second.Wait();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().os_code(), EADDRINUSE);
  EXPECT_EQ(second.bound_calls(), 0);
}

TEST(TcpListener, StopShutsOpenConnectionsDown) {
  auto t = testing::BuildTestServer();
  RunningListener listener = Plain(t);
  Client idle(listener.port());
  ASSERT_EQ(testing::Echo(*idle.peer, 1), 1);
  const auto before = Clock::now();
  listener.Stop();
  EXPECT_TRUE(listener.Wait());
  EXPECT_LT(Clock::now() - before, 2s);
  EXPECT_EQ(idle.peer->NextToken(), "closed");
}

TEST(TcpListener, ThreadStillRunningAfterTheJoinLimitIsLeft) {
  auto t = testing::BuildTestServer();
  RunningListener listener = Plain(t);
  Client blocked(listener.port());
  blocked.peer->Call("block");
  t.entered->wait();
  const auto before = Clock::now();
  listener.Stop();
  EXPECT_TRUE(listener.Wait());
  EXPECT_GE(Clock::now() - before, 2s);
  t.release->count_down();  // the thread ends on its own
  EXPECT_EQ(blocked.peer->NextToken(), "closed");
}

TEST(TcpListener, IdleRulesOnTheInjectedClock) {
  {
    // A fresh listener waits at least 60 seconds, whatever its timeout.
    auto t = testing::BuildTestServer();
    FakeClock clock;
    ListenerSeams seams;
    seams.now = clock.fn();
    RunningListener listener = Plain(t, "127.0.0.1", 5s, seams);
    listener.address();
    ASSERT_TRUE(clock.ReadAgain(3));  // the first deadline is taken
    clock.Set(59s);
    ASSERT_TRUE(clock.ReadAgain(3));
    EXPECT_FALSE(listener.done());
    clock.Set(60s);
    EXPECT_TRUE(listener.Wait());
  }
  {
    // While a connection is open the loop never idles out; once the last
    // one's bookkeeping is done it ends after the timeout.
    auto t = testing::BuildTestServer();
    FakeClock clock;
    WatchedThreads watched;
    ListenerSeams seams;
    seams.now = clock.fn();
    seams.start_thread = watched.starter();
    RunningListener listener = Plain(t, "127.0.0.1", 5s, seams);
    Client client(listener.port());
    ASSERT_EQ(testing::Echo(*client.peer, 2), 2);
    clock.Set(1000s);
    ASSERT_TRUE(clock.ReadAgain(3));
    EXPECT_FALSE(listener.done());
    client.Close();
    ASSERT_TRUE(watched.WaitReleased(1));
    clock.Set(1004s);
    ASSERT_TRUE(clock.ReadAgain(3));
    EXPECT_FALSE(listener.done());
    clock.Set(1005s);
    EXPECT_TRUE(listener.Wait());
  }
}

TEST(TcpListener, ConnectionIdsInAcceptOrder) {
  auto t = testing::BuildTestServer();
  WatchedThreads watched;
  ListenerSeams seams;
  seams.start_thread = watched.starter();
  RunningListener listener = Plain(t, "127.0.0.1", std::nullopt, seams);
  for (int64_t n = 1; n <= 3; ++n) {
    Client client(listener.port());
    EXPECT_EQ(testing::Echo(*client.peer, n), n);
  }
  std::lock_guard lock(watched.mu);
  EXPECT_EQ(watched.ids, (std::vector<uint64_t>{1, 2, 3}));
}

// What a connection thread starts with: a blocking socket that sends small
// answers at once (TCP_NODELAY).
TEST(TcpListener, AcceptedSocketsBlockAndSendAtOnce) {
  auto t = testing::BuildTestServer();
  auto accepted = std::make_shared<std::atomic<int>>(-1);
  auto no_delay = std::make_shared<std::atomic<int>>(-1);
  auto non_blocking = std::make_shared<std::atomic<int>>(-1);
  ListenerSeams seams;
  seams.accept = [accepted](accept::Listener& listener) {
    auto connection = listener.Accept();
    if (connection) accepted->store(connection->fd);
    return connection;
  };
  seams.start_thread = [=](uint64_t,
                           threads::ThreadBody body) -> std::expected<std::thread, std::error_code> {
    const int fd = accepted->load();
    int on = 0;
    socklen_t length = sizeof on;
    if (getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &length) == 0) no_delay->store(on != 0);
    non_blocking->store((fcntl(fd, F_GETFL) & O_NONBLOCK) != 0);
    return std::thread(std::move(body));
  };
  RunningListener listener = Plain(t, "127.0.0.1", std::nullopt, seams);
  Client client(listener.port());
  EXPECT_EQ(testing::Echo(*client.peer, 3), 3);
  EXPECT_EQ(no_delay->load(), 1);
  EXPECT_EQ(non_blocking->load(), 0);
}

TEST(TcpListener, AcceptErrors) {
  struct Case {
    int error;
    bool ends;
    bool warns;
  };
  const Case cases[] = {
      {ECONNABORTED, false, false}, {EPERM, false, false},   {EPROTO, false, false},
      {ENETUNREACH, false, false},  {EMFILE, false, true},   {ENFILE, false, true},
      {ENOBUFS, false, true},       {ENOMEM, false, true},   {EBADF, true, false},
      {EINVAL, true, false},        {ENOTSOCK, true, false},
  };
  for (const Case& c : cases) {
    logging::ScopedCapture capture;
    auto t = testing::BuildTestServer();
    auto injected = std::make_shared<std::atomic<int>>(1);
    ListenerSeams seams;
    seams.accept = [injected, error = c.error](
                       accept::Listener& listener) -> std::expected<accept::Accepted, io::IoError> {
      if (injected->fetch_sub(1) > 0) return std::unexpected(io::IoError::FromErrno(error));
      return listener.Accept();
    };
    RunningListener listener = Plain(t, "127.0.0.1", std::nullopt, seams);
    listener.address();
    if (c.ends) {
      auto result = listener.Wait();
      ASSERT_FALSE(result) << c.error;
      EXPECT_EQ(result.error().os_code(), c.error);
      continue;
    }
    Client client(listener.port());
    EXPECT_EQ(testing::Echo(*client.peer, 5), 5) << c.error;
    EXPECT_EQ(capture.sink().WithMessage("TCP accept failed; retrying shortly").size(), c.warns ? 1u : 0u)
        << c.error;
  }
}

TEST(TcpListener, RefusedThreadClosesThatConnectionOnly) {
  logging::ScopedCapture capture;
  auto t = testing::BuildTestServer();
  WatchedThreads watched;
  watched.refuse_next = 1;
  FakeClock clock;
  ListenerSeams seams;
  seams.start_thread = watched.starter();
  seams.now = clock.fn();
  RunningListener listener = Plain(t, "127.0.0.1", 5s, seams);
  {
    Client refused(listener.port());
    EXPECT_EQ(refused.peer->NextToken(), "closed");
  }
  // The warning follows the close of the refused connection.
  for (int i = 0; i < 1000 && capture.sink().WithMessage("failed to spawn thread").empty(); ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(capture.sink().WithMessage("failed to spawn thread").size(), 1u);
  {
    Client served(listener.port());
    EXPECT_EQ(testing::Echo(*served.peer, 9), 9);
  }
  // Nothing stays counted as open: the loop idles out.
  ASSERT_TRUE(watched.WaitReleased(2));
  clock.Set(100s);
  EXPECT_TRUE(listener.Wait());
}

// Runs a plain listener in a child whose descriptors run out after one
// connection; the parent is the client.
TEST(TcpListener, RealDescriptorExhaustionIsSurvived) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer builds also check dynamic types (UBSan's vptr check). Its
  // slow path probes the object's vtable by writing it into a fresh pipe;
  // with no descriptor free the pipe fails, the vtable counts as unreadable
  // and a correct call is reported and aborts the child ("object has invalid
  // vptr"). Suppression files cannot help: they match on the dynamic type,
  // which that same probe cannot read. The injected EMFILE of AcceptErrors
  // covers these builds.
  GTEST_SKIP() << "UBSan's vptr check needs free descriptors, which this test uses up";
#endif
  auto t = testing::BuildTestServer();
  int ports[2], control[2];
  ASSERT_EQ(pipe(ports), 0);
  ASSERT_EQ(pipe(control), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ports[0]);
    close(control[1]);
    auto events = std::make_shared<logging::CapturingSink>();
    logging::SetSink(events);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::thread watcher([stop, fd = control[0]] {
      char byte;
      while (read(fd, &byte, 1) > 0) {}
      stop->store(true);
    });
    auto result = serve_tcp(t.server, "127.0.0.1", 0, std::nullopt, stop, [&](std::string address) {
      // Room for exactly one connection (the socket and its two handles):
      // the limit leaves three free descriptor numbers.
      std::set<int> open;
      for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        open.insert(std::stoi(entry.path().filename().string()));
      }
      std::erase_if(open, [](int fd) { return fcntl(fd, F_GETFD) < 0; });  // the listing's own
      int limit = 0;
      for (int free = 0; free < 3; ++limit) {
        if (!open.contains(limit)) ++free;
      }
      rlimit rl{};
      getrlimit(RLIMIT_NOFILE, &rl);
      rl.rlim_cur = static_cast<rlim_t>(limit);
      setrlimit(RLIMIT_NOFILE, &rl);
      address += "\n";
      (void)!write(ports[1], address.data(), address.size());
    });
    watcher.join();
    if (!result) _exit(1);
    // The second connection did meet the limit.
    _exit(events->WithMessage("TCP accept failed; retrying shortly").empty() ? 2 : 0);
  }
  close(ports[1]);
  close(control[0]);
  char text[64] = {};
  ASSERT_GT(read(ports[0], text, sizeof text - 1), 0);
  const std::string address(text);
  const auto port = static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
  {
    Client first(port);
    ASSERT_EQ(testing::Echo(*first.peer, 1), 1);
    Client second(port);  // waits in the backlog: accept fails with EMFILE
    second.peer->Call("echo", "Demo.v1", testing::NBatch(2));
    first.Close();  // frees the child's descriptors
    EXPECT_EQ(second.peer->Read(3), (std::vector<std::string>{"stream", "data:1", "end"}));
  }
  close(control[1]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  close(ports[0]);
}

}  // namespace
}  // namespace tazu_rpc::tcp

namespace tazu_rpc::tcp {
namespace {

// At the bound the loop accepts nothing more; a client waiting in the
// backlog sheds the oldest connection not yet answered (never an answered
// one), and each event is logged once for the burst.
TEST(TcpListener, AtTheBoundAWaitingClientShedsTheOldestUnansweredConnection) {
  logging::ScopedCapture capture;
  auto t = testing::BuildTestServer();
  WatchedThreads threads;
  ListenerSeams seams;
  seams.start_thread = threads.starter();
  seams.defer_accept = false;  // the silent peers hold their places at once, in order
  RunningListener listener = Limited(t, {.max_connections = 3, .first_request_timeout = 1h}, seams);
  Client answered(listener.port());
  ASSERT_EQ(testing::Echo(*answered.peer, 1), 1);
  Client first_silent(listener.port());
  Client second_silent(listener.port());
  ASSERT_TRUE(threads.WaitStarted(3));
  {
    Client fresh(listener.port());
    EXPECT_EQ(testing::Echo(*fresh.peer, 2), 2);
    EXPECT_EQ(ReadByte(first_silent.fd), 0) << "the oldest unanswered was shed";
  }
  ASSERT_TRUE(threads.WaitReleased(2));  // the shed one and the fresh one
  EXPECT_EQ(testing::Echo(*answered.peer, 3), 3);
  Client third_silent(listener.port());
  ASSERT_TRUE(threads.WaitStarted(5));
  {
    Client fresh(listener.port());
    EXPECT_EQ(testing::Echo(*fresh.peer, 4), 4);
    EXPECT_EQ(ReadByte(second_silent.fd), 0);
  }
  EXPECT_EQ(testing::Echo(*answered.peer, 5), 5);
  listener.Stop();
  EXPECT_TRUE(listener.Wait());
  const auto limit = capture.sink().WithMessage(kConnectionLimitMessage);
  ASSERT_EQ(limit.size(), 1u);
  EXPECT_EQ(*limit[0].field("limit"), "3");
  EXPECT_EQ(*limit[0].field("suppressed"), "0");
  EXPECT_EQ(capture.sink().WithMessage(kConnectionShedMessage).size(), 1u);
}

// The first-request deadline bounds the wait for a first request's first
// bytes only; a request that stops arriving ends by its progress window,
// and one answered in time is not cut by either later.
TEST(TcpListener, PlainConnectionsWithoutARequestInTimeAreClosedAndLoggedOnce) {
  logging::ScopedCapture capture;
  auto t = testing::BuildTestServer();
  RunningListener listener = Limited(t, {.max_connections = 16, .first_request_timeout = 300ms,
                                         .request_progress_timeout = 300ms});
  Client quick(listener.port());
  ASSERT_EQ(testing::Echo(*quick.peer, 1), 1);
  Client silent(listener.port());
  Client partial(listener.port());
  ASSERT_EQ(send(partial.fd, "\xff\xff\xff", 3, MSG_NOSIGNAL), 3);  // and no more
  EXPECT_EQ(ReadByte(silent.fd), 0);
  EXPECT_EQ(ReadByte(partial.fd), 0);
  EXPECT_EQ(testing::Echo(*quick.peer, 2), 2) << "past its deadline, answered before it";
  listener.Stop();
  EXPECT_TRUE(listener.Wait());
  const auto closed = capture.sink().WithMessage(kFirstRequestElapsedMessage);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(*closed[0].field("timeout_ms"), "300");
  const auto stalled = capture.sink().WithMessage(kRequestStalledMessage);
  ASSERT_EQ(stalled.size(), 1u);
  EXPECT_EQ(*stalled[0].field("timeout_ms"), "300");
  EXPECT_TRUE(capture.sink().WithMessage(server::kServeLoopFailedMessage).empty());
}

// A first request that keeps arriving at a steady rate is never cut,
// however long it takes: the first-request deadline (here a tenth of its
// length) bounds only the wait for its first bytes.
TEST(TcpListener, AFirstRequestLongerThanTheFirstRequestDeadlineArrivesWhole) {
  auto t = testing::BuildTestServer();
  RunningListener listener = Limited(t, {.max_connections = 16, .first_request_timeout = 200ms,
                                         .request_progress_timeout = 1s});
  Client client(listener.port());
  // An echo of 40 kB (its metadata padded), in about 2 seconds: 8 pieces
  // 250 ms apart, each above the progress quantum.
  MetadataMap metadata = testing::CallMetadata("echo", "Demo.v1");
  metadata["x-padding"] = std::string(40000, 'x');
  wire::VectorSink request;
  auto params = testing::NBatch(7);
  auto out = wire::IpcStreamWriter::Open(request, params->schema());
  ASSERT_TRUE(out && (*out)->WriteBatch(*params, &metadata) && (*out)->Finish());
  const std::vector<uint8_t>& bytes = request.bytes();
  const size_t piece = (bytes.size() + 7) / 8;
  for (size_t at = 0; at < bytes.size(); at += piece) {
    const size_t n = std::min(piece, bytes.size() - at);
    ASSERT_EQ(send(client.fd, bytes.data() + at, n, MSG_NOSIGNAL), static_cast<ssize_t>(n));
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_EQ(client.peer->Read(3), (std::vector<std::string>{"stream", "data:1", "end"}));
}

// Peers that reset their connections would have the serve loop warn once
// for each: the first is logged with its error, the rest of the burst only
// counted.
TEST(TcpListener, ServeLoopFailuresAreLoggedOncePerBurst) {
  logging::ScopedCapture capture;
  auto t = testing::BuildTestServer();
  WatchedThreads threads;
  ListenerSeams seams;
  seams.start_thread = threads.starter();
  RunningListener listener = Limited(t, {.max_connections = 16, .first_request_timeout = 1h}, seams);
  constexpr int kPeers = 6;
  for (int i = 0; i < kPeers; ++i) {
    Client peer(listener.port());
    // The start of a request, then a reset.
    ASSERT_EQ(send(peer.fd, "\xff\xff\xff", 3, MSG_NOSIGNAL), 3);
    const linger reset{.l_onoff = 1, .l_linger = 0};
    ASSERT_EQ(setsockopt(peer.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
  }
  ASSERT_TRUE(threads.WaitReleased(kPeers));
  Client honest(listener.port());
  EXPECT_EQ(testing::Echo(*honest.peer, 1), 1);
  listener.Stop();
  EXPECT_TRUE(listener.Wait());
  const auto failed = capture.sink().WithMessage(server::kServeLoopFailedMessage);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].target, server::kServeLoopTarget);
  EXPECT_NE(failed[0].field("error")->find("Connection reset by peer"), std::string::npos)
      << *failed[0].field("error");
  EXPECT_EQ(*failed[0].field("suppressed"), "0");
}

TEST(TcpConnectionLimits, AQuarterOfTheDescriptorsAboveTheReserve) {
  EXPECT_EQ(TcpConnectionLimits::ForDescriptorLimit(256).max_connections, 16u);
  EXPECT_EQ(TcpConnectionLimits::ForDescriptorLimit(1024).max_connections, 80u);
  EXPECT_EQ(TcpConnectionLimits::ForDescriptorLimit(10).max_connections, 1u);
  EXPECT_EQ(TcpConnectionLimits::ForDescriptorLimit(UINT64_MAX).max_connections, kMaxTcpConnections);
  EXPECT_EQ(TcpConnectionLimits::ForDescriptorLimit(256).first_request_timeout, 30s);
}

}  // namespace
}  // namespace tazu_rpc::tcp

namespace tazu_rpc::tcp {
namespace {

// Starts connection threads and records, in order, the ids whose task was
// released (bookkeeping done). `gate_start` holds a thread before it serves;
// `gate_release` holds a finished one before its bookkeeping.
struct ReleaseOrder {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<uint64_t> released;
  std::map<uint64_t, std::shared_ptr<std::latch>> gate_start;
  std::map<uint64_t, std::shared_ptr<std::latch>> gate_release;

  ListenerSeams::ThreadStarter starter() {
    return [this](uint64_t id, threads::ThreadBody body) -> std::expected<std::thread, std::error_code> {
      std::shared_ptr<std::latch> before;
      std::shared_ptr<std::latch> after;
      {
        std::lock_guard lock(mu);
        if (auto it = gate_start.find(id); it != gate_start.end()) before = it->second;
        if (auto it = gate_release.find(id); it != gate_release.end()) after = it->second;
      }
      return std::thread([this, id, before, after, body = std::move(body)]() mutable {
        if (before) before->wait();
        body();
        if (after) after->wait();
        body = nullptr;
        std::lock_guard lock(mu);
        released.push_back(id);
        changed.notify_all();
      });
    };
  }
  bool WaitReleased(uint64_t id) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, 20s, [&] { return std::ranges::find(released, id) != released.end(); });
  }
  bool WaitCount(size_t count) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, 20s, [&] { return released.size() >= count; });
  }
  std::vector<uint64_t> Released() {
    std::lock_guard lock(mu);
    return released;
  }
};

// Reads until the server ends the connection: whether it did (a close or a
// reset) within 20 seconds; what arrived before is added to `bytes`.
bool EndedByServer(int fd, size_t* bytes = nullptr) {
  timeval guard{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  std::vector<char> buffer(1 << 16);
  while (true) {
    const ssize_t got = recv(fd, buffer.data(), buffer.size(), 0);
    if (got > 0) {
      if (bytes) *bytes += static_cast<size_t>(got);
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    return got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }
}

void SendOneByte(int fd) { ASSERT_EQ(send(fd, "\xff", 1, MSG_NOSIGNAL), 1); }

// A call answered with more than the socket buffers hold, never read past
// its first byte (which shows the answer is being written).
void AskForMoreThanItReads(Client& client) {
  client.peer->Call("big", "Demo.v1", testing::NBatch(32 << 20));
  timeval guard{20, 0};
  setsockopt(client.fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  char first;
  ASSERT_EQ(recv(client.fd, &first, 1, MSG_PEEK), 1);
}

// At the bound a waiting client sheds a peer that waits on itself, whatever
// it waits in (the oldest silent one before answered ones is shown above),
// and is served.
TEST(TcpListener, AtTheBoundEveryKindOfPeerWaitingOnItselfIsShed) {
  struct Row {
    const char* name;
    std::function<void(Client&)> become;
  };
  const Row rows[] = {
      {"silent", [](Client&) {}},
      {"slow first request",
       [](Client& c) { ASSERT_EQ(send(c.fd, "\xff\xff\xff", 3, MSG_NOSIGNAL), 3); }},
      {"answered then idle", [](Client& c) { ASSERT_EQ(testing::Echo(*c.peer, 1), 1); }},
      {"answered then one byte",
       [](Client& c) {
         ASSERT_EQ(testing::Echo(*c.peer, 1), 1);
         SendOneByte(c.fd);
       }},
      {"not reading", AskForMoreThanItReads},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    logging::ScopedCapture capture;
    auto t = testing::BuildTestServer();
    ReleaseOrder order;
    ListenerSeams seams;
    seams.start_thread = order.starter();
    seams.defer_accept = false;  // the silent peer holds its place at once
    RunningListener listener = Limited(t, {.max_connections = 1, .first_request_timeout = 1h,
                                           .idle_timeout = 1h, .write_timeout = 1h}, seams);
    Client peer(listener.port());
    row.become(peer);
    // A client that comes within a second of the peer's last bytes may be
    // refused first (the peer is not yet stalled when the client has waited
    // its second): it is answered all the same, and comes again.
    std::optional<Client> fresh;
    for (int attempt = 0; attempt < 2; ++attempt) {
      fresh.emplace(listener.port());
      if (testing::Echo(*fresh->peer, 2) == 2) break;
      fresh.reset();
    }
    EXPECT_TRUE(fresh.has_value()) << "served";
    // The shed one gave its place back before the fresh one was accepted;
    // its thread may record that it ended a moment after the answer.
    ASSERT_TRUE(order.WaitReleased(1));
    EXPECT_EQ(order.Released(), std::vector<uint64_t>{1});
    EXPECT_TRUE(EndedByServer(peer.fd));
    listener.Stop();
    EXPECT_TRUE(listener.Wait());
    EXPECT_EQ(capture.sink().WithMessage(kConnectionShedMessage).size(), 1u);
    EXPECT_TRUE(capture.sink().WithMessage(server::kServeLoopFailedMessage).empty());
  }
}

// A peer that takes its answer and, just before its idle grace ends, sends
// one byte of a next request and no more gains no second window by it: a
// client that came as the answer left, and waits at the bound meanwhile,
// is served within its wait, not refused. The byte is no progress, and the
// peer is due stall_after from its answer; were it due only a whole stall
// window after the byte, the client's wait would end first. (Should the
// byte come late on a loaded machine, the peer is idle by then, due all
// the same.)
TEST(TcpListener, AtTheBoundAByteJustBeforeTheIdleGraceEndsBuysThePeerNoSecondWindow) {
  logging::ScopedCapture capture;
  auto t = testing::BuildTestServer();
  ReleaseOrder order;
  ListenerSeams seams;
  seams.start_thread = order.starter();
  RunningListener listener = Limited(
      t, {.max_connections = 1, .first_request_timeout = 1h, .idle_timeout = 1h, .write_timeout = 1h},
      seams);
  Client peer(listener.port());
  ASSERT_EQ(testing::Echo(*peer.peer, 1), 1);
  const auto answered = std::chrono::steady_clock::now();
  Client fresh(listener.port());
  int64_t echoed = 0;
  std::thread client([&] { echoed = testing::Echo(*fresh.peer, 2); });
  std::this_thread::sleep_until(answered + admission::Shedding{}.idle_grace - 100ms);
  SendOneByte(peer.fd);
  client.join();
  EXPECT_EQ(echoed, 2) << "served at its first attempt";
  ASSERT_TRUE(order.WaitReleased(1));
  EXPECT_TRUE(EndedByServer(peer.fd));
  listener.Stop();
  EXPECT_TRUE(listener.Wait());
  EXPECT_TRUE(capture.sink().WithMessage(kConnectionRefusedMessage).empty());
  EXPECT_EQ(capture.sink().WithMessage(kConnectionShedMessage).size(), 1u);
}

// A peer that keeps taking its answer, a little at a time but well above
// the progress floor, is progressing: it keeps its place, and a client
// waiting at the bound is refused (accepted and closed without a byte)
// instead of cutting the answer; the answer then arrives whole.
TEST(TcpListener, AtTheBoundAPeerTakingItsAnswerSlowlyKeepsItsPlace) {
  logging::ScopedCapture capture;
  auto t = testing::BuildTestServer();
  RunningListener listener = Limited(t, {.max_connections = 1, .first_request_timeout = 1h,
                                         .idle_timeout = 1h, .write_timeout = 1h});
  constexpr size_t kAnswer = 16 << 20;
  Client slow(listener.port());
  slow.peer->Call("big", "Demo.v1", testing::NBatch(kAnswer));
  std::latch reading(1);
  std::atomic<bool> refused{false};
  size_t taken = 0;
  std::thread reader([&] {
    // 16 KiB every 50 ms, about 320 KiB a second, until the waiting client
    // was refused; then the rest at once.
    std::vector<char> chunk(16 << 10);
    bool first = true;
    while (true) {
      const ssize_t got = recv(slow.fd, chunk.data(), chunk.size(), 0);
      if (got <= 0) break;
      taken += static_cast<size_t>(got);
      if (std::exchange(first, false)) reading.count_down();
      if (taken > kAnswer) break;
      if (!refused.load()) std::this_thread::sleep_for(50ms);
    }
    if (first) reading.count_down();
  });
  reading.wait();
  {
    Client waiting(listener.port());
    waiting.peer->Call("echo", "Demo.v1", testing::NBatch(2));
    size_t answer_bytes = 0;
    EXPECT_TRUE(EndedByServer(waiting.fd, &answer_bytes));
    EXPECT_EQ(answer_bytes, 0u);
    refused.store(true);
  }
  reader.join();
  EXPECT_GT(taken, kAnswer) << "the slow reader's answer arrived whole";
  listener.Stop();
  EXPECT_TRUE(listener.Wait());
  EXPECT_TRUE(capture.sink().WithMessage(kConnectionShedMessage).empty());
  EXPECT_EQ(capture.sink().WithMessage(kConnectionRefusedMessage).size(), 1u);
}

// An idle connection that gives way at the bound ends with a FIN, and what
// its client sent before it saw the FIN (a next request already on its
// way) is read away: the client never meets a reset.
TEST(TcpListener, AnIdleVictimEndsWithAFinAndItsNextRequestIsReadAway) {
  logging::ScopedCapture capture;
  auto t = testing::BuildTestServer();
  RunningListener listener = Limited(t, {.max_connections = 1, .first_request_timeout = 1h,
                                         .idle_timeout = 1h, .write_timeout = 1h});
  Client idle(listener.port());
  ASSERT_EQ(testing::Echo(*idle.peer, 1), 1);
  Client fresh(listener.port());
  fresh.peer->Call("echo", "Demo.v1", testing::NBatch(2));
  EXPECT_EQ(ReadByte(idle.fd), 0) << "a FIN";
  idle.peer->Call("echo", "Demo.v1", testing::NBatch(3));
  ASSERT_EQ(shutdown(idle.fd, SHUT_WR), 0);
  EXPECT_EQ(fresh.peer->Read(3), (std::vector<std::string>{"stream", "data:1", "end"}));
  // Both ends closed, orderly: no error on the socket, and still the end of input.
  tcp_info info{};
  for (int i = 0; i < 20000; ++i) {
    socklen_t length = sizeof info;
    ASSERT_EQ(getsockopt(idle.fd, IPPROTO_TCP, TCP_INFO, &info, &length), 0);
    if (info.tcpi_state == TCP_CLOSE) break;
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(info.tcpi_state, TCP_CLOSE);
  int error = 0;
  socklen_t length = sizeof error;
  ASSERT_EQ(getsockopt(idle.fd, SOL_SOCKET, SO_ERROR, &error, &length), 0);
  EXPECT_EQ(error, 0) << std::strerror(error);
  EXPECT_EQ(ReadByte(idle.fd), 0);
  listener.Stop();
  EXPECT_TRUE(listener.Wait());
  EXPECT_EQ(capture.sink().WithMessage(kConnectionShedMessage).size(), 1u);
}

// Nothing that holds a session, runs a call or has its request bytes in the
// socket is shed, and a victim still ending does not stop the next shed.
// With nothing to shed a waiting client is accepted and closed.
TEST(TcpListener, AtTheBoundArrivedRequestsRunningCallsAndSessionsAreKeptAndClientsRefused) {
  logging::ScopedCapture capture;
  auto t = testing::BuildTestServer();
  ReleaseOrder order;
  auto unserved = std::make_shared<std::latch>(1);
  order.gate_start[3] = unserved;
  ListenerSeams seams;
  seams.start_thread = order.starter();
  RunningListener listener = Limited(
      t, {.max_connections = 3, .first_request_timeout = 1h, .idle_timeout = 1h, .write_timeout = 1h},
      seams, Configured());
  Client holder(listener.port());
  holder.peer->Call("hold");
  ASSERT_EQ(holder.peer->Read(3), (std::vector<std::string>{"stream", "data:1", "end"}));
  Client running(listener.port());
  running.peer->Call("block");
  t.entered->wait();
  Client arrived(listener.port());  // its thread has not read it yet
  arrived.peer->Call("echo", "Demo.v1", testing::NBatch(3));

  // Three clients that came together are refused together, each after its
  // own wait: one refused does not start the next one's wait again.
  std::vector<std::unique_ptr<Client>> refused;
  for (int i = 0; i < 3; ++i) {
    refused.push_back(std::make_unique<Client>(listener.port()));
    refused.back()->peer->Call("echo", "Demo.v1", testing::NBatch(4));
  }
  std::vector<std::chrono::steady_clock::time_point> ended;
  for (const auto& client : refused) {
    size_t answer_bytes = 0;
    EXPECT_TRUE(EndedByServer(client->fd, &answer_bytes));
    EXPECT_EQ(answer_bytes, 0u);
    ended.push_back(std::chrono::steady_clock::now());
  }
  EXPECT_LT(ended.back() - ended.front(), admission::Shedding{}.refuse_after);

  unserved->count_down();
  EXPECT_EQ(arrived.peer->Read(3), (std::vector<std::string>{"stream", "data:1", "end"}));
  t.release->count_down();
  EXPECT_EQ(running.peer->Read(3), (std::vector<std::string>{"stream", "data:1", "end"}));
  EXPECT_EQ(testing::Echo(*holder.peer, 5), 5);
  EXPECT_TRUE(capture.sink().WithMessage(kConnectionShedMessage).empty());
  const auto refusals = capture.sink().WithMessage(kConnectionRefusedMessage);
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_EQ(*refusals[0].field("limit"), "3");
  listener.Stop();
  EXPECT_TRUE(listener.Wait());
}

// The victims shed first, the oldest two, do not end until the test lets
// them; the fresh client is served all the same.
TEST(TcpListener, AShedVictimStillEndingDoesNotBlockTheNextShed) {
  auto t = testing::BuildTestServer();
  ReleaseOrder order;
  auto ending = std::make_shared<std::latch>(1);
  order.gate_release[1] = ending;
  order.gate_release[2] = ending;
  ListenerSeams seams;
  seams.start_thread = order.starter();
  RunningListener listener = Limited(t, {.max_connections = 3, .first_request_timeout = 1h}, seams);
  Client first(listener.port());
  Client second(listener.port());
  Client third(listener.port());
  {
    Client fresh(listener.port());
    EXPECT_EQ(testing::Echo(*fresh.peer, 1), 1);
  }
  ending->count_down();
  listener.Stop();
  EXPECT_TRUE(listener.Wait());
}

// A session holder without a configured identity is spared nothing for
// its sessions: anybody may come as one, as often as its share of sessions
// allows. It is closed when its idle time passes, and at the bound it gives
// way as idle to a fresh client.
TEST(TcpListener, AnAnonymousSessionHolderIdlesLikeAnyConnection) {
  auto t = testing::BuildTestServer();
  {
    RunningListener listener =
        Limited(t, {.max_connections = 16, .first_request_timeout = 1h, .idle_timeout = 300ms});
    Client holder(listener.port());
    holder.peer->Call("hold");
    ASSERT_EQ(holder.peer->Read(3), (std::vector<std::string>{"stream", "data:1", "end"}));
    EXPECT_EQ(ReadByte(holder.fd), 0);
    listener.Stop();
    EXPECT_TRUE(listener.Wait());
  }
  {
    RunningListener listener =
        Limited(t, {.max_connections = 1, .first_request_timeout = 1h, .idle_timeout = 1h});
    Client holder(listener.port());
    holder.peer->Call("hold");
    ASSERT_EQ(holder.peer->Read(3), (std::vector<std::string>{"stream", "data:1", "end"}));
    Client fresh(listener.port());
    EXPECT_EQ(testing::Echo(*fresh.peer, 1), 1);
    EXPECT_EQ(ReadByte(holder.fd), 0);
    listener.Stop();
    EXPECT_TRUE(listener.Wait());
  }
  t.held.reset();
}

// After the first answer: a connection silent for the idle time between
// requests is closed unless it holds a session of its own (its caller has a
// configured identity); a request without progress for its window, and a
// write whose answer the peer does not take for the write deadline, end
// their connections. Each is logged once for the burst.
TEST(TcpListener, IdleAndStalledConnectionsEndOnTheirDeadlinesSessionHoldersStay) {
  logging::ScopedCapture capture;
  auto t = testing::BuildTestServer();
  ReleaseOrder order;
  ListenerSeams seams;
  seams.start_thread = order.starter();
  RunningListener listener = Limited(t,
                                     {.max_connections = 16,
                                      .first_request_timeout = 1h,
                                      .idle_timeout = 300ms,
                                      .write_timeout = 300ms,
                                      .request_progress_timeout = 300ms},
                                     seams, Configured());
  Client holder(listener.port());  // id 1
  holder.peer->Call("hold");
  ASSERT_EQ(holder.peer->Read(3), (std::vector<std::string>{"stream", "data:1", "end"}));
  Client idle(listener.port());  // 2
  ASSERT_EQ(testing::Echo(*idle.peer, 2), 2);
  Client partial(listener.port());  // 3
  ASSERT_EQ(testing::Echo(*partial.peer, 3), 3);
  SendOneByte(partial.fd);
  Client not_reading(listener.port());  // 4
  AskForMoreThanItReads(not_reading);

  EXPECT_EQ(ReadByte(idle.fd), 0);
  EXPECT_EQ(ReadByte(partial.fd), 0);
  ASSERT_TRUE(order.WaitReleased(4));
  // Idle for longer than the others, and kept.
  EXPECT_EQ(testing::Echo(*holder.peer, 5), 5);
  t.held.reset();  // the session is gone
  EXPECT_EQ(ReadByte(holder.fd), 0);
  listener.Stop();
  EXPECT_TRUE(listener.Wait());
  const auto idled = capture.sink().WithMessage(kIdleClosedMessage);
  ASSERT_EQ(idled.size(), 1u);
  EXPECT_EQ(*idled[0].field("timeout_ms"), "300");
  const auto stalled = capture.sink().WithMessage(kWriteStalledMessage);
  ASSERT_EQ(stalled.size(), 1u);
  EXPECT_EQ(*stalled[0].field("timeout_ms"), "300");
  const auto request = capture.sink().WithMessage(kRequestStalledMessage);
  ASSERT_EQ(request.size(), 1u);
  EXPECT_EQ(*request[0].field("timeout_ms"), "300");
  EXPECT_TRUE(capture.sink().WithMessage(server::kServeLoopFailedMessage).empty());
}

}  // namespace
}  // namespace tazu_rpc::tcp
