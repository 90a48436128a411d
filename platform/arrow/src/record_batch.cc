/*
 * Builds and handles record batches, meaning a schema with equally long columns. Make checks the
 * columns against the schema, and MakeEmpty goes through it as well. Slicing builds a new batch
 * directly, since cutting valid columns to the same rows keeps them consistent.
 */
#include "arrow/record_batch.h"

#include <algorithm>

#include "arrow/builder.h"

namespace arrow {

// Checks run from cheap to specific, and the first failure is returned. The column count must be
// settled before the loop, which indexes columns by field position.
Result<RecordBatchPtr> RecordBatch::Make(SchemaPtr schema, int64_t num_rows,
                                         std::vector<ArrayPtr> columns) {
  if (!schema) return Fail(Error::InvalidArgument("record batch needs a schema"));
  if (num_rows < 0) {
    return Fail(Error::InvalidArgument("record batch row count must not be negative, got " +
                                       std::to_string(num_rows)));
  }
  if (static_cast<int64_t>(columns.size()) != schema->num_fields()) {
    return Fail(Error::InvalidArgument("number of columns(" + std::to_string(columns.size()) +
                                       ") must match number of fields(" +
                                       std::to_string(schema->num_fields()) + ") in schema"));
  }
  for (int i = 0; i < schema->num_fields(); ++i) {
    const FieldPtr& f = schema->field(i);
    const ArrayPtr& c = columns[static_cast<size_t>(i)];
    // Named only when something is wrong: the check runs for every batch.
    const auto where = [&] { return "column " + std::to_string(i) + " ('" + f->name() + "')"; };
    if (!c) return Fail(Error::InvalidArgument(where() + " is missing"));
    if (c->length() != num_rows) {
      return Fail(Error::InvalidArgument(where() + " has " + std::to_string(c->length()) +
                                         " rows but the batch has " + std::to_string(num_rows)));
    }
    if (!TypeEquals(c->type(), f->type(), false)) {
      return Fail(Error::InvalidArgument(where() + " has type " + c->type()->ToString() +
                                         " but its field has type " + f->type()->ToString()));
    }
    // Nulls are rejected by count, so a nullable column type is fine for a non-nullable field as
    // long as no null is present.
    if (!f->nullable() && c->null_count() > 0) {
      return Fail(Error::InvalidArgument(where() + " is declared as non-nullable but contains " +
                                         std::to_string(c->null_count()) + " null values"));
    }
  }
  return std::make_shared<const RecordBatch>(std::move(schema), num_rows, std::move(columns));
}

Result<RecordBatchPtr> RecordBatch::MakeEmpty(SchemaPtr schema) {
  if (!schema) return Fail(Error::InvalidArgument("record batch needs a schema"));
  std::vector<ArrayPtr> columns;
  columns.reserve(schema->fields().size());
  for (const FieldPtr& f : schema->fields()) {
    ARROW_ASSIGN_OR_RETURN(ArrayPtr column, MakeEmptyArray(f->type()));
    columns.push_back(std::move(column));
  }
  // The schema is moved only here, after the loop has finished reading its fields.
  return Make(std::move(schema), 0, std::move(columns));
}

ArrayPtr RecordBatch::GetColumnByName(std::string_view name) const {
  const int i = schema_->GetFieldIndex(name);
  // A negative index means the lookup gave no field, which becomes a null result rather than an
  // error.
  return i < 0 ? nullptr : columns_[static_cast<size_t>(i)];
}

RecordBatchPtr RecordBatch::Slice(int64_t offset, int64_t length) const {
  // Out-of-range requests are clamped, not refused: on 10 rows, Slice(8, 5) gives 2 rows and
  // Slice(12, 1) gives none. The offset must be clamped first because the limit on the length
  // depends on it.
  offset = std::clamp<int64_t>(offset, 0, num_rows_);
  length = std::clamp<int64_t>(length, 0, num_rows_ - offset);
  std::vector<ArrayPtr> columns;
  columns.reserve(columns_.size());
  for (const ArrayPtr& c : columns_) columns.push_back(c->Slice(offset, length));
  return std::make_shared<const RecordBatch>(schema_, length, std::move(columns));
}

bool RecordBatch::Equals(const RecordBatch& other, bool check_metadata) const {
  if (this == &other) return true;
  // Comparing row counts and schemas first avoids touching column data, and equal schemas mean
  // equally many columns, which the loop relies on when it indexes both batches.
  if (num_rows_ != other.num_rows_ || !SchemaEquals(schema_, other.schema_, check_metadata)) {
    return false;
  }
  for (size_t i = 0; i < columns_.size(); ++i) {
    if (!columns_[i]->Equals(*other.columns_[i])) return false;
  }
  return true;
}

std::string RecordBatch::ToString() const {
  std::string s = schema_->ToString() + "\n";
  for (size_t i = 0; i < columns_.size(); ++i) {
    s += schema_->field(static_cast<int>(i))->name() + ": " + columns_[i]->ToString() + "\n";
  }
  return s;
}

}  // namespace arrow
