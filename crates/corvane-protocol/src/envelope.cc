/*
 * Converts between the gateway's one-row wire batches, struct arrays and record batches, and
 * checks that what arrives has the exact shape expected. A bind turn passes a row count check,
 * then a schema check, and only then are its columns read and its payload handed to the IPC
 * decoder. ValidateArray walks nested arrays and rejects nulls, so that record readers can later
 * read required members without a null test. The fixed schemas are function-local statics, built
 * on first use and shared by later callers.
 */
#include "corvane_protocol/envelope.h"

#include "arrow/field.h"
#include "arrow/type.h"
#include "corvane_protocol/ipc_codec.h"
#include "corvane_protocol/parameter_values.h"

namespace corvane_protocol::responses {

ProtocolError Invalid(std::string_view message) { return ProtocolError::InvalidWireData(message); }

namespace {

arrow::SchemaPtr NewEnvelopeSchema(std::string_view name) {
  return arrow::schema({arrow::field(std::string(name), arrow::binary(), false)});
}

}  // namespace

// The two usual names return the same schema object on each call, so the codec's per-thread schema
// message cache, which compares field pointers, can hit. Another name gets new field objects per
// call and misses that cache.
arrow::SchemaPtr EnvelopeSchema(std::string_view name) {
  static const arrow::SchemaPtr result = NewEnvelopeSchema("result");
  static const arrow::SchemaPtr request = NewEnvelopeSchema("request");
  if (name == "result") return result;
  if (name == "request") return request;
  return NewEnvelopeSchema(name);
}

arrow::SchemaPtr UnaryResponseSchema() { return EnvelopeSchema("result"); }

arrow::SchemaPtr BindTurnSchema() {
  static const arrow::SchemaPtr schema =
      arrow::schema({arrow::field("batch_ipc", arrow::binary(), false),
                     arrow::field("finish", arrow::boolean(), false)});
  return schema;
}

// Fields are compared by position, so the same fields in another order do not match. Field
// metadata counts; metadata on the schema itself is not compared.
bool FieldsMatch(const arrow::Schema& actual, const arrow::Schema& expected) {
  if (actual.num_fields() != expected.num_fields()) return false;
  for (int i = 0; i < actual.num_fields(); ++i) {
    if (!arrow::FieldEquals(actual.field(i), expected.field(i), /*check_metadata=*/true)) {
      return false;
    }
  }
  return true;
}

// An empty optional means the client has finished; otherwise it holds the decoded batch. With
// finish false, an empty payload is no shortcut for finishing: the decoder refuses it as a
// truncated prefix.
Result<std::optional<arrow::RecordBatchPtr>> DecodeBindTurn(const arrow::RecordBatch& turn,
                                                            uint64_t limit) {
  if (turn.num_rows() != 1) {
    return Fail(ProtocolError::RowCount(static_cast<uint64_t>(turn.num_rows())));
  }
  if (!FieldsMatch(*turn.schema(), *BindTurnSchema())) {
    return Fail(Invalid("unexpected bind turn schema"));
  }
  CORVANE_ASSIGN_OR_RETURN(std::span<const uint8_t> payload, BinaryValue(turn, "batch_ipc"));
  const arrow::ArrayPtr& finish_column = turn.column(1);
  if (!arrow::BooleanArray::Is(*finish_column)) {
    return Fail(Invalid("invalid bind finish field"));
  }
  // The schema match proves only that the field is declared non-nullable; the array itself may
  // still carry a null.
  if (finish_column->IsNull(0)) return Fail(Invalid("null bind finish field"));
  const bool finish = arrow::BooleanArray(*finish_column).Value(0);
  if (!finish) {
    CORVANE_ASSIGN_OR_RETURN(arrow::RecordBatchPtr batch, DecodeBatchIpc(payload, limit));
    return std::optional<arrow::RecordBatchPtr>(std::move(batch));
  }
  if (!payload.empty()) return Fail(Invalid("bind finish payload must be empty"));
  return std::optional<arrow::RecordBatchPtr>();
}

Result<void> ValidateArray(const arrow::Array& array, bool nullable) {
  if (!nullable && array.null_count() != 0) {
    return Fail(Invalid("null in required response field"));
  }
  if (arrow::StructArray::Is(array)) {
    const arrow::StructArray s(array);
    const auto& fields = array.type()->fields();
    const size_t n = std::min(fields.size(), array.data()->children.size());
    for (size_t i = 0; i < n; ++i) {
      const arrow::ArrayPtr column = s.field(static_cast<int>(i));
      CORVANE_RETURN_NOT_OK(ValidateArray(*column, fields[i]->nullable()));
    }
  } else if (arrow::ListArray::Is(array)) {
    const arrow::ArrayDataPtr& values = array.data()->children.empty() ? nullptr
                                                                       : array.data()->children[0];
    // List items are checked as required even where the item field is declared nullable, so a null
    // item is refused.
    if (values) CORVANE_RETURN_NOT_OK(ValidateArray(arrow::Array(values), false));
  }
  return {};
}

arrow::ArrayPtr BatchToStruct(const arrow::RecordBatch& batch) {
  std::vector<arrow::ArrayDataPtr> children;
  children.reserve(batch.columns().size());
  for (const arrow::ArrayPtr& column : batch.columns()) children.push_back(column->data());
  // The null validity buffer marks every row valid, and the explicit length keeps the row count of
  // a batch without columns.
  return arrow::MakeArray(arrow::ArrayData::Make(
      arrow::struct_(batch.schema()->fields()), batch.num_rows(), {nullptr}, 0, 0, std::move(children)));
}

arrow::Result<arrow::RecordBatchPtr> StructToBatch(const arrow::Array& struct_array) {
  if (!arrow::StructArray::Is(struct_array)) {
    return arrow::Fail(arrow::Error::InvalidArgument("not a struct array"));
  }
  const arrow::StructArray s(struct_array);
  std::vector<arrow::ArrayPtr> columns;
  columns.reserve(static_cast<size_t>(s.num_fields()));
  for (int i = 0; i < s.num_fields(); ++i) columns.push_back(s.field(i));
  return arrow::RecordBatch::Make(arrow::schema(struct_array.type()->fields()),
                                  struct_array.length(), std::move(columns));
}

}  // namespace corvane_protocol::responses

namespace corvane_protocol::requests {

arrow::SchemaPtr TypedRequestSchema() { return responses::EnvelopeSchema("request"); }

}  // namespace corvane_protocol::requests
