// The step by which a unit whose caller became known after it joined
// moves to that caller's share (address_share.h): a certificate's identity
// after the TLS handshake, a token's principal after the head, a peer
// key after the QUIC handshake, an address a PROXY v2 preamble carried.
//
// The unit takes a place in the caller's share on its own track, and
// leaves the share it held until then. When the caller's share is taken:
//   - an address's (a PROXY v2 preamble's), the unit waits (on the server:
//     it never gives way meanwhile) while one of its address's units
//     gives way by the policy's rules (a place whose unit may give way at
//     once, asked again now and then: units come due with time), and is
//     refused once it has waited refuse_after with nothing freed, as a
//     client at the bound is;
//   - an identity's, it takes the place of one of its identity's units
//     that gives way at once, or else stays in its address's share, which
//     bounds it as it bounds every caller from there: a credential holds
//     at most its own share and a share of each address it comes from,
//     and a newcomer with it is never refused for what others with the
//     same credential hold (they may be its own other clients).
#pragma once

#include <functional>
#include <optional>

#include "tazu_rpc/admission/places.h"

namespace tazu_rpc::admission {

// What one try gave: a place, a refusal, or neither (try again within
// kPassWhileWaiting, admission/cadence.h).
struct ShareTurn {
  std::optional<Place> place;
  bool refused = false;
};

// One try, for the unit holding `alongside` that has tried since `since`
// (for an identity's share, the one try: refused is never set),
// at a place in `share` on its track (Places::TryJoinAlongside) with the
// hooks `give_way()` makes. The unit keeps `alongside`'s standing.
ShareTurn TryShare(Places& share, const Place& alongside, const std::function<Places::GiveWay()>& give_way,
                   const Places::Refresh& refresh, TimePoint since);

}  // namespace tazu_rpc::admission
