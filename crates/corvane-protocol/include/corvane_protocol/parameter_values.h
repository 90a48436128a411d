// Reading one named value from the one-row parameter batch of a method call.
//
// Checks, in this order (the first failure is returned):
//   1. the batch has exactly one row            (kRowCount, the row count)
//   2. a column of exactly that name exists     (kMissingColumn; the first
//                                                column of that name is used)
//   3. its type is exactly the accessor's type  (kWrongType "int64", "binary"
//      (Int64; Binary or Utf8 with 32-bit        or "utf8"; related types such
//      offsets)                                  as Int32, LargeUtf8, views or
//                                                dictionaries are refused)
//   4. row 0 is not null                        (kNullValue)
//
// The batch must be structurally valid, as every batch the IPC reader yields
// is. The byte and text views borrow the column's buffer and stay valid while
// the batch does.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "arrow/record_batch.h"
#include "corvane_protocol/protocol_error.h"

namespace corvane_protocol {

Result<int64_t> Int64Value(const arrow::RecordBatch& batch, std::string_view column);
Result<std::span<const uint8_t>> BinaryValue(const arrow::RecordBatch& batch, std::string_view column);
// UTF-8 as the Utf8 type guarantees.
Result<std::string_view> StringValue(const arrow::RecordBatch& batch, std::string_view column);

}  // namespace corvane_protocol
