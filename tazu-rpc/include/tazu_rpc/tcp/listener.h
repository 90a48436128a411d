// The raw TCP transport's listener loop: one blocking loop on one thread
// that binds, reports the bound address, accepts connections without ever
// blocking for more than 50 milliseconds, gives each a thread of its own,
// and stops on a shared flag or after an idle period, cutting every open
// connection off.
//
// Errors of one connection never end the loop: a connection aborted in the
// backlog is skipped; running out of descriptors, buffers or memory is
// logged at warn and retried after 50 milliseconds, as is a connection
// thread the system refuses (that connection is closed). Only errors of
// the listening socket itself, or of the poller, end it.
//
// The connections are bounded (connection_limits.h) by one set of
// admission places (tazu_rpc/admission/places.h), whose policy decides
// everything at the bound: each accepted connection takes a place and
// reports its phases and progress on it (connection.h); at the bound the
// loop stops accepting, and while clients wait in the backlog it asks
// admission on every pass to make room for them (a connection that waits on
// its peer without progress gives way) or to refuse the one that has waited
// longest, which is then accepted and closed at once. What only the socket
// shows is read for admission just before it judges a connection: request
// bytes unread in the socket, and while an answer is being sent what the
// peer has acknowledged of it.
//
// A connection ends with a FIN, and its socket stays open a moment after
// it, reading away what the peer had already sent (a next request on its
// way), so that the end is orderly and never a reset.
//
// What a flood would log for every socket is logged once per burst with a
// "suppressed" count (warn, target "tazu_rpc.tcp"): the bound being reached
// (kConnectionLimitMessage, `limit`), connections told to give way
// (kConnectionShedMessage, `limit`), a client refused
// (kConnectionRefusedMessage, `limit`), a first-request budget running out
// (kFirstRequestElapsedMessage, `timeout_ms`), an idle connection closed
// (kIdleClosedMessage, `timeout_ms`), a request without progress
// (kRequestStalledMessage, `timeout_ms`), an answer the peer does not take
// (kWriteStalledMessage, `timeout_ms`), the identity rejections of
// connection.h (`error_kind`), an accept failure ("TCP accept failed;
// retrying shortly", `error`), a failed set-up of an accepted socket
// (kConnectionSetUpFailedMessage, `error`), and, under the serve loop's own
// target "tazu_rpc.server", a connection its serve loop ended on an error
// (a peer that reset it or sent what is not a request; `error`).
//
// Every accepted socket gets TCP_NODELAY before it is served: the serve loop
// flushes each answer once, and with Nagle's algorithm that answer would
// wait for the peer's delayed acknowledgement of the previous one. It also
// gets TCP keepalive (after 2 minutes of silence, 4 probes 30 seconds apart),
// so that a peer gone without a FIN does not hold its place.
//
// When the loop stops it closes the listening socket and ends at once every
// connection that only waits on its peer (and any that comes to wait on it
// later); calls in flight have up to 2 seconds to answer, then their
// sockets are shut down in both directions and their threads finish on
// their own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "tazu_rpc/admission/rules.h"
#include "tazu_rpc/io_error.h"
#include "tazu_rpc/server/rpc_server.h"
#include "tazu_rpc/tcp/accept_listener.h"
#include "tazu_rpc/tcp/connection_limits.h"
#include "tazu_rpc/tcp/identity_options.h"
#include "tazu_rpc/tcp/mutual_tls_config.h"
#include "tazu_rpc/threads.h"

