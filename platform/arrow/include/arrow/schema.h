// Schema: the ordered fields of a record batch plus schema-level metadata.
// Immutable and shared as SchemaPtr, so "the same schema" can be checked by
// pointer comparison before any field-by-field comparison.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "arrow/field.h"
#include "arrow/key_value_metadata.h"

namespace arrow {

class Schema;
using SchemaPtr = std::shared_ptr<const Schema>;

class Schema {
 public:
  explicit Schema(std::vector<FieldPtr> fields, KeyValueMetadataPtr metadata = nullptr)
      : fields_(std::move(fields)), metadata_(std::move(metadata)) {}

  const std::vector<FieldPtr>& fields() const { return fields_; }
  int num_fields() const { return static_cast<int>(fields_.size()); }
  const FieldPtr& field(int i) const { return fields_[static_cast<size_t>(i)]; }
  // May be null (no metadata).
  const KeyValueMetadataPtr& metadata() const { return metadata_; }
  bool HasMetadata() const { return metadata_ && !metadata_->empty(); }

  // Index of the first field with this name, or -1.
  int GetFieldIndex(std::string_view name) const;
  // The first field with this name, or null.
  FieldPtr GetFieldByName(std::string_view name) const;

  SchemaPtr WithMetadata(KeyValueMetadataPtr metadata) const;

  // Same number of fields, pairwise Field::Equals (a shared field object is
  // equal to itself without comparison); schema-level metadata (null ==
  // empty) and field metadata only when check_metadata is true.
  bool Equals(const Schema& other, bool check_metadata = true) const;

  // "[Field { ... }, Field { ... }]": the field list alone.
  std::string FieldsToString() const;
  // Schema { fields: [...], metadata: {...} }
  std::string ToString() const;

 private:
  std::vector<FieldPtr> fields_;
  KeyValueMetadataPtr metadata_;
};

SchemaPtr schema(std::vector<FieldPtr> fields, KeyValueMetadataPtr metadata = nullptr);

// Null-safe equality; identical pointers are equal without comparison.
bool SchemaEquals(const SchemaPtr& a, const SchemaPtr& b, bool check_metadata = true);

}  // namespace arrow
