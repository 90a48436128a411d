#include "tazu_rpc/http/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "http/request_parser.h"
#include "logging/log.h"
#include "runtime_asio.h"
#include "tazu_rpc/http/outer_layer.h"
#include "tazu_rpc/http/state.h"

namespace tazu_rpc::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// ---------------------------------------------------------------------------
// Listener

Result<HttpListener> HttpListener::bind(const net::SocketAddress& address, uint32_t scope_id) {
  sockaddr_storage storage{};
  const unsigned length = address.ToSockaddr(&storage, scope_id);
  const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto fail = [&](int fd_to_close) {
    const std::string text = std::strerror(errno);
    if (fd_to_close >= 0) ::close(fd_to_close);
    return errors::Fail(RpcError::WithMessage("IOError", "bind " + address.ToString() + ": " + text));
  };
  if (fd < 0) return fail(-1);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) return fail(fd);
  // A deep backlog: at the connection bound new clients wait there while
  // room is made, and peers that reconnect as fast as they are shed would
  // otherwise keep it full, so that an honest client's connection attempts
  // are dropped before the server could see them.
  if (::listen(fd, SOMAXCONN) != 0) return fail(fd);
  sockaddr_storage bound{};
  socklen_t bound_length = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_length);
  auto local = net::SocketAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&bound));
  return HttpListener(fd, local.value_or(address));
}

HttpListener::HttpListener(HttpListener&& other) noexcept : fd_(other.fd_), local_(other.local_) {
  other.fd_ = -1;
}

HttpListener& HttpListener::operator=(HttpListener&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    local_ = other.local_;
    other.fd_ = -1;
  }
  return *this;
}

HttpListener::~HttpListener() {
  if (fd_ >= 0) ::close(fd_);
}

int HttpListener::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

// ---------------------------------------------------------------------------
// Connections

namespace {

constexpr std::string_view kTarget = kHttpTarget;

std::string PathOf(std::string_view target) {
  const size_t query = target.find('?');
  std::string path(target.substr(0, query));
  return path.empty() ? "/" : path;
}

std::string PeerText(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v6()) return "[" + address.to_string() + "]:" + std::to_string(endpoint.port());
  return address.to_string() + ":" + std::to_string(endpoint.port());
}

class Server;

constexpr auto kAcceptRetryWait = std::chrono::milliseconds(50);

// Accept failures that last until descriptors or memory are freed.
bool OutOfResources(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == std::errc::too_many_files_open_in_system ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

// Without a reading of the physical memory, a bound that a small machine
// can hold.
constexpr uint64_t kMaxConnectionsUnknownMemory = 4096;

size_t DefaultMaxConnections(size_t max_head_bytes) {
  rlimit limit{};
  uint64_t descriptors = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0)
    descriptors = limit.rlim_cur == RLIM_INFINITY ? uint64_t{1} << 20 : limit.rlim_cur;
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGE_SIZE);
  const uint64_t memory =
      pages > 0 && page_size > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size) : 0;
  return default_max_connections(descriptors, memory, max_head_bytes);
}

