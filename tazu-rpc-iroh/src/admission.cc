/*
 * Turns server options into deadline rules and capacity limits for handshakes, connections and
 * streams, and counts connections per endpoint. The constructor builds server-wide places and
 * address shares for each stage, all on one clock. A separate mutex-guarded map holds the endpoint
 * counts: try_endpoint raises a count and hands out a permit, and releasing that permit lowers it
 * again. Permits share ownership of the map, so they can outlive the admission object.
 */
#include "tazu_rpc_iroh/admission.h"

#include <algorithm>
#include <chrono>

#include "tazu_iroh_transport/endpoint_id.h"

namespace tazu_rpc_iroh {

namespace admission = tazu_rpc::admission;

namespace {

// Where Duration is coarser than nanoseconds, the cast cuts the remainder toward zero.
admission::Duration Span(std::chrono::nanoseconds span) {
  return std::chrono::duration_cast<admission::Duration>(span);
}

// An empty clock is replaced with the steady clock, which wall-clock changes do not move.
admission::Now OrSteady(admission::Now now) {
  if (now) return now;
  return [] { return std::chrono::steady_clock::now(); };
}

}  // namespace

// An IPv4 address is read from the first four of the sixteen bytes, not from a mapped tail. The
// port is dropped.
tazu_rpc::net::IpAddress AddressOf(const quic::SocketAddress& address) {
  const std::array<uint8_t, 16>& ip = address.ip();
  if (address.is_ipv4()) return tazu_rpc::net::IpAddress::V4({ip[0], ip[1], ip[2], ip[3]});
  return tazu_rpc::net::IpAddress::V6(ip);
}

admission::Rules HandshakeRules(const IrohServerOptions& options) {
  admission::Rules rules;
  rules.deadlines.handshake = Span(options.handshake_timeout);
  return rules;
}

admission::Rules ConnectionRules(const IrohServerOptions& options) {
  admission::Rules rules;
  rules.deadlines.first_request = Span(options.first_stream_timeout);
  // The largest duration in effect switches the idle limit off for connections; StreamRules sets a
  // finite one from the options.
  rules.deadlines.idle = admission::Duration::max();
  return rules;
}

admission::Rules StreamRules(const IrohServerOptions& options) {
  admission::Rules rules;
  const admission::Duration idle = Span(options.stream_idle_timeout);
  rules.deadlines.first_request = Span(options.first_request_timeout);
  rules.deadlines.idle = idle;
  // Progress deadlines keep their defaults unless idle is shorter: a 30 s default with a 10 s idle
  // timeout becomes 10 s.
  rules.deadlines.request_progress = std::min(rules.deadlines.request_progress, idle);
  rules.deadlines.answer_progress = std::min(rules.deadlines.answer_progress, idle);
  rules.deadlines.request_head = Span(options.request_head_timeout);
  rules.deadlines.request_whole = Span(options.request_timeout);
  return rules;
}

// Later initializers read now_, stream_rules_ and the places, so those members must be declared
// before their users, because members initialize in declaration order.
IrohAdmission::IrohAdmission(const IrohServerOptions& options, admission::Now now)
    : max_connections_per_endpoint_(options.max_connections_per_endpoint),
      max_streams_per_connection_(options.max_streams_per_connection),
      now_(OrSteady(std::move(now))),
      stream_rules_(StreamRules(options)),
      handshakes_(admission::Places::New(
          {.bound = options.max_pending_handshakes, .rules = HandshakeRules(options), .now = now_})),
      connections_(admission::Places::New(
          {.bound = options.max_active_connections, .rules = ConnectionRules(options), .now = now_})),
      streams_(admission::Places::New(
          {.bound = options.max_active_streams, .rules = stream_rules_, .now = now_})),
      handshake_shares_(std::make_unique<admission::AddressShares>(options.max_pending_handshakes,
                                                                   handshakes_->rules(), now_)),
      connection_shares_(std::make_unique<admission::AddressShares>(options.max_active_connections,
                                                                    connections_->rules(), now_)),
      stream_shares_(std::make_unique<admission::AddressShares>(options.max_active_streams,
                                                                stream_rules_, now_)),
      endpoint_counts_(std::make_shared<EndpointCounts>()) {}

// Each call makes a fresh set of places, so the bound holds only if one result is kept and shared
// by all streams of a connection.
std::shared_ptr<admission::Places> IrohAdmission::ConnectionStreams() const {
  return admission::Places::New({.bound = max_streams_per_connection_, .rules = stream_rules_, .now = now_});
}

// Acts on the server-wide places only, not on those made by ConnectionStreams.
size_t IrohAdmission::EndWaitingStreams() { return streams_->EndWaiting(); }

// The held slot is released before key_ is overwritten, since release looks the count up by the
// old key.
EndpointPermit& EndpointPermit::operator=(EndpointPermit&& other) noexcept {
  if (this != &other) {
    release();
    key_ = std::move(other.key_);
    counts_ = std::move(other.counts_);
  }
  return *this;
}

void EndpointPermit::release() {
  // Moving the pointer out makes a second release do nothing. The local copy also keeps the mutex
  // alive until the lock, declared after it, is gone.
  auto counts = std::move(counts_);
  if (!counts) return;
  std::lock_guard lock(counts->mu);
  auto it = counts->counts.find(key_);
  if (it == counts->counts.end()) return;
  if (it->second <= 1) {
    // The last permit removes the entry, so the map does not grow with endpoints that have left.
    counts->counts.erase(it);
  } else {
    --it->second;
  }
}

// With no limit set, this succeeds with an empty optional and counts nothing. With a limit of 2,
// two calls raise the count to 1 and 2, and a third returns Saturated until a permit is released.
IrohResult<std::optional<EndpointPermit>> IrohAdmission::try_endpoint(const std::array<uint8_t, 32>& endpoint_id) {
  if (!max_connections_per_endpoint_) return std::optional<EndpointPermit>();
  std::string key = tazu_iroh_transport::endpoint_id_hex(endpoint_id);
  std::lock_guard lock(endpoint_counts_->mu);
  // The key is passed as a copy because the permit takes the original below.
  auto [it, inserted] = endpoint_counts_->counts.try_emplace(key, 0);
  if (it->second < *max_connections_per_endpoint_) {
    ++it->second;
    return std::optional<EndpointPermit>(EndpointPermit(std::move(key), endpoint_counts_));
  }
  // Only an endpoint at its limit gets here, so the entry was not new unless
  // the limit is 0, which validation refuses; never leave an empty entry.
  if (it->second == 0) endpoint_counts_->counts.erase(it);
  return std::unexpected(IrohAdapterError::Saturated(kEndpointAdmission));
}

// The id must be in the form endpoint_id_hex produces; an unknown one gives 0.
uint64_t IrohAdmission::endpoint_connections(std::string_view endpoint_id_hex) const {
  std::lock_guard lock(endpoint_counts_->mu);
  auto it = endpoint_counts_->counts.find(std::string(endpoint_id_hex));
  return it == endpoint_counts_->counts.end() ? 0 : it->second;
}

size_t IrohAdmission::endpoint_entries() const {
  std::lock_guard lock(endpoint_counts_->mu);
  return endpoint_counts_->counts.size();
}

}  // namespace tazu_rpc_iroh
