#include "tazu_rpc/tcp/connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include <chrono>
#include <string>

#include "logging/log.h"
#include "tazu_rpc/auth/identity/evidence_set.h"
#include "tazu_rpc/auth/spiffe_proxy.h"
#include "tazu_rpc/tcp/proxy_preamble.h"
#include "tazu_rpc/tcp/tls_stream.h"
#include "tazu_rpc/tcp/x509_svid.h"
#include "tazu_rpc/wire/io.h"
#include "tcp/read_timeout.h"

namespace tazu_rpc::tcp {
namespace {

using io::IoError;
using io::IoErrorKind;
using Clock = std::chrono::steady_clock;

void LogRejection(std::string_view message, const IoError& error) {
  logging::Log(logging::Level::kWarn, kTcpTarget, message,
               {{"error_kind", std::string(io::IoErrorKindName(error.kind()))}});
}

// The anonymous caller with no evidence.
auth::ConnectionContext Anonymous() {
  return {auth::AuthContext::Anonymous(), std::make_shared<const auth::identity::PeerEvidenceSet>()};
}

struct Closer {
  int fd;
  ~Closer() {
    if (fd >= 0) close(fd);
  }
};

std::expected<Clock::time_point, IoError> DeadlineAfter(std::chrono::nanoseconds timeout) {
  const Clock::time_point now = Clock::now();
  if (timeout > Clock::time_point::max() - now) {
    return std::unexpected(IoError(IoErrorKind::kInvalidInput, "TLS timeout overflow"));
  }
  return now + std::chrono::duration_cast<Clock::duration>(timeout);
}

// Everything before serving; the TLS stream owns `socket_fd` once the
// handshake began.
std::expected<std::pair<std::shared_ptr<TlsStream>, auth::ConnectionContext>, IoError> IdentifyMutualTls(
    int& socket_fd, const net::SocketAddress& peer, const TcpIdentityOptions& options,
    const std::shared_ptr<ResolverSlots>& slots, const TcpMutualTlsConfig& tls, ConnectionWatch* watch) {
  auto deadline = DeadlineAfter(tls.handshake_timeout());
  if (!deadline) return std::unexpected(deadline.error());
  PeerWait* wait = watch != nullptr ? &watch->peer_wait : nullptr;
  auto addresses = read_proxy_preamble(socket_fd, peer, options, *deadline, wait);
  if (!addresses) return std::unexpected(addresses.error());
  auto stream = AcceptTls(tls.server_context(), std::exchange(socket_fd, -1), *deadline, wait);
  if (!stream) return std::unexpected(stream.error());

  if (watch != nullptr) watch->phase.store(ConnectionPhase::kResolving, std::memory_order_release);
  const std::vector<uint8_t> der = (*stream)->PeerCertificateDer();
  if (der.empty()) {
    return std::unexpected(IoError(IoErrorKind::kPermissionDenied,
                                   "mutual TLS did not provide a verified client certificate"));
  }
  auto svid = CheckX509Svid(der, tls.trust_domains(), std::chrono::system_clock::now());
  if (!svid) {
    return std::unexpected(IoError(IoErrorKind::kPermissionDenied,
                                   "verified client certificate is not an allowed X.509-SVID"));
  }
  const std::string peer_text = addresses->peer.ToString();
  std::optional<std::string> source = addresses->asserted_peer_address.value_or(peer_text);
  std::optional<std::string> proxy;
  if (addresses->asserted_peer_address) proxy = peer_text;
  auto identity = auth::spiffe_proxy::spiffe_peer_identity(svid->spiffe_id, svid->trust_domain,
                                                           std::move(source), std::move(proxy));
  if (!identity) return std::unexpected(IoError::Wrapping(std::move(identity.error())));
  auto resolved = resolve_tcp_identity(
      *addresses, options, slots, auth::identity::PeerIdentityResult::Available(*std::move(identity)));
  if (!resolved) return std::unexpected(resolved.error());
  return std::pair{*std::move(stream), *std::move(resolved)};
}

// Reads under the connection's watch: each wait for request bytes is a
// poll of the socket bounded by the deadline that applies (the first
// request's, else the idle time), and marks the connection as waiting on its
// peer while it lasts. Bytes the inner source already holds are read without
// a wait. A deadline that runs out ends the input.
class WatchedSource final : public wire::ByteSource {
 public:
  WatchedSource(wire::ByteSource& inner, int fd, ConnectionWatch& watch,
                std::function<bool()> has_pending)
      : inner_(inner), fd_(fd), watch_(watch), has_pending_(std::move(has_pending)) {}

