/*
 * Reads single typed values out of a one-row request batch. Each public accessor names its Arrow
 * type and lets Cell do the checks, then takes row 0 of the returned column.
 */
#include "corvane_protocol/parameter_values.h"

#include "arrow/array.h"

namespace corvane_protocol {
namespace {

// Steps 1 to 4 of the accessor checks; answers the column.
Result<arrow::ArrayPtr> Cell(const arrow::RecordBatch& batch, std::string_view column,
                             arrow::TypeId type, std::string_view type_word) {
  // The row count comes first because the null test and the accessors use row 0, which an empty
  // batch lacks.
  if (batch.num_rows() != 1) {
    return Fail(ProtocolError::RowCount(static_cast<uint64_t>(batch.num_rows())));
  }
  const int index = batch.schema()->GetFieldIndex(column);
  if (index < 0 || index >= batch.num_columns()) {
    return Fail(ProtocolError::MissingColumn(column));
  }
  const arrow::ArrayPtr& array = batch.column(index);
  if (array->type_id() != type) return Fail(ProtocolError::WrongType(column, type_word));
  if (array->IsNull(0)) return Fail(ProtocolError::NullValue(column));
  return array;
}

}  // namespace

Result<int64_t> Int64Value(const arrow::RecordBatch& batch, std::string_view column) {
  CORVANE_ASSIGN_OR_RETURN(arrow::ArrayPtr array, Cell(batch, column, arrow::TypeId::kInt64, "int64"));
  return arrow::Int64Array(*array).Value(0);
}

// The span points into the column's buffer and copies nothing, so it must not outlive the batch or
// whatever else keeps that buffer alive.
Result<std::span<const uint8_t>> BinaryValue(const arrow::RecordBatch& batch, std::string_view column) {
  CORVANE_ASSIGN_OR_RETURN(arrow::ArrayPtr array, Cell(batch, column, arrow::TypeId::kBinary, "binary"));
  const std::string_view view = arrow::BinaryArray(*array).GetView(0);
  return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(view.data()), view.size());
}

// Returns a view with the same lifetime limit as BinaryValue; copy it to keep the text longer.
Result<std::string_view> StringValue(const arrow::RecordBatch& batch, std::string_view column) {
  CORVANE_ASSIGN_OR_RETURN(arrow::ArrayPtr array, Cell(batch, column, arrow::TypeId::kUtf8, "utf8"));
  return arrow::StringArray(*array).GetView(0);
}

}  // namespace corvane_protocol
