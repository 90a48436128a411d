// Admission: how many handshakes, connections and logical streams a
// peer-to-peer server holds at once. Each is a bounded set of places of the
// one admission policy (tazu_rpc/admission/places.h), which decides who
// gives way at a bound; this file holds only what the endpoint adds to it.
//
// Units and what they report:
//   - a handshake, from its Incoming until it finishes (kHandshake, with its
//     datagrams reported as they come and go, so a handshake whose peer
//     keeps answering is progressing and one whose peer went quiet stalls).
//     At the bound a new attempt waits for a place, held by the accept loop
//     with its handshake not started, while handshakes that are not
//     progressing give way (MakeRoom); it is refused once it has waited
//     refuse_after with nothing freed;
//   - a connection, once its handshake is done and its peer has been let
//     in (the identity policy, the lifecycle hook and the per-endpoint limit
//     come first: a peer that would be refused never costs anybody a
//     place), with its caller's standing (IrohConnectionLifecycle::standing):
//     one without a configured identity never takes the place of one with.
//     At the bound it takes the place of a unit that gives way at once
//     (TryJoin), or it waits in line, first come, first served, and callers
//     with a configured identity first, keeping its handshake place; it is
//     refused once first in line and refuse_after has passed with no place
//     had meanwhile. It awaits its first stream (kAwaitingRequest), is
//     in a call while it has a stream open, and idles between its streams;
//     holding a session (the services' ConnectionHolds) exempts it while it
//     idles, when its caller has a configured identity;
//   - a logical stream, in the server-wide set and in its connection's own,
//     reporting its phases through the blocking adapters (awaiting a
//     request, receiving it, in a call, sending the answer). A stream that
//     gives way ends alone; its connection and its sessions live on.
//
// Callers without a configured identity from one remote address (an IPv6
// /64 as one, admission/address_share.h) hold at most a quarter of each
// set: every handshake (nobody's identity is known before it ends), and
// the connections and streams of such callers (a key nobody configured is
// anybody's to make, as many as they like). A handshake attempt of an
// address at its share waits apart, while only that address's handshakes
// give way for it, and is refused in time; a connection or a stream takes
// the place of one of its address's own that gives way at once, or waits
// for one (a connection, up to refuse_after) or is refused (a stream).
// Callers from elsewhere never wait behind them. A caller with a configured
// identity holds a place in its identity's share (the principal it
// authenticated as, else its key) when that has room or one of its
// identity's connections gives way at once, and its streams then count in
// its identity's share of them.
//
// Operation texts of the refusals (IrohAdapterError::Saturated):
//   "Iroh handshake admission"                 no handshake place
//   "Iroh connection admission"                no connection place
//   "Iroh per-endpoint connection admission"   the endpoint is at its limit
//   "Iroh stream admission"                    no server-wide stream place
//   "Iroh per-connection stream admission"     no stream place of the connection
//   "Iroh per-address handshake admission"     no handshake place of the address
//   "Iroh per-address connection admission"    no connection place of the address
//   "Iroh per-address stream admission"        no stream place of the address
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "quic/address.h"
#include "tazu_rpc/admission/address_share.h"
#include "tazu_rpc/admission/places.h"
#include "tazu_rpc/net/socket_address.h"
#include "tazu_rpc_iroh/adapter_error.h"
#include "tazu_rpc_iroh/options.h"

namespace tazu_rpc_iroh {

inline constexpr std::string_view kHandshakeAdmission = "Iroh handshake admission";
inline constexpr std::string_view kConnectionAdmission = "Iroh connection admission";
inline constexpr std::string_view kEndpointAdmission = "Iroh per-endpoint connection admission";
inline constexpr std::string_view kStreamAdmission = "Iroh stream admission";
inline constexpr std::string_view kConnectionStreamAdmission = "Iroh per-connection stream admission";
inline constexpr std::string_view kAddressHandshakeAdmission = "Iroh per-address handshake admission";
inline constexpr std::string_view kAddressConnectionAdmission = "Iroh per-address connection admission";
inline constexpr std::string_view kAddressStreamAdmission = "Iroh per-address stream admission";
// The domain of the share of a caller the application counts as configured
// with nothing vouching for it but its key.
inline constexpr std::string_view kPeerKeyShareDomain = "peer key";

// The IP address of a remote UDP address, as admission's shares count it.
tazu_rpc::net::IpAddress AddressOf(const quic::SocketAddress& address);

// Connections per remote endpoint, keyed by endpoint_id_hex. An entry
// exists only while its count is at least 1.
struct EndpointCounts {
  std::mutex mu;
  std::map<std::string, uint64_t> counts;
};

// One connection's share of its endpoint's limit; released on destruction.
class EndpointPermit {
 public:
  EndpointPermit(EndpointPermit&& other) noexcept = default;
  EndpointPermit& operator=(EndpointPermit&& other) noexcept;
  EndpointPermit(const EndpointPermit&) = delete;
  EndpointPermit& operator=(const EndpointPermit&) = delete;
  ~EndpointPermit() { release(); }

