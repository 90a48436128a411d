// The custom metadata of one IPC record batch message as the RPC layer sees
// it: text keys to text values, no defined order, one value per key (of
// duplicate keys on the wire the last wins; an absent key or value reads as
// the empty text).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tazu_rpc {

// Hashes keys as text, so that a lookup by a string_view (the envelope's
// constant keys) builds no string.
struct MetadataKeyHash {
  using is_transparent = void;
  size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
};

using MetadataMap = std::unordered_map<std::string, std::string, MetadataKeyHash, std::equal_to<>>;
// A request's metadata, shared read-only by the request, its call context and
// its dispatch description.
using SharedMetadata = std::shared_ptr<const MetadataMap>;

}  // namespace tazu_rpc
