// The Arrow C data interface and C stream interface, to and from this
// library's types.
//
// Export fills C structs (arrow/c_abi.h) whose release callbacks free what
// the export allocated; the exported arrays share the buffers of the
// ArrayData (zero copy) and keep them alive until released. Release may be
// called from any thread.
//
// Import takes over the C struct it is given: on success and on failure
// alike the caller's struct is left released (release == NULL) and the
// producer's release callback is called exactly once, when nothing imported
// needs it any more. Imported arrays are zero copy: their Buffers point into
// the producer's memory and keep the C array alive through the Buffers'
// shared owner, so the producer's release runs when the last Buffer of the
// array (or of any child or dictionary) is gone, on whichever thread drops
// it.
//
// Import checks the structure a consumer relies on: format strings parse,
// child counts and buffer counts match the type, dictionaries are present
// exactly for dictionary types, lengths and offsets are non-negative, and the
// buffers that must exist do. Every failure is Error::CData. Import cannot
// know how large foreign buffers are: sizes are derived from the type, the
// length and the offset (and, for binary data, from the last offset), as the
// interface prescribes. Values are not validated (ValidateFull does that).
//
// Formats: every type of arrow/type.h, by the interface's format strings
// ("n", "b", "c", "C", "s", "S", "i", "I", "l", "L", "e", "f", "g", "z", "Z",
// "vz", "u", "U", "vu", "d:P,S[,W]", "w:N", "tdD", "tdm", "tts", "ttm", "ttu",
// "ttn", "ts{s,m,u,n}:TZ", "tD{s,m,u,n}", "tiM", "tiD", "tin", "+l", "+L",
// "+vl", "+vL", "+w:N", "+s", "+m", "+ud:I,J,...", "+us:I,J,...", "+r");
// dictionary-encoded fields carry the index type's format and the value type
// in `dictionary`. Metadata is encoded as an int32 pair count followed, for
// each pair, by the int32 length and bytes of the key and of the value
// (native byte order). Flags: ARROW_FLAG_NULLABLE for nullable fields,
// ARROW_FLAG_DICTIONARY_ORDERED on ordered dictionary fields,
// ARROW_FLAG_MAP_KEYS_SORTED on maps with sorted keys.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "arrow/array.h"
#include "arrow/array_data.h"
#include "arrow/c_abi.h"
#include "arrow/error.h"
#include "arrow/field.h"
#include "arrow/record_batch.h"
#include "arrow/schema.h"
#include "arrow/type.h"

namespace arrow {

// --- Export -----------------------------------------------------------------------

// A field as a C schema: its type's format, name, metadata, flags, children
// and dictionary.
Result<void> ExportField(const Field& field, ArrowSchema* out);
// A type as a C schema with an empty name, nullable.
Result<void> ExportType(const DataType& type, ArrowSchema* out);
// A schema as a C schema of format "+s" with one child per field and the
// schema-level metadata.
Result<void> ExportSchema(const Schema& schema, ArrowSchema* out);

// An array as a C array (and, when `out_schema` is given, its type as a C
// schema). The C array shares the ArrayData's buffers.
Result<void> ExportArray(const ArrayDataPtr& data, ArrowArray* out, ArrowSchema* out_schema = nullptr);
Result<void> ExportArray(const Array& array, ArrowArray* out, ArrowSchema* out_schema = nullptr);
// A record batch as a C struct array ("+s", no nulls) with one child per
// column (and, when `out_schema` is given, the batch's schema).
Result<void> ExportRecordBatch(const RecordBatch& batch, ArrowArray* out,
                               ArrowSchema* out_schema = nullptr);

// The source of an exported stream: the next batch, a null pointer at the
// end, or an error (reported by get_next as EIO with the error's text from
// get_last_error). Called on the consumer's thread, one call at a time.
using RecordBatchSource = std::function<Result<RecordBatchPtr>()>;

// A C stream over `source` with a fixed `schema`. Batches whose schema
// differs from `schema` (fields by name, type and nullability) fail the
// stream. After the end or an error the stream keeps answering the same.
Result<void> ExportRecordBatchStream(SchemaPtr schema, RecordBatchSource source, ArrowArrayStream* out);
// A C stream over a fixed list of batches.
Result<void> ExportRecordBatches(SchemaPtr schema, std::vector<RecordBatchPtr> batches,
                                 ArrowArrayStream* out);

// --- Import -----------------------------------------------------------------------

// The field described by a C schema; releases `schema`.
Result<FieldPtr> ImportField(ArrowSchema* schema);
// The type described by a C schema (its name and flags ignored, except for
// the flags that are part of the type); releases `schema`.
Result<DataTypePtr> ImportType(ArrowSchema* schema);
// A schema from a C schema of format "+s"; releases `schema`.
Result<SchemaPtr> ImportSchema(ArrowSchema* schema);

// An array of `type` from a C array, zero copy; takes over `array`.
Result<ArrayDataPtr> ImportArray(ArrowArray* array, const DataTypePtr& type);
// The same with the type read from `schema`; takes over both.
Result<ArrayDataPtr> ImportArray(ArrowArray* array, ArrowSchema* schema);
// A record batch of `schema` from a C struct array; takes over `array`. A
// struct array with top-level nulls is refused.
Result<RecordBatchPtr> ImportRecordBatch(ArrowArray* array, const SchemaPtr& schema);
// The same with the schema read from `schema`; takes over both.
Result<RecordBatchPtr> ImportRecordBatch(ArrowArray* array, ArrowSchema* schema);

// A C stream read as record batches. Owns the stream and releases it when
// destroyed; may move between threads, used by one thread at a time.
class ArrayStreamReader {
 public:
  // Takes over `stream` (left released) and imports its schema at once.
  static Result<std::unique_ptr<ArrayStreamReader>> Make(ArrowArrayStream* stream);

  ~ArrayStreamReader();
  ArrayStreamReader(const ArrayStreamReader&) = delete;
  ArrayStreamReader& operator=(const ArrayStreamReader&) = delete;

  const SchemaPtr& schema() const { return schema_; }
  // The next batch, or a null pointer at the end of the stream. A stream
  // failure is Error::CData with the stream's last error text.
  Result<RecordBatchPtr> Next();

 private:
  ArrayStreamReader() = default;
  ArrowArrayStream stream_{};
  SchemaPtr schema_;
  bool finished_ = false;
};

}  // namespace arrow