  std::expected<size_t, IoError> Read(std::span<uint8_t> buffer) override {
    while (!Pending()) {
      const bool answered = watch_.answered.load(std::memory_order_acquire);
      Clock::duration left = std::chrono::duration_cast<Clock::duration>(watch_.idle_timeout);
      if (!answered) {
        left = watch_.deadline - Clock::now();
        if (left <= Clock::duration::zero()) return End(watch_.elapsed);
      }
      watch_.phase.store(ConnectionPhase::kWaiting, std::memory_order_release);
      pollfd p{fd_, POLLIN, 0};
      const auto millis = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      int ready = 0;
      {
        PeerWait::Scope waiting(answered ? nullptr : &watch_.peer_wait);
        ready = poll(&p, 1, static_cast<int>(std::clamp<int64_t>(millis, 1, 1 << 30)));
      }
      watch_.phase.store(ConnectionPhase::kBusy, std::memory_order_release);
      if (ready > 0) break;
      if (ready < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(IoError::FromErrno(errno));
      }
      if (!answered) continue;  // the next turn finds the deadline gone
      // Between requests a connection holding a session of its own is an
      // idle client, not an abandoned one.
      if (watch_.at_boundary.load(std::memory_order_acquire) && watch_.holds->any()) continue;
      return End(watch_.idled);
    }
    auto read = inner_.Read(buffer);
    if (read && *read > 0) {
      watch_.heard.store(true, std::memory_order_release);
      Track(buffer.first(*read));
      watch_.Progress();
    }
    return read;
  }

  size_t buffered() const override { return inner_.buffered(); }

 private:
  bool Pending() const { return inner_.buffered() > 0 || (has_pending_ && has_pending_()); }

  // The peer is between requests when the bytes read so far end with an
  // end-of-stream marker (of a request stream, or of a stream call's input).
  void Track(std::span<const uint8_t> bytes) {
    static constexpr uint8_t kEndOfStream[8] = {0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0};
    const size_t keep = std::min(bytes.size(), sizeof tail_);
    std::memmove(tail_, tail_ + keep, sizeof tail_ - keep);
    std::memcpy(tail_ + sizeof tail_ - keep, bytes.data() + bytes.size() - keep, keep);
    watch_.at_boundary.store(std::memcmp(tail_, kEndOfStream, sizeof tail_) == 0,
                             std::memory_order_release);
  }

  std::expected<size_t, IoError> End(std::atomic<bool>& why) {
    why.store(true, std::memory_order_release);
    return size_t{0};
  }

  wire::ByteSource& inner_;
  int fd_;
  ConnectionWatch& watch_;
  std::function<bool()> has_pending_;
  uint8_t tail_[8] = {};
};

// Writes under the connection's watch: marks the first answer, and the
// time spent inside a write, which the socket's
// send time-out bounds (the write deadline).
class WatchedSink final : public wire::ByteSink {
 public:
  WatchedSink(wire::ByteSink& inner, ConnectionWatch& watch) : inner_(inner), watch_(watch) {}

  std::expected<size_t, IoError> Write(std::span<const uint8_t> bytes) override {
    if (bytes.empty()) return inner_.Write(bytes);
    Answering();
    return Done(inner_.Write(bytes));
  }
  std::expected<void, IoError> WriteGather(std::span<const std::span<const uint8_t>> pieces) override {
    Answering();
    return Done(inner_.WriteGather(pieces));
  }
  std::expected<void, IoError> Flush() override {
    Entering();
    return Done(inner_.Flush());
  }
  // The listener logs stalled writes and shed connections once per burst,
  // and with a `serve_failed` hook the serve loop's other ends too.
  bool ReportFailure(std::string_view error) override {
    if (watch_.write_stalled.load(std::memory_order_acquire) ||
        watch_.shed.load(std::memory_order_acquire)) {
      return true;
    }
    if (!watch_.serve_failed) return false;
    watch_.serve_failed(error);
    return true;
  }

 private:
  void Answering() {
    watch_.answered.store(true, std::memory_order_release);
    Entering();
  }

  void Entering() {
    entered_ = Clock::now();
    watch_.phase.store(ConnectionPhase::kWriting, std::memory_order_release);
  }

