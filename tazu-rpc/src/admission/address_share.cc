#include "tazu_rpc/admission/address_share.h"

#include <algorithm>
#include <utility>

namespace tazu_rpc::admission {

AddressShares::AddressShares(uint64_t bound, Rules rules, Now now)
    : share_(AddressShareOf(bound)), rules_(std::move(rules)), now_(std::move(now)) {}

AddressShares::Source AddressShares::SourceOf(const net::IpAddress& address) {
  const net::IpAddress canonical = address.Canonical();
  Source source{};
  if (canonical.is_v4()) {
    const net::IpAddress::V4Bytes bytes = canonical.v4_bytes();
    std::copy(bytes.begin(), bytes.end(), source.begin() + 1);
    return source;
  }
  source[0] = 6;
  const net::IpAddress::V6Bytes& bytes = canonical.v6_bytes();
  std::copy(bytes.begin(), bytes.begin() + 8, source.begin() + 1);
  return source;
}

std::shared_ptr<Places> AddressShares::For(const net::IpAddress& address) {
  const Source source = SourceOf(address);
  std::lock_guard lock(mu_);
  std::weak_ptr<Places>& slot = sets_[source];
  if (auto set = slot.lock()) return set;
  auto set = Places::New({.bound = share_, .rules = rules_, .now = now_});
  slot = set;
  // Forgotten sets are pruned once as many were made as there were sets
  // after the last pruning: the map stays within twice the live sets.
  if (++made_ > sets_.size() / 2) {
    std::erase_if(sets_, [](const auto& entry) { return entry.second.expired(); });
    made_ = 0;
  }
  return set;
}

size_t AddressShares::addresses() {
  std::lock_guard lock(mu_);
  std::erase_if(sets_, [](const auto& entry) { return entry.second.expired(); });
  return sets_.size();
}

}  // namespace tazu_rpc::admission
