#include "tazu_rpc/tcp/listener.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <linux/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "logging/log.h"
#include "logging/burst_log.h"
#include "tazu_rpc/admission/address_share.h"
#include "tazu_rpc/admission/backlog_clock.h"
#include "tazu_rpc/admission/bounds.h"
#include "tazu_rpc/admission/cadence.h"
#include "tazu_rpc/admission/places.h"
#include "tazu_rpc/admission/room_clock.h"
#include "tazu_rpc/admission/share_line.h"
#include "tazu_rpc/net/deferred_accept.h"
#include "tazu_rpc/server/serve_loop.h"
#include "tazu_rpc/tcp/connection.h"
#include "tazu_rpc/tcp/peer_watch.h"
#include "tazu_rpc/wire/io.h"

namespace tazu_rpc::tcp {
namespace {

using io::IoError;
using io::IoErrorKind;
using SteadyTime = std::chrono::steady_clock::time_point;
using namespace std::chrono_literals;
using logging::BurstLog;

// The loop's passes (admission/cadence.h): also how often it looks at the
// stop flag while nothing else wakes it.
constexpr auto kPassWait = admission::kPassWhileBlocked;
constexpr auto kBoundPassWait = admission::kPassWhileWaiting;
constexpr auto kFirstIdleFloor = std::chrono::nanoseconds(60s);
// A deep backlog: at the bound new clients wait there while connections
// that wait on their peers give way, and a full one drops an honest client's SYN, which
// its system then sends again only after seconds.
constexpr int kBacklog = SOMAXCONN;
// How long the socket of an ended connection stays open after its FIN for
// what its peer had sent before it saw the FIN.
constexpr auto kDrainFor = admission::kLingerAfterGiveWay;
// Keepalive of accepted sockets: a peer gone without a FIN is found after
// about four minutes of silence.
constexpr int kKeepIdleSeconds = 120;
constexpr int kKeepIntervalSeconds = 30;
constexpr int kKeepCount = 4;

struct IdleState {
  std::mutex mu;
  uint64_t active = 0;
  std::optional<SteadyTime> deadline;
  std::condition_variable ended;  // a connection finished its bookkeeping
};

// The open connections' listener-side handles, with their watches: what
// the loop shuts down at stop once the calls in flight had their grace.
struct Registry {
  struct Entry {
    int socket = -1;
    std::shared_ptr<PeerWatch> watch;
  };
  std::mutex mu;
  std::map<uint64_t, Entry> sockets;
};

// Sockets of ended connections, closed a moment after their FIN: what the
// peer sent before it saw the FIN (a next request already on its way) is
// read away meanwhile, so that the close is an orderly end and not a reset.
// Each closes as soon as its peer has closed too; at most `cap` wait, the
// oldest closing first, so that a flood of victims holds few descriptors.
class Drains {
 public:
  explicit Drains(size_t cap) : cap_(std::max<size_t>(cap, 1)) {}

  // Takes `fd`, whose writing side is shut down.
  void Add(int fd, SteadyTime now) {
    if (Discard(fd)) {
      close(fd);
      return;
    }
    std::lock_guard lock(mu_);
    if (entries_.size() >= cap_) {
      close(entries_.front().fd);
      entries_.pop_front();
    }
    entries_.push_back({fd, now + kDrainFor});
  }

  void Pass(SteadyTime now) {
    std::lock_guard lock(mu_);
    std::erase_if(entries_, [now](const Entry& entry) {
      if (!Discard(entry.fd) && now < entry.until) return false;
      close(entry.fd);
      return true;
    });
  }

  bool empty() {
    std::lock_guard lock(mu_);
    return entries_.empty();
  }

  ~Drains() {
    for (const Entry& entry : entries_) close(entry.fd);
  }

 private:
  struct Entry {
    int fd;
    SteadyTime until;
  };

