// A share of a set of places per source address, for callers without a
// configured identity.
//
// Anybody may come as such a caller, from one address, with as many
// connections, handshakes or streams as a set holds: a few addresses could
// fill any bound with units that progress just enough never to give way.
// So beside the set (places.h) each source address has a set of its own, a
// quarter of the bound, as a caller's sessions have a quarter of their
// share: a unit of such a caller takes a place in both. When its address's
// share is taken, a newcomer from there waits, or is refused, while only
// its own address's units give way for it (the same policy, on the
// address's set); callers from elsewhere never wait for it.
//
// An address is an IPv4 address, or the /64 prefix of an IPv6 one (what
// one subscriber is handed); an IPv4-mapped IPv6 address is its IPv4
// address.
//
// Thread-safe. An address's set lives while a unit holds a place in it
// (Place keeps its set alive), and is forgotten soon after: what is kept is
// bounded by the units alive.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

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

  uint64_t share() const { return share_; }
  // Addresses with a set still alive (for tests).
  size_t addresses();

 private:
  const uint64_t share_;
  const Rules rules_;
  const Now now_;
  std::mutex mu_;
  std::map<Source, std::weak_ptr<Places>> sets_;
  // Sets made since the forgotten ones were last pruned.
  size_t made_ = 0;
};

}  // namespace tazu_rpc::admission
