#include "tazu_rpc/tcp/listener.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#include "logging/log.h"
#include "tcp/burst_log.h"
#include "tazu_rpc/server/serve_loop.h"
#include "tazu_rpc/tcp/connection.h"
#include "tazu_rpc/wire/io.h"

namespace tazu_rpc::tcp {
namespace {

using io::IoError;
using io::IoErrorKind;
using SteadyTime = std::chrono::steady_clock::time_point;
using namespace std::chrono_literals;

constexpr auto kPassWait = 50ms;
constexpr auto kFirstIdleFloor = std::chrono::nanoseconds(60s);
constexpr auto kJoinLimit = 2s;
// A deep backlog: at the bound new clients wait there while peers that wait
// on themselves are shed, and a full one drops an honest client's SYN, which
// its system then sends again only after seconds.
constexpr int kBacklog = SOMAXCONN;
// How long a connection that has begun a request, or a write, is spared
// when room must be made at the bound.
constexpr auto kShedGrace = 1s;
// Before its first answer, a connection is spared while it has waited on its
// peer for less than kShedGrace, or, while more clients wait in the backlog
// than the bound holds and the server has sent it nothing yet, for less
// than this: peers that send the first bytes of a handshake and reconnect
// whenever they are shed would otherwise keep every place for a second
// each, and a client behind a backlog of them would wait its turn for many
// seconds. An honest client sends its first flight whole; the time the
// server spends on it (a handshake's keys) is not waiting on the peer.
constexpr auto kFloodShedGrace = 100ms;
// How long a connection answered and idle between requests is spared: a
// client's next request may be on its way, and the peers that wait on
// themselves before their first answer go first.
constexpr auto kIdleShedGrace = 2s;
// A peer that takes its answer slower than this, for as long as this span
// with answer bytes waiting in its socket all along, reads too slowly to
// keep its place at the bound: it reads little, often enough never to stop.
// The span is no longer than a refused client's wait, so that one is found
// before a client is turned away.
constexpr uint64_t kSlowReaderFloorBytesPerSecond = 1 << 20;
constexpr auto kSlowReaderSpan = 1s;
// How long a client waits at the bound with nothing to shed before it is
// accepted and closed.
constexpr auto kRefuseAfter = 1500ms;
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

// The open connections' second duplicates, shut down all at once at stop,
// with their watches, so that room can be made at the bound.
struct Registry {
  struct Entry {
    int socket = -1;
    std::shared_ptr<ConnectionWatch> watch;
    bool shed = false;
    // The peer's acknowledged bytes as last seen while answer bytes waited
    // in the socket for it, and since when: a peer whose count does not move
    // while they wait has stopped reading.
    std::optional<uint64_t> acked = std::nullopt;
    SteadyTime acked_since{};
    // The acknowledged bytes when answer bytes began to wait in the socket,
    // and since when they have waited without a break.
    std::optional<uint64_t> backlog_acked = std::nullopt;
    SteadyTime backlog_since{};
  };
  std::mutex mu;
  std::map<uint64_t, Entry> sockets;
};

// The events a flood would repeat for every socket, once per burst each.
struct FloodLogs {
  BurstLog limit{logging::Level::kWarn, kTcpTarget, kConnectionLimitMessage};
  BurstLog shed{logging::Level::kWarn, kTcpTarget, kConnectionShedMessage};
  BurstLog refused{logging::Level::kWarn, kTcpTarget, kConnectionRefusedMessage};
  BurstLog first_request{logging::Level::kWarn, kTcpTarget, kFirstRequestElapsedMessage};
  BurstLog idle{logging::Level::kWarn, kTcpTarget, kIdleClosedMessage};
  BurstLog write_stalled{logging::Level::kWarn, kTcpTarget, kWriteStalledMessage};
  BurstLog plain_rejected{logging::Level::kWarn, kTcpTarget, kPlainRejectedMessage};
  BurstLog mtls_rejected{logging::Level::kWarn, kTcpTarget, kMutualTlsRejectedMessage};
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
    std::function<SteadyTime()> now;
    std::shared_ptr<IdleState> idle;
    std::shared_ptr<Registry> registry;
    std::shared_ptr<ResolverSlots> slots;
    std::shared_ptr<FloodLogs> logs;
    std::shared_ptr<ConnectionWatch> watch;
    std::shared_ptr<std::atomic<bool>> finished;
    uint64_t id = 0;
    int socket = -1;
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
      if (s.tls) {
        serve_mtls_connection(s.server, std::exchange(s.duplicate, -1), std::exchange(s.socket, -1),
                              s.peer, *s.identity, s.slots, *std::move(s.tls), s.watch.get());
      } else {
        serve_plain_connection(s.server, s.socket, s.duplicate, s.peer,
                               s.identity ? &*s.identity : nullptr, s.slots, s.watch.get());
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
    if (const ConnectionWatch* w = s.watch.get()) {
      if (w->elapsed.load(std::memory_order_acquire)) {
        s.logs->first_request.Record(
            {{"timeout_ms", Millis(w->deadline - w->accepted_at)}});
      }
      if (w->idled.load(std::memory_order_acquire))
        s.logs->idle.Record({{"timeout_ms", Millis(w->idle_timeout)}});
      if (w->write_stalled.load(std::memory_order_acquire))
        s.logs->write_stalled.Record({{"timeout_ms", Millis(w->write_timeout)}});
    }
    {
      std::lock_guard lock(s.registry->mu);
      if (auto it = s.registry->sockets.find(s.id); it != s.registry->sockets.end()) {
        close(it->second.socket);
        s.registry->sockets.erase(it);
      }
    }
    CloseFd(s.socket);
    CloseFd(s.duplicate);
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

void JoinUntil(std::vector<ConnectionThread>& handles, SteadyTime deadline) {
  while (true) {
    ReapFinished(handles);
    if (handles.empty() || std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(5ms);
  }
}

// Unread bytes in the socket's receive queue (a request that has arrived).
int Unread(int fd) {
  int unread = 0;
  if (ioctl(fd, FIONREAD, &unread) != 0) return 1;  // unknown: spare it
  return unread;
}

std::optional<tcp_info> TcpInfo(int fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return std::nullopt;
  return info;
}

// Shuts down one connection that waits on its peer, if there is one. In
// this order, the oldest of each kind first:
//   1. not answered yet and nothing received from the peer (silent in the
//      PROXY step, the handshake or before its first request), once it has
//      waited on its peer for kShedGrace in all;
//   2. waiting for the rest of a request (or of the PROXY step or the
//      handshake): before the first answer, once it has waited on its peer
//      for kShedGrace in all; after it, once the peer has sent nothing for
//      kShedGrace. When `flooded` (more clients in the backlog than the
//      bound holds), the two are one kind, and kFloodShedGrace is enough
//      for a connection the server has sent nothing yet;
//   3. answering, with answer bytes in its socket that the peer has not
//      acknowledged for kShedGrace (it stopped reading): whether the thread
//      is inside the write that waits for room or still making the rest of
//      the answer, which no one would read;
//   4. answered, idle between requests for kIdleShedGrace and holding no
//      session of its own;
//   5. answering a peer that reads too slowly: answer bytes have waited in
//      its socket for kSlowReaderSpan without a break, and it took less
//      than kSlowReaderFloorBytesPerSecond of them in that time.
// Never one whose request bytes are in its socket, one running a call whose
// answer its peer takes, or one resolving its identity. Victims shed before
// and still ending are passed over, not waited for. kLater when none is due
// yet but one waits on its peer within its grace, a peer has stopped taking
// an answer for less than it, or a victim is ending. An answer the peer
// keeps taking is progress, not room coming: it does not hold a refusal back.
enum class Shed { kShed, kLater, kNone };

Shed ShedOne(Registry& registry, bool flooded) {
  const SteadyTime now = std::chrono::steady_clock::now();
  std::lock_guard lock(registry.mu);
  Registry::Entry* best[5] = {};
  SteadyTime best_at[5] = {};
  bool later = false;
  const auto consider = [&](int rank, Registry::Entry& entry, SteadyTime at) {
    if (!best[rank] || at < best_at[rank]) {
      best[rank] = &entry;
      best_at[rank] = at;
    }
  };
  for (auto& [id, entry] : registry.sockets) {
    if (entry.shed) {
      later = true;  // room is being made
      continue;
    }
    if (!entry.watch) continue;
    const ConnectionWatch& w = *entry.watch;
    const ConnectionPhase phase = w.phase.load(std::memory_order_acquire);
    if (phase == ConnectionPhase::kWriting ||
        (phase == ConnectionPhase::kBusy && w.answered.load(std::memory_order_acquire))) {
      const auto info = TcpInfo(entry.socket);
      if (!info) continue;
      // Sent and not acknowledged, or not sent for want of the peer's window.
      const bool waiting = info->tcpi_unacked > 0 || info->tcpi_notsent_bytes > 0;
      const uint64_t acked = info->tcpi_bytes_acked;
      if (!waiting) {
        entry.acked.reset();
        entry.backlog_acked.reset();
        continue;
      }
      if (!entry.backlog_acked) {
        entry.backlog_acked = acked;
        entry.backlog_since = now;
      }
      if (!entry.acked || *entry.acked != acked) {
        entry.acked = acked;
        entry.acked_since = now;
      } else if (now - entry.acked_since >= kShedGrace) {
        consider(2, entry, entry.acked_since);
        continue;
      } else {
        later = true;
      }
      if (const auto waited = now - entry.backlog_since; waited >= kSlowReaderSpan) {
        const double seconds = std::chrono::duration<double>(waited).count();
        if (static_cast<double>(acked - *entry.backlog_acked) < kSlowReaderFloorBytesPerSecond * seconds)
          consider(4, entry, entry.backlog_since);
      }
      continue;
    }
    entry.acked.reset();
    entry.backlog_acked.reset();
    if (phase != ConnectionPhase::kSettling && phase != ConnectionPhase::kWaiting) continue;
    if (Unread(entry.socket) > 0) continue;
    if (!w.answered.load(std::memory_order_acquire)) {
      const auto info = TcpInfo(entry.socket);
      // Under a flood, one the server has sent nothing yet is stuck in its
      // first flight (silent, a part of a request or of a ClientHello,
      // which an honest client sends whole); one whose handshake the server
      // has answered keeps the full grace, as an honest client's round
      // trips may be slow on a loaded machine. Silent ones then go in the
      // order of their accept with the others, so that a client a moment
      // away from its first bytes, the newest, is not the one taken.
      const bool first_flight = info && info->tcpi_bytes_sent == 0;
      const auto grace = flooded && first_flight ? std::chrono::nanoseconds(kFloodShedGrace)
                                                 : std::chrono::nanoseconds(kShedGrace);
      if (w.peer_wait.Total(now) < grace) {
        later = true;
      } else if (!flooded && info && info->tcpi_bytes_received == 0) {
        consider(0, entry, w.accepted_at);
      } else {
        consider(1, entry, w.accepted_at);
      }
    } else if (!w.at_boundary.load(std::memory_order_acquire)) {
      if (now - w.LastProgress() >= kShedGrace) {
        consider(1, entry, w.LastProgress());
      } else {
        later = true;
      }
    } else if (!w.holds->any()) {
      if (now - w.LastProgress() >= kIdleShedGrace) {
        consider(3, entry, w.LastProgress());
      } else {
        later = true;
      }
    }
  }
  for (Registry::Entry* victim : best) {
    if (!victim) continue;
    victim->watch->shed.store(true, std::memory_order_release);
    shutdown(victim->socket, SHUT_RDWR);
    victim->shed = true;
    return Shed::kShed;
  }
  return later ? Shed::kLater : Shed::kNone;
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
  bool at_bound = false;
  // Since when a client has waited at the bound with nothing to shed.
  std::optional<SteadyTime> stuck_since;

  std::expected<void, IoError> reason;
  while (true) {
    ReapFinished(handles);
    if (stop->load(std::memory_order_acquire)) break;
    if (idle_timeout) {
      const SteadyTime now = seams.now();
      std::lock_guard lock(idle->mu);
      if (idle->active == 0 && idle->deadline && now >= *idle->deadline) break;
    }
    // At the bound nothing is accepted: new connections wait in the
    // backlog. One waiting there makes room by shedding a connection that
    // waits on its peer; with none to shed, it is refused after a while.
    {
      std::unique_lock lock(idle->mu);
      if (idle->active >= max_open) {
        lock.unlock();
        if (!at_bound) {
          at_bound = true;
          logs->limit.Record({{"limit", std::to_string(max_open)}});
        }
        if (auto pending = listener.Wait(std::chrono::milliseconds::zero()); pending && *pending) {
          // The listening socket's unacknowledged count is its backlog.
          const auto backlog = TcpInfo(listener.fd());
          const bool flooded = backlog && backlog->tcpi_unacked > max_open;
          const Shed shed = ShedOne(*registry, flooded);
          if (shed == Shed::kShed) logs->shed.Record({{"limit", std::to_string(max_open)}});
          if (shed != Shed::kNone) {
            stuck_since.reset();
          } else {
            const SteadyTime now = std::chrono::steady_clock::now();
            if (!stuck_since) stuck_since = now;
            if (now - *stuck_since >= kRefuseAfter) {
              if (auto refused = seams.accept(listener)) {
                Refuse(refused->fd);
                logs->refused.Record({{"limit", std::to_string(max_open)}});
              }
            }
          }
        } else {
          stuck_since.reset();
        }
        lock.lock();
        idle->ended.wait_for(lock, kPassWait, [&] { return idle->active < max_open; });
        continue;
      }
      at_bound = false;
      stuck_since.reset();
    }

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

    // Set up the connection; one that fails here is closed and uses no id.
    int fd = accepted->fd;
    if (auto blocking = SetBlocking(fd, true); !blocking) {
      logs->set_up.Record({{"error", blocking.error().ToString()}});
      close(fd);
      continue;
    }
    (void)wire::SetTcpNoDelay(fd);
    SetKeepAlive(fd);
    const int first = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    const int second = first >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
    if (first < 0 || second < 0) {
      logs->set_up.Record({{"error", IoError::FromErrno(errno).ToString()}});
      if (first >= 0) close(first);
      close(fd);
      continue;
    }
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
    state->now = seams.now;
    state->idle = idle;
    state->registry = registry;
    state->slots = slots;
    state->logs = logs;
    state->watch = std::make_shared<ConnectionWatch>(std::chrono::steady_clock::now(),
                                                     limits.first_request_timeout, limits.idle_timeout,
                                                     limits.write_timeout);
    state->watch->rejected = [logs](std::string_view message, const IoError& error) {
      BurstLog& log = message == kMutualTlsRejectedMessage ? logs->mtls_rejected : logs->plain_rejected;
      log.Record({{"error_kind", std::string(io::IoErrorKindName(error.kind()))}});
    };
    state->watch->serve_failed = [logs](std::string_view error) {
      logs->serve_failed.Record({{"error", std::string(error)}});
    };
    state->finished = std::make_shared<std::atomic<bool>>(false);
    state->id = next_id++;
    state->socket = fd;
    state->duplicate = first;
    state->peer = accepted->peer;
    auto finished = state->finished;
    const uint64_t id = state->id;
    {
      std::lock_guard lock(registry->mu);
      registry->sockets.emplace(id, Registry::Entry{.socket = second, .watch = state->watch});
    }
    auto started = seams.start_thread(id, ConnectionTask(std::move(state)));
    if (!started) {
      // The task was released unrun and undid the set-up.
      logging::Log(logging::Level::kWarn, kTcpTarget, "failed to spawn thread",
                   {{"error", started.error().message()}});
      std::this_thread::sleep_for(kPassWait);
      continue;
    }
    handles.push_back({*std::move(started), std::move(finished)});
  }

  listener.Close();
  {
    std::lock_guard lock(registry->mu);
    for (const auto& [id, entry] : registry->sockets) shutdown(entry.socket, SHUT_RDWR);
  }
  JoinUntil(handles, std::chrono::steady_clock::now() + kJoinLimit);
  for (ConnectionThread& left : handles) left.thread.detach();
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
