/*
 * Turns a peer's endpoint id into the identity its streams run under, and decides whether an
 * arriving stream gets its places. connection_context wraps the id as evidence and lets a
 * configured policy choose the auth context. admit_stream takes that identity with the stream's
 * halves, joins the address, server-wide and connection sets in that order, and returns what the
 * stream's task needs or resets the stream. Admission and rejection bursts are held by shared
 * pointer, so copies of a server count against the same limits.
 */
#include "tazu_rpc_iroh/server.h"

#include <chrono>
#include <optional>

#include "tazu_iroh_transport/endpoint_id.h"
#include "tazu_rpc/auth/identity/evidence_set.h"
#include "tazu_rpc/auth/identity/peer_identity.h"
#include "tazu_rpc_iroh/reporting.h"

namespace tazu_rpc_iroh {

namespace identity = tazu_rpc::auth::identity;

// The options parameter is moved from first, so admission is built from the member: options_ must
// stay declared before admission_.
IrohServer::IrohServer(std::shared_ptr<const tazu_rpc::server::RpcServer> server, IrohServerOptions options,
                       tazu_rpc::admission::Now now)
    : options_(std::move(options)),
      server_(std::move(server)),
      admission_(std::make_shared<IrohAdmission>(options_, std::move(now))),
      bursts_(std::make_shared<EventBursts>()) {}

IrohServer IrohServer::with_options(std::shared_ptr<const tazu_rpc::server::RpcServer> server,
                                    IrohServerOptions options, tazu_rpc::admission::Now now) {
  return IrohServer(std::move(server), std::move(options), std::move(now));
}

// Nothing here proves the id, so callers must pass the one the handshake authenticated. Invalid
// options, evidence that cannot be built and a refusing policy each come back as an error.
tazu_rpc::Result<ConnectionIdentity> IrohServer::connection_context(const std::array<uint8_t, 32>& remote_id) const {
  TAZU_RETURN_NOT_OK(options_.validate());
  const std::string subject = tazu_iroh_transport::endpoint_id_hex(remote_id);
  TAZU_ASSIGN_OR_RETURN(identity::PeerIdentity peer,
                        identity::PeerIdentity::New("iroh", "iroh_quic_handshake",
                                                    identity::PeerAssurance::kCryptographicPeer,
                                                    options_.issuer, "iroh"));
  TAZU_ASSIGN_OR_RETURN(peer, std::move(peer).with_subject(identity::PeerSubjectKind::kEndpoint,
                                                           subject, identity::SubjectStability::kStable,
                                                           /*verified=*/true));
  std::vector<identity::PeerIdentityResult> results;
  results.push_back(identity::PeerIdentityResult::Available(std::move(peer)));
  TAZU_ASSIGN_OR_RETURN(identity::PeerEvidenceSet evidence,
                        identity::PeerEvidenceSet::New(std::move(results)));
  auto shared = std::make_shared<const identity::PeerEvidenceSet>(std::move(evidence));

  if (!options_.policy) return ConnectionIdentity{options_.auth, std::move(shared)};
  // The policy's result replaces the configured auth entirely; a policy that wants to keep it has
  // to return it.
  auto auth = (*options_.policy)(*shared, options_.auth);
  if (!auth) return std::unexpected(redacted_policy_error(std::move(auth.error())));
  return ConnectionIdentity{std::move(*auth), std::move(shared)};
}

// Takes both halves whatever the outcome. A stream needs every place that applies to it: if one
// set refuses, places already joined are given back and nullopt is returned.
std::optional<AdmittedStream> IrohServer::admit_stream(
    quic::SendStream send, quic::RecvStream recv, tazu_rpc::admission::Places& connection_streams,
    ConnectionIdentity identity, tazu_rpc::runtime::CancellationToken shutdown,
    tazu_rpc::runtime::CancellationToken stream_token, tazu_rpc::admission::Standing standing,
    tazu_rpc::admission::Places* address_streams) const {
  namespace admission = tazu_rpc::admission;
  // A stream that gives way has its waits ended; its task then closes it.
  auto give_way = [stream_token](admission::GiveWayClass) { stream_token.cancel(); };
  // The peer's acknowledgements of the stream's answers, which only the
  // transport sees: a stream moving its next request to a peer that leaves
  // the answers before unread waits on that peer all the same. The debt's
  // age is the transport's; it is dated on the set's clock (reading it
  // takes no lock).
  admission::Places& streams = admission_->streams();
  auto unacknowledged = [watch = send.watch(), &streams](admission::ConnectionTrack& track) {
    std::optional<admission::TimePoint> since;
    // Now less the debt's age dates its start: 3 s owed at 10 s gives 7 s. With no watch or
    // nothing owed, the track's date is cleared.
    if (const auto owed = watch ? watch->unacknowledged_for() : std::nullopt)
      since = streams.now() - std::chrono::duration_cast<admission::Duration>(*owed);
    track.SetUnacknowledgedSince(since);
  };
  // The address's share first: a stream refused there costs no stream
  // elsewhere its place.
  std::optional<admission::Place> of_address;
  if (address_streams != nullptr) {
    of_address = address_streams->TryJoin(admission::Phase::kAwaitingRequest, give_way,
                                          unacknowledged, standing);
  }
  std::optional<admission::Place> server_wide;
  if (of_address) {
    server_wide = streams.TryJoinAlongside(*of_address, give_way, unacknowledged);
  } else if (address_streams == nullptr) {
    server_wide = streams.TryJoin(admission::Phase::kAwaitingRequest, give_way, unacknowledged, standing);
  }
  std::optional<admission::Place> per_connection;
  if (server_wide) {
    per_connection = connection_streams.TryJoin(admission::Phase::kAwaitingRequest, give_way, {}, standing);
  }
  if (server_wide && per_connection) {
    // The report owns the places from here on. Its clock holds the admission by shared pointer, so
    // reading the time stays valid after the server object is gone.
    auto report = std::make_shared<StreamReport>(
        std::move(*server_wide), std::move(*per_connection),
        [admission = admission_] { return admission->streams().now(); },
        of_address ? std::move(*of_address) : admission::Place());
    // A stream arrives with its first bytes, which wait for its job.
    report->SetBuffered(true);
    return AdmittedStream{.send = std::move(send),
                          .recv = std::move(recv),
                          .identity = std::move(identity),
                          .shutdown = std::move(shutdown),
                          .stream_token = std::move(stream_token),
                          .report = std::move(report)};
  }
  // Names the set that refused: a server-wide place in hand means it was the connection's, a
  // missing address place where a share applies means the address's, and otherwise the server's.
  const std::string_view refused = server_wide ? kConnectionStreamAdmission
                                   : address_streams != nullptr && !of_address ? kAddressStreamAdmission
                                                                               : kStreamAdmission;
  // The places go back before the reset reaches the peer, so a stream it opens in reply does not
  // find them still taken.
  server_wide.reset();
  of_address.reset();
  report_stream_rejected(IrohAdapterError::Saturated(refused), *bursts_, Clock::now());
  (void)send.reset(0);
  (void)recv.stop(0);
  return std::nullopt;
}

}  // namespace tazu_rpc_iroh
