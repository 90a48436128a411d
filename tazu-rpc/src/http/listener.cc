#include "http/listener.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "http/connection.h"
#include "http/connection_admission.h"
#include "tazu_rpc/admission/cadence.h"
#include "logging/log.h"
#include "runtime_asio.h"
#include "tazu_rpc/net/deferred_accept.h"
#include "tazu_rpc/http/state.h"

namespace tazu_rpc::http {

namespace asio = boost::asio;
namespace adm = tazu_rpc::admission;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kTarget = kHttpTarget;

// Accept failures that last until descriptors or memory are freed.
bool OutOfResources(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == std::errc::too_many_files_open_in_system ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

// The clients waiting in `listener`'s backlog.
size_t Backlog(int listener) {
  pollfd readable{.fd = listener, .events = POLLIN, .revents = 0};
  const bool waits = ::poll(&readable, 1, 0) == 1 && (readable.revents & POLLIN);
  tcp_info info{};
  socklen_t length = sizeof info;
  std::optional<size_t> reported;
  if (::getsockopt(listener, IPPROTO_TCP, TCP_INFO, &info, &length) == 0)
    reported = info.tcpi_unacked;
  return adm::WaitingClients(reported, waits);
}

// The default bound for this process's descriptor limit and this machine's
// memory.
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

ServeOptions Settled(ServeOptions options, const Router& router) {
  if (!options.request_timeout) {
    options.request_timeout = router.state() ? router.state()->request_timeout : std::chrono::seconds(30);
  }
  options.head_timeout = std::min(options.head_timeout, *options.request_timeout);
  options.body_progress_timeout = std::min(options.body_progress_timeout, *options.request_timeout);
  options.write_progress_timeout = std::min(options.write_progress_timeout, *options.request_timeout);
  return options;
}

std::string ClassesText(unsigned classes) {
  std::string text;
  for (adm::GiveWayClass why : {adm::GiveWayClass::kSilent, adm::GiveWayClass::kStalled,
                                adm::GiveWayClass::kIdle}) {
    if (!(classes & (1u << static_cast<unsigned>(why)))) continue;
    if (!text.empty()) text += ",";
    text += adm::GiveWayClassName(why);
  }
  return text;
}

}  // namespace

bool BurstWarning::due() {
  static constexpr auto kQuiet = std::chrono::seconds(10);
  const adm::TimePoint now = std::chrono::steady_clock::now();
  const bool quiet = !last_ || adm::Elapsed(now, *last_) >= kQuiet;
  last_ = now;
  return quiet;
}

Listener::Listener(runtime::Runtime& runtime, std::shared_ptr<const Router> router,
                   ServeOptions options, ListenerSeams seams)
    : runtime_(runtime),
      io_(runtime::io_context(runtime)),
      router_(std::move(router)),
      acceptor_(asio::make_strand(io_)),
      pass_(acceptor_.get_executor()),
      options_(Settled(options, *router_)),
      seams_(std::move(seams)) {
  const uint64_t bound =
      std::max<size_t>(1, options_.max_connections.value_or(DefaultMaxConnections(options_.max_head_bytes)));
  adm::Rules rules = AdmissionRules(options_);
  if (seams_.shedding) rules.shedding = *seams_.shedding;
  places_ = adm::Places::New(
      {.bound = bound, .rules = rules, .now = [] { return std::chrono::steady_clock::now(); }});
}

Result<void> Listener::open(int fd) {
  boost::system::error_code ec;
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
  const tcp protocol = storage.ss_family == AF_INET6 ? tcp::v6() : tcp::v4();
  // Silent peers wait in the kernel, and clients with a request come out
  // of the backlog first.
  if (options_.defer_accept) (void)net::DeferAccept(fd);
  acceptor_.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return errors::Fail(RpcError::WithMessage("IOError", "listen: " + ec.message()));
  }
  return {};
}

void Listener::accept() {
  if (!acceptor_.is_open()) {
    accept_ended();
    return;
  }
  if (!places_->full()) {
    accept_one(false);
    return;
  }
  at_bound();
}

void Listener::at_bound() {
  const adm::TimePoint now = places_->now();
  const size_t waiting = Backlog(acceptor_.native_handle());
  backlog_.observe(waiting, now);
  if (waiting > 0) {
    gave_way_classes_.store(0);
    const adm::Verdict verdict =
        places_->MakeRoom(waiting, room_.WaitingSince(backlog_.first_since(now)));
    room_.Noted(verdict, now);
    if (verdict.gave_way > 0 && room_warning_.due()) {
      logging::Log(logging::Level::kWarn, kTarget, "HTTP connection limit reached; closing connections to make room",
                   {{"limit", std::to_string(places_->bound())}, {"closing", ClassesText(gave_way_classes_.load())}});
    }
    if (verdict.refuse) {
      if (refusal_warning_.due()) {
        logging::Log(logging::Level::kWarn, kTarget,
                     "HTTP connection limit reached; refusing new connections with 503",
                     {{"limit", std::to_string(places_->bound())}});
      }
      make_refusal_room();
      accept_one(true);
      return;
    }
  }
  pass_shortly(waiting > 0 ? adm::kPassWhileWaiting : adm::kPassWhileBlocked);
}

