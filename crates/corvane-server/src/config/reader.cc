/*
 * Turns single TOML values into typed configuration values, or into one Fault placed at the value
 * that failed. The scalar readers check the kind first, then the range or syntax. The list and
 * table readers pass their elements on to them and stop at the first fault, dropping what was read
 * before it. ReadAudience works alone, since it accepts two shapes and reports a mismatch for the
 * value as a whole.
 */
#include "reader.h"

#include <algorithm>

namespace corvane_server::config::reader {

std::unexpected<Fault> Refuse(FaultKind kind, size_t offset, std::string description) {
  return std::unexpected(Fault{kind, offset, std::move(description)});
}

namespace {

std::unexpected<Fault> WrongKind(const toml::Value& value, std::string_view expected) {
  return Refuse(FaultKind::kWrongKind, value.offset(),
                "invalid type: " + std::string(toml::KindName(value.kind())) + ", expected " +
                    std::string(expected));
}

}  // namespace

Read<std::string> ReadText(const toml::Value& value) {
  const std::string* text = value.AsString();
  if (text == nullptr) return WrongKind(value, "a string");
  return *text;
}

Read<bool> ReadBoolean(const toml::Value& value) {
  const bool* flag = value.AsBoolean();
  if (flag == nullptr) return WrongKind(value, "a boolean");
  return *flag;
}

Read<uint64_t> ReadUnsigned(const toml::Value& value, uint64_t max) {
  const toml::Integer* integer = value.AsInteger();
  if (integer == nullptr) return WrongKind(value, "an unsigned integer");
  // AsU64 gives nothing for an integer it cannot represent, which gets the same fault as one above
  // `max`. With the limit of ReadU32, 4294967295 passes and 4294967296 is refused.
  const std::optional<uint64_t> number = integer->AsU64();
  if (!number || *number > max) {
    return Refuse(FaultKind::kOutOfRange, value.offset(),
                  "invalid value: integer out of range 0.." + std::to_string(max));
  }
  return *number;
}

Read<uint64_t> ReadU64(const toml::Value& value) { return ReadUnsigned(value, UINT64_MAX); }

Read<uint32_t> ReadU32(const toml::Value& value) {
  auto number = ReadUnsigned(value, UINT32_MAX);
  if (!number) return std::unexpected(std::move(number).error());
  // The cast loses nothing, as ReadUnsigned has already refused whatever exceeds UINT32_MAX.
  return static_cast<uint32_t>(*number);
}

Read<size_t> ReadSize(const toml::Value& value) {
  // Stops the build where size_t is not 64 bits wide, so that the uint64_t result never narrows on
  // its way to size_t.
  static_assert(sizeof(size_t) == sizeof(uint64_t));
  return ReadUnsigned(value, SIZE_MAX);
}

Read<ListenAddress> ReadSocketAddress(const toml::Value& value) {
  const std::string* text = value.AsString();
  if (text == nullptr) return WrongKind(value, "socket address");
  std::optional<ListenAddress> address = ParseListenAddress(*text);
  if (!address) {
    return Refuse(FaultKind::kNotSocketAddress, value.offset(), "invalid socket address syntax");
  }
  return *address;
}

Read<std::filesystem::path> ReadPath(const toml::Value& value) {
  const std::string* text = value.AsString();
  if (text == nullptr) return WrongKind(value, "path string");
  // The text is taken as it stands: an empty path passes, and the file system is not consulted.
  return std::filesystem::path(*text);
}

Read<std::vector<std::string>> ReadTextList(const toml::Value& value) {
  const toml::Array* array = value.AsArray();
  if (array == nullptr) return WrongKind(value, "a sequence");
  std::vector<std::string> texts;
  texts.reserve(array->size());
  for (const toml::Value& element : *array) {
    auto text = ReadText(element);
    if (!text) return std::unexpected(std::move(text).error());
    texts.push_back(std::move(*text));
  }
  return texts;
}

// The pointers refer into `table`, so they are valid only while it lives unchanged.
std::vector<const toml::Table::Entry*> SortedEntries(const toml::Table& table) {
  std::vector<const toml::Table::Entry*> entries;
  entries.reserve(table.size());
  for (const toml::Table::Entry& entry : table) entries.push_back(&entry);
  // std::string compares as unsigned bytes.
  std::sort(entries.begin(), entries.end(),
            [](const auto* a, const auto* b) { return a->key < b->key; });
  return entries;
}

namespace {

template <typename T, typename ReadElement>
Read<std::unordered_map<std::string, T>> ReadFreeTable(const toml::Value& value,
                                                       ReadElement read_element) {
  const toml::Table* table = value.AsTable();
  if (table == nullptr) return WrongKind(value, "a map");
  std::unordered_map<std::string, T> map;
  map.reserve(table->size());
  // The sorted walk makes the reported fault independent of the file's order: with bad values
  // under `b` and then `a`, the fault is that of `a`.
  for (const toml::Table::Entry* entry : SortedEntries(*table)) {
    auto element = read_element(entry->value);
    if (!element) return std::unexpected(std::move(element).error());
    map.emplace(entry->key, std::move(*element));
  }
  return map;
}

}  // namespace

Read<std::unordered_map<std::string, std::string>> ReadTextTable(const toml::Value& value) {
  return ReadFreeTable<std::string>(value, ReadText);
}

Read<std::unordered_map<std::string, std::vector<std::string>>> ReadTextListTable(const toml::Value& value) {
  return ReadFreeTable<std::vector<std::string>>(value, ReadTextList);
}

Read<Audience> ReadAudience(const toml::Value& value) {
  // An integer is taken whole first, so one beyond both 64-bit ranges fails
  // as out of range before the kind is considered.
  if (const toml::Integer* integer = value.AsInteger();
      integer != nullptr && !integer->AsI64() && !integer->AsU64()) {
    return Refuse(FaultKind::kOutOfRange, value.offset(), "integer out of range");
  }
  if (const std::string* text = value.AsString()) return Audience{*text};
  if (const toml::Array* array = value.AsArray()) {
    std::vector<std::string> texts;
    texts.reserve(array->size());
    for (const toml::Value& element : *array) {
      const std::string* text = element.AsString();
      // Leaving early makes `texts` shorter than the array, which the size test below detects:
      // ["a", 1, "b"] stops with 1 text against 3 elements and is refused. An empty array compares
      // 0 with 0 and is accepted as an empty list.
      if (text == nullptr) break;
      texts.push_back(*text);
    }
    if (texts.size() == array->size()) return Audience{std::move(texts)};
  }
  // The offset is that of the whole value, even when a single element of an array was the cause.
  return Refuse(FaultKind::kAudience, value.offset(),
                "data did not match any variant of untagged enum Audience");
}

}  // namespace corvane_server::config::reader
