// A share of a set of places per caller: per source address for callers
// without a configured identity, per identity for callers with one.
//
// Anybody may come as a caller without a configured identity, from one
// address, with as many connections, handshakes or streams as a set holds:
// a few addresses could fill any bound with units that progress just
// enough never to give way. And one credential (a token, a certificate, a
// peer key), used from as many connections as its holder likes, could do
// the same. So beside the set (places.h) each source address, and each
// configured identity, has a set of its own, a quarter of the bound, as a
// caller's sessions have a quarter of their share: a unit takes a place in
// both. When its address's share is taken, a newcomer from there waits,
// or is refused, while only its own address's units give way for it (the
// same policy, on the share's set); callers from elsewhere never wait for
// it. A unit's caller is its address until its identity is known (after
// the TLS handshake for a certificate, after the head for a token, after
// the QUIC handshake for a peer key): it then moves to its identity's
// share (share_step.h) when that has room or one of its identity's units
// gives way at once, and holds nothing of its address's; else it stays in
// its address's, which bounds it there.
//
// How shares and the bound combine. A share bounds what one caller holds;
// it cannot bound what several hold together (four addresses at a quarter
// each hold every place). What keeps a place for a newcomer however many
// addresses or credentials a flood comes from is the bound's own rule:
// only units whose progress will finish hold their places (places.h:
// silent, stalled, a request that cannot finish in time, idle, all give
// way), so a flood's units, from any number of callers, give way to a
// newcomer within its wait, and the share keeps any one caller from
// holding more than its quarter of what is left to units that finish.
//
// An address is an IPv4 address, or the /64 prefix of an IPv6 one (what
// one subscriber is handed); an IPv4-mapped IPv6 address is its IPv4
// address. An identity is the mechanism that vouched for it (its domain)
// and its principal there.
//
// Thread-safe. A caller's set lives while a unit holds a place in it
// (Place keeps its set alive), and is forgotten soon after: what is kept is
// bounded by the units alive.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "tazu_rpc/admission/bounds.h"
#include "tazu_rpc/admission/places.h"
#include "tazu_rpc/net/socket_address.h"

namespace tazu_rpc::admission {

class AddressShares {
 public:
  // Shares of a set of `bound` places, judged by `rules` on `now`.
  AddressShares(uint64_t bound, Rules rules, Now now);

  // What a share counts as one source.
  using Source = std::array<uint8_t, 9>;
  static Source SourceOf(const net::IpAddress& address);

  // The set of `address`'s share, made when it has none.
  std::shared_ptr<Places> For(const net::IpAddress& address);
  // The set of the share of the identity `principal` of `domain` (the
  // mechanism that vouched for it), made when it has none.
  std::shared_ptr<Places> ForIdentity(std::string_view domain, std::string_view principal);

  uint64_t share() const { return share_; }
  // Addresses, and identities, with a set still alive (for tests).
  size_t addresses();
  size_t identities();

 private:
  const uint64_t share_;
  const Rules rules_;
  const Now now_;
  std::mutex mu_;
  std::map<Source, std::weak_ptr<Places>> sets_;
  std::map<std::string, std::weak_ptr<Places>, std::less<>> identity_sets_;
  // Sets made since the forgotten ones were last pruned.
  size_t made_ = 0;
  size_t identities_made_ = 0;
};

}  // namespace tazu_rpc::admission
