// A peer-to-peer QUIC endpoint identified by an Ed25519 key.
//
// Both sides of every connection present a self-signed certificate for their
// endpoint key; each side accepts exactly one certificate with an Ed25519 key
// and takes that key as the peer's endpoint id (the TLS handshake's
// CertificateVerify proves the peer holds it). A client also requires the id
// it dialled. TLS 1.3 only; the application protocol (ALPN) is mandatory.
//
// One I/O thread per endpoint owns all QUIC and TLS state. Every method is
// safe to call from any thread; waiting operations complete on the I/O thread
// (see quic/operation.h).
//
// An endpoint serves incoming connections as well as dialling out. While it
// holds few attempts from unproven addresses a new client is queued as an
// Incoming at once; beyond that (16 attempts) a client must first prove its
// address with a Retry round trip, so a flood of spoofed Initial packets
// costs no more than one stateless reply each and holds nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quic/address.h"
#include "quic/connection.h"
#include "quic/error.h"
#include "quic/keys.h"
#include "quic/operation.h"

namespace quic {

namespace internal {
struct EndpointShared;
struct IncomingShared;
}  // namespace internal

// Relays carry traffic between endpoints that cannot reach each other
// directly. None exist here; the mode is recorded for the caller to read.
enum class RelayMode { kDefault, kDisabled };

// QUIC transport settings of every connection of an endpoint.
class TransportConfig {
 public:
  // Idle timeout 30 s, keep-alive every 5 s.
  TransportConfig() = default;

  // The longest quiet period before a connection is dropped, sent to the peer
  // as the max_idle_timeout transport parameter (whole milliseconds). Refused
  // when the millisecond count exceeds 2^62-1, the largest QUIC
  // variable-length integer. Zero disables the timeout on this side.
  Result<void> set_max_idle_timeout_seconds(uint64_t seconds);
  Result<void> set_max_idle_timeout(std::chrono::milliseconds timeout);
  // Interval of keep-alive PINGs while nothing else is sent; zero: none.
  void set_keep_alive_interval(std::chrono::nanoseconds interval);
  // Bidirectional streams the peer may have open at once (at least 1).
  // Credit for another comes back only once one of its streams has ended
  // here and the application has dropped both of its halves, so a peer
  // that opens more waits in its own stack rather than having them
  // refused: an application that admits this many per connection never
  // sees one it must turn away.
  void set_max_concurrent_bidi_streams(uint64_t streams);

  uint64_t max_idle_timeout_ms() const { return max_idle_timeout_ms_; }
  std::chrono::nanoseconds keep_alive_interval() const { return keep_alive_interval_; }
  uint64_t max_concurrent_bidi_streams() const { return max_concurrent_bidi_streams_; }

  static constexpr uint64_t kMaxIdleTimeoutMs = (uint64_t{1} << 62) - 1;

 private:
  uint64_t max_idle_timeout_ms_ = 30'000;
  std::chrono::nanoseconds keep_alive_interval_ = std::chrono::seconds(5);
  uint64_t max_concurrent_bidi_streams_ = 256;
};

class Endpoint;

// A connection attempt whose handshake is under way.
class Connecting {
 public:
  Connecting(Connecting&&) noexcept;
  Connecting& operator=(Connecting&&) noexcept;
  // Dropping an unfinished handshake abandons it (the connection is closed).
  ~Connecting();

  // Completes once the handshake has finished or failed. Call at most once.
  Operation handshake(Completion<Connection> done);

