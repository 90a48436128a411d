// The phases a connection (or a logical stream) passes through, as every
// transport reports them to admission. A unit is always in exactly one.
//
// Which phases wait on the peer decides everything admission does: only a
// unit waiting on its peer has a peer deadline, and only one waiting on its
// peer without progress can be asked to give its place up.
#pragma once

#include <cstdint>
#include <string_view>

namespace tazu_rpc::admission {

enum class Phase : uint8_t {
  // PROXY v2 step, TLS handshake, QUIC handshake: a whole-phase deadline.
  kHandshake,
  // Fresh, or idle between requests: the idle deadline (or the first
  // request's, before any answer).
  kAwaitingRequest,
  // A request's bytes are arriving (HTTP head and body, a TCP request
  // stream, a stream's request): judged by progress.
  kReceivingRequest,
  // The server's own work on a request that has arrived whole: no peer
  // deadline, and never asked to give way.
  kInCall,
  // An answer is leaving and the peer must take it: judged by progress.
  kSendingAnswer,
  // Closing (given way, refused, ending): nothing more is waited for.
  kClosing,
};

// "handshake", "awaiting_request", "receiving_request", "in_call",
// "sending_answer", "closing".
std::string_view PhaseName(Phase phase);

// True for the phases in which the server waits on its peer.
constexpr bool WaitsOnPeer(Phase phase) {
  return phase == Phase::kHandshake || phase == Phase::kAwaitingRequest ||
         phase == Phase::kReceivingRequest || phase == Phase::kSendingAnswer;
}

}  // namespace tazu_rpc::admission
