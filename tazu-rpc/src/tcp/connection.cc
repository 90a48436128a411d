#include "tazu_rpc/tcp/connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "logging/log.h"
#include "tazu_rpc/auth/identity/evidence_set.h"
#include "tazu_rpc/auth/spiffe_proxy.h"
#include "tazu_rpc/server/client_end_watch.h"
#include "tazu_rpc/tcp/proxy_preamble.h"
#include "tazu_rpc/tcp/tls_stream.h"
#include "tazu_rpc/tcp/x509_svid.h"
#include "tazu_rpc/wire/io.h"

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
    const std::shared_ptr<ResolverSlots>& slots, const TcpMutualTlsConfig& tls,
    ConnectionWatch* watch, std::string& client_alert) {
  auto deadline = DeadlineAfter(tls.handshake_timeout());
  if (!deadline) return std::unexpected(deadline.error());
  PeerWatch* wait = watch != nullptr ? watch->peer.get() : nullptr;
  auto addresses = read_proxy_preamble(socket_fd, peer, options, *deadline, wait);
  if (!addresses) return std::unexpected(addresses.error());
  auto stream =
      AcceptTls(tls.server_context(), std::exchange(socket_fd, -1), *deadline, wait, &client_alert);
  if (!stream) return std::unexpected(stream.error());

  if (watch != nullptr) watch->peer->Enter(admission::Phase::kInCall);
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

// Reads under the connection's watch. A read that would wait for the
// peer's bytes (the inner source holds none) reports the wait's phase
// first: awaiting a request when the serve loop is between requests and
// nothing of the next one has come, receiving one otherwise; whatever was
// read is then the server's to work on. With `wait_fd` it waits on that
// socket itself and reports the bytes it read; without, the inner source
// waits under the watch and reports (the TLS records layer).
class WatchedSource final : public wire::ByteSource {
 public:
  WatchedSource(wire::ByteSource& inner, PeerWatch& watch, int wait_fd, std::function<bool()> has_pending)
      : inner_(inner), watch_(watch), wait_fd_(wait_fd), has_pending_(std::move(has_pending)) {}

  std::expected<size_t, IoError> Read(std::span<uint8_t> buffer) override {
    if (!Pending()) {
      watch_.Enter(between_ && !heard_ ? admission::Phase::kAwaitingRequest
                                       : admission::Phase::kReceivingRequest);
      if (wait_fd_ >= 0) {
        auto waited = watch_.Wait(wait_fd_, POLLIN);
        if (!waited) return std::unexpected(waited.error());
        // Given way, or out of time: the input ends.
        if (*waited != PeerWatch::Waited::kReady) return Ended();
      }
    }
    auto read = inner_.Read(buffer);
    if (read && *read > 0) {
      heard_ = true;
      if (wait_fd_ >= 0) watch_.Moved(admission::Direction::kFromPeer, *read);
      // A request's first bytes start its clock; a request stream's first
      // message is its head.
      watch_.BeganRequest(between_);
    } else if (watch_.ended() == PeerWatchEnd::kRequestTimedOut) {
      // The TLS records layer waited under the watch and ran out.
      watch_.Enter(admission::Phase::kInCall);
      return Ended();
    }
    watch_.Enter(admission::Phase::kInCall);
    return read;
  }

  size_t buffered() const override { return inner_.buffered(); }

  void BetweenRequests(bool between) override {
    between_ = between;
    if (between) heard_ = false;
  }

  void HeadRead() override { watch_.HeadArrived(); }
  // Less what the inner source holds already (the TLS records layer's).
  void BodyAhead(uint64_t bytes) override {
    watch_.ExpectFromPeer(bytes - std::min<uint64_t>(bytes, inner_.buffered()));
  }

 private:
  bool Pending() const { return inner_.buffered() > 0 || (has_pending_ && has_pending_()); }

  // The input ends where the watch ended the wait; a request that outlasted
  // a bound of its own is refused instead, so that its peer learns which.
  std::expected<size_t, IoError> Ended() {
    if (watch_.ended() == PeerWatchEnd::kRequestTimedOut) {
      if (const auto passed = watch_.request_bound_passed()) {
        const auto limit = std::chrono::duration_cast<std::chrono::nanoseconds>(passed->limit);
        return std::unexpected(IoError::Wrapping(passed->bound == admission::RequestBound::kHead
                                                     ? wire::request_head_timed_out(limit)
                                                     : wire::request_timed_out(limit),
                                                 IoErrorKind::kTimedOut));
      }
    }
    return size_t{0};
  }

  wire::ByteSource& inner_;
  PeerWatch& watch_;
  const int wait_fd_;
  std::function<bool()> has_pending_;
  bool between_ = false;
  bool heard_ = false;
};

// Writes under the connection's watch: an answer the peer must take is
// sending an answer until the write returns (the inner sink waits for room
// under the watch), then the server's work again.
class WatchedSink final : public wire::ByteSink {
 public:
  WatchedSink(wire::ByteSink& inner, PeerWatch& watch) : inner_(inner), watch_(watch) {}

  std::expected<size_t, IoError> Write(std::span<const uint8_t> bytes) override {
    if (bytes.empty()) return inner_.Write(bytes);
    Sending();
    return Done(inner_.Write(bytes));
  }
  std::expected<void, IoError> WriteGather(std::span<const std::span<const uint8_t>> pieces) override {
    Sending();
    return Done(inner_.WriteGather(pieces));
  }
  std::expected<void, IoError> Flush() override {
    // A flush with nothing written since the last is no answer.
    if (!std::exchange(written_, false)) return inner_.Flush();
    watch_.Enter(admission::Phase::kSendingAnswer);
    return Done(inner_.Flush());
  }
  // The listener logs the connections that its watch ended once per burst,
  // and with a `serve_failed` hook the serve loop's other ends too.
  bool ReportFailure(std::string_view error) override {
    // A request refused for its time is the serve loop's to report.
    const PeerWatchEnd ended = watch_.ended();
    if (ended != PeerWatchEnd::kNone && ended != PeerWatchEnd::kRequestTimedOut) return true;
    if (!serve_failed_) return false;
    serve_failed_(error);
    return true;
  }

  std::function<void(std::string_view)> serve_failed_;

 private:
  void Sending() {
    written_ = true;
    watch_.Enter(admission::Phase::kSendingAnswer);
  }

  template <typename T>
  T Done(T written) {
    watch_.Enter(admission::Phase::kInCall);
    return written;
  }

  wire::ByteSink& inner_;
  PeerWatch& watch_;
  bool written_ = false;
};

// A plain socket written through a bounded buffer, as wire::SocketSink, but
// in non-blocking pieces that wait for room under the watch: no single
// partial write re-arms a whole deadline; what the peer takes is what
// counts.
class WatchedSocketSink final : public wire::ByteSink {
 public:
  static constexpr size_t kBufferSize = 64 * 1024;

  WatchedSocketSink(int fd, PeerWatch& watch)
      : fd_(fd), watch_(watch), buffer_(std::make_unique_for_overwrite<uint8_t[]>(kBufferSize)) {}

  std::expected<size_t, IoError> Write(std::span<const uint8_t> bytes) override {
    const std::span<const uint8_t> one[1] = {bytes};
    if (auto written = WriteGather(one); !written) return std::unexpected(written.error());
    return bytes.size();
  }
  std::expected<void, IoError> WriteGather(std::span<const std::span<const uint8_t>> pieces) override {
    size_t total = 0;
    for (std::span<const uint8_t> piece : pieces) total += piece.size();
    if (used_ + total <= kBufferSize) {
      for (std::span<const uint8_t> piece : pieces) {
        if (piece.empty()) continue;
        std::memcpy(buffer_.get() + used_, piece.data(), piece.size());
        used_ += piece.size();
      }
      return {};
    }
    std::vector<std::span<const uint8_t>> all;
    all.reserve(pieces.size() + 1);
    if (used_ > 0) all.emplace_back(buffer_.get(), used_);
    all.insert(all.end(), pieces.begin(), pieces.end());
    used_ = 0;
    return watch_.SendAll(fd_, all);
  }
  std::expected<void, IoError> Flush() override {
    if (used_ == 0) return {};
    const std::span<const uint8_t> one[1] = {{buffer_.get(), used_}};
    used_ = 0;
    return watch_.SendAll(fd_, one);
  }

 private:
  int fd_;
  PeerWatch& watch_;
  std::unique_ptr<uint8_t[]> buffer_;
  size_t used_ = 0;
};

// The connection's requests as its caller's: a principal a mechanism
// vouched for, else the peer's address (as a PROXY header asserted it).
wire::RequestLimits ForCaller(const wire::RequestLimits& requests, const auth::AuthContext& auth,
                              const net::SocketAddress& peer, const std::string& peer_address) {
  wire::RequestLimits mine = requests;
  if (!mine.ledger) return mine;
  if (auth.authenticated) {
    mine.caller = admission::CallerKey::Principal(auth.domain + '\0' + auth.principal);
  } else if (auto asserted = net::SocketAddress::Parse(peer_address)) {
    mine.caller = admission::CallerKey::Address(asserted->ip());
  } else {
    mine.caller = admission::CallerKey::Address(peer.ip());
  }
  return mine;
}

void Reject(ConnectionWatch* watch, std::string_view message, const IoError& error) {
  if (watch != nullptr && watch->rejected) {
    watch->rejected(message, error);
  } else {
    LogRejection(message, error);
  }
}

}  // namespace

