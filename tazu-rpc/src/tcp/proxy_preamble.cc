/*
 * Decides which addresses a new TCP connection is known by: the socket's own, or those a trusted
 * proxy states in a PROXY v2 preamble. read_proxy_preamble checks the immediate peer, reads the
 * fixed 16 bytes, checks the length and signature in them, then reads the rest and parses the
 * whole. Both reads go through read_exact_before under one deadline, waiting on a PeerWatch or on
 * the socket's receive time-out. No byte past the preamble is taken, so what follows stays in the
 * socket for the next reader.
 */
#include "tazu_rpc/tcp/proxy_preamble.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "tazu_rpc/proxy_protocol.h"
#include "tcp/read_timeout.h"

namespace tazu_rpc::tcp {
namespace {

using io::IoError;
using io::IoErrorKind;

std::unexpected<IoError> Fail(IoErrorKind kind, const char* message) {
  return std::unexpected(IoError(kind, message));
}

// An IPv4 peer also matches an entry written in IPv4-mapped IPv6 form: ten zero bytes, two of
// 0xff, then the four IPv4 bytes.
bool Trusted(const std::set<net::IpAddress>& trusted, const net::IpAddress& peer) {
  if (trusted.contains(peer)) return true;
  if (!peer.is_v4()) return false;
  net::IpAddress::V6Bytes mapped{};
  mapped[10] = 0xff;
  mapped[11] = 0xff;
  const auto v4 = peer.v4_bytes();
  std::copy(v4.begin(), v4.end(), mapped.begin() + 12);
  return trusted.contains(net::IpAddress::V6(mapped));
}

}  // namespace

// Fills the whole buffer or fails. The time left is worked out afresh each turn, so a peer sending
// one byte at a time does not extend the deadline. An empty buffer succeeds at once, even past the
// deadline.
std::expected<void, IoError> read_exact_before(int socket_fd, std::span<uint8_t> buffer,
                                               SteadyTime deadline, PeerWatch* watch) {
  size_t filled = 0;
  while (filled < buffer.size()) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= SteadyTime::duration::zero()) {
      return Fail(IoErrorKind::kTimedOut, "PROXY v2 preamble timed out");
    }
    ssize_t got = 0;
    if (watch != nullptr) {
      auto waited = watch->Wait(socket_fd, POLLIN);
      if (!waited) return std::unexpected(waited.error());
      if (*waited == PeerWatch::Waited::kWoken)
        return Fail(IoErrorKind::kConnectionAborted, "TCP connection given way");
      if (*waited == PeerWatch::Waited::kElapsed) return Fail(IoErrorKind::kTimedOut, "PROXY v2 preamble timed out");
      // The wait already found the socket readable. Should nothing be there after all,
      // MSG_DONTWAIT gives EAGAIN and the loop returns to the watch, where a wake can still end
      // it; a blocking recv would not notice one.
      got = recv(socket_fd, buffer.data() + filled, buffer.size() - filled, MSG_DONTWAIT);
      if (got > 0) watch->Moved(admission::Direction::kFromPeer, static_cast<size_t>(got));
    } else {
      // Set again before each recv with what remains: with 5 s allowed and 3 s gone, the next one
      // blocks for at most 2 s.
      if (auto set = set_read_timeout(socket_fd, left); !set) return set;
      got = recv(socket_fd, buffer.data() + filled, buffer.size() - filled, 0);
    }
    // At least one byte is asked for here, so zero can only mean that the peer ended its stream.
    if (got == 0) return Fail(IoErrorKind::kUnexpectedEof, "truncated PROXY v2 preamble");
    if (got < 0) {
      // A read time-out ends at the deadline; the check above reports it.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return std::unexpected(IoError::FromErrno(errno));
    }
    filled += static_cast<size_t>(got);
  }
  return {};
}