// The steady clock's reading, for the order in which connections waited.
uint64_t Now() {
  return static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

// How long a connection waits before it may be asked to make room, in the
// steady clock's ticks: a just-accepted client may not have sent its head
// yet, nor one just answered its next request, even on a loaded machine;
// and peers that reconnect as soon as they are shed cannot churn the
// places faster than the bound in this time.
constexpr uint64_t kShedAfter =
    std::chrono::steady_clock::duration(std::chrono::milliseconds(500)).count();
// And how long a kept-alive one must have waited after its answer: before,
// a client in the middle of a sequence of requests may be about to send its
// next on it, and a request on a connection closed under it fails; peers
// that reconnect as fast as they are shed are always newer than it.
constexpr uint64_t kIdleAfter = std::chrono::steady_clock::duration(std::chrono::seconds(2)).count();
// Until then a kept-alive one is asked only while none is arriving (those
// not yet asked soon may be): a client taking its time between two
// requests of a sequence (a busy machine delays it by seconds) would lose
// the next one, in flight as it is closed, while a peer whose request is
// still arriving loses only its place.
constexpr uint64_t kIdleLongAfter = std::chrono::steady_clock::duration(std::chrono::seconds(10)).count();

// The connections waiting in `listener`'s backlog (one at least, when that
// is unknown).
size_t Backlog(int listener) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(listener, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return 1;
  return std::max<size_t>(1, info.tcpi_unacked);
}

// A warning about a condition that comes in bursts (a flood of connections):
// logged when it first occurs, then not again until it has been quiet for a
// while, so that a flood costs a line and not a line per socket.
class BurstWarning {
 public:
  bool due() {
    const auto now = std::chrono::steady_clock::now();
    const bool quiet = !last_ || now - *last_ >= kQuiet;
    last_ = now;
    return quiet;
  }

 private:
  static constexpr auto kQuiet = std::chrono::seconds(10);
  std::optional<std::chrono::steady_clock::time_point> last_;
};

// The fate of one request's route job, decided once.
struct JobFate {
  static constexpr int kPending = 0, kStarted = 1, kAbandoned = 2;
  std::atomic<int> state{kPending};
};

class Connection;

// The connection's socket as the request's reads see it: it notes what each
// read received, on the connection's own account (a read may have taken
// bytes off the socket that its completion has not yet delivered), and fails
// a read begun while the connection is being shed.
class ReadSide {
 public:
  using executor_type = tcp::socket::executor_type;
  explicit ReadSide(Connection& connection) : connection_(connection) {}
  executor_type get_executor();
  template <class MutableBuffers, class Handler>
  void async_read_some(const MutableBuffers& buffers, Handler&& handler);

 private:
  Connection& connection_;
};

// Where a connection stands, for the server's choice of one to shed at its
// bound: the idle ones go first, then those whose request is still arriving,
// and a writing one passes the request on; one whose request has arrived is
// never asked.
enum class Standing : uint8_t {
  // Kept alive after an answer, and nothing of a next request received.
  kIdle,
  // Waiting for a head or a body, or receiving one.
  kArriving,
  kWriting,
  // The request has arrived and is served, or the connection is closing.
  kBusy,
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<Server> server, tcp::socket socket);
  void start() { read_head(); }
  // Posted by the server when it drains.
  void drain();
  // Posted by the server when it aborts: closes at once.
  void abort();
  // Posted by the server at its connection bound, after mark_asked
  // returned `wait`: closes the connection while its request has not
  // arrived whole, else asks the server for another one. The request is
  // posted, so it may find the connection in a later wait (an answer it was
  // writing has ended and it is now idle, just answered): that one was not
  // chosen, and is not shed for it.
  void yield(uint64_t wait);

  // For the server's choice (under its lock): where the connection stands,
  // and the steady clock's reading when it began to wait for its head, so
  // that a smaller one has waited longer.
  Standing standing() const { return standing_.load(); }
  uint64_t waiting_since() const { return waiting_since_.load(); }
  // Which of the connection's waits for a head (each begun by read_head)
  // that standing and time belong to.
  uint64_t wait_number() const { return wait_number_.load(); }
  // Asked to yield, and not a candidate again until its next request.
  bool asked() const { return asked_.load(); }
  void mark_asked() { asked_.store(true); }

 private:
  friend class ReadSide;
  void read_head();
  // Reads (on) into the current parser.
  void read_head_part();
  void on_head(beast::error_code ec);
  // Runs the matched route's head step; the body is read only once it
  // accepted the request.
  void run_head_step(uint64_t body_limit);
  void read_body_after_head(uint64_t body_limit);
  void read_body();
  void parse_body();
  void on_body(beast::error_code ec);
  void dispatch(BodyOutcome outcome);
  // What the connection waits for, each with its own deadline. The timer
  // is never cancelled when one wait ends and the next begins: cancelling
  // completes the pending wait at once, and on a loop with idle threads
  // that wakes one of them for nothing, several times per request. The
  // timer rings no later than a deadline and at most the head timeout
  // ahead, so every later deadline (none is shorter) is at or after it; a
  // ring before the deadline only sets it again.
  // A body has its own deadline, from its last byte received, besides the
  // request timeout: it ends at whichever comes first.
  enum class Wait { kNone, kHead, kRequest, kBody, kWrite, kLinger };
  void expect(Wait wait, std::chrono::steady_clock::duration within);
  void expect_body();
  void expect_until(Wait wait, std::chrono::steady_clock::time_point until,
                    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
  void expect_nothing() { wait_ = Wait::kNone; }
  // Sets the timer for the deadline, or the head timeout from `now` if that
  // comes first.
  void arm(std::chrono::steady_clock::time_point now);
  void on_deadline();
  void on_timeout();
  // Nothing of a next request has arrived, in the buffer or the socket;
  // only sound while no read is pending.
  bool nothing_received();
  // Bytes wait in the socket: asked to yield, a read cancelled before it
  // took them leaves a request that may be whole.
  bool more_waiting();
  // A read received `bytes` (on the connection's strand).
  void received(size_t bytes);
  // Closes a connection whose request had not arrived when asked to yield.
  void shed();
  void publish(Standing standing) { standing_.store(standing); }
  using ResponseMessage = bhttp::response<bhttp::vector_body<uint8_t>>;
  using ResponseSerializer = bhttp::response_serializer<bhttp::vector_body<uint8_t>>;
  void write(HttpResponse response, bool close_after);
  void write_part(std::shared_ptr<ResponseMessage> message,
                  std::shared_ptr<ResponseSerializer> serializer, bool close_after);
  // An exception escaped building or writing an answer: a 500 when nothing
  // of it went out yet, then the connection ends either way, so that its
  // slot is never left with no wait and no close.
  void answer_failed(std::string_view error);
  // Sends nothing more and discards what the client still sends for a
  // moment, so that a client still writing its request reads the answer
  // instead of a reset; then close().
  void linger_close();
  // Reads and drops what arrives until the peer ends or the linger
  // deadline closes the connection; one scratch buffer serves every read.
  using Scratch = std::array<char, 16384>;
  void discard_input(std::shared_ptr<Scratch> scratch);
  void close();

  std::shared_ptr<Server> server_;
  tcp::socket socket_;
  ReadSide reader_{*this};
  asio::steady_timer timer_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  std::optional<std::string> peer_;

  // The request being served.
  HttpRequest request_;
  Router::Match match_;
  OuterLayerRequest kept_;
  bool keep_alive_ = true;
  bool layered_ = false;
  bool is_head_ = false;
  bool reading_body_ = false;
  bool continuing_ = false;
  std::shared_ptr<JobFate> fate_;
  Wait wait_ = Wait::kNone;
  std::chrono::steady_clock::time_point wait_until_;
  std::chrono::steady_clock::time_point request_until_;
  bool timer_armed_ = false;
  std::chrono::steady_clock::time_point timer_at_;
  uint64_t timer_generation_ = 0;

  bool idle_ = true;
  bool draining_ = false;
  bool closed_ = false;
  bool writing_ = false;
  bool lingering_ = false;
  // Asked to yield while reading: the pending read is cancelled, and its
  // completion tells whether the request had arrived.
  bool shedding_ = false;
  bool answered_ = false;
  std::atomic<Standing> standing_{Standing::kBusy};
  // Some of the current answer went out; its stand-in 500 is being written.
  bool answer_begun_ = false;
  bool answer_failing_ = false;
  std::atomic<uint64_t> waiting_since_{0};
  std::atomic<bool> asked_{false};
  std::atomic<uint64_t> wait_number_{0};
};

ReadSide::executor_type ReadSide::get_executor() { return connection_.socket_.get_executor(); }

template <class MutableBuffers, class Handler>
void ReadSide::async_read_some(const MutableBuffers& buffers, Handler&& handler) {
  Connection& c = connection_;
  if (c.shedding_) {
    asio::post(c.socket_.get_executor(),
               beast::bind_front_handler(std::forward<Handler>(handler),
                                         beast::error_code(asio::error::operation_aborted), size_t{0}));
    return;
  }
  // The handler holds the connection.
  c.socket_.async_read_some(buffers, [&c, handler = std::forward<Handler>(handler)](
                                         beast::error_code ec, size_t bytes) mutable {
    if (bytes > 0) c.received(bytes);
    std::move(handler)(ec, bytes);
  });
}

class Server : public std::enable_shared_from_this<Server> {
 public:
  Server(runtime::Runtime& runtime, std::shared_ptr<const Router> router, ServeOptions options)
      : runtime_(runtime),
        io_(runtime::io_context(runtime)),
        router_(std::move(router)),
        acceptor_(asio::make_strand(io_)),
        retry_(acceptor_.get_executor()),
        options_(options),
        max_connections_(std::max<size_t>(
            1, options.max_connections.value_or(DefaultMaxConnections(options.max_head_bytes)))) {
    if (!options_.request_timeout) {
      options_.request_timeout = router_->state() ? router_->state()->request_timeout
                                                  : std::chrono::seconds(30);
    }
    options_.head_timeout = std::min(options_.head_timeout, *options_.request_timeout);
    options_.body_progress_timeout = std::min(options_.body_progress_timeout, *options_.request_timeout);
    options_.write_progress_timeout = std::min(options_.write_progress_timeout, *options_.request_timeout);
  }

  Result<void> open(int fd) {
    boost::system::error_code ec;
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
    const tcp protocol = storage.ss_family == AF_INET6 ? tcp::v6() : tcp::v4();
    acceptor_.assign(protocol, fd, ec);
    if (ec) {
      ::close(fd);
      return errors::Fail(RpcError::WithMessage("IOError", "listen: " + ec.message()));
    }
    return {};
  }

  void accept() {
    switch (admit()) {
      case Admission::kAccept: break;
      case Admission::kRecheck: accept_shortly(); return;
      case Admission::kPaused: return;
    }
    acceptor_.async_accept(
        asio::make_strand(io_), [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
          if (ec) {
            if (ec == asio::error::operation_aborted || !self->acceptor_.is_open()) {
              self->accept_ended();
              return;
            }
            if (!OutOfResources(ec)) {
              // That connection failed; the next one may not.
              self->accept();
              return;
            }
            // The waiting connection stays in the backlog, so accepting again
            // at once would fail again at once, for as long as descriptors
            // or memory are short: wait a moment first.
            if (self->accept_warning_.due()) {
              logging::Log(logging::Level::kWarn, kTarget,
                           "could not accept an HTTP connection; retrying shortly",
                           {{"error", ec.message()}});
            }
            self->accept_shortly();
            return;
          }
          auto connection = std::make_shared<Connection>(self, std::move(socket));
          bool stopping;
          {
            std::lock_guard lock(self->mu_);
            stopping = self->stopping_;
            if (!stopping) self->connections_.insert(connection);
          }
          if (stopping) {
            // Accepted as the stop began: the socket closes with the connection
            // object, and no accept follows.
            self->accept_ended();
            return;
          }
          connection->start();
          self->accept();
        });
  }

  void stop() {
    asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
      boost::system::error_code ignored;
      self->acceptor_.close(ignored);
      self->retry_.cancel();
      // A paused accept has no operation left to end with the close.
      if (self->paused_) self->accept_ended();
    });
    std::vector<std::shared_ptr<Connection>> connections;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      connections.assign(connections_.begin(), connections_.end());
    }
    for (auto& c : connections) c->drain();
  }

  // Stops accepting and closes every connection now; the answers of jobs
  // still running are dropped. The drain ends at once: the closes run on
  // the I/O threads, or go with the runtime's shutdown when it stops them
  // first, so serve never waits for an event loop that may no longer run.
  // The server lets its connections go here: a close that goes with the
  // shutdown never runs, and a connection it would have let go would hold
  // the server, and the server it, for ever.
  void abort() {
    stop();
    std::vector<std::shared_ptr<Connection>> connections;
    {
      std::lock_guard lock(mu_);
      aborted_ = true;
      connections.assign(connections_.begin(), connections_.end());
      connections_.clear();
      done_.notify_all();
    }
    for (auto& c : connections) c->abort();
  }

  void connection_closed(const std::shared_ptr<Connection>& connection) {
    bool resume = false;
    {
      std::lock_guard lock(mu_);
      connections_.erase(connection);
      if (room_wanted_ && connections_.size() < max_connections_) {
        room_wanted_ = false;
        resume = true;
      }
      done_.notify_all();
    }
    if (resume) {
      asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
        self->paused_ = false;
        self->accept();
      });
    }
  }

  // A connection asked to yield could not give its place up (its request
  // has arrived, or it is writing): ask the next one.
  void yield_declined() {
    std::vector<Asked> yielding;
    bool recheck = false;
    {
      std::lock_guard lock(mu_);
      if (room_wanted_) {
        yielding = longest_waiting(1);
        // None left to ask: accepting checks the bound again shortly, when
        // more may have waited long enough.
        if (yielding.empty()) {
          room_wanted_ = false;
          recheck = true;
        }
      }
    }
    for (auto& [c, wait] : yielding) c->yield(wait);
    if (recheck) {
      asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
        self->paused_ = false;
        self->accept_shortly();
      });
    }
  }

  void wait_drained() {
    std::unique_lock lock(mu_);
    done_.wait(lock, [&] { return aborted_ || (accept_done_ && connections_.empty()); });
  }

  bool stopping() {
    std::lock_guard lock(mu_);
    return stopping_;
  }

  runtime::Runtime& runtime() { return runtime_; }
  const Router& router() const { return *router_; }
  const ServeOptions& options() const { return options_; }

 private:
  enum class Admission { kAccept, kRecheck, kPaused };
  // A connection asked to yield, and the wait it was chosen in.
  using Asked = std::pair<std::shared_ptr<Connection>, uint64_t>;

  // At the bound new clients wait in the listen backlog. Once one is
  // waiting, connections are asked to yield in the order of
  // longest_waiting, as many as wait (within a quarter of the bound), and
  // accepting pauses until a connection closes; until then the bound is
  // checked again shortly. Runs on the acceptor's strand.
  Admission admit() {
    {
      std::lock_guard lock(mu_);
      if (connections_.size() < max_connections_) return Admission::kAccept;
    }
    pollfd pending{.fd = acceptor_.native_handle(), .events = POLLIN, .revents = 0};
    if (::poll(&pending, 1, 0) <= 0) return Admission::kRecheck;
    std::vector<Asked> yielding;
    bool warn;
    {
      std::lock_guard lock(mu_);
      if (connections_.size() < max_connections_) return Admission::kAccept;
      warn = limit_warning_.due();
      yielding = longest_waiting(std::clamp<size_t>(Backlog(acceptor_.native_handle()), std::clamp<size_t>(max_connections_ / 16, 1, 16),
                                                    std::max<size_t>(1, max_connections_ / 4)));
      if (!yielding.empty()) {
        paused_ = true;
        room_wanted_ = true;
      }
    }
    if (warn) {
      logging::Log(logging::Level::kWarn, kTarget,
                   "HTTP connection limit reached; closing idle connections",
                   {{"limit", std::to_string(max_connections_)}});
    }
    if (yielding.empty()) return Admission::kRecheck;
    for (auto& [c, wait] : yielding) c->yield(wait);
    return Admission::kPaused;
  }

  // Accepts again after a moment (the acceptor's strand).
  void accept_shortly() {
    retry_.expires_after(kAcceptRetryWait);
    retry_.async_wait([self = shared_from_this()](beast::error_code waited) {
      if (waited || !self->acceptor_.is_open()) {
        self->accept_ended();
        return;
      }
      self->accept();
    });
  }

  // `count` connections to ask to yield, marked as asked: keep-alive ones
  // idle for long first, then those whose head or body is still arriving,
  // then (only while none is arriving) those idle since a recent answer,
  // then writing ones (which pass the request on), each by the time they have
  // waited. One whose request has arrived is never a candidate, nor one
  // asked already. A connection just accepted ranks by its wait like any
  // other whose head is arriving, so an honest client whose head is on its
  // way is shed after the peers that have held their place longer. The
  // caller holds mu_.
  std::vector<Asked> longest_waiting(size_t count) const {
    // The order of shedding: long idle, arriving, just idle, writing.
    enum class Rank : uint8_t { kLongIdle, kArriving, kJustIdle, kWriting };
    struct Candidate {
      Rank rank;
      uint64_t since;
      uint64_t wait;
      const std::shared_ptr<Connection>* connection;
      bool operator<(const Candidate& other) const {
        return std::tie(rank, since) < std::tie(other.rank, other.since);
      }
    };
    std::vector<Candidate> candidates;
    bool arriving = false;
    const uint64_t now = Now();
    for (const auto& c : connections_) {
      // Standing and time read within one wait, else it is changing now.
      const uint64_t wait = c->wait_number();
      Standing standing = c->standing();
      arriving = arriving || standing == Standing::kArriving;
      if (standing == Standing::kBusy || c->asked()) continue;
      const uint64_t since = c->waiting_since();
      if (c->wait_number() != wait) continue;
      const uint64_t waited = now - since;
      if (waited < (standing == Standing::kIdle ? kIdleAfter : kShedAfter)) continue;
      const Rank rank = standing == Standing::kIdle  ? (waited < kIdleLongAfter ? Rank::kJustIdle : Rank::kLongIdle)
                        : standing == Standing::kWriting ? Rank::kWriting
                                                         : Rank::kArriving;
      candidates.push_back({rank, since, wait, &c});
    }
    if (arriving) {
      std::erase_if(candidates, [](const Candidate& c) { return c.rank == Rank::kJustIdle; });
    }
    const size_t wanted = std::min(candidates.size(), count);
    std::partial_sort(candidates.begin(), candidates.begin() + static_cast<ptrdiff_t>(wanted),
                      candidates.end());
    std::vector<Asked> out;
    for (size_t i = 0; i < wanted; ++i) {
      (*candidates[i].connection)->mark_asked();
      out.push_back({*candidates[i].connection, candidates[i].wait});
    }
    return out;
  }

  void accept_ended() {
    std::lock_guard lock(mu_);
    accept_done_ = true;
    done_.notify_all();
  }

  runtime::Runtime& runtime_;
  asio::io_context& io_;
  std::shared_ptr<const Router> router_;
  tcp::acceptor acceptor_;
  asio::steady_timer retry_;
  ServeOptions options_;
  const size_t max_connections_;
  // Accepting waits for a close (the acceptor's strand only).
  bool paused_ = false;
  BurstWarning accept_warning_;
  std::mutex mu_;
  // Written under mu_.
  std::atomic<bool> room_wanted_{false};
  BurstWarning limit_warning_;
  std::condition_variable done_;
  std::set<std::shared_ptr<Connection>> connections_;
  bool stopping_ = false;
  bool accept_done_ = false;
  bool aborted_ = false;
};

