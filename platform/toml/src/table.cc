#include "toml/table.h"

#include <utility>

namespace toml {

const Value* Table::Find(std::string_view key) const {
  const Entry* entry = FindEntry(key);
  return entry ? &entry->value : nullptr;
}

const Table::Entry* Table::FindEntry(std::string_view key) const {
  auto it = index_.find(key);
  return it == index_.end() ? nullptr : &entries_[it->second];
}

Table::Entry* Table::FindMutable(std::string_view key) {
  auto it = index_.find(key);
  return it == index_.end() ? nullptr : &entries_[it->second];
}

Table::Entry& Table::Insert(std::string key, size_t key_offset, Value value) {
  Entry& entry = entries_.emplace_back(Entry{std::move(key), key_offset, std::move(value)});
  index_.emplace(std::string_view(entry.key), entries_.size() - 1);
  return entry;
}

}  // namespace toml
