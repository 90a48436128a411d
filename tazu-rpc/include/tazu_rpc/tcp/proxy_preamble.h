// The PROXY v2 step of a TCP connection: before any TLS record or RPC byte,
// a listener that requires it reads the preamble a trusted proxy sends and
// learns the client's real addresses, or the endpoint id the proxy vouches
// for.
//
// Exact-length reads only, so the first byte after the preamble is left for
// the TLS handshake or the RPC reader. At most max_proxy_protocol_bytes are
// buffered, and only after the declared length passed that limit.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "tazu_rpc/io_error.h"
#include "tazu_rpc/net/socket_address.h"
#include "tazu_rpc/tcp/identity_options.h"
#include "tazu_rpc/tcp/peer_watch.h"

namespace tazu_rpc::tcp {

struct ConnectionAddresses {
  // The socket's local address, or the destination the preamble asserted,
  // as "a.b.c.d:port" or "[addr]:port".
  std::string local_address;
  // The source the preamble asserted, in the same form; absent without a
  // preamble and for one that carried an endpoint id.
  std::optional<std::string> asserted_peer_address;
  // The immediate peer, an IPv4-mapped address folded to IPv4.
  net::SocketAddress peer;
  // The endpoint id of the preamble's endpoint-id TLV.
  std::optional<std::array<uint8_t, 32>> endpoint_id;

  bool operator==(const ConnectionAddresses&) const = default;
};

using SteadyTime = std::chrono::steady_clock::time_point;

// The addresses of the connection on `socket_fd` whose immediate peer is
// `peer`. Without require_proxy_protocol nothing is read. Otherwise the peer
// must be a trusted proxy (an IPv4 peer also matches the IPv4-mapped entry
// of its address), and the preamble must arrive before `deadline` (default:
// now + proxy_protocol_timeout). Errors, besides the socket's and the
// parser's own:
//   PermissionDenied "immediate peer is not a trusted PROXY v2 sender"
//   InvalidInput     "maximum PROXY v2 bytes must be at least 16"
//   InvalidData      "PROXY v2 preamble exceeds configured limit"
//   InvalidData      "missing PROXY v2 signature"  (checked on the fixed
//                    bytes, before the rest is waited for)
//   InvalidData      "PROXY v2 did not provide an asserted TCP address"
//   TimedOut         "PROXY v2 preamble timed out"
//   UnexpectedEof    "truncated PROXY v2 preamble"
// After a preamble the socket's read time-out is cleared. With a watch,
// each read waits under it (and reports the bytes it read), and a watch
// that is woken ends the step: ConnectionAborted "TCP connection given way".
std::expected<ConnectionAddresses, io::IoError> read_proxy_preamble(int socket_fd,
                                                                    const net::SocketAddress& peer,
                                                                    const TcpIdentityOptions& options,
                                                                    std::optional<SteadyTime> deadline,
                                                                    PeerWatch* watch = nullptr);

// Fills `buffer` from `socket_fd` before `deadline`: under the watch when
// one is given, else setting the socket's read time-out to the time left
// before each read.
std::expected<void, io::IoError> read_exact_before(int socket_fd, std::span<uint8_t> buffer,
                                                   SteadyTime deadline, PeerWatch* watch = nullptr);

}  // namespace tazu_rpc::tcp