std::expected<ConnectionAddresses, IoError> read_proxy_preamble(int socket_fd,
                                                                const net::SocketAddress& peer_address,
                                                                const TcpIdentityOptions& options,
                                                                std::optional<SteadyTime> deadline,
                                                                PeerWatch* watch) {
  const net::SocketAddress peer = peer_address.Canonical();
  sockaddr_storage local_storage{};
  socklen_t local_length = sizeof local_storage;
  if (getsockname(socket_fd, reinterpret_cast<sockaddr*>(&local_storage), &local_length) != 0) {
    return std::unexpected(IoError::FromErrno(errno));
  }
  const auto local = net::SocketAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&local_storage));
  if (!local) return Fail(IoErrorKind::kInvalidInput, "socket has no IP local address");
  const std::string local_text = local->ToString();
  // Without the PROXY requirement nothing is read from the socket, and the deadline and watch go
  // unused.
  if (!options.require_proxy_protocol)
    return ConnectionAddresses{local_text, std::nullopt, peer, std::nullopt};

  // Checked before any read, so bytes from an unlisted peer are never interpreted.
  if (!Trusted(options.trusted_proxies, peer.ip())) {
    return Fail(IoErrorKind::kPermissionDenied, "immediate peer is not a trusted PROXY v2 sender");
  }
  SteadyTime until;
  // The caller's deadline replaces the configured time-out. Either way it is one point in time for
  // both reads, not a fresh allowance for each.
  if (deadline) {
    until = *deadline;
  } else {
    const SteadyTime now = std::chrono::steady_clock::now();
    const auto room = SteadyTime::max() - now;
    until = options.proxy_protocol_timeout >= room ? now : now + options.proxy_protocol_timeout;
  }
  // A limit too small for the fixed part is reported before waiting on the peer.
  if (options.max_proxy_protocol_bytes < proxy_protocol::kFixedPreambleBytes) {
    return Fail(IoErrorKind::kInvalidInput, "maximum PROXY v2 bytes must be at least 16");
  }
  std::array<uint8_t, proxy_protocol::kFixedPreambleBytes> fixed{};
  if (auto read = read_exact_before(socket_fd, fixed, until, watch); !read)
    return std::unexpected(read.error());
  // Bytes 14 and 15 hold the length of the rest, high byte first: 0x01 and 0x10 give 272, so 288
  // in total. The largest possible total is 65551, and the limit is applied before that much is
  // allocated.
  const size_t total = proxy_protocol::kFixedPreambleBytes + ((size_t{fixed[14]} << 8) | fixed[15]);
  if (total > options.max_proxy_protocol_bytes) {
    return Fail(IoErrorKind::kInvalidData, "PROXY v2 preamble exceeds configured limit");
  }
  // A peer that opened with anything else (a TLS ClientHello, say) is
  // refused now; waiting for the rest its bytes seem to declare would hold
  // the connection to the deadline for bytes that never come.
  if (!std::equal(proxy_protocol::kSignature.begin(), proxy_protocol::kSignature.end(), fixed.begin())) {
    return Fail(IoErrorKind::kInvalidData, "missing PROXY v2 signature");
  }
  std::vector<uint8_t> preamble(total);
  std::copy(fixed.begin(), fixed.end(), preamble.begin());
  // With a declared length of zero this span is empty and the call returns without waiting.
  if (auto read = read_exact_before(socket_fd, std::span(preamble).subspan(fixed.size()), until, watch); !read) {
    return std::unexpected(read.error());
  }
  // The receive time-out stays on the socket after the reads, and would cut short later ones if it
  // were not cleared.
  if (auto cleared = set_read_timeout(socket_fd, {}); !cleared)
    return std::unexpected(cleared.error());
  auto header = proxy_protocol::parse_proxy_protocol_v2_with_options(
      preamble, {.max_bytes = options.max_proxy_protocol_bytes,
                 .accept_iroh_identity = options.iroh_issuer.has_value()});
  if (!header) return std::unexpected(header.error());
  // An endpoint id takes precedence over any addresses in the header, and the socket's own local
  // address is kept.
  if (header->iroh_endpoint_id) {
    return ConnectionAddresses{local_text, std::nullopt, peer, header->iroh_endpoint_id};
  }
  if (!header->addresses) {
    return Fail(IoErrorKind::kInvalidData, "PROXY v2 did not provide an asserted TCP address");
  }
  // The pair's second address replaces the socket's local one, and its first fills the field left
  // empty in the other results. `peer` remains the proxy itself.
  return ConnectionAddresses{header->addresses->second.ToString(),
                             header->addresses->first.ToString(), peer, std::nullopt};
}

}  // namespace tazu_rpc::tcp
