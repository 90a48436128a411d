#include "tazu_rpc/tcp/connection.h"

#include <unistd.h>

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
    const std::shared_ptr<ResolverSlots>& slots, const TcpMutualTlsConfig& tls) {
  auto deadline = DeadlineAfter(tls.handshake_timeout());
  if (!deadline) return std::unexpected(deadline.error());
  auto addresses = read_proxy_preamble(socket_fd, peer, options, *deadline);
  if (!addresses) return std::unexpected(addresses.error());
  auto stream = AcceptTls(tls.server_context(), std::exchange(socket_fd, -1), *deadline);
  if (!stream) return std::unexpected(stream.error());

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

// Reads of a plain connection under its first-request budget: until the
// first answer each read waits at most the time left, and when it is gone
// the input ends.
class BudgetedSource final : public wire::ByteSource {
 public:
  BudgetedSource(wire::ByteSource& inner, int fd, FirstRequestBudget& budget)
      : inner_(inner), fd_(fd), budget_(budget) {}

  std::expected<size_t, IoError> Read(std::span<uint8_t> buffer) override {
    if (budget_.answered.load(std::memory_order_acquire)) {
      if (armed_) {
        if (auto cleared = set_read_timeout(fd_, {}); !cleared) {
          return std::unexpected(cleared.error());
        }
        armed_ = false;
      }
      return inner_.Read(buffer);
    }
    const Clock::duration left = budget_.deadline - Clock::now();
    if (left <= Clock::duration::zero()) return Elapsed();
    if (auto set = set_read_timeout(fd_, left); !set) return std::unexpected(set.error());
    armed_ = true;
    auto read = inner_.Read(buffer);
    if (!read && (read.error().kind() == IoErrorKind::kWouldBlock ||
                  read.error().kind() == IoErrorKind::kTimedOut)) {
      return Elapsed();
    }
    if (read && *read > 0) budget_.heard.store(true, std::memory_order_release);
    return read;
  }

 private:
  std::expected<size_t, IoError> Elapsed() {
    budget_.elapsed.store(true, std::memory_order_release);
    return size_t{0};
  }

  wire::ByteSource& inner_;
  int fd_;
  FirstRequestBudget& budget_;
  bool armed_ = false;
};

// Marks the budget answered at the first byte handed to the writer.
class AnsweringSink final : public wire::ByteSink {
 public:
  AnsweringSink(wire::ByteSink& inner, FirstRequestBudget& budget)
      : inner_(inner), budget_(budget) {}

  std::expected<size_t, IoError> Write(std::span<const uint8_t> bytes) override {
    if (!bytes.empty()) budget_.answered.store(true, std::memory_order_release);
    return inner_.Write(bytes);
  }
  std::expected<void, IoError> WriteGather(std::span<const std::span<const uint8_t>> pieces) override {
    budget_.answered.store(true, std::memory_order_release);
    return inner_.WriteGather(pieces);
  }
  std::expected<void, IoError> Flush() override { return inner_.Flush(); }

 private:
  wire::ByteSink& inner_;
  FirstRequestBudget& budget_;
};

}  // namespace

void serve_plain_connection(const std::shared_ptr<const server::RpcServer>& server, int read_fd,
                            int write_fd, const net::SocketAddress& peer,
                            const TcpIdentityOptions* options,
                            const std::shared_ptr<ResolverSlots>& slots, FirstRequestBudget* budget) {
  auth::ConnectionContext connection;
  if (options != nullptr) {
    auto addresses = read_proxy_preamble(read_fd, peer, *options, std::nullopt);
    if (!addresses) {
      LogRejection(kPlainRejectedMessage, addresses.error());
      return;
    }
    auto resolved = resolve_tcp_identity(*addresses, *options, slots, std::nullopt);
    if (!resolved) {
      LogRejection(kPlainRejectedMessage, resolved.error());
      return;
    }
    connection = *std::move(resolved);
  } else {
    connection = Anonymous();
  }
  wire::SocketSource reader(read_fd);
  wire::SocketSink writer(write_fd);
  if (budget == nullptr) {
    server->serve_with_context(reader, writer, std::move(connection));
    return;
  }
  BudgetedSource budgeted_reader(reader, read_fd, *budget);
  AnsweringSink answering_writer(writer, *budget);
  server->serve_with_context(budgeted_reader, answering_writer, std::move(connection));
}

void serve_mtls_connection(const std::shared_ptr<const server::RpcServer>& server, int duplicate_fd,
                           int socket_fd, const net::SocketAddress& peer,
                           const TcpIdentityOptions& options,
                           const std::shared_ptr<ResolverSlots>& slots, TcpMutualTlsConfig tls) {
  Closer duplicate{duplicate_fd};
  Closer socket{socket_fd};
  auto identified = IdentifyMutualTls(socket.fd, peer, options, slots, tls);
  if (!identified) {
    LogRejection(kMutualTlsRejectedMessage, identified.error());
    return;
  }
  TlsReader reader(identified->first);
  TlsWriter writer(identified->first);
  identified->first.reset();
  server->serve_with_context(reader, writer, std::move(identified->second));
}

}  // namespace tazu_rpc::tcp