Connection::Connection(std::shared_ptr<Server> server, tcp::socket socket)
    : server_(std::move(server)),
      socket_(std::move(socket)),
      timer_(socket_.get_executor()),
      // Room for a whole head and one read beyond it. The parser leaves a
      // chunk-size line or a trailer in the buffer until it ends, and limits
      // neither: a read that finds the buffer full fails the request.
      buffer_(server_->options().max_head_bytes + 65'536) {
  boost::system::error_code ec;
  auto endpoint = socket_.remote_endpoint(ec);
  if (!ec) peer_ = PeerText(endpoint);
  // Answers go out whole in one write; waiting to coalesce them only adds
  // latency to the next request on the connection.
  socket_.set_option(tcp::no_delay(true), ec);
}

void Connection::drain() {
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    self->draining_ = true;
    if (self->idle_) self->close();
  });
}

void Connection::abort() {
  asio::post(socket_.get_executor(), [self = shared_from_this()] { self->close(); });
}

void Connection::yield(uint64_t wait) {
  asio::post(socket_.get_executor(), [self = shared_from_this(), wait] {
    if (self->closed_ || self->lingering_ || self->shedding_) return;
    if (self->wait_number_.load() != wait) {
      self->server_->yield_declined();
      return;
    }
    // Whether the request has arrived is the pending read's to tell: it may
    // already hold the rest of it. Cancelled, it completes with what it got,
    // and a read begun after fails; on_head and on_body then shed or pass on.
    if ((self->idle_ || self->reading_body_) && !self->continuing_ && !self->writing_) {
      self->shedding_ = true;
      boost::system::error_code ignored;
      self->socket_.cancel(ignored);
      return;
    }
    self->server_->yield_declined();
  });
}