  // Reads away what has arrived; true once the peer has closed (or the
  // socket failed).
  static bool Discard(int fd) {
    char discard[4096];
    for (int i = 0; i < 16; ++i) {
      const ssize_t got = recv(fd, discard, sizeof discard, MSG_DONTWAIT);
      if (got > 0) continue;
      if (got < 0 && errno == EINTR) continue;
      return got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
    return false;
  }

  const size_t cap_;
  std::mutex mu_;
  std::deque<Entry> entries_;
};

// The events a flood would repeat for every socket, once per burst each.
struct FloodLogs {
  BurstLog limit{logging::Level::kWarn, kTcpTarget, kConnectionLimitMessage};
  BurstLog shed{logging::Level::kWarn, kTcpTarget, kConnectionShedMessage};
  BurstLog refused{logging::Level::kWarn, kTcpTarget, kConnectionRefusedMessage};
  BurstLog first_request{logging::Level::kWarn, kTcpTarget, kFirstRequestElapsedMessage};
  BurstLog idle{logging::Level::kWarn, kTcpTarget, kIdleClosedMessage};
  BurstLog request_stalled{logging::Level::kWarn, kTcpTarget, kRequestStalledMessage};
  BurstLog write_stalled{logging::Level::kWarn, kTcpTarget, kWriteStalledMessage};
  BurstLog plain_rejected{logging::Level::kWarn, kTcpTarget, kPlainRejectedMessage};
  BurstLog mtls_rejected{logging::Level::kWarn, kTcpTarget, kMutualTlsRejectedMessage};
  // A burst per alert: a client that refuses an expired certificate does not
  // hide one that does not trust its CA.
  logging::KeyedBurstLog client_refused{logging::Level::kWarn, kTcpTarget,
                                        kClientRefusedCertificateMessage};
  BurstLog accept{logging::Level::kWarn, kTcpTarget, "TCP accept failed; retrying shortly"};
  BurstLog set_up{logging::Level::kWarn, kTcpTarget, kConnectionSetUpFailedMessage};
  // Peers that reset or send garbage end their serve loops with an error.
  BurstLog serve_failed{logging::Level::kWarn, server::kServeLoopTarget, server::kServeLoopFailedMessage};
};

std::string Millis(std::chrono::nanoseconds timeout) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
}

struct ConnectionThread {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> finished;
};

void CloseFd(int& fd) {
  if (fd >= 0) close(std::exchange(fd, -1));
}

// What one connection thread owns. Its bookkeeping runs when it is
// released, however the thread ends; when the thread cannot be started, the
// same release undoes the connection's set-up on the loop thread.
class ConnectionTask {
 public:
  struct State {
    std::shared_ptr<const server::RpcServer> server;
    std::optional<TcpIdentityOptions> identity;
    std::optional<TcpMutualTlsConfig> tls;
    std::optional<std::chrono::nanoseconds> idle_timeout;
    TcpConnectionLimits limits;
    std::function<SteadyTime()> now;
    std::shared_ptr<IdleState> idle;
    std::shared_ptr<Registry> registry;
    std::shared_ptr<Drains> drains;
    std::shared_ptr<ResolverSlots> slots;
    std::shared_ptr<FloodLogs> logs;
    std::shared_ptr<ConnectionWatch> watch;
    std::shared_ptr<std::atomic<bool>> finished;
    uint64_t id = 0;
    int socket = -1;
    // The listener's handle of the socket, which the watch reads; shut
    // down for writing and drained once the connection ends.
    int duplicate = -1;
    net::SocketAddress peer;
  };

  explicit ConnectionTask(std::unique_ptr<State> state) : state_(std::move(state)) {}
  ConnectionTask(ConnectionTask&&) noexcept = default;
  ~ConnectionTask() {
    if (state_) Finish(*state_);
  }