 private:
  friend struct internal::IncomingShared;
  friend struct internal::EndpointShared;
  Connecting(std::shared_ptr<internal::EndpointShared> endpoint, uint64_t conn_id);
  std::shared_ptr<internal::EndpointShared> endpoint_;
  uint64_t conn_id_ = 0;
};

// Told of the handshake bytes the stack took, with their count, until the
// handshake has finished or failed: from the peer (`from_peer`), each byte
// of its handshake messages once, as the stack read it from a packet it
// could decrypt (a duplicate, replayed or undecryptable datagram tells
// nothing); to the peer, each byte of the server's own messages once, as
// its TLS handed them over (not their retransmissions). Runs on the
// endpoint's I/O thread: it must be quick and must not call back into the
// endpoint.
using HandshakeObserver = std::function<void(bool from_peer, size_t bytes)>;

// A client attempt whose handshake has not started. Its address is proven by
// a Retry when the endpoint holds many attempts from unproven addresses;
// otherwise the handshake proves it (until then QUIC bounds what is sent
// there to three times what came from it).
class Incoming {
 public:
  Incoming(Incoming&&) noexcept;
  Incoming& operator=(Incoming&&) noexcept;
  // An Incoming dropped without accept() is refused (CONNECTION_REFUSED).
  ~Incoming();

  SocketAddress remote_address() const;
  // Starts the handshake, telling `observer` (when set) of its bytes.
  // Fails when the endpoint is closed or the attempt can no longer be
  // answered.
  Result<Connecting> accept(HandshakeObserver observer = {});

 private:
  friend struct internal::IncomingShared;
  explicit Incoming(std::shared_ptr<internal::IncomingShared> shared);
  std::shared_ptr<internal::IncomingShared> shared_;
};

class EndpointBuilder {
 public:
  // An empty builder: a random key, no ALPN, default transport settings,
  // bound on the unspecified IPv4 and IPv6 addresses with ephemeral ports.
  EndpointBuilder();

  // The standard public set-up (relay servers, address publishing and
  // lookup). No relays or discovery exist here, so it changes nothing.
  EndpointBuilder& public_preset();
  EndpointBuilder& secret_key(SecretKey key);
  // Protocols offered and accepted, in order of preference.
  EndpointBuilder& alpns(std::vector<std::string> alpns);
  EndpointBuilder& relay_mode(RelayMode mode);
  EndpointBuilder& transport_config(TransportConfig config);
  // Binds only this address (tests bind 127.0.0.1:0).
  EndpointBuilder& bind_address(SocketAddress address);
  // Connection attempts held until next_incoming() takes them; beyond this
  // many, new attempts are refused. Default 64.
  EndpointBuilder& incoming_queue_limit(size_t limit);

  Result<std::shared_ptr<Endpoint>> bind();

 private:
  std::optional<SecretKey> key_;
  std::vector<std::string> alpns_;
  RelayMode relay_mode_ = RelayMode::kDefault;
  TransportConfig transport_;
  std::optional<SocketAddress> bind_address_;
  size_t incoming_queue_limit_ = 64;
};

class Endpoint {
 public:
  ~Endpoint();  // closes the endpoint

  PublicKey id() const;
  const SecretKey& secret_key() const;
  RelayMode relay_mode() const;
  // The endpoint's id and direct addresses: the bound port on every
  // interface address of each bound family (loopback included), sorted.
  EndpointAddr addr() const;
  // The addresses the endpoint's sockets are bound to.
  std::vector<SocketAddress> bound_addresses() const;

  // The next validated connection attempt, or nullopt once the endpoint is
  // closed.
  Operation next_incoming(Completion<std::optional<Incoming>> done);
  // Attempts refused since bind because the queue that holds them for
  // next_incoming() was full (see incoming_queue_limit): a burst the
  // accept loop never saw. Attempts refused while closing do not count.
  uint64_t queue_refusals() const;
  // Dials `addr.id` at the first of its addresses that a bound socket can
  // reach, offering `alpn`, and completes when the handshake has finished.
  Operation connect(const EndpointAddr& addr, std::string alpn, Completion<Connection> done);

  // Closes every connection (application code 0, no reason, unless it is
  // already closing with its own), refuses queued attempts, fails pending
  // operations and stops the I/O thread. Like Connection::close, it first
  // waits until the peers have acknowledged what the streams have in flight
  // (while they keep acknowledging, 10 seconds at most). Idempotent.
  void close();
  bool is_closed() const;

 private:
  friend class EndpointBuilder;
  explicit Endpoint(std::shared_ptr<internal::EndpointShared> shared);
  std::shared_ptr<internal::EndpointShared> shared_;
};

}  // namespace quic
