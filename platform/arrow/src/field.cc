/*
 * Implements schema fields and their key-value metadata, with equality and debug text for both.
 * Fields and metadata are shared as const objects, so a change through one of the With methods
 * builds a new Field around the remaining members. Field::Equals descends into TypeEquals and
 * MetadataEquals, and the ToString methods send names, keys and values through Quote.
 */
#include "arrow/field.h"

#include <cstdio>

#include "arrow/key_value_metadata.h"
#include "debug_quote.h"

namespace arrow {

namespace internal {

std::string Quote(std::string_view text) {
  std::string out = "\"";
  // Read as unsigned so that bytes from 0x80 up, such as those of UTF-8 sequences, are not
  // negative and do not pass the c < 0x20 test; they are copied unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace internal

std::optional<std::string> KeyValueMetadata::Get(std::string_view key) const {
  // Searching from the back makes the last of several equal keys win: after a=1, a=2, Get("a")
  // gives "2".
  for (auto it = pairs_.rbegin(); it != pairs_.rend(); ++it) {
    if (it->first == key) return it->second;
  }
  return std::nullopt;
}

bool KeyValueMetadata::Equals(const KeyValueMetadata& other) const {
  // Map semantics: every key of either side maps to the same last value.
  for (const auto& [k, v] : pairs_) {
    // Catches a key missing from `other` too, because its nullopt differs from the value found
    // here.
    if (other.Get(k) != Get(k)) return false;
  }
  // Shared keys were compared above, so only presence is left to test. Thus {a=1, a=2} equals
  // {a=2}, whatever the order or number of pairs.
  for (const auto& [k, v] : other.pairs_) {
    if (!Contains(k)) return false;
  }
  return true;
}

std::string KeyValueMetadata::ToString() const {
  std::string s = "{";
  for (size_t i = 0; i < pairs_.size(); ++i) {
    if (i) s += ", ";
    s += internal::Quote(pairs_[i].first) + ": " + internal::Quote(pairs_[i].second);
  }
  return s + "}";
}

KeyValueMetadataPtr key_value_metadata(std::vector<KeyValueMetadata::Pair> pairs) {
  return std::make_shared<const KeyValueMetadata>(std::move(pairs));
}

bool MetadataEquals(const KeyValueMetadataPtr& a, const KeyValueMetadataPtr& b) {
  if (a == b) return true;
  // A null pointer and an empty set both mean no metadata and compare equal.
  const bool a_empty = !a || a->empty();
  const bool b_empty = !b || b->empty();
  if (a_empty || b_empty) return a_empty && b_empty;
  return a->Equals(*b);
}

// The new field shares the type and metadata objects with this one, which stays unchanged.
FieldPtr Field::WithName(std::string name) const {
  return std::make_shared<const Field>(std::move(name), type_, nullable_, metadata_);
}
FieldPtr Field::WithType(DataTypePtr type) const {
  return std::make_shared<const Field>(name_, std::move(type), nullable_, metadata_);
}
FieldPtr Field::WithNullable(bool nullable) const {
  return std::make_shared<const Field>(name_, type_, nullable, metadata_);
}
FieldPtr Field::WithMetadata(KeyValueMetadataPtr metadata) const {
  return std::make_shared<const Field>(name_, type_, nullable_, std::move(metadata));
}

bool Field::Equals(const Field& other, bool check_metadata) const {
  if (this == &other) return true;
  if (name_ != other.name_ || nullable_ != other.nullable_) return false;
  // The flag travels down, so metadata inside nested types is ignored or compared along with this
  // field's own.
  if (!TypeEquals(type_, other.type_, check_metadata)) return false;
  return !check_metadata || MetadataEquals(metadata_, other.metadata_);
}

std::string Field::ToString() const {
  std::string s = "Field { name: " + internal::Quote(name_) +
                  ", data_type: " + (type_ ? type_->ToString() : std::string("?")) +
                  ", nullable: " + (nullable_ ? "true" : "false");
  if (HasMetadata()) s += ", metadata: " + metadata_->ToString();
  return s + " }";
}

FieldPtr field(std::string name, DataTypePtr type, bool nullable, KeyValueMetadataPtr metadata) {
  return std::make_shared<const Field>(std::move(name), std::move(type), nullable, std::move(metadata));
}

bool FieldEquals(const FieldPtr& a, const FieldPtr& b, bool check_metadata) {
  if (a == b) return true;
  if (!a || !b) return false;
  return a->Equals(*b, check_metadata);
}

}  // namespace arrow
