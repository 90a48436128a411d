// cast_batch: brings a client's input batch to the input schema a stream
// declared, before a stream turn sees it.
#pragma once

#include "arrow/record_batch.h"
#include "arrow/schema.h"
#include "tazu_rpc/errors.h"

namespace tazu_rpc::server {

// A new batch of `target` (the result shares the schema object) holding the
// columns of `batch`: a column whose type already equals the target type is
// shared unchanged, any other is converted with the Arrow cast. `batch` is
// left unchanged. Nullability and metadata of fields are not compared; the
// result always carries the target's fields and schema-level metadata.
//
// Failures, checked in this order:
//   "TypeError" "Input schema mismatch: expected {} fields, got {}"
//   "TypeError" "Input schema mismatch: expected field {}, got {}" (names
//       debug-quoted; the first differing position; all names are compared
//       before any column is converted)
//   "TypeError" "cast field {}: {}" when the types cannot be cast, and also
//       when a value that is valid in the input cannot be represented in the
//       target type (unparseable text, a number out of range, ...): client
//       data is never silently turned into nulls
//   "ArrowError" when the result cannot be built (a non-nullable target
//       field whose column holds nulls)
// A column with nulls for a field that may not hold them is not converted,
// since the building refuses it anyway; the nulls a cast makes of a Null
// column (which holds no buffer, whatever its length) may take at most
// wire::kMessageCap bytes, beyond which the cast fails ("cast field {}: ...").
Result<arrow::RecordBatchPtr> cast_batch(const arrow::RecordBatch& batch, const arrow::SchemaPtr& target);

}  // namespace tazu_rpc::server
