#include "tazu_rpc/stream/cast_batch.h"

#include <string>
#include <vector>

#include "arrow/cast.h"
#include "tazu_rpc/debug_text.h"
#include "tazu_rpc/wire/reader.h"

namespace tazu_rpc::server {
namespace {

RpcError CastFieldError(const std::string& field, const std::string& text) {
  return RpcError::WithMessage("TypeError", "cast field " + field + ": " + text);
}

// Whether element i of a dictionary array holds a value: a valid index that
// points at a valid dictionary entry.
bool DictionaryValueValid(const arrow::DictionaryArray& dict, int64_t i) {
  if (dict.IsNull(i)) return false;
  const arrow::ArrayDataPtr& values = dict.data()->dictionary;
  if (!values) return false;
  const int64_t key = dict.GetIndex(i);
  return key >= 0 && key < values->length && values->IsValid(key);
}

// A Null column holds no buffer whatever its length, so the nulls a cast
// makes of it are bounded like a message the server accepts.
constexpr arrow::CastOptions kStrict{.safe = false, .max_null_bytes = int64_t{wire::kMessageCap}};
constexpr arrow::CastOptions kLenient{.safe = true, .max_null_bytes = int64_t{wire::kMessageCap}};

// Converts one column. The strict cast refuses every valid value that does
// not fit the target type, so no client value is turned into a null. A
// dictionary column is decoded as a whole dictionary, whose unused entries
// must not fail the cast: it is cast leniently and checked element by
// element instead.
Result<arrow::ArrayPtr> CastColumn(const arrow::Array& column, const arrow::Field& target) {
  const arrow::DataTypePtr& to = target.type();
  if (column.type_id() != arrow::TypeId::kDictionary) {
    auto cast = arrow::Cast(column, to, kStrict);
    if (!cast) return errors::Fail(CastFieldError(target.name(), cast.error().ToString()));
    return std::move(*cast);
  }
  auto cast = arrow::Cast(column, to, kLenient);
  if (!cast) return errors::Fail(CastFieldError(target.name(), cast.error().ToString()));
  const arrow::DictionaryArray dict(column.data());
  const arrow::Array& out = **cast;
  for (int64_t i = 0; i < column.length(); ++i) {
    if (out.IsNull(i) && DictionaryValueValid(dict, i)) {
      return errors::Fail(CastFieldError(
          target.name(), "value at " + std::to_string(i) + " of " + column.type()->ToString() +
                             " cannot be represented as " + to->ToString()));
    }
  }
  return std::move(*cast);
}

}  // namespace

Result<arrow::RecordBatchPtr> cast_batch(const arrow::RecordBatch& batch, const arrow::SchemaPtr& target) {
  const int fields = target->num_fields();
  if (batch.num_columns() != fields) {
    return errors::Fail(RpcError::WithMessage(
        "TypeError", "Input schema mismatch: expected " + std::to_string(fields) + " fields, got " +
                         std::to_string(batch.num_columns())));
  }
  for (int i = 0; i < fields; ++i) {
    const std::string& want = target->field(i)->name();
    const std::string& got = batch.schema()->field(i)->name();
    if (want != got) {
      return errors::Fail(RpcError::WithMessage(
          "TypeError",
          "Input schema mismatch: expected field " + DebugQuote(want) + ", got " + DebugQuote(got)));
    }
  }
  std::vector<arrow::ArrayPtr> columns;
  columns.reserve(static_cast<size_t>(fields));
  for (int i = 0; i < fields; ++i) {
    const arrow::ArrayPtr& column = batch.column(i);
    const arrow::Field& field = *target->field(i);
    if (arrow::TypeEquals(column->type(), field.type(), true)) {
      columns.push_back(column);
      continue;
    }
    // A cast keeps every null, so nulls for a field that may not hold them
    // fail when the batch is built whatever the conversion gives: the
    // column is not converted (a Null column of 2^40 rows would otherwise be
    // materialised first), only its length and null count are kept for
    // that check.
    if (!field.nullable() && column->null_count() > 0) {
      columns.push_back(arrow::MakeArray(
          arrow::ArrayData::Make(field.type(), column->length(), {}, column->null_count())));
      continue;
    }
    TAZU_ASSIGN_OR_RETURN(arrow::ArrayPtr converted, CastColumn(*column, field));
    columns.push_back(std::move(converted));
  }
  TAZU_ASSIGN_OR_RETURN(arrow::RecordBatchPtr result,
                        arrow::RecordBatch::Make(target, batch.num_rows(), std::move(columns)));
  return result;
}

}  // namespace tazu_rpc::server
