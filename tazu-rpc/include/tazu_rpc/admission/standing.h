// A unit's standing: whether the caller behind it has an identity somebody
// configured, as the transport learnt when the unit joined.
//
// At the bound a newcomer may only displace units that stand no higher
// than itself: anybody can come as a caller without a configured identity,
// as often as they like, so such callers must never cost a configured one
// its place. Among the units a newcomer may displace, the policy's classes
// and order decide as usual.
#pragma once

#include <cstdint>

namespace tazu_rpc::admission {

// Ordered: a higher standing may displace a lower one and its own.
enum class Standing : uint8_t {
  // An anonymous caller, or one whose identity anybody may take (a fresh
  // key admitted for what is open to all).
  kUnidentified,
  // A caller whose identity was configured (a mapped key, a certificate's
  // principal); also every unit of a transport that learns no identity
  // before its units join.
  kIdentified,
};

// Whether a newcomer of standing `newcomer` may take the place of a unit of
// standing `unit`.
constexpr bool MayDisplace(Standing newcomer, Standing unit) { return unit <= newcomer; }

}  // namespace tazu_rpc::admission
