/*
 * Looks up, compares and prints the fields and metadata of a schema; schema() and WithMetadata()
 * hand out shared const objects, so a change means building a new one.
 */
#include "arrow/schema.h"

namespace arrow {

// With duplicate names the first match wins; -1 means no match, which GetFieldByName() turns into
// nullptr.
int Schema::GetFieldIndex(std::string_view name) const {
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i]->name() == name) return static_cast<int>(i);
  }
  return -1;
}

FieldPtr Schema::GetFieldByName(std::string_view name) const {
  const int i = GetFieldIndex(name);
  return i < 0 ? nullptr : fields_[static_cast<size_t>(i)];
}

// The new schema shares the field pointers with this one, and the given metadata replaces the old
// set instead of being merged.
SchemaPtr Schema::WithMetadata(KeyValueMetadataPtr metadata) const {
  return std::make_shared<const Schema>(fields_, std::move(metadata));
}

// Fields are compared by position, so reordering distinct fields makes schemas unequal.
bool Schema::Equals(const Schema& other, bool check_metadata) const {
  if (this == &other) return true;
  if (fields_.size() != other.fields_.size()) return false;
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (!FieldEquals(fields_[i], other.fields_[i], check_metadata)) return false;
  }
  return !check_metadata || MetadataEquals(metadata_, other.metadata_);
}

std::string Schema::FieldsToString() const {
  std::string s = "[";
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (i) s += ", ";
    s += fields_[i] ? fields_[i]->ToString() : "?";
  }
  return s + "]";
}

std::string Schema::ToString() const {
  return "Schema { fields: " + FieldsToString() +
         ", metadata: " + (metadata_ ? metadata_->ToString() : std::string("{}")) + " }";
}

SchemaPtr schema(std::vector<FieldPtr> fields, KeyValueMetadataPtr metadata) {
  return std::make_shared<const Schema>(std::move(fields), std::move(metadata));
}

bool SchemaEquals(const SchemaPtr& a, const SchemaPtr& b, bool check_metadata) {
  if (a == b) return true;
  if (!a || !b) return false;
  return a->Equals(*b, check_metadata);
}

}  // namespace arrow