  void operator()() {
    State& s = *state_;
    try {
      const wire::RequestLimits requests{.max_request_bytes = s.limits.max_request_bytes,
                                         .ledger = s.limits.ledger,
                                         .caller = std::nullopt,
                                         .room_wait = s.limits.request_timeout};
      if (s.tls) {
        serve_mtls_connection(s.server, std::exchange(s.socket, -1), s.peer, *s.identity, s.slots,
                              *std::move(s.tls), s.watch.get(), requests);
      } else {
        serve_plain_connection(s.server, s.socket, s.peer, s.identity ? &*s.identity : nullptr,
                               s.slots, s.watch.get(), requests);
      }
    } catch (const std::exception& e) {
      logging::Log(logging::Level::kError, kTcpTarget, "TCP connection thread failed",
                   {{"error", e.what()}});
    } catch (...) {
      logging::Log(logging::Level::kError, kTcpTarget, "TCP connection thread failed",
                   {{"error", "unknown exception"}});
    }
  }

 private:
  static void Finish(State& s) {
    PeerWatch& w = *s.watch->peer;
    switch (w.ended()) {
      case PeerWatchEnd::kFirstRequest:
        s.logs->first_request.Record({{"timeout_ms", Millis(s.limits.first_request_timeout)}});
        break;
      case PeerWatchEnd::kIdle: s.logs->idle.Record({{"timeout_ms", Millis(s.limits.idle_timeout)}}); break;
      case PeerWatchEnd::kRequestStalled:
        s.logs->request_stalled.Record({{"timeout_ms", Millis(s.limits.request_progress_timeout)}});
        break;
      case PeerWatchEnd::kAnswerStalled:
        s.logs->write_stalled.Record({{"timeout_ms", Millis(s.limits.write_timeout)}});
        break;
      default: break;  // logged where it happened
    }
    // The place goes back first; the listener's hooks no longer touch the
    // socket once it has.
    w.Close();
    {
      std::lock_guard lock(s.registry->mu);
      s.registry->sockets.erase(s.id);
    }
    CloseFd(s.socket);
    // FIN, then a moment for what the peer had already sent.
    shutdown(s.duplicate, SHUT_WR);
    s.drains->Add(std::exchange(s.duplicate, -1), std::chrono::steady_clock::now());
    {
      std::lock_guard lock(s.idle->mu);
      --s.idle->active;
      if (s.idle->active == 0 && s.idle_timeout) {
        s.idle->deadline = s.now() + std::chrono::duration_cast<SteadyTime::duration>(*s.idle_timeout);
      }
    }
    s.idle->ended.notify_all();
    s.finished->store(true, std::memory_order_release);
  }

