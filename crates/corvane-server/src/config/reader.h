// Reading TOML values into the configuration's value kinds.
//
// Every reader takes one TOML value (which carries its byte offset) and
// returns the value of its kind or exactly one Fault. A fault has a kind and
// at most one offset; the loader turns it into its single message, so
// `description` is for tests and diagnostics only.
//
// Sections are read from a declared key table (name, presence, reader, in
// declared order): the table's keys in ascending byte order, unknown keys
// refused at the key, each value read completely before the next key, then
// missing required keys refused at the table. In place of the table a section
// may be an array of its values in declared key order (`fewest` values at
// least; later keys keep their defaults, elements beyond the last key are
// ignored unread).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "corvane_server/config/auth_config.h"
#include "corvane_server/config/listen_address.h"
#include "toml/parse.h"

namespace corvane_server::config {
struct Config;
}  // namespace corvane_server::config

namespace corvane_server::config::reader {

enum class FaultKind {
  kSyntax,
  kWrongKind,
  kOutOfRange,
  kNotSocketAddress,
  kUnknownKey,
  kMissingKey,
  kArrayTooShort,
  kOptionValue,
  kAudience,
};

struct Fault {
  FaultKind kind;
  std::optional<size_t> offset;
  std::string description;
};

template <typename T>
using Read = std::expected<T, Fault>;

std::unexpected<Fault> Refuse(FaultKind kind, size_t offset, std::string description);

// Scalar kinds.
Read<std::string> ReadText(const toml::Value& value);
Read<bool> ReadBoolean(const toml::Value& value);
// An integer from 0 to `max`.
Read<uint64_t> ReadUnsigned(const toml::Value& value, uint64_t max);
Read<uint64_t> ReadU64(const toml::Value& value);
Read<uint32_t> ReadU32(const toml::Value& value);
Read<size_t> ReadSize(const toml::Value& value);
Read<ListenAddress> ReadSocketAddress(const toml::Value& value);
Read<std::filesystem::path> ReadPath(const toml::Value& value);

// Lists and tables with free keys.
Read<std::vector<std::string>> ReadTextList(const toml::Value& value);
Read<std::unordered_map<std::string, std::string>> ReadTextTable(const toml::Value& value);
Read<std::unordered_map<std::string, std::vector<std::string>>> ReadTextListTable(const toml::Value& value);
Read<Audience> ReadAudience(const toml::Value& value);

// The entries of a table in ascending byte order of their keys.
std::vector<const toml::Table::Entry*> SortedEntries(const toml::Table& table);

// How a section key is given.
enum class Presence { kRequired, kDefaulted, kOptional };

template <typename Record>
struct Key {
  std::string_view name;
  Presence presence;
  Read<void> (*read)(const toml::Value& value, Record& record);
};

namespace detail {
template <typename M>
struct MemberOf;
template <typename R, typename T>
struct MemberOf<T R::*> {
  using Record = R;
};
}  // namespace detail

// A key's reader: the value read by `Reader` into the member `Member`.
template <auto Member, auto Reader>
Read<void> Into(const toml::Value& value, typename detail::MemberOf<decltype(Member)>::Record& record) {
  auto read = Reader(value);
  if (!read) return std::unexpected(std::move(read).error());
  record.*Member = std::move(*read);
  return {};
}

// Reads the keys of `table` (placed at `offset`) into `record`, which holds
// the defaults on entry. `description` names the record ("struct Name").
template <typename Record>
Read<void> ReadSectionTable(const toml::Table& table, size_t offset, std::string_view description,
                            std::span<const Key<Record>> keys, Record& record) {
  std::vector<bool> seen(keys.size(), false);
  for (const toml::Table::Entry* entry : SortedEntries(table)) {
    size_t i = 0;
    while (i < keys.size() && keys[i].name != entry->key) ++i;
    if (i == keys.size()) {
      return Refuse(FaultKind::kUnknownKey, entry->key_offset,
                    "unknown field `" + entry->key + "` of " + std::string(description));
    }
    if (auto read = keys[i].read(entry->value, record); !read) return read;
    seen[i] = true;
  }
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i].presence == Presence::kRequired && !seen[i]) {
      return Refuse(FaultKind::kMissingKey, offset,
                    "missing field `" + std::string(keys[i].name) + "` of " + std::string(description));
    }
  }
  return {};
}

// Reads the section `value` (a table, or an array of at least `fewest`
// values in key order) into `record`, which holds the defaults on entry.
template <typename Record>
Read<void> ReadSection(const toml::Value& value, std::string_view description,
                       std::span<const Key<Record>> keys, size_t fewest, Record& record) {
  if (const toml::Table* table = value.AsTable()) {
    return ReadSectionTable(*table, value.offset(), description, keys, record);
  }
  const toml::Array* array = value.AsArray();
  if (array == nullptr) {
    return Refuse(FaultKind::kWrongKind, value.offset(),
                  "invalid type: " + std::string(toml::KindName(value.kind())) + ", expected " +
                      std::string(description));
  }
  if (array->size() < fewest) {
    return Refuse(FaultKind::kArrayTooShort, value.offset(),
                  "invalid length " + std::to_string(array->size()) + ", expected " +
                      std::string(description) + " with " + std::to_string(keys.size()) + " elements");
  }
  const size_t count = std::min(array->size(), keys.size());
  for (size_t i = 0; i < count; ++i) {
    if (auto read = keys[i].read((*array)[i], record); !read) return read;
  }
  return {};
}

// One table of the configuration file and the keys its declared key table
// accepts, in declared order. `path` is "" for the root (whose keys are the
// sections), dotted for nested tables ("tcp.tls"), and "targets.<name>" for
// the table every target has. The keys are those of the very tables the
// reader uses, so a list made from this one is the reader's whole truth.
struct DeclaredTable {
  std::string_view path;
  std::vector<std::string_view> keys;
  // The fewest values of the table written as an array (0 for the root,
  // which is always a table).
  size_t fewest = 0;
};
std::vector<DeclaredTable> DeclaredTables();

// The root table read as Config (no validation).
Read<Config> ReadConfig(const toml::Table& root);

// Parse then ReadConfig; a syntax fault becomes a kSyntax fault.
Read<Config> ParseConfig(std::string_view text);

}  // namespace corvane_server::config::reader
