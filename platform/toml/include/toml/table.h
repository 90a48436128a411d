// A TOML table: keys mapped to values, in the order they were first written.
//
// Every entry keeps its key exactly as TOML gives it (escapes of a quoted key
// resolved; a dotted key "a.b" is two nested entries, never one key holding a
// dot) and the byte offset of the first byte of that key part as written (the
// opening quote of a quoted key). When a table is named in several places
// (say "[a.b]" and later "[a]"), the key offset is that of the first mention.
//
// Keys are unique within a table: the parser refuses a repeated key. Lookup
// is by hash once a table holds more than a handful of keys (a short linear
// scan before that, which keeps the many small tables of a document cheap),
// so a table of n keys costs O(n) to build and O(1) per lookup. Iteration
// visits entries in insertion order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "toml/array.h"
#include "toml/value.h"

namespace toml {

class Table {
 public:
  struct Entry {
    std::string key;
    size_t key_offset;
    Value value;
  };
  using const_iterator = std::vector<Entry>::const_iterator;

  Table() = default;
  Table(Table&&) noexcept = default;
  Table& operator=(Table&&) noexcept = default;
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

  // The value of `key`, or nullptr when the table has no such key.
  const Value* Find(std::string_view key) const;
  // The entry of `key` (key text, key offset and value), or nullptr.
  const Entry* FindEntry(std::string_view key) const;

 private:
  friend class internal::Builder;

  // How the table came to exist; decides what may still add to it.
  enum class Origin : uint8_t {
    kImplicit,  // only passed through by a longer header: "a" in "[a.b]"
    kHeader,    // opened by its own header line, "[a]" or "[[a]]"
    kDotted,    // made by a dotted key, "a" in "a.b = 1"
    kInline,    // written as an inline table "{...}"; closed to everything
  };

  // Tables up to this size are searched linearly and have no index.
  static constexpr size_t kLinearScanLimit = 8;

  // Precondition: `key` is not yet in the table. The returned reference is
  // valid until the next Insert.
  Entry& Insert(std::string key, size_t key_offset, Value value);
  Entry* FindMutable(std::string_view key);
  const Entry* FindImpl(std::string_view key) const;

  std::vector<Entry> entries_;
  // Hash of a key to the position of its entry; empty while the table has at
  // most kLinearScanLimit entries. Holds no pointers into entries_, so it
  // stays right when entries_ reallocates or the table moves.
  std::unordered_multimap<size_t, size_t> index_;
  Origin origin_ = Origin::kImplicit;
  uint32_t depth_ = 0;  // nesting level: the root is 0, its tables 1, ...
};

}  // namespace toml