  std::unique_ptr<State> state_;
};

void ReapFinished(std::vector<ConnectionThread>& handles) {
  for (size_t i = 0; i < handles.size();) {
    if (handles[i].finished->load(std::memory_order_acquire)) {
      std::swap(handles[i], handles.back());
      handles.back().thread.join();
      handles.pop_back();
    } else {
      ++i;
    }
  }
}

std::optional<tcp_info> TcpInfo(int fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return std::nullopt;
  return info;
}

// Clients waiting in the listening socket's backlog (its accept queue),
// once the socket is known to be readable.
size_t Backlog(int listening_fd) {
  const auto info = TcpInfo(listening_fd);
  return admission::WaitingClients(info ? std::optional<size_t>(info->tcpi_unacked) : std::nullopt, true);
}

// The deadlines of a connection's phases, from the listener's settings:
// the PROXY step and the handshake share the TLS handshake's time (a plain
// PROXY step the first request's), the rest are the limits' own.
admission::Rules RulesOf(const TcpConnectionLimits& limits, const std::optional<TcpMutualTlsConfig>& tls) {
  const auto span = [](std::chrono::nanoseconds value) {
    return std::chrono::duration_cast<admission::Duration>(value);
  };
  admission::Rules rules;
  rules.deadlines = {
      .handshake = span(tls ? tls->handshake_timeout() : limits.first_request_timeout),
      .first_request = span(limits.first_request_timeout),
      .idle = span(limits.idle_timeout),
      .request_progress = span(limits.request_progress_timeout),
      .answer_progress = span(limits.write_timeout),
      .request_head = span(limits.request_head_timeout),
      .request_whole = span(limits.request_timeout),
  };
  return rules;
}

// A client accepted only to be told there is no room: closed at once, its
// request (already in the socket) read away first so that the close is an
// orderly end rather than a reset.
void Refuse(int fd) {
  char discard[4096];
  for (int i = 0; i < 16 && recv(fd, discard, sizeof discard, MSG_DONTWAIT) > 0; ++i) {
  }
  shutdown(fd, SHUT_RDWR);
  close(fd);
}

void SetKeepAlive(int fd) {
  const int on = 1;
  (void)setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepIdleSeconds, sizeof kKeepIdleSeconds);
  (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepIntervalSeconds, sizeof kKeepIntervalSeconds);
  (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepCount, sizeof kKeepCount);
}

std::expected<int, IoError> BindListening(const std::string& host, uint16_t port) {
  // Each address with its IPv6 zone: a link-local host ("fe80::1%2") binds
  // only with the zone the resolver read from it.
  std::vector<std::pair<net::SocketAddress, uint32_t>> candidates;
  if (auto ip = net::IpAddress::Parse(host)) {
    candidates.emplace_back(net::SocketAddress(*ip, port), 0);
  } else {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int status = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (status != 0) {
      return std::unexpected(
          IoError(IoErrorKind::kOther,
                  std::string("failed to lookup address information: ") + gai_strerror(status)));
    }
    for (addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
      if (auto address = net::SocketAddress::FromSockaddr(entry->ai_addr)) {
        const uint32_t scope_id = entry->ai_family == AF_INET6
                                      ? reinterpret_cast<const sockaddr_in6*>(entry->ai_addr)->sin6_scope_id
                                      : 0;
        candidates.emplace_back(net::SocketAddress(address->ip(), port), scope_id);
      }
    }
    freeaddrinfo(found);
  }
  std::optional<IoError> last;
  for (const auto& [address, scope_id] : candidates) {
    sockaddr_storage storage;
    const socklen_t length = address.ToSockaddr(&storage, scope_id);
    const int fd = socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last = IoError::FromErrno(errno);
      continue;
    }
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(fd, reinterpret_cast<sockaddr*>(&storage), length) == 0 && listen(fd, kBacklog) == 0)
      return fd;
    last = IoError::FromErrno(errno);
    close(fd);
  }
  if (last) return std::unexpected(*last);
  return std::unexpected(IoError(IoErrorKind::kInvalidInput, "could not resolve to any addresses"));
}

std::expected<uint16_t, IoError> LocalPort(int fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    return std::unexpected(IoError::FromErrno(errno));
  }
  auto address = net::SocketAddress::FromSockaddr(reinterpret_cast<const sockaddr*>(&storage));
  if (!address)
    return std::unexpected(IoError(IoErrorKind::kOther, "listening socket has no IP address"));
  return address->port();
}

std::expected<void, IoError> SetBlocking(int fd, bool blocking) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return std::unexpected(IoError::FromErrno(errno));
  const int wanted = blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
  if (wanted != flags && fcntl(fd, F_SETFL, wanted) != 0)
    return std::unexpected(IoError::FromErrno(errno));
  return {};
}

// What an accept error means for the loop.
enum class AcceptFault {
  kWouldBlock,  // wait for the next connection
  kRetry,       // interrupted, or about one connection only: next pass
  kBackOff,     // out of descriptors, buffers or memory: warn, wait, retry
  kFatal,       // the listening socket itself is unusable
};

AcceptFault Classify(const IoError& error) {
  switch (error.os_code()) {
    case EAGAIN: return AcceptFault::kWouldBlock;
    case EINTR:
    // A connection that went away in the backlog, or refused by a firewall
    // rule; and the network errors accept(2) asks callers to retry.
    case ECONNABORTED:
    case EPERM:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH: return AcceptFault::kRetry;
    case EBADF:
    case EINVAL:
    case ENOTSOCK:
    case EFAULT: return AcceptFault::kFatal;
    case 0: break;
    default: return AcceptFault::kBackOff;
  }
  switch (error.kind()) {
    case IoErrorKind::kWouldBlock: return AcceptFault::kWouldBlock;
    case IoErrorKind::kInterrupted: return AcceptFault::kRetry;
    default: return AcceptFault::kBackOff;
  }
}