  // A failed write that waited out the send time-out met the write deadline
  // (whichever layer turned the time-out into its error).
  template <typename T>
  T Done(T written) {
    watch_.phase.store(ConnectionPhase::kBusy, std::memory_order_release);
    if (written) {
      watch_.Progress();
    } else if (Clock::now() - entered_ >= watch_.write_timeout) {
      watch_.write_stalled.store(true, std::memory_order_release);
    }
    return written;
  }

  Clock::time_point entered_{};
  wire::ByteSink& inner_;
  ConnectionWatch& watch_;
};

void Reject(ConnectionWatch* watch, std::string_view message, const IoError& error) {
  if (watch != nullptr && watch->rejected) {
    watch->rejected(message, error);
  } else {
    LogRejection(message, error);
  }
}

// The socket's send time-out is the write deadline; the mutual-TLS
// records layer reads block too, so the idle time bounds them as a
// backstop for a peer that stops inside a record.
std::expected<void, IoError> ArmServingTimeouts(int fd, const ConnectionWatch& watch, bool tls) {
  if (auto set = set_socket_timeout(fd, SO_SNDTIMEO, watch.write_timeout); !set) return set;
  if (tls) return set_read_timeout(fd, watch.idle_timeout);
  return {};
}

}  // namespace

void serve_plain_connection(const std::shared_ptr<const server::RpcServer>& server, int read_fd,
                            int write_fd, const net::SocketAddress& peer,
                            const TcpIdentityOptions* options,
                            const std::shared_ptr<ResolverSlots>& slots, ConnectionWatch* watch) {
  auth::ConnectionContext connection;
  if (options != nullptr) {
    std::optional<SteadyTime> deadline;
    if (watch != nullptr) deadline = watch->deadline;
    auto addresses = read_proxy_preamble(read_fd, peer, *options, deadline,
                                         watch != nullptr ? &watch->peer_wait : nullptr);
    if (!addresses) {
      Reject(watch, kPlainRejectedMessage, addresses.error());
      return;
    }
    if (watch != nullptr) watch->phase.store(ConnectionPhase::kResolving, std::memory_order_release);
    auto resolved = resolve_tcp_identity(*addresses, *options, slots, std::nullopt);
    if (!resolved) {
      Reject(watch, kPlainRejectedMessage, resolved.error());
      return;
    }
    connection = *std::move(resolved);
  } else {
    connection = Anonymous();
  }
  wire::SocketSource reader(read_fd);
  wire::SocketSink writer(write_fd);
  if (watch == nullptr) {
    server->serve_with_context(reader, writer, std::move(connection));
    return;
  }
  if (auto armed = ArmServingTimeouts(write_fd, *watch, false); !armed) {
    Reject(watch, kPlainRejectedMessage, armed.error());
    return;
  }
  connection.holds = watch->holds;
  // Nothing is buffered yet: the first read waits on the peer.
  watch->phase.store(ConnectionPhase::kWaiting, std::memory_order_release);
  WatchedSource watched_reader(reader, read_fd, *watch, nullptr);
  WatchedSink watched_writer(writer, *watch);
  server->serve_with_context(watched_reader, watched_writer, std::move(connection));
}

void serve_mtls_connection(const std::shared_ptr<const server::RpcServer>& server, int duplicate_fd,
                           int socket_fd, const net::SocketAddress& peer,
                           const TcpIdentityOptions& options,
                           const std::shared_ptr<ResolverSlots>& slots, TcpMutualTlsConfig tls,
                           ConnectionWatch* watch) {
  Closer duplicate{duplicate_fd};
  Closer socket{socket_fd};
  auto identified = IdentifyMutualTls(socket.fd, peer, options, slots, tls, watch);
  if (!identified) {
    Reject(watch, kMutualTlsRejectedMessage, identified.error());
    return;
  }
  TlsReader reader(identified->first);
  TlsWriter writer(identified->first);
  identified->first.reset();
  if (watch == nullptr) {
    server->serve_with_context(reader, writer, std::move(identified->second));
    return;
  }
  if (auto armed = ArmServingTimeouts(duplicate.fd, *watch, true); !armed) {
    Reject(watch, kMutualTlsRejectedMessage, armed.error());
    return;
  }
  identified->second.holds = watch->holds;
  watch->phase.store(ConnectionPhase::kBusy, std::memory_order_release);
  WatchedSource watched_reader(reader, duplicate.fd, *watch, [&reader] { return reader.HasPendingInput(); });
  WatchedSink watched_writer(writer, *watch);
  server->serve_with_context(watched_reader, watched_writer, std::move(identified->second));
}

}  // namespace tazu_rpc::tcp