void Connection::received(size_t) {
  if (wait_ == Wait::kHead) {
    if (standing() == Standing::kIdle) publish(Standing::kArriving);
  } else if (wait_ == Wait::kBody) {
    expect_body();
  }
}

void Connection::shed() {
  // An idle keep-alive client may be sending its next request right now:
  // it gets an end of stream rather than a reset.
  if (standing() == Standing::kIdle) {
    linger_close();
  } else {
    close();
  }
}

bool Connection::more_waiting() {
  boost::system::error_code ec;
  return socket_.available(ec) > 0 && !ec;
}

bool Connection::nothing_received() {
  boost::system::error_code ec;
  return buffer_.size() == 0 && socket_.available(ec) == 0 && !ec;
}

void Connection::close() {
  if (closed_) return;
  closed_ = true;
  publish(Standing::kBusy);
  timer_.cancel();
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  if (fate_) fate_->state.store(JobFate::kAbandoned);
  server_->connection_closed(shared_from_this());
}

void Connection::linger_close() {
  if (closed_) return;
  lingering_ = true;
  publish(Standing::kBusy);
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  expect(Wait::kLinger, std::chrono::seconds(1));
  discard_input(std::make_shared<Scratch>());
}

void Connection::discard_input(std::shared_ptr<Scratch> scratch) {
  socket_.async_read_some(asio::buffer(*scratch),
                          [self = shared_from_this(), scratch](beast::error_code ec, size_t) {
                            if (self->closed_) return;
                            if (ec) {
                              self->close();
                              return;
                            }
                            self->discard_input(scratch);
                          });
}

