#include "http/listener.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "http/connection.h"
#include "http/connection_admission.h"
#include "tazu_rpc/admission/bounds.h"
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
  return default_max_connections(adm::ProcessDescriptorLimit(), adm::PhysicalMemoryBytes(),
                                 max_head_bytes);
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

// The share of `socket`'s address; nothing when it has none to tell.
std::shared_ptr<adm::Places> ShareOf(adm::AddressShares& shares, const tcp::socket& socket) {
  boost::system::error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return nullptr;
  const asio::ip::address address = peer.address();
  if (address.is_v4()) return shares.For(net::IpAddress::V4(address.to_v4().to_bytes()));
  return shares.For(net::IpAddress::V6(address.to_v6().to_bytes()));
}

// Whether a client waiting in the share line has sent its head whole: its
// request waits on the server. A head as long as what one look takes
// counts as whole.
bool HeadCame(const tcp::socket& socket) {
  char peeked[16384];
  const ssize_t got = ::recv(const_cast<tcp::socket&>(socket).native_handle(), peeked,
                             sizeof peeked, MSG_PEEK | MSG_DONTWAIT);
  if (got <= 0) return false;
  return static_cast<size_t>(got) == sizeof peeked ||
         std::string_view(peeked, static_cast<size_t>(got)).find("\r\n\r\n") != std::string_view::npos;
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
      seams_(std::move(seams)),
      address_pass_(acceptor_.get_executor()) {
  const uint64_t bound =
      std::max<size_t>(1, options_.max_connections.value_or(DefaultMaxConnections(options_.max_head_bytes)));
  adm::Rules rules = AdmissionRules(options_);
  if (seams_.shedding) rules.shedding = *seams_.shedding;
  places_ = adm::Places::New(
      {.bound = bound, .rules = rules, .now = [] { return std::chrono::steady_clock::now(); }});
  shares_.emplace(bound, rules, [] { return std::chrono::steady_clock::now(); });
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
    // A client accepted into the share line as the stop began closes
    // unserved with the others.
    (void)address_line_.Clear();
    accept_ended();
    return;
  }
  // The clients in the share line waited longer than any in the backlog:
  // a place that frees is theirs first.
  if (!address_line_.empty()) pass_address_line();
  if (!places_->full()) {
    accept_one(false);
    return;
  }
  at_bound();
}

void Listener::at_bound() {
  const adm::TimePoint now = places_->now();
  const size_t backlogged = Backlog(acceptor_.native_handle());
  backlog_.observe(backlogged, now);
  // The clients in the share line whose share has room wait for the bound
  // too (the line refuses them, after their own wait).
  const auto line = address_line_.WaitingForBound();
  const size_t waiting = backlogged + (line ? line->first : 0);
  if (waiting > 0) {
    gave_way_classes_.store(0);
    const adm::Verdict verdict = places_->MakeRoom(
        waiting, backlogged > 0 ? room_.WaitingSince(backlog_.first_since(now)) : line->second);
    room_.Noted(verdict, now);
    if (verdict.gave_way > 0 && room_warning_.due()) {
      logging::Log(logging::Level::kWarn, kTarget, "HTTP connection limit reached; closing connections to make room",
                   {{"limit", std::to_string(places_->bound())}, {"closing", ClassesText(gave_way_classes_.load())}});
    }
    if (verdict.refuse && backlogged > 0) {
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
  if (refusing_.load() + address_line_.size() < adm::RefusalsAtOnce(places_->bound())) return;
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
  bool taken;
  if (refuse) {
    taken = refuse_client(std::move(socket));
  } else if (std::shared_ptr<adm::Places> share = ShareOf(*shares_, socket); share && share->full()) {
    // Its address holds its share: it waits for one of its own, apart.
    if (address_warning_.due()) {
      boost::system::error_code ec;
      logging::Log(logging::Level::kWarn, kTarget,
                   "HTTP connection limit reached for one address; its new connections wait for its own to "
                   "close, or are refused with 503",
                   {{"limit", std::to_string(shares_->share())},
                    {"address", socket.remote_endpoint(ec).address().to_string()}});
    }
    const bool full = address_line_.size() + refusing_.load() >= adm::RefusalsAtOnce(places_->bound());
    if (full) make_refusal_room();
    std::optional<tcp::socket> refused = address_line_.Push(
        {.client = std::move(socket), .share = std::move(share), .since = places_->now()}, full, HeadCame);
    // The line is passed as the next accept begins.
    taken = refused ? refuse_client(std::move(*refused)) : true;
  } else {
    taken = take_in(std::move(socket), std::move(share));
  }
  if (!taken) {
    // Accepted as the stop began: the socket has closed, and no accept
    // follows. accept_ended takes the lock itself.
    accept_ended();
    return;
  }
  accept();
}

bool Listener::take_in(tcp::socket socket, std::shared_ptr<adm::Places> share) {
  const adm::TimePoint now = places_->now();
  room_.Had(now);
  const int fd = socket.native_handle();
  const adm::TimePoint connected = net::ConnectedBy(fd, now);
  // The hooks hold the connection weakly: the places belong to it.
  auto hook = std::make_shared<std::weak_ptr<Connection>>();
  auto give_way = [hook, self = weak_from_this()](adm::GiveWayClass why) {
    if (auto listener = self.lock())
      listener->gave_way_classes_.fetch_or(1u << static_cast<unsigned>(why));
    if (auto connection = hook->lock()) connection->give_way();
  };
  adm::Place place =
      places_->Join(adm::Phase::kAwaitingRequest, give_way, SocketBacklogOf(fd), connected);
  adm::Place shared = share ? share->JoinAlongside(place, give_way, SocketBacklogOf(fd)) : adm::Place();
  ConnectionAdmission admission(std::move(place), places_->rules(), std::move(shared));
  auto connection = std::make_shared<Connection>(shared_from_this(), std::move(socket), std::move(admission));
  *hook = connection;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    connections_.insert(connection);
  }
  connection->start();
  return true;
}

bool Listener::refuse_client(tcp::socket socket) {
  auto connection =
      std::make_shared<Connection>(shared_from_this(), std::move(socket), ConnectionAdmission());
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    connections_.insert(connection);
  }
  refusing_.fetch_add(1);
  refusals_.push_back(connection);
  connection->refuse();
  return true;
}

void Listener::pass_address_line() {
  if (!acceptor_.is_open()) {
    (void)address_line_.Clear();
    return;
  }
  const size_t refused = address_line_.Pass(
      *places_,
      [&](tcp::socket socket, std::shared_ptr<adm::Places> share) {
        (void)take_in(std::move(socket), std::move(share));
      },
      [&](tcp::socket socket) {
        make_refusal_room();
        (void)refuse_client(std::move(socket));
      });
  // Within the burst its first newcomer warned of.
  if (refused > 0) (void)address_warning_.due();
  if (address_line_.empty() || address_pass_armed_) return;
  address_pass_armed_ = true;
  address_pass_.expires_after(adm::kPassWhileWaiting);
  address_pass_.async_wait([self = shared_from_this()](boost::system::error_code) {
    self->address_pass_armed_ = false;
    self->pass_address_line();
  });
}

void Listener::stop() {
  asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
    boost::system::error_code ignored;
    self->acceptor_.close(ignored);
    self->pass_.cancel();
    // Clients waiting for their address's share close unserved.
    self->address_pass_.cancel();
    (void)self->address_line_.Clear();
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
