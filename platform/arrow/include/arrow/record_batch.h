// RecordBatch: equal-length columns under a schema. Immutable and shared.
//
// Make() validates: the column count equals the field count, every column's
// length equals num_rows, every column's type equals its field's type
// (DataType::Equals without metadata), and no column of a non-nullable field
// has nulls. Every failure is Error::InvalidArgument naming the column.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "arrow/array.h"
#include "arrow/error.h"
#include "arrow/schema.h"

namespace arrow {

class RecordBatch;
using RecordBatchPtr = std::shared_ptr<const RecordBatch>;

class RecordBatch {
 public:
  static Result<RecordBatchPtr> Make(SchemaPtr schema, int64_t num_rows, std::vector<ArrayPtr> columns);
  // A zero-row batch of the schema (every column an empty array).
  static Result<RecordBatchPtr> MakeEmpty(SchemaPtr schema);

  const SchemaPtr& schema() const { return schema_; }
  int64_t num_rows() const { return num_rows_; }
  int num_columns() const { return static_cast<int>(columns_.size()); }
  const ArrayPtr& column(int i) const { return columns_[static_cast<size_t>(i)]; }
  const std::vector<ArrayPtr>& columns() const { return columns_; }
  const std::string& column_name(int i) const { return schema_->field(i)->name(); }
  // The column of the first field with this name, or null.
  ArrayPtr GetColumnByName(std::string_view name) const;

  // Rows [offset, offset + length), clamped, sharing the columns' buffers.
  RecordBatchPtr Slice(int64_t offset, int64_t length) const;
  RecordBatchPtr Slice(int64_t offset) const { return Slice(offset, num_rows_ - offset); }

  // Same schema (Schema::Equals with check_metadata) and logically equal
  // columns.
  bool Equals(const RecordBatch& other, bool check_metadata = false) const;

  // The schema and every column's values, one column per line.
  std::string ToString() const;

  // Use Make(); public only for std::make_shared.
  RecordBatch(SchemaPtr schema, int64_t num_rows, std::vector<ArrayPtr> columns)
      : schema_(std::move(schema)), num_rows_(num_rows), columns_(std::move(columns)) {}

 private:
  SchemaPtr schema_;
  int64_t num_rows_;
  std::vector<ArrayPtr> columns_;
};

}  // namespace arrow