void Connection::read_head() {
  if (closed_) return;
  if (draining_) {
    close();
    return;
  }
  // Not a candidate until this wait's standing and time are out, and a
  // request to yield made in an earlier wait no longer applies.
  publish(Standing::kBusy);
  wait_number_.fetch_add(1);
  idle_ = true;
  parser_.emplace(static_cast<uint32_t>(std::min<size_t>(server_->options().max_head_bytes, UINT32_MAX)));
  // The wait for a head and its reading have their own deadline, well
  // under the request timeout: a client that sends nothing, or a head
  // byte by byte, holds its connection no longer.
  expect(Wait::kHead, server_->options().head_timeout);
  read_head_part();
  // Last: from here the server may ask the connection to yield.
  waiting_since_.store(Now());
  asked_.store(false);
  publish(answered_ && buffer_.size() == 0 ? Standing::kIdle : Standing::kArriving);
}

void Connection::read_head_part() {
  bhttp::async_read_header(
      reader_, buffer_, *parser_,
      [self = shared_from_this()](beast::error_code ec, size_t) { self->on_head(ec); });
}

void Connection::on_head(beast::error_code ec) {
  if (closed_) return;
  if (std::exchange(shedding_, false)) {
    if (ec == asio::error::operation_aborted) {
      if (!more_waiting()) {
        shed();
        return;
      }
      server_->yield_declined();
      read_head_part();
      return;
    }
    // The head had arrived: it is served, and another connection is asked.
    if (!ec) server_->yield_declined();
  }
  idle_ = false;
  // Its head has arrived: while the head step runs, no longer a candidate.
  publish(Standing::kBusy);
  expect_nothing();
  if (ec) {
    if (ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
        ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
        buffer_.size() == 0) {
      close();
      return;
    }
    keep_alive_ = false;
    if (ec == bhttp::error::header_limit) {
      write(HttpResponse::Text(431, "request header fields too large"), true);
    } else {
      write(HttpResponse::Text(400, "bad request"), true);
    }
    return;
  }

  request_ = std::move(parser_->request());
  if (!settle_host_and_target(request_)) {
    keep_alive_ = false;
    write(HttpResponse::Text(400, "bad request"), true);
    return;
  }
  request_.path = PathOf(request_.target);
  request_.peer_addr = peer_;
  keep_alive_ = parser_->keep_alive();
  is_head_ = parser_->is_head_method();

  // The request timeout runs from the parsed head.
  fate_ = std::make_shared<JobFate>();
  expect(Wait::kRequest, *server_->options().request_timeout);

  match_ = server_->router().match(request_.method, request_.path);
  layered_ = match_.layered && server_->router().state();
  uint64_t body_limit = layered_ ? server_->router().state()->transport_body_limit
                                 : kMaxUnlayeredBodyBytes;
  // The body-limit layer refuses a declared length at once.
  if (const auto declared = parser_->content_length(); declared && *declared > body_limit) {
    write(HttpResponse::Text(413, "length limit exceeded"), true);
    return;
  }
  if (layered_) {
    const HttpState& state = *server_->router().state();
    kept_ = OuterLayerRequest{};
    if (auto refused = outer_layer_head(state, request_, kept_)) {
      write(std::move(*refused), true);
      return;
    }
    if (auto allowance = outer_layer_body_allowance(kept_))
      body_limit = std::min(body_limit, *allowance);
    if (match_.route && !match_.bad_parameter && match_.route->head_step) {
      run_head_step(body_limit);
      return;
    }
  }
  read_body_after_head(body_limit);
}