// A client accepted while its address's share was taken, waiting in the
// share line (admission/share_line.h) with its descriptor.
struct LineClient {
  int fd;
  net::SocketAddress peer;
};

// Whether a waiting client has sent something: one that has not is the
// first to go when the line is full.
bool HasSent(const LineClient& client) {
  char byte;
  return recv(client.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

}  // namespace

std::expected<void, io::IoError> serve_tcp_inner(
    std::shared_ptr<const server::RpcServer> server, std::string host, uint16_t port,
    std::optional<std::chrono::nanoseconds> idle_timeout, std::shared_ptr<std::atomic<bool>> stop,
    std::optional<TcpIdentityOptions> identity, std::optional<TcpMutualTlsConfig> tls,
    BoundAddressCallback on_bound, ListenerSeams seams, TcpConnectionLimits limits) {
  // Mutual TLS always resolves identities; without options, the defaults.
  if (tls && !identity) identity = TcpIdentityOptions::Default();
  auto bound = BindListening(host, port);
  if (!bound) return std::unexpected(bound.error());
  auto local_port = LocalPort(*bound);
  if (!local_port) {
    close(*bound);
    return std::unexpected(local_port.error());
  }
  if (auto nonblocking = SetBlocking(*bound, false); !nonblocking) {
    close(*bound);
    return std::unexpected(nonblocking.error());
  }
  // Silent peers wait in the kernel, and clients with a request come out
  // of the backlog first; without it (an old kernel) the policy still
  // holds, only more slowly under a reconnecting flood.
  if (seams.defer_accept) (void)net::DeferAccept(*bound);
  auto created = accept::Listener::New(*bound);
  if (!created) return std::unexpected(created.error());
  accept::Listener listener = *std::move(created);
  on_bound(host + ":" + std::to_string(*local_port));
  on_bound = nullptr;

  auto idle = std::make_shared<IdleState>();
  if (idle_timeout) {
    idle->deadline = seams.now() + std::chrono::duration_cast<SteadyTime::duration>(
                                       std::max(*idle_timeout, kFirstIdleFloor));
  }
  auto registry = std::make_shared<Registry>();
  std::shared_ptr<ResolverSlots> slots;
  if (identity) slots = std::make_shared<ResolverSlots>(identity->max_concurrent_resolutions);
  auto logs = std::make_shared<FloodLogs>();
  std::vector<ConnectionThread> handles;
  uint64_t next_id = 1;
  const uint64_t max_open = std::max<uint64_t>(limits.max_connections, 1);
  auto drains = std::make_shared<Drains>(admission::TcpDrainsAtOnce(max_open));
  admission::Rules rules = RulesOf(limits, tls);
  if (seams.shedding) rules.shedding = *seams.shedding;
  const std::shared_ptr<admission::Places> places = admission::Places::New(
      {.bound = max_open, .rules = rules, .now = [] { return std::chrono::steady_clock::now(); }});
  // Each caller's share of the places: its address's until its identity
  // is known, then its identity's. Shared with the connections' threads,
  // which move to their callers' shares once they know them. Behind a
  // PROXY v2 front every socket is the front's: a connection takes its
  // address's share only once its preamble told the address.
  const auto shares = std::make_shared<admission::AddressShares>(
      max_open, places->rules(), [] { return std::chrono::steady_clock::now(); });
  const bool shared_after_preamble = identity && identity->require_proxy_protocol;
  // Clients accepted while their address held its share; at most a
  // share's worth wait at once.
  admission::ShareLine<LineClient> address_line;
  const size_t line_cap = admission::TcpAddressLineAtOnce(max_open);
  // A PROXY step or a TLS handshake comes before the first request.
  const admission::Phase first_phase = tls || (identity && identity->require_proxy_protocol)
                                           ? admission::Phase::kHandshake
                                           : admission::Phase::kAwaitingRequest;
  bool at_bound = false;
  // When the clients in the backlog began to wait, and when room was last
  // had for them.
  admission::BacklogClock backlog;
  admission::RoomClock room;

  // Starts serving `fd`, whose address's share has room.
  auto start = [&](int fd, const net::SocketAddress& peer, std::shared_ptr<admission::Places> share) {
    const SteadyTime now = std::chrono::steady_clock::now();
    // Set up the connection; one that fails here is closed and uses no id.
    const SteadyTime connected = net::ConnectedBy(fd, now);
    if (auto blocking = SetBlocking(fd, true); !blocking) {
      logs->set_up.Record({{"error", blocking.error().ToString()}});
      close(fd);
      return;
    }
    (void)wire::SetTcpNoDelay(fd);
    SetKeepAlive(fd);
    const int duplicate = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    std::expected<std::shared_ptr<PeerWatch>, IoError> peer_watch =
        duplicate >= 0 ? PeerWatch::New(duplicate) : std::unexpected(IoError::FromErrno(errno));
    if (!peer_watch) {
      logs->set_up.Record({{"error", peer_watch.error().ToString()}});
      if (duplicate >= 0) close(duplicate);
      close(fd);
      return;
    }
    auto watch = std::make_shared<ConnectionWatch>();
    watch->peer = *std::move(peer_watch);
    PeerWatch* raw = watch->peer.get();
    const auto give_way = [weak = std::weak_ptr<PeerWatch>(watch->peer)](admission::GiveWayClass) {
      if (auto w = weak.lock()) w->GiveWay();
    };
    const auto refresh = [raw](admission::ConnectionTrack& track) { raw->Refresh(track); };
    admission::Place place = places->Join(first_phase, give_way, refresh, connected);
    if (share) watch->peer->AttachShare(share->JoinAlongside(place, give_way, refresh));
    watch->caller_known = [shares, shared_after_preamble, give_way, refresh, peer, logs,
                           weak = std::weak_ptr<PeerWatch>(watch->peer)](
                              const auth::AuthContext& caller,
                              const std::optional<std::string>& asserted) {
      std::shared_ptr<admission::Places> share;
      if (caller.authenticated) {
        share = shares->ForIdentity(caller.domain, caller.principal);
      } else if (const auto address = asserted ? net::SocketAddress::Parse(*asserted) : std::nullopt) {
        share = shares->For(address->ip());
      } else if (shared_after_preamble) {
        share = shares->For(peer.ip());
      } else {
        return true;
      }
      const std::shared_ptr<PeerWatch> w = weak.lock();
      if (!w) return false;
      if (w->MoveToShare(
              *share, caller.authenticated, [&] { return admission::Places::GiveWay(give_way); }, refresh))
        return true;
      logs->refused.Record({{"limit", std::to_string(shares->share())}});
      return false;
    };
    watch->peer->Attach(std::move(place), watch->holds, limits.idle_timeout);
    watch->rejected = [logs](std::string_view message, const IoError& error) {
      BurstLog& log = message == kMutualTlsRejectedMessage ? logs->mtls_rejected : logs->plain_rejected;
      log.Record({{"error_kind", std::string(io::IoErrorKindName(error.kind()))}});
    };
    watch->client_refused = [logs](std::string_view alert) {
      logs->client_refused.Record(alert, {{"alert", std::string(alert)}});
    };
    watch->serve_failed = [logs](std::string_view error) {
      logs->serve_failed.Record({{"error", std::string(error)}});
    };
    {
      std::lock_guard lock(idle->mu);
      ++idle->active;
      idle->deadline.reset();
    }
    auto state = std::make_unique<ConnectionTask::State>();
    state->server = server;
    state->identity = identity;
    state->tls = tls;
    state->idle_timeout = idle_timeout;
    state->limits = limits;
    state->now = seams.now;
    state->idle = idle;
    state->registry = registry;
    state->drains = drains;
    state->slots = slots;
    state->logs = logs;
    state->watch = watch;
    state->finished = std::make_shared<std::atomic<bool>>(false);
    state->id = next_id++;
    state->socket = fd;
    state->duplicate = duplicate;
    state->peer = peer;
    auto finished = state->finished;
    const uint64_t id = state->id;
    {
      std::lock_guard lock(registry->mu);
      registry->sockets.emplace(id, Registry::Entry{.socket = duplicate, .watch = watch->peer});
    }
    auto started = seams.start_thread(id, ConnectionTask(std::move(state)));
    if (!started) {
      // The task was released unrun and undid the set-up.
      logging::Log(logging::Level::kWarn, kTcpTarget, "failed to spawn thread",
                   {{"error", started.error().message()}});
      std::this_thread::sleep_for(kPassWait);
      return;
    }
    handles.push_back({*std::move(started), std::move(finished)});
  };

  std::expected<void, IoError> reason;
  while (true) {
    ReapFinished(handles);
    drains->Pass(std::chrono::steady_clock::now());
    if (stop->load(std::memory_order_acquire)) break;
    if (!address_line.empty() && address_line.Pass(
                                     *places,
                                     [&](LineClient client, std::shared_ptr<admission::Places> share) {
                                       start(client.fd, client.peer, std::move(share));
                                     },
                                     [](LineClient client) { Refuse(client.fd); }) > 0)
      logs->refused.Record({{"limit", std::to_string(shares->share())}});
    if (idle_timeout) {
      const SteadyTime now = seams.now();
      std::lock_guard lock(idle->mu);
      if (idle->active == 0 && idle->deadline && now >= *idle->deadline) break;
    }
    // At the bound nothing is accepted: new clients wait in the backlog,
    // while admission makes room for them among the connections that wait
    // on their peers, or refuses the one that has waited longest.
    if (places->full()) {
      if (!at_bound) {
        at_bound = true;
        logs->limit.Record({{"limit", std::to_string(max_open)}});
      }
      const SteadyTime now = std::chrono::steady_clock::now();
      const auto pending = listener.Wait(std::chrono::milliseconds::zero());
      const bool backlogged = pending && *pending;
      // The clients in the share line whose share has room wait for the
      // bound too (and are refused by the line, after their own wait).
      const auto line = address_line.WaitingForBound();
      const bool waiting = backlogged || line;
      const size_t length = backlogged ? Backlog(listener.fd()) : 0;
      backlog.observe(length, now);
      if (waiting) {
        // The one refused is taken off: the next one's wait began when it
        // came (room_clock.h).
        size_t wanting = length;
        admission::TimePoint since = backlogged ? room.WaitingSince(backlog.first_since(now))
                                                : line->second;
        if (line) wanting += line->first;
        const admission::Verdict verdict = places->MakeRoom(wanting, since);
        room.Noted(verdict, now);
        if (verdict.gave_way > 0) logs->shed.Record({{"limit", std::to_string(max_open)}});
        if (verdict.refuse && backlogged) {
          if (auto refused = seams.accept(listener)) {
            backlog.taken();
            Refuse(refused->fd);
            logs->refused.Record({{"limit", std::to_string(max_open)}});
            // The next client may have waited as long: ask again at once.
            continue;
          }
        }
      }
      std::unique_lock lock(idle->mu);
      idle->ended.wait_for(lock, waiting ? kBoundPassWait : kPassWait, [&] { return !places->full(); });
      continue;
    }
    at_bound = false;

    auto accepted = seams.accept(listener);
    if (!accepted) {
      const AcceptFault fault = Classify(accepted.error());
      if (fault == AcceptFault::kRetry) continue;
      if (fault == AcceptFault::kFatal) {
        reason = std::unexpected(accepted.error());
        break;
      }
      if (fault == AcceptFault::kBackOff) {
        logs->accept.Record({{"error", accepted.error().ToString()}});
        std::this_thread::sleep_for(kPassWait);
        continue;
      }
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kPassWait);
      {
        std::lock_guard lock(idle->mu);
        if (idle->deadline) {
          const auto left = std::chrono::ceil<std::chrono::milliseconds>(*idle->deadline - seams.now());
          wait = std::clamp(left, std::chrono::milliseconds::zero(), wait);
        }
      }
      if (auto waited = listener.Wait(wait);
          !waited && waited.error().kind() != IoErrorKind::kInterrupted) {
        reason = std::unexpected(waited.error());
        break;
      }
      continue;
    }
    backlog.taken();
    const SteadyTime now = std::chrono::steady_clock::now();
    room.Had(now);
    // A client whose address holds its share waits for one of its own.
    std::shared_ptr<admission::Places> share =
        shared_after_preamble ? nullptr : shares->For(accepted->peer.ip());
    if (share && share->full()) {
      if (const std::optional<LineClient> refused = address_line.Push(
              {.client = {.fd = accepted->fd, .peer = accepted->peer}, .share = std::move(share), .since = now},
              address_line.size() >= line_cap, HasSent)) {
        Refuse(refused->fd);
        logs->refused.Record({{"limit", std::to_string(shares->share())}});
      }
      continue;
    }
    start(accepted->fd, accepted->peer, std::move(share));
  }

  // Connections that only wait on their peers end at once (and any that
  // comes to wait on its peer later); calls in flight have a grace to
  // answer, then their sockets are shut down and their threads left to end
  // on their own.
  listener.Close();
  for (const auto& waiting : address_line.Clear()) Refuse(waiting.client.fd);
  const SteadyTime grace_ends = std::chrono::steady_clock::now() + admission::kGraceForCallsAtStop;
  while (true) {
    places->EndWaiting();
    ReapFinished(handles);
    const SteadyTime now = std::chrono::steady_clock::now();
    drains->Pass(now);
    if (handles.empty() || now >= grace_ends) break;
    std::unique_lock lock(idle->mu);
    idle->ended.wait_for(lock, admission::kPassWhileStopping);
  }
  {
    std::lock_guard lock(registry->mu);
    for (const auto& [id, entry] : registry->sockets) shutdown(entry.socket, SHUT_RDWR);
  }
  for (ConnectionThread& left : handles) left.thread.detach();
  const SteadyTime drained = std::chrono::steady_clock::now() + kDrainFor;
  while (!drains->empty() && std::chrono::steady_clock::now() < drained) {
    std::this_thread::sleep_for(admission::kPassWhileStopping);
    drains->Pass(std::chrono::steady_clock::now());
  }
  return reason;
}

