// IrohServer: the RPC server of the peer-to-peer transport.
//
// It holds the options, the one RpcServer that every peer-to-peer stream
// calls, and the admission state and the event bursts (EventBursts) shared
// by all its tasks. Copies copy the options and share the rest.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "quic/connection.h"
#include "quic/endpoint.h"
#include "tazu_rpc/errors.h"
#include "tazu_rpc/runtime.h"
#include "tazu_rpc/server/rpc_server.h"
#include "tazu_rpc_iroh/admission.h"
#include "tazu_rpc_iroh/blocking_stream.h"
#include "tazu_rpc_iroh/options.h"
#include "tazu_rpc_iroh/reporting.h"

namespace tazu_rpc_iroh {

// A bidirectional stream that holds both of its stream places (through its
// report), with what its task needs.
struct AdmittedStream {
  quic::SendStream send;
  quic::RecvStream recv;
  ConnectionIdentity identity;
  // The connection's token (the stream task's shutdown token).
  tazu_rpc::runtime::CancellationToken shutdown;
  // This stream's own token, a child of the connection's streams token;
  // cancelled when the stream must give way.
  tazu_rpc::runtime::CancellationToken stream_token;
  std::shared_ptr<StreamReport> report;
  // Whose requests the stream's are in the ledger (options' ledger): the
  // connection's principal, or, without a configured identity, its remote
  // address. Set by the accept loop.
  std::optional<tazu_rpc::admission::CallerKey> caller = std::nullopt;
};

class IrohServer {
 public:
  // Builds the admission state from the options without validating them
  // (on `now`, the monotonic clock by default); serving validates before it
  // accepts anything.
  static IrohServer with_options(std::shared_ptr<const tazu_rpc::server::RpcServer> server,
                                 IrohServerOptions options, tazu_rpc::admission::Now now = {});

  const IrohServerOptions& options() const { return options_; }
  const std::shared_ptr<const tazu_rpc::server::RpcServer>& rpc_server() const { return server_; }
  IrohAdmission& admission() const { return *admission_; }
  EventBursts& bursts() const { return *bursts_; }

  // The identity every call on a connection from `remote_id` runs under:
  // evidence holding one verified, stable "iroh" subject (the endpoint id in
  // hexadecimal, issuer from the options) and the policy's context for it,
  // or a copy of the options' base context without a policy. Fails with the
  // options' validation error, or with the redacted policy refusal
  // (redacted_policy_error), never with the policy's own text.
  tazu_rpc::Result<ConnectionIdentity> connection_context(const std::array<uint8_t, 32>& remote_id) const;

  // Takes a server-wide and then a per-connection stream place for a stream
  // the peer opened (TryJoin: at a bound a stream that is not progressing
  // may give way for it; one told so has its stream token cancelled). With
  // both, the stream is handed back with everything its task needs. The
  // stream stands as its connection does: one of a caller without a
  // configured identity takes the place of no configured caller's stream.
  // With `address_streams` (its connection's address's share of streams,
  // for such a caller) it takes a place there first, on the same track as
  // its server-wide one: at the share only its address's own streams give
  // way for it. Otherwise the place obtained is given back, the refusal (server-wide,
  // else per-connection; per-address first) is logged as "Iroh TAZU stream rejected at
  // admission boundary" (once per burst), the stream is reset and stopped
  // with code 0, and nothing is returned; the connection goes on.
  // Accepts connections from `endpoint` and serves them (accept_loop.h)
  // until `shutdown` is cancelled or the endpoint closes; then stops
  // accepting, lets every connection task end and returns success. Fails at
  // once, before accepting anything, with the options' validation error.
  // Cancelling `abort` tears the connection tasks down instead (each still
  // tells its lifecycle hook and gives its places back) and returns as soon
  // as they are gone. Stream jobs run on `runtime`'s blocking pool.
  tazu_rpc::Result<void> serve(tazu_rpc::runtime::Runtime& runtime,
                               std::shared_ptr<quic::Endpoint> endpoint,
                               tazu_rpc::runtime::CancellationToken shutdown,
                               tazu_rpc::runtime::CancellationToken abort = {}) const;

  std::optional<AdmittedStream> admit_stream(
      quic::SendStream send, quic::RecvStream recv, tazu_rpc::admission::Places& connection_streams,
      ConnectionIdentity identity, tazu_rpc::runtime::CancellationToken shutdown,
      tazu_rpc::runtime::CancellationToken stream_token,
      tazu_rpc::admission::Standing standing = tazu_rpc::admission::Standing::kIdentified,
      tazu_rpc::admission::Places* address_streams = nullptr) const;

 private:
  IrohServer(std::shared_ptr<const tazu_rpc::server::RpcServer> server, IrohServerOptions options,
             tazu_rpc::admission::Now now);

  IrohServerOptions options_;
  std::shared_ptr<const tazu_rpc::server::RpcServer> server_;
  std::shared_ptr<IrohAdmission> admission_;
  std::shared_ptr<EventBursts> bursts_;
};

}  // namespace tazu_rpc_iroh