void Connection::run_head_step(uint64_t body_limit) {
  auto self = shared_from_this();
  std::shared_ptr<JobFate> fate = fate_;
  request_.params = match_.params;
  auto request = std::make_shared<HttpRequest>(std::move(request_));
  // As a route's handler runs: in a blocking section, since the step may
  // wait (for a token's keys, say), its outcome taken on the strand, where
  // the request time-out may have answered meanwhile.
  server_->runtime().spawn_blocking_section([self, fate, request, body_limit, kept = kept_,
                                             step = &match_.route->head_step]() {
    if (fate->state.load() == JobFate::kAbandoned) return;
    std::shared_ptr<HttpResponse> refused;
    try {
      if (std::optional<HttpResponse> answer = (*step)(*request)) {
        // The refusal passes the layers as the route's own answer would.
        refused = std::make_shared<HttpResponse>(outer_layer_finish(
            *self->server_->router().state(), kept, *request, BodyOutcome::kComplete,
            [&](HttpRequest&) { return std::move(*answer); }));
      }
    } catch (const std::exception& e) {
      logging::Log(logging::Level::kError, kTarget, "HTTP route panicked", {{"error", e.what()}});
      refused = std::make_shared<HttpResponse>(HttpResponse::Text(500, "Service panicked"));
    } catch (...) {
      logging::Log(logging::Level::kError, kTarget, "HTTP route panicked",
                   {{"error", "unknown exception"}});
      refused = std::make_shared<HttpResponse>(HttpResponse::Text(500, "Service panicked"));
    }
    asio::defer(self->socket_.get_executor(), [self, fate, request, refused, body_limit] {
      if (self->closed_ || fate != self->fate_ || fate->state.load() == JobFate::kAbandoned) return;
      self->request_ = std::move(*request);
      if (refused) {
        // The body stays unread: the connection cannot be reused.
        self->keep_alive_ = false;
        self->write(std::move(*refused), true);
        return;
      }
      self->read_body_after_head(body_limit);
    });
  });
}

void Connection::read_body_after_head(uint64_t body_limit) {
  // A client waiting for "100 Continue" gets it now that the head passed.
  if (auto expect = request_.headers.first("expect"); expect && ascii_iequals(*expect, "100-continue")) {
    auto shared = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_,
                                                                       request_.version);
    continuing_ = true;
    bhttp::async_write(socket_, *shared,
                       [self = shared_from_this(), shared, body_limit](beast::error_code ec, size_t) {
                         self->continuing_ = false;
                         if (self->closed_ || !self->fate_) return;
                         if (ec) {
                           self->close();
                           return;
                         }
                         self->parser_->limit_body(body_limit);
                         self->read_body();
                       });
    return;
  }
  parser_->limit_body(body_limit);
  read_body();
}

void Connection::read_body() {
  reading_body_ = true;
  publish(parser_->is_done() ? Standing::kBusy : Standing::kArriving);
  // A body that stops arriving ends the request long before its timeout.
  expect_body();
  // Each put() then parses all it can of what has arrived.
  parser_->eager(true);
  parse_body();
}

