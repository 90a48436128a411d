// Small builders for the tests: one-row batches, envelopes and raw streams.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "arrow/builder.h"
#include "arrow/record_batch.h"
#include "corvane_protocol/envelope.h"
#include "corvane_protocol/ipc_codec.h"
#include "corvane_protocol/parameter_values.h"
#include "tazu_rpc/arrow_type.h"

namespace corvane_protocol::testing {

template <typename T>
T Unwrap(std::expected<T, ProtocolError> r) {
  if (!r) ADD_FAILURE() << r.error().ToString();
  return std::move(r).value();
}
template <typename T>
T Unwrap(std::expected<T, arrow::Error> r) {
  if (!r) ADD_FAILURE() << r.error().ToString();
  return std::move(r).value();
}
template <typename T>
T Unwrap(std::expected<T, tazu_rpc::RpcError> r) {
  if (!r) ADD_FAILURE() << r.error().ToString();
  return std::move(r).value();
}

inline std::span<const uint8_t> Span(const std::vector<uint8_t>& v) { return {v.data(), v.size()}; }

inline arrow::ArrayPtr Int64s(std::vector<std::optional<int64_t>> values) {
  arrow::Int64Builder b;
  for (auto v : values) EXPECT_TRUE(v ? b.Append(*v) : b.AppendNull());
  return Unwrap(b.Finish());
}
inline arrow::ArrayPtr Strings(std::vector<std::optional<std::string>> values) {
  arrow::StringBuilder b;
  for (auto& v : values) EXPECT_TRUE(v ? b.Append(std::string_view(*v)) : b.AppendNull());
  return Unwrap(b.Finish());
}
inline arrow::ArrayPtr Binaries(std::vector<std::optional<std::string>> values) {
  arrow::BinaryBuilder b;
  for (auto& v : values) EXPECT_TRUE(v ? b.Append(std::string_view(*v)) : b.AppendNull());
  return Unwrap(b.Finish());
}
inline arrow::ArrayPtr Bools(std::vector<std::optional<bool>> values) {
  arrow::BooleanBuilder b;
  for (auto v : values) EXPECT_TRUE(v ? b.Append(*v) : b.AppendNull());
  return Unwrap(b.Finish());
}

// A batch of the given columns; the fields take the columns' types and are
// nullable unless listed in `required`.
inline arrow::RecordBatchPtr Batch(std::vector<std::pair<std::string, arrow::ArrayPtr>> columns,
                                   bool nullable = true) {
  std::vector<arrow::FieldPtr> fields;
  std::vector<arrow::ArrayPtr> arrays;
  int64_t rows = columns.empty() ? 0 : columns[0].second->length();
  for (auto& [name, array] : columns) {
    fields.push_back(arrow::field(name, array->type(), nullable));
    arrays.push_back(array);
  }
  return Unwrap(arrow::RecordBatch::Make(arrow::schema(fields), rows, arrays));
}

// A record batch that any test may encode: two columns, three rows.
inline arrow::RecordBatchPtr SampleBatch() {
  return Batch({{"id", Int64s({1, 2, std::nullopt})}, {"name", Strings({"a", "bb", "ccc"})}});
}

// The typed envelope of a record, as the gateway builds it.
template <typename R>
arrow::RecordBatchPtr Envelope(R record, std::string_view name, uint64_t limit = 1 << 20) {
  if constexpr (requires { record.Validate(); }) {
    EXPECT_TRUE(record.Validate());
  }
  arrow::ArrayPtr array = Unwrap(tazu_rpc::TazuArrow<R>::build_singleton(std::move(record)));
  EXPECT_TRUE(array->type()->Equals(*tazu_rpc::TazuArrow<R>::arrow_data_type(), true));
  EXPECT_TRUE(responses::ValidateArray(*array, false));
  arrow::RecordBatchPtr inner = Unwrap(responses::StructToBatch(*array));
  std::vector<uint8_t> bytes = Unwrap(responses::EncodeBatchIpc(*inner, limit));
  arrow::BinaryBuilder cell;
  EXPECT_TRUE(cell.Append(std::span<const uint8_t>(bytes)));
  return Unwrap(arrow::RecordBatch::Make(responses::EnvelopeSchema(name), 1, {Unwrap(cell.Finish())}));
}

// Opens a typed envelope to its one-row struct array: the envelope's schema,
// its binary cell, the inner IPC stream, one row, the struct of the expected
// type, and a valid array.
inline arrow::ArrayPtr OpenEnvelope(const arrow::RecordBatch& envelope, std::string_view name,
                                    const arrow::DataTypePtr& type, uint64_t limit = 1 << 20) {
  EXPECT_TRUE(responses::FieldsMatch(*envelope.schema(), *responses::EnvelopeSchema(name)));
  auto bytes = Unwrap(BinaryValue(envelope, name));
  arrow::RecordBatchPtr inner = Unwrap(responses::DecodeBatchIpc(bytes, limit));
  EXPECT_EQ(inner->num_rows(), 1);
  arrow::ArrayPtr array = responses::BatchToStruct(*inner);
  EXPECT_TRUE(array->type()->Equals(*type, true)) << array->type()->ToString();
  EXPECT_TRUE(responses::ValidateArray(*array, false));
  return array;
}

}  // namespace corvane_protocol::testing