  void release();
  const std::string& endpoint() const { return key_; }

 private:
  friend class IrohAdmission;
  EndpointPermit(std::string key, std::shared_ptr<EndpointCounts> counts)
      : key_(std::move(key)), counts_(std::move(counts)) {}
  std::string key_;
  std::shared_ptr<EndpointCounts> counts_;
};

// The policy's deadlines for each kind of unit, from the options:
//   handshakes   the handshake timeout;
//   connections  the first stream's timeout; no idle deadline of the
//                endpoint's own (the QUIC idle timeout ends a connection
//                whose peer went away; an idle one gives way at the bound);
//   streams      the first request's timeout from the stream's admission,
//                the stream idle timeout between requests, and the
//                progress windows (the policy's, or the idle timeout when
//                that is shorter: no single wait outlasts it).
tazu_rpc::admission::Rules HandshakeRules(const IrohServerOptions& options);
tazu_rpc::admission::Rules ConnectionRules(const IrohServerOptions& options);
tazu_rpc::admission::Rules StreamRules(const IrohServerOptions& options);

// The admission state shared by all tasks of one server.
class IrohAdmission {
 public:
  // Sets of max_pending_handshakes, max_active_connections and
  // max_active_streams places on `now` (the monotonic clock by default);
  // no endpoint entries.
  explicit IrohAdmission(const IrohServerOptions& options, tazu_rpc::admission::Now now = {});

  tazu_rpc::admission::Places& handshakes() const { return *handshakes_; }
  tazu_rpc::admission::Places& connections() const { return *connections_; }
  tazu_rpc::admission::Places& streams() const { return *streams_; }
  // A connection's own set of max_streams_per_connection stream places.
  std::shared_ptr<tazu_rpc::admission::Places> ConnectionStreams() const;
  // Each remote address's share of the handshakes, the connections and
  // the streams.
  tazu_rpc::admission::AddressShares& handshake_shares() const { return *handshake_shares_; }
  tazu_rpc::admission::AddressShares& connection_shares() const { return *connection_shares_; }
  tazu_rpc::admission::AddressShares& stream_shares() const { return *stream_shares_; }

  // Nothing (no permit needed) when the options set no per-endpoint limit.
  IrohResult<std::optional<EndpointPermit>> try_endpoint(const std::array<uint8_t, 32>& endpoint_id);

  // At shutdown: every stream that only waits on its peer (idle between
  // requests, receiving a request, sending an answer) gives way at once;
  // streams in a call keep the drain's grace. Returns how many were told.
  size_t EndWaitingStreams();

  uint64_t active_handshakes() const { return handshakes_->occupied(); }
  // Attempts the accept loop holds until a handshake place frees; the loop
  // reports them as their number changes.
  uint64_t waiting_handshakes() const { return waiting_handshakes_.load(std::memory_order_relaxed); }
  void set_waiting_handshakes(uint64_t count) { waiting_handshakes_.store(count, std::memory_order_relaxed); }
  uint64_t active_connections() const { return connections_->occupied(); }
  uint64_t active_streams() const { return streams_->occupied(); }
  // Connections holding an endpoint permit for `endpoint_id_hex`; 0 when it
  // has no entry.
  uint64_t endpoint_connections(std::string_view endpoint_id_hex) const;
  // Endpoints with an entry.
  size_t endpoint_entries() const;

 private:
  std::optional<uint64_t> max_connections_per_endpoint_;
  uint64_t max_streams_per_connection_;
  tazu_rpc::admission::Now now_;
  tazu_rpc::admission::Rules stream_rules_;
  std::shared_ptr<tazu_rpc::admission::Places> handshakes_;
  std::shared_ptr<tazu_rpc::admission::Places> connections_;
  std::shared_ptr<tazu_rpc::admission::Places> streams_;
  std::unique_ptr<tazu_rpc::admission::AddressShares> handshake_shares_;
  std::unique_ptr<tazu_rpc::admission::AddressShares> connection_shares_;
  std::unique_ptr<tazu_rpc::admission::AddressShares> stream_shares_;
  std::shared_ptr<EndpointCounts> endpoint_counts_;
  std::atomic<uint64_t> waiting_handshakes_{0};
};

}  // namespace tazu_rpc_iroh
