// Field: a named, typed, possibly nullable column (or child) with optional
// custom metadata. Immutable and shared as FieldPtr.
#pragma once

#include <memory>
#include <string>

#include "arrow/key_value_metadata.h"
#include "arrow/type.h"

namespace arrow {

class Field {
 public:
  Field(std::string name, DataTypePtr type, bool nullable = true, KeyValueMetadataPtr metadata = nullptr)
      : name_(std::move(name)),
        type_(std::move(type)),
        nullable_(nullable),
        metadata_(std::move(metadata)) {}

  const std::string& name() const { return name_; }
  const DataTypePtr& type() const { return type_; }
  bool nullable() const { return nullable_; }
  // May be null (no metadata).
  const KeyValueMetadataPtr& metadata() const { return metadata_; }
  bool HasMetadata() const { return metadata_ && !metadata_->empty(); }

  FieldPtr WithName(std::string name) const;
  FieldPtr WithType(DataTypePtr type) const;
  FieldPtr WithNullable(bool nullable) const;
  FieldPtr WithMetadata(KeyValueMetadataPtr metadata) const;

  // Name, type (see DataType::Equals) and nullability; the field's own
  // metadata and that of nested fields when check_metadata is true.
  bool Equals(const Field& other, bool check_metadata = true) const;

  // Field { name: "a", data_type: Int64, nullable: true[, metadata: {...}] }
  std::string ToString() const;

 private:
  std::string name_;
  DataTypePtr type_;
  bool nullable_;
  KeyValueMetadataPtr metadata_;
};

FieldPtr field(std::string name, DataTypePtr type, bool nullable = true,
               KeyValueMetadataPtr metadata = nullptr);

// Null-safe equality of shared fields (same object, or Field::Equals).
bool FieldEquals(const FieldPtr& a, const FieldPtr& b, bool check_metadata = true);

}  // namespace arrow