void Listener::make_refusal_room() {
  while (!refusals_.empty() && refusals_.front().expired()) refusals_.pop_front();
  if (refusing_.load() < adm::RefusalsAtOnce(places_->bound())) return;
  while (!refusals_.empty()) {
    std::shared_ptr<Connection> oldest = refusals_.front().lock();
    refusals_.pop_front();
    if (oldest) {
      oldest->cut_linger_short();
      return;
    }
  }
}

void Listener::pass_shortly(adm::Duration after) {
  waiting_for_room_.store(true);
  pass_.expires_after(after);
  // Ends early when a connection closes (the wait is then cancelled).
  pass_.async_wait([self = shared_from_this()](boost::system::error_code) {
    self->waiting_for_room_.store(false);
    self->accept();
  });
}

bool Listener::accept_failed(const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted || !acceptor_.is_open()) {
    accept_ended();
    return true;
  }
  if (!OutOfResources(ec)) {
    // That connection failed; the next one may not.
    accept();
    return true;
  }
  // The waiting connection stays in the backlog, so accepting again at once
  // would fail again at once, for as long as descriptors or memory are
  // short: wait a moment first.
  if (accept_warning_.due()) {
    logging::Log(logging::Level::kWarn, kTarget, "could not accept an HTTP connection; retrying shortly",
                 {{"error", ec.message()}});
  }
  pass_shortly(adm::kPassWhileBlocked);
  return true;
}

void Listener::accept_one(bool refuse) {
  acceptor_.async_accept(asio::make_strand(io_),
                         [self = shared_from_this(), refuse](boost::system::error_code ec, tcp::socket socket) {
                           if (ec) {
                             self->accept_failed(ec);
                             return;
                           }
                           self->backlog_.taken();
                           if (self->seams_.accepted) self->seams_.accepted(refuse);
                           self->accepted(std::move(socket), refuse);
                         });
}

void Listener::accepted(tcp::socket socket, bool refuse) {
  // A place came free while the refusal's accept waited: the client takes it.
  if (refuse && !places_->full()) refuse = false;
  ConnectionAdmission admission;
  if (!refuse) {
    const adm::TimePoint now = places_->now();
    room_.Had(now);
    const int fd = socket.native_handle();
    const adm::TimePoint connected = net::ConnectedBy(fd, now);
    // The hook holds the connection weakly: the place belongs to it.
    auto hook = std::make_shared<std::weak_ptr<Connection>>();
    adm::Place place = places_->Join(
        adm::Phase::kAwaitingRequest,
        [hook, self = weak_from_this()](adm::GiveWayClass why) {
          if (auto listener = self.lock()) listener->gave_way_classes_.fetch_or(1u << static_cast<unsigned>(why));
          if (auto connection = hook->lock()) connection->give_way();
        },
        SocketBacklogOf(fd), connected);
    admission = ConnectionAdmission(std::move(place), places_->rules());
    auto connection = std::make_shared<Connection>(shared_from_this(), std::move(socket), std::move(admission));
    *hook = connection;
    bool stopping;
    {
      std::lock_guard lock(mu_);
      stopping = stopping_;
      if (!stopping) connections_.insert(connection);
    }
    if (stopping) {
      // Accepted as the stop began: the socket closes with the connection
      // object, and no accept follows.
      accept_ended();
      return;
    }
    connection->start();
    accept();
    return;
  }
  auto connection = std::make_shared<Connection>(shared_from_this(), std::move(socket), std::move(admission));
  bool stopping;
  {
    std::lock_guard lock(mu_);
    stopping = stopping_;
    if (!stopping) connections_.insert(connection);
  }
  if (stopping) {
    // As for a place above; accept_ended takes the lock itself.
    accept_ended();
    return;
  }
  refusing_.fetch_add(1);
  refusals_.push_back(connection);
  connection->refuse();
  accept();
}

void Listener::stop() {
  asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
    boost::system::error_code ignored;
    self->acceptor_.close(ignored);
    self->pass_.cancel();
  });
  std::vector<std::shared_ptr<Connection>> connections;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    connections.assign(connections_.begin(), connections_.end());
  }
  // Connections that only wait on their peer end now; requests in flight
  // finish, their answers carrying "Connection: close".
  places_->EndWaiting();
  for (auto& c : connections) c->drain();
}

void Listener::abort() {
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

void Listener::connection_closed(const std::shared_ptr<Connection>& connection) {
  if (connection->refused()) refusing_.fetch_sub(1);
  {
    std::lock_guard lock(mu_);
    connections_.erase(connection);
    done_.notify_all();
  }
  // A pass waiting for room goes on now: a place, or a refusal's turn, is
  // free.
  if (waiting_for_room_.load()) {
    asio::post(acceptor_.get_executor(), [self = shared_from_this()] { self->pass_.cancel(); });
  }
}

void Listener::accept_ended() {
  std::lock_guard lock(mu_);
  accept_done_ = true;
  done_.notify_all();
}

void Listener::wait_drained() {
  std::unique_lock lock(mu_);
  done_.wait(lock, [&] { return aborted_ || (accept_done_ && connections_.empty()); });
}

}  // namespace tazu_rpc::http
