#include "tazu_rpc/tcp/listener.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#include "logging/log.h"
#include "tcp/burst_log.h"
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
constexpr int kBacklog = 128;
// How long a connection that has begun its first request is spared when
// room must be made at the bound.
constexpr auto kShedGrace = 1s;

struct IdleState {
  std::mutex mu;
  uint64_t active = 0;
  std::optional<SteadyTime> deadline;
  std::condition_variable ended;  // a connection finished its bookkeeping
};

// The open connections' second duplicates, shut down all at once at stop;
// plain ones with their first-request budget, so that the oldest not yet
// answered can be shed at the bound.
struct Registry {
  struct Entry {
    int socket = -1;
    std::shared_ptr<FirstRequestBudget> budget;
    bool shed = false;
  };
  std::mutex mu;
  std::map<uint64_t, Entry> sockets;
};

// The events a flood would repeat for every socket, once per burst each.
struct FloodLogs {
  BurstLog limit{logging::Level::kWarn, kTcpTarget, kConnectionLimitMessage};
  BurstLog shed{logging::Level::kWarn, kTcpTarget, kConnectionShedMessage};
  BurstLog first_request{logging::Level::kWarn, kTcpTarget, kFirstRequestElapsedMessage};
  BurstLog accept{logging::Level::kWarn, kTcpTarget, "TCP accept failed; retrying shortly"};
  BurstLog set_up{logging::Level::kWarn, kTcpTarget, kConnectionSetUpFailedMessage};
};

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
    std::shared_ptr<FirstRequestBudget> budget;  // plain connections only
    std::chrono::nanoseconds first_request_timeout{};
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
                              s.peer, *s.identity, s.slots, *std::move(s.tls));
      } else {
        serve_plain_connection(s.server, s.socket, s.duplicate, s.peer,
                               s.identity ? &*s.identity : nullptr, s.slots, s.budget.get());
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
    if (s.budget && s.budget->elapsed.load(std::memory_order_acquire)) {
      s.logs->first_request.Record(
          {{"timeout_ms",
            std::to_string(
                std::chrono::duration_cast<std::chrono::milliseconds>(s.first_request_timeout).count())}});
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

// Shuts a plain connection not yet answered down, unless one shed before
// is still ending: the oldest that has sent nothing, else the oldest that
// has had kShedGrace for its first request. Whether one was shed.
bool ShedOldestUnanswered(Registry& registry) {
  const SteadyTime now = std::chrono::steady_clock::now();
  std::lock_guard lock(registry.mu);
  Registry::Entry* silent = nullptr;
  Registry::Entry* slow = nullptr;
  for (auto& [id, entry] : registry.sockets) {
    if (entry.shed) return false;
    const FirstRequestBudget* budget = entry.budget.get();
    if (!budget || budget->answered.load(std::memory_order_acquire)) continue;
    if (!silent && !budget->heard.load(std::memory_order_acquire)) silent = &entry;
    if (!slow && now - budget->accepted_at >= kShedGrace) slow = &entry;
  }
  Registry::Entry* victim = silent ? silent : slow;
  if (!victim) return false;
  shutdown(victim->socket, SHUT_RDWR);
  victim->shed = true;
  return true;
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
    // backlog. One waiting there makes room by shedding the oldest
    // connection that has not been answered yet.
    {
      std::unique_lock lock(idle->mu);
      if (idle->active >= max_open) {
        lock.unlock();
        if (!at_bound) {
          at_bound = true;
          logs->limit.Record({{"limit", std::to_string(max_open)}});
        }
        if (auto pending = listener.Wait(std::chrono::milliseconds::zero()); pending && *pending) {
          if (ShedOldestUnanswered(*registry))
            logs->shed.Record({{"limit", std::to_string(max_open)}});
        }
        lock.lock();
        idle->ended.wait_for(lock, kPassWait, [&] { return idle->active < max_open; });
        continue;
      }
      at_bound = false;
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
    if (!tls) {
      state->budget =
          std::make_shared<FirstRequestBudget>(std::chrono::steady_clock::now(), limits.first_request_timeout);
    }
    state->first_request_timeout = limits.first_request_timeout;
    state->finished = std::make_shared<std::atomic<bool>>(false);
    state->id = next_id++;
    state->socket = fd;
    state->duplicate = first;
    state->peer = accepted->peer;
    auto finished = state->finished;
    const uint64_t id = state->id;
    {
      std::lock_guard lock(registry->mu);
      registry->sockets.emplace(id, Registry::Entry{second, state->budget});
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