std::expected<void, io::IoError> serve_tcp(std::shared_ptr<const server::RpcServer> server,
                                           std::string host, uint16_t port,
                                           std::optional<std::chrono::nanoseconds> idle_timeout,
                                           std::shared_ptr<std::atomic<bool>> stop,
                                           BoundAddressCallback on_bound, TcpConnectionLimits limits) {
  return serve_tcp_inner(std::move(server), std::move(host), port, idle_timeout, std::move(stop),
                         std::nullopt, std::nullopt, std::move(on_bound), {}, limits);
}

std::expected<void, io::IoError> serve_tcp_mtls(std::shared_ptr<const server::RpcServer> server,
                                                std::string host, uint16_t port,
                                                std::optional<std::chrono::nanoseconds> idle_timeout,
                                                std::shared_ptr<std::atomic<bool>> stop,
                                                TcpMutualTlsOptions options, BoundAddressCallback on_bound,
                                                ListenerSeams seams, TcpConnectionLimits limits) {
  if (auto valid = options.identity.Validate(); !valid) return std::unexpected(valid.error());
  return serve_tcp_inner(std::move(server), std::move(host), port, idle_timeout, std::move(stop),
                         std::move(options.identity), std::move(options.tls), std::move(on_bound),
                         std::move(seams), limits);
}

}  // namespace tazu_rpc::tcp