void serve_plain_connection(const std::shared_ptr<const server::RpcServer>& server, int socket_fd,
                            const net::SocketAddress& peer, const TcpIdentityOptions* options,
                            const std::shared_ptr<ResolverSlots>& slots, ConnectionWatch* watch,
                            const wire::RequestLimits& requests) {
  PeerWatch* wait = watch != nullptr ? watch->peer.get() : nullptr;
  auth::ConnectionContext connection;
  std::string peer_address = peer.ToString();
  std::optional<std::string> asserted;
  if (options != nullptr) {
    // Watched, the step's deadline is the place's.
    std::optional<SteadyTime> deadline;
    if (wait != nullptr) deadline = SteadyTime::max();
    auto addresses = read_proxy_preamble(socket_fd, peer, *options, deadline, wait);
    if (!addresses) {
      Reject(watch, kPlainRejectedMessage, addresses.error());
      return;
    }
    if (addresses->asserted_peer_address) peer_address = *addresses->asserted_peer_address;
    asserted = addresses->asserted_peer_address;
    if (wait != nullptr) wait->Enter(admission::Phase::kInCall);
    auto resolved = resolve_tcp_identity(*addresses, *options, slots, std::nullopt);
    if (!resolved) {
      Reject(watch, kPlainRejectedMessage, resolved.error());
      return;
    }
    connection = *std::move(resolved);
  } else {
    connection = Anonymous();
  }
  const wire::RequestLimits mine = ForCaller(requests, connection.auth, peer, peer_address);
  wire::SocketSource reader(socket_fd);
  if (watch == nullptr) {
    wire::SocketSink writer(socket_fd);
    server->serve_with_context(reader, writer, std::move(connection), mine);
    return;
  }
  watch->holds->set_peer_address(std::move(peer_address));
  if (watch->caller_known && !watch->caller_known(connection.auth, asserted)) return;
  wait->SetIdentified(connection.auth.authenticated);
  connection.holds = watch->holds;
  connection.client_watch = server::CallClientWatch::OfSocket(socket_fd);
  WatchedSocketSink writer(socket_fd, *wait);
  WatchedSource watched_reader(reader, *wait, socket_fd, nullptr);
  WatchedSink watched_writer(writer, *wait);
  watched_writer.serve_failed_ = watch->serve_failed;
  server->serve_with_context(watched_reader, watched_writer, std::move(connection), mine);
}

