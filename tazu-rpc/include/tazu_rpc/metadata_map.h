// The custom metadata of one IPC record batch message as the RPC layer sees
// it: text keys to text values, no defined order, one value per key (of
// duplicate keys on the wire the last wins; an absent key or value reads as
// the empty text).
#pragma once

#include <memory>
#include <string>
#include <unordered_map>

namespace tazu_rpc {

using MetadataMap = std::unordered_map<std::string, std::string>;
// A request's metadata, shared read-only by the request, its call context and
// its dispatch description.
using SharedMetadata = std::shared_ptr<const MetadataMap>;

}  // namespace tazu_rpc
