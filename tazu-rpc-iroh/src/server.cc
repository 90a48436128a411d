#include "tazu_rpc_iroh/server.h"

#include "tazu_iroh_transport/endpoint_id.h"
#include "tazu_rpc/auth/identity/evidence_set.h"
#include "tazu_rpc/auth/identity/peer_identity.h"
#include "tazu_rpc_iroh/reporting.h"

namespace tazu_rpc_iroh {

namespace identity = tazu_rpc::auth::identity;

IrohServer::IrohServer(std::shared_ptr<const tazu_rpc::server::RpcServer> server, IrohServerOptions options)
    : options_(std::move(options)),
      server_(std::move(server)),
      admission_(std::make_shared<IrohAdmission>(options_)),
      bursts_(std::make_shared<EventBursts>()) {}

IrohServer IrohServer::with_options(std::shared_ptr<const tazu_rpc::server::RpcServer> server,
                                    IrohServerOptions options) {
  return IrohServer(std::move(server), std::move(options));
}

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
  auto auth = (*options_.policy)(*shared, options_.auth);
  if (!auth) return std::unexpected(redacted_policy_error(std::move(auth.error())));
  return ConnectionIdentity{std::move(*auth), std::move(shared)};
}

std::optional<AdmittedStream> IrohServer::admit_stream(
    quic::SendStream send, quic::RecvStream recv, AdmissionSemaphore& connection_streams,
    ConnectionIdentity identity, tazu_rpc::runtime::CancellationToken shutdown,
    tazu_rpc::runtime::CancellationToken stream_token) const {
  // Both attempts are made, so a refusal never depends on which limit was
  // looked at first.
  std::optional<Permit> server_wide = admission_->stream_permits().try_acquire();
  std::optional<Permit> per_connection = connection_streams.try_acquire();
  if (server_wide && per_connection) {
    return AdmittedStream{std::move(send),         std::move(recv),
                          std::move(identity),     std::move(shutdown),
                          std::move(stream_token), std::move(*per_connection),
                          std::move(*server_wide)};
  }
  const std::string_view refused = server_wide ? kConnectionStreamAdmission : kStreamAdmission;
  server_wide.reset();
  per_connection.reset();
  report_stream_rejected(IrohAdapterError::Saturated(refused), *bursts_, Clock::now());
  (void)send.reset(0);
  (void)recv.stop(0);
  return std::nullopt;
}

}  // namespace tazu_rpc_iroh
