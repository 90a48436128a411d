// Typed envelopes, bind turns and the required-field check.
//
// A structured record travels inside a one-row, one-column Binary envelope:
// the value is a complete IPC stream (ipc_codec.h) whose one batch has one
// row, and that row's columns are the record's struct fields. The column is
// named "request" for typed requests and "result" for typed responses.
//
// A bind turn is a one-row batch {batch_ipc Binary, finish Boolean}: a data
// turn (finish false) carries the IPC stream of one batch to bind, a finish
// turn (finish true) an empty payload.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "arrow/array.h"
#include "arrow/record_batch.h"
#include "arrow/schema.h"
#include "corvane_protocol/protocol_error.h"

namespace corvane_protocol::responses {

// kInvalidWireData around `message`.
ProtocolError Invalid(std::string_view message);

// One non-nullable Binary field named `name`; no field or schema metadata.
// The envelopes of "result" and "request" are built once and shared (every
// call uses one, and the encoder reuses the Schema message of a shared
// schema); any other name gets a new schema.
arrow::SchemaPtr EnvelopeSchema(std::string_view name);
// EnvelopeSchema("result").
arrow::SchemaPtr UnaryResponseSchema();
// {"batch_ipc" Binary, "finish" Boolean}, both non-nullable, no metadata;
// built once.
arrow::SchemaPtr BindTurnSchema();

// Whether `batch`'s fields equal `expected`'s: same count, each pair the same
// shared field or equal in name, type, nullability and field metadata.
// Schema-level metadata is not compared.
bool FieldsMatch(const arrow::Schema& actual, const arrow::Schema& expected);

// Reads one bind turn; the first failure in this order is returned:
//   1. exactly one row                          (kRowCount)
//   2. fields equal BindTurnSchema()'s          ("unexpected bind turn schema")
//   3. "batch_ipc" read with BinaryValue        (its error unchanged)
//   4. "finish" is a Boolean array              ("invalid bind finish field")
//   5. "finish" is not null                     ("null bind finish field")
//   6. data turn: DecodeBatchIpc(payload, limit) and its batch or error
//   7. finish turn: an empty payload gives std::nullopt; any other payload
//      "bind finish payload must be empty"
Result<std::optional<arrow::RecordBatchPtr>> DecodeBindTurn(const arrow::RecordBatch& turn,
                                                            uint64_t limit);

// The recursive null check of a record's array: when `nullable` is false the
// array must have no nulls ("null in required response field"); a struct's
// columns are checked against their own fields' nullability (up to the
// shorter of the two lists); the values of a List (32-bit offsets) are
// checked as required, whatever its item field says. Other nested types are
// checked at their own level only.
Result<void> ValidateArray(const arrow::Array& array, bool nullable);

// The batch laid out as a struct: its fields become the struct's fields, its
// columns the children; no validity bitmap.
arrow::ArrayPtr BatchToStruct(const arrow::RecordBatch& batch);
// The struct array laid flat as a batch: its fields become the schema (no
// metadata), its children (sliced to the struct's rows) the columns.
arrow::Result<arrow::RecordBatchPtr> StructToBatch(const arrow::Array& struct_array);

}  // namespace corvane_protocol::responses

namespace corvane_protocol::requests {

// EnvelopeSchema("request").
arrow::SchemaPtr TypedRequestSchema();

}  // namespace corvane_protocol::requests

namespace corvane_protocol {

using responses::BindTurnSchema;
using responses::DecodeBindTurn;
using responses::EnvelopeSchema;
using responses::Invalid;
using responses::ValidateArray;

}  // namespace corvane_protocol
