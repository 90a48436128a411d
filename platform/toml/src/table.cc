/*
 * Stores a table's entries in insertion order and finds them by key, scanning linearly while there
 * are few and going through index_, from key hash to position in entries_, once there are more
 * than kLinearScanLimit.
 */
#include "toml/table.h"

#include <functional>
#include <utility>

namespace toml {

const Value* Table::Find(std::string_view key) const {
  const Entry* entry = FindImpl(key);
  return entry ? &entry->value : nullptr;
}

const Table::Entry* Table::FindEntry(std::string_view key) const { return FindImpl(key); }

Table::Entry* Table::FindMutable(std::string_view key) { return const_cast<Entry*>(FindImpl(key)); }

const Table::Entry* Table::FindImpl(std::string_view key) const {
  // An empty index means the limit has not been passed yet, not that the table is empty.
  if (index_.empty()) {
    for (const Entry& entry : entries_) {
      if (entry.key == key) return &entry;
    }
    return nullptr;
  }
  auto [first, last] = index_.equal_range(std::hash<std::string_view>{}(key));
  for (auto it = first; it != last; ++it) {
    const Entry& entry = entries_[it->second];
    // Different keys can share a hash, so the key itself decides.
    if (entry.key == key) return &entry;
  }
  return nullptr;
}

// Appends without looking for an equal key.
Table::Entry& Table::Insert(std::string key, size_t key_offset, Value value) {
  entries_.push_back(Entry{std::move(key), key_offset, std::move(value)});
  if (entries_.size() > kLinearScanLimit) {
    if (index_.empty()) {
      index_.reserve(entries_.size() * 2);
      // Crossing the limit indexes the earlier entries too, since lookups stop scanning from here
      // on.
      for (size_t i = 0; i < entries_.size(); ++i) {
        index_.emplace(std::hash<std::string_view>{}(entries_[i].key), i);
      }
    } else {
      index_.emplace(std::hash<std::string_view>{}(entries_.back().key), entries_.size() - 1);
    }
  }
  return entries_.back();
}

}  // namespace toml
