// The accept loop and the connection task of the peer-to-peer server
// (IrohServer::serve).
//
// The loop takes a handshake place for every incoming connection
// (IrohAdmission) and starts the handshake (its datagrams reported to its
// place from the first) and its connection task. At the bound the attempt
// waits, first come, first served, with its handshake not started, while
// handshakes that are not progressing are told to give way for it; it is
// refused, with the warning "Iroh handshake rejected at admission boundary"
// once per burst, only once it has waited refuse_after with no place freed
// or made (waiting_attempts.h). While as many wait as there are places the
// loop takes no more from the endpoint, whose own queue holds the rest. At
// shutdown the attempts still waiting are refused at once. A connection
// task:
//   1. completes the handshake within handshake_timeout, unless it is told
//      to give way for a waiting attempt first (it then ends as saturated,
//      "Iroh handshake admission");
//   2. takes, with a per-endpoint limit, an endpoint permit;
//   3. builds the connection's identity (IrohServer::connection_context)
//      and lets the lifecycle hook open it (a refusal is redacted);
//   4. only then takes a connection place (a free one, or at the bound the
//      place of a connection that gives way for it: one silent since its
//      handshake, or idle between its streams without a session), so that
//      a peer refused in 2 or 3 never costs anybody a place; a caller
//      without a configured identity (the lifecycle hook's standing(), else
//      DefaultStanding) takes only the place of another such caller. With
//      none to be had it waits in line, holding its handshake place, and is
//      refused ("Iroh connection admission") once first in line with
//      refuse_after passed and no place had (connection_line.h); then it
//      gives the handshake place back;
//   5. waits first_stream_timeout for the peer's first bidirectional
//      stream, then admits every stream the peer opens
//      (IrohServer::admit_stream) as a stream task, until the connection's
//      token is cancelled, accepting fails (the peer went away) or the
//      connection gives its place up, which ends it as saturated ("Iroh
//      connection admission") and closes it with code 0 and no reason. A
//      stream's arrival puts the connection in a call at once, on the
//      endpoint's thread; it idles again when its last stream has ended;
//   6. tells the lifecycle hook the connection closed, waits drain_timeout for
//      its stream tasks, and closes the connection with code 0 and
//      "tazu-rpc transport closed". Stream tasks still running then have
//      their stream tokens cancelled and are aborted.
// At shutdown the streams that only wait on their peer (idle, receiving,
// not reading their answer) give way at once, and again while the
// connections drain; streams in a call keep the drain's grace.
// A failure in 1 to 5 ends the task with its IrohAdapterError (reported by
// the loop as "Iroh TAZU connection ended with an error", once per burst:
// EventBursts); the connection is then closed with code 0 and an empty
// reason. Once serving has begun the task ends with success.
//
// Tokens: the caller's shutdown token; its child, the connections token,
// cancelled when the loop stops accepting; a child of that per connection,
// which every stream task of the connection gets as its shutdown token (its
// serve loop looks at it between requests). Each stream task's own token is
// a child of a separate streams token that only the connection task cancels
// (when accepting fails, and when the drain runs out), so requests in flight
// at shutdown finish while serve loops stop between requests.
//
// Every task runs on a thread of its own and takes its events in arrival
// order: no event source is preferred over another.
#pragma once

#include <string_view>

namespace tazu_rpc_iroh {

inline constexpr std::string_view kTransportClosedReason = "tazu-rpc transport closed";

inline constexpr std::string_view kAcceptHandshake = "accept Iroh handshake";
inline constexpr std::string_view kHandshake = "Iroh handshake";
inline constexpr std::string_view kCompleteHandshake = "complete Iroh handshake";
inline constexpr std::string_view kFirstStreamOpen = "first Iroh TAZU stream open";
inline constexpr std::string_view kAcceptFirstStream = "accept first Iroh bidirectional stream";

}  // namespace tazu_rpc_iroh