// What has arrived is parsed before more is read; the parser leaves in the
// buffer only a line it has not seen the end of (a chunk size, a trailer).
void Connection::parse_body() {
  beast::error_code ec;
  while (!parser_->is_done() && buffer_.size() > 0) {
    const size_t used = parser_->put(buffer_.data(), ec);
    buffer_.consume(used);
    if (ec == bhttp::error::need_more) {
      ec = {};
      break;
    }
    if (ec || used == 0) break;
  }
  if (!ec && !parser_->is_done()) {
    if (parser_->stalled_on_bare_line_feed(buffer_.data())) {
      ec = bhttp::error::bad_line_ending;
    } else if (buffer_.size() >= buffer_.max_size()) {
      ec = bhttp::error::buffer_overflow;
    }
  }
  if (ec || parser_->is_done()) {
    on_body(ec);
    return;
  }
  const size_t room = std::min<size_t>(65'536, buffer_.max_size() - buffer_.size());
  reader_.async_read_some(buffer_.prepare(room),
                          [self = shared_from_this()](beast::error_code ec, size_t got) {
                            self->buffer_.commit(got);
                            if (ec == asio::error::eof) {
                              // Every request body has an end of its own.
                              ec = bhttp::error::partial_message;
                            }
                            if (ec || self->closed_ || !self->fate_) {
                              self->on_body(ec ? ec : asio::error::operation_aborted);
                              return;
                            }
                            self->parse_body();
                          });
}

void Connection::on_body(beast::error_code ec) {
  // The request timed out while its body was read: the 408 has been
  // answered and this request is over.
  if (closed_ || !fate_) {
    reading_body_ = false;
    return;
  }
  if (std::exchange(shedding_, false)) {
    if (ec == asio::error::operation_aborted) {
      if (!more_waiting()) {
        reading_body_ = false;
        close();
        return;
      }
      server_->yield_declined();
      parse_body();
      return;
    }
    if (!ec) server_->yield_declined();
  }
  reading_body_ = false;
  publish(Standing::kBusy);
  expect_until(Wait::kRequest, request_until_);
  BodyOutcome outcome = BodyOutcome::kComplete;
  if (ec == bhttp::error::body_limit) {
    outcome = BodyOutcome::kTooLong;
  } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_chunk).category() &&
             ec != bhttp::error::partial_message && ec != bhttp::error::end_of_stream) {
    // Malformed framing (a bad chunk size or line ending, a trailer line
    // too long to hold) is the client's error, as a malformed head is.
    keep_alive_ = false;
    parser_.reset();
    write(HttpResponse::Text(400, "bad request"), true);
    return;
  } else if (ec) {
    outcome = BodyOutcome::kFailed;
  }
  if (outcome != BodyOutcome::kComplete) {
    // The rest of the body is unread: the connection cannot be reused.
    keep_alive_ = false;
  } else {
    request_.body = std::move(parser_->request().body);
  }
  parser_.reset();
  dispatch(outcome);
}

void Connection::dispatch(BodyOutcome outcome) {
  auto self = shared_from_this();
  std::shared_ptr<JobFate> fate = fate_;
  auto request = std::make_shared<HttpRequest>(std::move(request_));
  // The route runs on this I/O thread as a blocking section, right after
  // this task: while a handler waits (for a session worker's reply, say)
  // the loop's other threads, or a stand-in, serve meanwhile, and an answer
  // that needs no wait never leaves the thread. The answer is written on
  // the connection's strand, where the request time-out may already have
  // answered 408.
  server_->runtime().spawn_blocking_section([self, fate, request, outcome, match = match_,
                                     layered = layered_, kept = kept_]() mutable {
    int expected = JobFate::kPending;
    if (!fate->state.compare_exchange_strong(expected, JobFate::kStarted)) return;
    const Router& router = self->server_->router();
    HttpResponse response;
    try {
      RouteHandler route = [&](HttpRequest& r) -> HttpResponse {
        if (match.bad_parameter)
          return HttpResponse::Text(400, "Invalid URL: path parameter is not valid UTF-8");
        if (!match.route) return HttpResponse::Empty(match.status);
        r.params = match.params;
        return match.route->handler(r);
      };
      if (layered) {
        response = outer_layer_finish(*router.state(), kept, *request, outcome, route);
      } else if (outcome == BodyOutcome::kComplete) {
        response = route(*request);
      } else {
        response = HttpResponse::Text(outcome == BodyOutcome::kTooLong ? 413 : 400,
                                      outcome == BodyOutcome::kTooLong
                                          ? "length limit exceeded"
                                          : "failed to read the request body");
      }
    } catch (const std::exception& e) {
      logging::Log(logging::Level::kError, kTarget, "HTTP route panicked", {{"error", e.what()}});
      response = HttpResponse::Text(500, "Service panicked");
    } catch (...) {
      logging::Log(logging::Level::kError, kTarget, "HTTP route panicked",
                   {{"error", "unknown exception"}});
      response = HttpResponse::Text(500, "Service panicked");
    }
    auto answer = std::make_shared<HttpResponse>(std::move(response));
    // Deferred: on a thread of the loop the write runs once the section has
    // ended, so that the client's next request, which the answer sets off,
    // never finds this thread still counted out of the loop.
    asio::defer(self->socket_.get_executor(), [self, fate, answer] {
      if (self->closed_ || fate != self->fate_ || fate->state.load() == JobFate::kAbandoned) return;
      self->write(std::move(*answer), !self->keep_alive_);
    });
  });
}

void Connection::expect(Wait wait, std::chrono::steady_clock::duration within) {
  const auto now = std::chrono::steady_clock::now();
  if (wait == Wait::kRequest) request_until_ = now + within;
  expect_until(wait, now + within, now);
}

void Connection::expect_body() {
  const auto now = std::chrono::steady_clock::now();
  expect_until(Wait::kBody, std::min(now + server_->options().body_progress_timeout, request_until_), now);
}

void Connection::expect_until(Wait wait, std::chrono::steady_clock::time_point until,
                              std::chrono::steady_clock::time_point now) {
  wait_ = wait;
  wait_until_ = until;
  if (!timer_armed_ || wait_until_ < timer_at_) arm(now);
}

void Connection::arm(std::chrono::steady_clock::time_point now) {
  const auto at = std::min(wait_until_, now + server_->options().head_timeout);
  timer_armed_ = true;
  timer_at_ = at;
  // Setting the time completes a pending wait as cancelled; that one's
  // handler sees a newer generation and does nothing.
  timer_.expires_at(at);
  timer_.async_wait([self = shared_from_this(), generation = ++timer_generation_](beast::error_code ec) {
    if (ec || generation != self->timer_generation_) return;
    self->timer_armed_ = false;
    self->on_deadline();
  });
}

