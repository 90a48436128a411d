// KeyValueMetadata: the custom key/value metadata of a field or a schema.
//
// An ordered list of (key, value) text pairs, kept exactly as given so that
// the IPC layer can round-trip it. Lookups treat it as a map in which the last
// of duplicate keys wins; equality compares it as such a map (order and
// overridden duplicates do not matter).
//
// Metadata is immutable and shared: fields and schemas hold a
// KeyValueMetadataPtr, which may be null. A null pointer and an empty list
// mean the same everywhere (equality included).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace arrow {

class KeyValueMetadata {
 public:
  using Pair = std::pair<std::string, std::string>;

  KeyValueMetadata() = default;
  explicit KeyValueMetadata(std::vector<Pair> pairs) : pairs_(std::move(pairs)) {}
  KeyValueMetadata(std::initializer_list<Pair> pairs) : pairs_(pairs) {}

  int64_t size() const { return static_cast<int64_t>(pairs_.size()); }
  bool empty() const { return pairs_.empty(); }
  const std::string& key(int64_t i) const { return pairs_[static_cast<size_t>(i)].first; }
  const std::string& value(int64_t i) const { return pairs_[static_cast<size_t>(i)].second; }
  // All pairs, duplicates included, in the order given.
  const std::vector<Pair>& pairs() const { return pairs_; }

  // The value of the last pair with this key, or nullopt.
  std::optional<std::string> Get(std::string_view key) const;
  bool Contains(std::string_view key) const { return Get(key).has_value(); }

  // Map equality: the same keys with the same (last-wins) values.
  bool Equals(const KeyValueMetadata& other) const;
  bool operator==(const KeyValueMetadata& other) const { return Equals(other); }

  // {"k": "v", ...} in pair order.
  std::string ToString() const;

 private:
  std::vector<Pair> pairs_;
};

using KeyValueMetadataPtr = std::shared_ptr<const KeyValueMetadata>;

// Shared metadata from pairs.
KeyValueMetadataPtr key_value_metadata(std::vector<KeyValueMetadata::Pair> pairs);

// Equality of two possibly-null metadata pointers (null == empty).
bool MetadataEquals(const KeyValueMetadataPtr& a, const KeyValueMetadataPtr& b);

}  // namespace arrow