namespace tazu_rpc::tcp {

inline constexpr std::string_view kConnectionLimitMessage =
    "TCP connection limit reached; new connections wait";
inline constexpr std::string_view kConnectionShedMessage =
    "TCP connection shed at the limit; it waited on its peer without progress";
inline constexpr std::string_view kFirstRequestElapsedMessage =
    "TCP connection closed without a request in time";
inline constexpr std::string_view kConnectionSetUpFailedMessage =
    "TCP connection set-up failed; connection closed";
inline constexpr std::string_view kConnectionRefusedMessage =
    "TCP connection refused at the limit; nothing to shed";
inline constexpr std::string_view kIdleClosedMessage =
    "TCP connection closed after an idle time without a session";
inline constexpr std::string_view kRequestStalledMessage =
    "TCP connection closed; its request stopped arriving";
inline constexpr std::string_view kWriteStalledMessage =
    "TCP connection closed; the peer stopped reading";

// Called at most once, with "host:port" (the host as given, unbracketed).
using BoundAddressCallback = std::move_only_function<void(std::string)>;

// What tests replace: the clock of the idle deadline, accept (to inject
// errors), the start of connection threads (to refuse or watch them;
// `id` is the connection's id, 1, 2, ... in accept order), and admission's
// fixed numbers at the bound (so that a fuzz target sees giving way and
// refusals within milliseconds).
struct ListenerSeams {
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using AcceptFn = std::function<std::expected<accept::Accepted, io::IoError>(accept::Listener&)>;
  // Starts `body` on a joinable thread, or answers why it could not; the
  // body is released unrun then.
  using ThreadStarter =
      std::function<std::expected<std::thread, std::error_code>(uint64_t id, threads::ThreadBody body)>;

  Clock now = std::chrono::steady_clock::now;
  AcceptFn accept = [](accept::Listener& listener) { return listener.Accept(); };
  ThreadStarter start_thread =
      [](uint64_t, threads::ThreadBody body) -> std::expected<std::thread, std::error_code> {
    try {
      return std::thread(std::move(body));
    } catch (const std::system_error& e) {
      return std::unexpected(e.code());
    }
  };
  // The kernel holds back connections that have sent nothing
  // (net::DeferAccept). Off for tests in which a silent peer must hold a
  // place the moment it connects.
  bool defer_accept = true;
  std::optional<admission::Shedding> shedding = std::nullopt;
};

// The loop. Identity options make every connection go through the PROXY v2
// step and identity resolution; TLS (only together with them) makes it
// mutual TLS. Success when it stopped by `stop` or the idle timeout, else
// the error that ended it; the callback is dropped uncalled when binding
// fails. A fresh listener waits at least 60 seconds for its first
// connection before it idles out.
std::expected<void, io::IoError> serve_tcp_inner(
    std::shared_ptr<const server::RpcServer> server, std::string host, uint16_t port,
    std::optional<std::chrono::nanoseconds> idle_timeout, std::shared_ptr<std::atomic<bool>> stop,
    std::optional<TcpIdentityOptions> identity, std::optional<TcpMutualTlsConfig> tls,
    BoundAddressCallback on_bound, ListenerSeams seams = {},
    TcpConnectionLimits limits = TcpConnectionLimits::ForThisProcess());

// Plain TCP, anonymous callers.
std::expected<void, io::IoError> serve_tcp(
    std::shared_ptr<const server::RpcServer> server, std::string host, uint16_t port,
    std::optional<std::chrono::nanoseconds> idle_timeout, std::shared_ptr<std::atomic<bool>> stop,
    BoundAddressCallback on_bound, TcpConnectionLimits limits = TcpConnectionLimits::ForThisProcess());

// Mutual TLS: validates the identity options first (nothing is bound and
// the callback is dropped when they fail).
std::expected<void, io::IoError> serve_tcp_mtls(
    std::shared_ptr<const server::RpcServer> server, std::string host, uint16_t port,
    std::optional<std::chrono::nanoseconds> idle_timeout, std::shared_ptr<std::atomic<bool>> stop,
    TcpMutualTlsOptions options, BoundAddressCallback on_bound, ListenerSeams seams = {},
    TcpConnectionLimits limits = TcpConnectionLimits::ForThisProcess());

}  // namespace tazu_rpc::tcp
