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

namespace {

// The set under `key` in `sets`, made when it has none. Forgotten sets are
// pruned once as many were made as there were sets after the last
// pruning: the map stays within twice the live sets.
template <typename Map, typename Key, typename Make>
std::shared_ptr<Places> SetOf(Map& sets, size_t& made, Key&& key, const Make& make) {
  auto slot = sets.find(key);
  if (slot == sets.end())
    slot = sets.emplace(std::forward<Key>(key), std::weak_ptr<Places>()).first;
  if (auto set = slot->second.lock()) return set;
  auto set = make();
  slot->second = set;
  if (++made > sets.size() / 2) {
    std::erase_if(sets, [](const auto& entry) { return entry.second.expired(); });
    made = 0;
  }
  return set;
}

}  // namespace

std::shared_ptr<Places> AddressShares::For(const net::IpAddress& address) {
  std::lock_guard lock(mu_);
  return SetOf(sets_, made_, SourceOf(address),
               [&] { return Places::New({.bound = share_, .rules = rules_, .now = now_}); });
}

std::shared_ptr<Places> AddressShares::ForIdentity(std::string_view domain, std::string_view principal) {
  // The domain cannot hold a NUL: it separates the two.
  std::string key;
  key.reserve(domain.size() + 1 + principal.size());
  key.append(domain).push_back('\0');
  key.append(principal);
  std::lock_guard lock(mu_);
  return SetOf(identity_sets_, identities_made_, std::move(key),
               [&] { return Places::New({.bound = share_, .rules = rules_, .now = now_}); });
}

size_t AddressShares::addresses() {
  std::lock_guard lock(mu_);
  std::erase_if(sets_, [](const auto& entry) { return entry.second.expired(); });
  return sets_.size();
}

size_t AddressShares::identities() {
  std::lock_guard lock(mu_);
  std::erase_if(identity_sets_, [](const auto& entry) { return entry.second.expired(); });
  return identity_sets_.size();
}

}  // namespace tazu_rpc::admission
