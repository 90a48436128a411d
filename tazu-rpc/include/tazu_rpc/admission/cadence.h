// The numbers by which every transport carries out admission's decisions:
// how often a listener at its bound asks for room again, how long a unit
// that ends reads away what its peer still sends, how many refused
// clients it answers at once, and how it reads a backlog it cannot
// measure. Named here once, so that the HTTP, TCP and peer-to-peer
// listeners keep none of their own.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "tazu_rpc/admission/rules.h"

namespace tazu_rpc::admission {

// How often a listener at its bound asks for room again while clients
// wait: a unit that comes due is found this soon after it is due, and
// under peers that reconnect as fast as they are let go the clients behind
// them wait for every turnover; a small part of the refusal wait, so that
// a refusal comes at most this much after its time.
inline constexpr Duration kPassWhileWaiting = 20ms;
// How often a listener that cannot accept for now (at its bound with no
// client waiting, or short of descriptors or memory) looks again when
// nothing wakes it sooner (a unit that leaves does): often enough to see a
// client arrive, or a stop, without spinning.
inline constexpr Duration kPassWhileBlocked = 50ms;

// How long a connection that ends after its answer reads away what its
// client still sends before it closes (a lingering close): a client still
// writing its request then reads the answer, not a reset. A round trip on
// a slow path, and the client's own scheduling on a loaded machine.
inline constexpr Duration kLingerAfterAnswer = 1s;
// The same for a unit told to give way, and a TCP connection that ends:
// shorter than the time a unit told counts as room coming
// (Shedding::victim_grace), so that its place is back before another unit
// is asked to give way for the same client.
inline constexpr Duration kLingerAfterGiveWay = 500ms;
static_assert(kLingerAfterGiveWay < Shedding{}.victim_grace);
// What a lingering close reads away at most after refusing a body where
// none belongs: what a client sends in a round trip on a fast path before
// it sees the answer. Past it the connection closes, and a peer dripping
// such bodies holds nothing for long.
inline constexpr uint64_t kReadAwayBytes = 65'536;

// Refused clients linger outside the bound, with their answers out: at
// most this many at once, which the descriptor budget reserves. A newer
// refusal cuts the oldest one's linger short rather than wait for it, so
// that under a flood of clients that never close no refused client waits
// behind another, and each is answered within the refusal wait and a pass.
// Clients accepted while their address holds its share of the places, and
// waiting apart for one of their own address's units to give way, count
// among them: while they fill the reservation, such a newcomer is refused
// at once.
constexpr uint64_t RefusalsAtOnce(uint64_t bound) {
  return std::clamp<uint64_t>(bound / 16, 1, 64);
}

// At a stop, the units that only wait on their peer end at once, and the
// calls in flight have a grace to answer: the TCP listener's is this long,
// then their sockets are shut down (the other transports have their
// host's).
inline constexpr Duration kGraceForCallsAtStop = 2s;
// Meanwhile a stopping listener looks again for units that came to wait on
// their peer since (and ends them). The TCP listener's pass also closes
// the sockets of ended connections once their peers have closed too, and
// joins their threads, so it looks often; the peer-to-peer loop is woken
// by every connection that ends and looks again only for its streams.
inline constexpr Duration kPassWhileStopping = 5ms;
inline constexpr Duration kStreamPassWhileStopping = 100ms;

// The clients a listener's backlog holds, from its reported length
// (nothing when the system would not say) and whether a client is known to
// wait (the socket is readable). A length that cannot be read counts as
// one when a client waits: room is made for one client at a time, never
// for clients not known to be there, and a client known to wait is never
// left without a verdict.
constexpr size_t WaitingClients(std::optional<size_t> length, bool client_waits) {
  if (!client_waits) return 0;
  return std::max<size_t>(length.value_or(1), 1);
}

}  // namespace tazu_rpc::admission