void serve_mtls_connection(const std::shared_ptr<const server::RpcServer>& server, int socket_fd,
                           const net::SocketAddress& peer, const TcpIdentityOptions& options,
                           const std::shared_ptr<ResolverSlots>& slots, TcpMutualTlsConfig tls,
                           ConnectionWatch* watch, const wire::RequestLimits& requests) {
  Closer socket{socket_fd};
  std::string client_alert;
  auto identified = IdentifyMutualTls(socket.fd, peer, options, slots, tls, watch, client_alert);
  if (!identified && !client_alert.empty()) {
    if (watch != nullptr && watch->client_refused) {
      watch->client_refused(client_alert);
    } else {
      logging::Log(logging::Level::kWarn, kTcpTarget, kClientRefusedCertificateMessage,
                   {{"alert", client_alert}});
    }
    return;
  }
  if (!identified) {
    Reject(watch, kMutualTlsRejectedMessage, identified.error());
    return;
  }
  const wire::RequestLimits mine = ForCaller(requests, identified->second.auth, peer, peer.ToString());
  TlsReader reader(identified->first);
  TlsWriter writer(identified->first);
  identified->first.reset();
  if (watch == nullptr) {
    server->serve_with_context(reader, writer, std::move(identified->second), mine);
    return;
  }
  if (watch->caller_known && !watch->caller_known(identified->second.auth, std::nullopt)) return;
  watch->peer->SetIdentified(identified->second.auth.authenticated);
  identified->second.holds = watch->holds;
  identified->second.client_watch = server::CallClientWatch::OfSocket(watch->peer->socket());
  WatchedSource watched_reader(reader, *watch->peer, -1, [&reader] { return reader.HasPendingInput(); });
  WatchedSink watched_writer(writer, *watch->peer);
  watched_writer.serve_failed_ = watch->serve_failed;
  server->serve_with_context(watched_reader, watched_writer, std::move(identified->second), mine);
}

}  // namespace tazu_rpc::tcp