void Connection::on_deadline() {
  if (closed_ || wait_ == Wait::kNone) return;
  const auto now = std::chrono::steady_clock::now();
  if (now < wait_until_) {
    arm(now);
    return;
  }
  switch (std::exchange(wait_, Wait::kNone)) {
    case Wait::kNone: break;
    case Wait::kHead:
      if (idle_) close();
      break;
    case Wait::kRequest:
    case Wait::kBody: on_timeout(); break;
    case Wait::kWrite:
    case Wait::kLinger: close(); break;
  }
}

void Connection::on_timeout() {
  if (closed_ || !fate_) return;
  // A job not started yet never runs; a started one's answer is dropped.
  fate_->state.store(JobFate::kAbandoned);
  keep_alive_ = false;
  // The "100 Continue" has not gone out whole: no answer can follow it.
  if (continuing_) {
    close();
    return;
  }
  // A body still being read is abandoned: its read ends now, and what the
  // client sends after the 408 is discarded by the lingering close.
  if (reading_body_) {
    boost::system::error_code ignored;
    socket_.cancel(ignored);
  }
  write(HttpResponse::Empty(408), true);
}

void Connection::write(HttpResponse response, bool close_after) {
  if (closed_) return;
  expect_nothing();
  fate_.reset();
  answered_ = true;
  close_after = close_after || !keep_alive_ || draining_;
  // A writing connection cannot give its place up: it ends by the answer's
  // end or its write deadline. One asked to yield while reading has had its
  // read cancelled; it closes after this answer or its next head shows
  // whether it is idle.
  shedding_ = false;
  writing_ = true;
  publish(Standing::kWriting);
  answer_begun_ = false;
  std::shared_ptr<ResponseMessage> message;
  std::shared_ptr<ResponseSerializer> serializer;
  try {
    message = std::make_shared<ResponseMessage>();
    message->version(request_.version == 10 ? 10 : 11);
    message->result(response.status);
    for (const HeaderField& field : response.headers) message->insert(field.name, field.value);
    const size_t length = response.body.size();
    if (!is_head_) message->body() = std::move(response.body);
    message->keep_alive(!close_after);
    message->content_length(length);
    if (is_head_) message->body().clear();
    // A HEAD answer announces the GET body's length and sends none.
    serializer = std::make_shared<ResponseSerializer>(*message);
    if (is_head_) serializer->split(true);
  } catch (const std::exception& e) {
    answer_failed(e.what());
    return;
  }
  write_part(std::move(message), std::move(serializer), close_after);
}

void Connection::answer_failed(std::string_view error) {
  logging::Log(logging::Level::kError, kTarget, "HTTP answer could not be written",
               {{"error", std::string(error)}});
  // Once a byte of the answer is out, or the stand-in answer fails too,
  // nothing sound can follow on this connection.
  if (answer_begun_ || std::exchange(answer_failing_, true)) {
    close();
    return;
  }
  keep_alive_ = false;
  write(HttpResponse::Text(500, "Service panicked"), true);
}

void Connection::write_part(std::shared_ptr<ResponseMessage> message,
                            std::shared_ptr<ResponseSerializer> serializer, bool close_after) {
  if (closed_) return;
  // A client that stops reading (one that pipelines requests and never reads
  // the answers, say, or takes a segment now and then) would hold the
  // connection and its answer for ever, and keep a drain from ending: each
  // part of the answer must go out within the write deadline, else the
  // connection is closed.
  expect(Wait::kWrite, server_->options().write_progress_timeout);
  auto done = [self = shared_from_this(), message, serializer, close_after](beast::error_code ec,
                                                                            size_t) mutable {
    if (self->closed_) return;
    if (ec) {
      self->close();
      return;
    }
    self->answer_begun_ = true;
    // A HEAD answer ends with its header.
    if (!(self->is_head_ ? serializer->is_header_done() : serializer->is_done())) {
      self->write_part(std::move(message), std::move(serializer), close_after);
      return;
    }
    self->expect_nothing();
    self->writing_ = false;
    if (close_after) {
      self->linger_close();
      return;
    }
    self->read_head();
  };
  try {
    bhttp::async_write_some(socket_, *serializer, std::move(done));
  } catch (const std::exception& e) {
    answer_failed(e.what());
  }
}

}  // namespace

size_t default_max_connections(uint64_t descriptor_limit, uint64_t physical_memory, size_t max_head_bytes) {
  // Half the descriptors the process may open; the other half is left to
  // everything else, so that a flood of connections cannot starve the rest
  // of the process (nor this server's own accepts) of descriptors.
  uint64_t bound = std::min<uint64_t>(descriptor_limit, uint64_t{1} << 20) / 2;
  // At worst each connection holds its read buffer full (a whole head and
  // one read beyond), the head once more as the parsed request, and its
  // own state.
  const uint64_t per_connection = 2 * uint64_t{max_head_bytes} + 2 * 65'536;
  const uint64_t by_memory =
      physical_memory > 0 ? physical_memory / 4 / per_connection : kMaxConnectionsUnknownMemory;
  bound = std::min(bound, by_memory);
  return static_cast<size_t>(std::max<uint64_t>(1, bound));
}

Result<void> serve(runtime::Runtime& runtime, HttpListener listener, std::shared_ptr<const Router> router,
                   runtime::CancellationToken token, ServeOptions options) {
  auto server = std::make_shared<Server>(runtime, std::move(router), options);
  TAZU_RETURN_NOT_OK(server->open(listener.release()));
  server->accept();
  runtime::CancelRegistration registration = token.on_cancel([server] { server->stop(); });
  runtime::CancelRegistration aborting;
  if (options.abort) aborting = options.abort->on_cancel([server] { server->abort(); });
  server->wait_drained();
  return {};
}

}  // namespace tazu_rpc::http
