// One accepted TCP connection, on its own thread: settle who the peer is,
// then serve request streams on it until the peer goes away or the listener
// shuts the socket down.
//
// Plain: the PROXY v2 step and identity resolution when identity options
// are given, the anonymous caller otherwise. Mutual TLS: the PROXY v2 step
// and the handshake within one deadline, a verified client certificate that
// is an allowed X.509-SVID, its "spiffe" identity, and identity resolution.
//
// A connection refused before serving is closed without a byte written and
// logged once at warn (target "tazu_rpc.tcp") with its `error_kind` only:
// "TCP connection identity rejected" (plain) or "TCP mutual-TLS identity
// rejected". Failures of the serve loop are its own to report.
//
// A connection may carry a watch (ConnectionWatch), shared with the
// listener loop, which then decides from it which connections wait on their
// peer and may be shed at the bound:
//   - the PROXY v2 step of a plain connection waits no longer than the
//     first-request deadline (a mutual-TLS one keeps its handshake deadline);
//   - until its first answer is written, a connection waits for request
//     bytes no longer than the first-request deadline, and once it is gone
//     the input ends as if the peer had closed it;
//   - after that, a connection that sends nothing for `idle_timeout` ends
//     the same way, unless it waits between requests and holds something
//     open of its own (server/connection_holds.h: a session it opened);
//   - a write that makes no progress for `write_timeout` fails and ends the
//     connection.
// Each ends quietly: the listener logs them once per burst. So are the
// rejection events above when the watch carries a `rejected` hook, and the
// serve loop's "terminating connection on error" with a `serve_failed` one.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "tazu_rpc/io_error.h"
#include "tazu_rpc/net/socket_address.h"
#include "tazu_rpc/server/connection_holds.h"
#include "tazu_rpc/server/rpc_server.h"
#include "tazu_rpc/tcp/identity_options.h"
#include "tazu_rpc/tcp/identity_resolution.h"
#include "tazu_rpc/tcp/mutual_tls_config.h"
#include "tazu_rpc/tcp/peer_wait.h"

namespace tazu_rpc::tcp {

inline constexpr std::string_view kTcpTarget = "tazu_rpc.tcp";
inline constexpr std::string_view kPlainRejectedMessage = "TCP connection identity rejected";
inline constexpr std::string_view kMutualTlsRejectedMessage = "TCP mutual-TLS identity rejected";

// What a connection's thread is doing, as the listener reads it.
enum class ConnectionPhase : uint8_t {
  kSettling,   // PROXY v2 step or TLS handshake: waiting on the peer
  kResolving,  // identity resolution: the server's own work
  kWaiting,    // waiting for request bytes, none buffered
  kBusy,       // reading buffered bytes, running a call
  kWriting,    // inside a write to the peer
};

// Shared between a connection's thread and the listener loop. Times are of
// the steady clock, as nanoseconds since its epoch.
struct ConnectionWatch {
  using Clock = std::chrono::steady_clock;

  ConnectionWatch(Clock::time_point accepted, std::chrono::nanoseconds first_request_timeout,
                  std::chrono::nanoseconds idle, std::chrono::nanoseconds write)
      : accepted_at(accepted),
        deadline(accepted + std::chrono::duration_cast<Clock::duration>(first_request_timeout)),
        idle_timeout(idle),
        write_timeout(write),
        last_progress(accepted.time_since_epoch().count()) {}

  const Clock::time_point accepted_at;
  const Clock::time_point deadline;  // of the first request
  const std::chrono::nanoseconds idle_timeout;
  const std::chrono::nanoseconds write_timeout;
  const std::shared_ptr<server::ConnectionHolds> holds = std::make_shared<server::ConnectionHolds>();
  // Logs a rejection before serving (message, error) in place of the
  // connection's own event; null logs it directly.
  std::function<void(std::string_view, const io::IoError&)> rejected;
  // Logs why the serve loop ended the connection on an error (its error
  // text) in place of the loop's own event; null leaves it to the loop.
  std::function<void(std::string_view)> serve_failed;

  std::atomic<ConnectionPhase> phase{ConnectionPhase::kSettling};
  std::atomic<bool> heard{false};        // a request byte was read
  std::atomic<bool> answered{false};     // an answer byte was handed to the writer
  std::atomic<bool> at_boundary{true};   // what was read ends a request (or input) stream
  std::atomic<int64_t> last_progress;    // last byte read or written
  std::atomic<bool> elapsed{false};      // the first-request deadline ended it
  std::atomic<bool> idled{false};        // the idle time ended it
  std::atomic<bool> write_stalled{false};  // the write deadline ended it
  std::atomic<bool> shed{false};           // the listener shut it down to make room
  // Until the first answer: the time spent waiting for the peer's bytes in
  // the PROXY step, the handshake and the first request.
  PeerWait peer_wait;

  void Progress() { last_progress.store(Clock::now().time_since_epoch().count(), std::memory_order_release); }
  Clock::time_point LastProgress() const {
    return Clock::time_point(Clock::duration(last_progress.load(std::memory_order_acquire)));
  }
};

// Reads `read_fd` and writes `write_fd` (two handles of one socket, lent:
// the caller closes them). `options` may be null; `slots` is given with it.
// `watch` may be null (no deadlines).
void serve_plain_connection(const std::shared_ptr<const server::RpcServer>& server, int read_fd,
                            int write_fd, const net::SocketAddress& peer,
                            const TcpIdentityOptions* options, const std::shared_ptr<ResolverSlots>& slots,
                            ConnectionWatch* watch = nullptr);

// Takes ownership of both handles and closes them before it returns.
void serve_mtls_connection(const std::shared_ptr<const server::RpcServer>& server, int duplicate_fd,
                           int socket_fd, const net::SocketAddress& peer,
                           const TcpIdentityOptions& options,
                           const std::shared_ptr<ResolverSlots>& slots, TcpMutualTlsConfig tls,
                           ConnectionWatch* watch = nullptr);

}  // namespace tazu_rpc::tcp
