// Decoding of Arrow IPC messages: Schema tables into schemas, and the
// RecordBatch and DictionaryBatch tables with their bodies into arrays.
//
// Input is untrusted. The metadata must have passed VerifyMessage; the bodies
// are checked here: the number of field nodes and buffers must match the
// type tree, every buffer must lie within the body and be large enough for
// its array, and every decoded array passes ValidateFull (offsets, UTF-8,
// dictionary indices, union type ids, run ends; its failures name the
// column). A field node longer than eight times the body is refused for
// every layout that has a buffer per slot. Compressed bodies are
// refused. Buffers that are not 8-byte aligned within the body are copied;
// all others are views into the body (zero-copy), which they keep alive.
#pragma once

#include <cstdint>

#include "arrow/array_data.h"
#include "arrow/buffer.h"
#include "arrow/error.h"
#include "arrow/ipc/dictionary_memo.h"
#include "arrow/ipc/message.h"
#include "arrow/record_batch.h"
#include "arrow/schema.h"

namespace arrow::ipc {

// The schema of a Schema message; fills memo->fields() (and clears the
// received dictionaries). A message of another type: "missing schema table".
Result<SchemaPtr> ReadSchema(const MessageView& message, DictionaryMemo* memo);

// The record batch of a RecordBatch message over `body`. Every dictionary
// its columns need must be in `memo`. A message of another type: "missing
// record batch table".
Result<RecordBatchPtr> ReadRecordBatch(const MessageView& message, const BufferPtr& body,
                                       const SchemaPtr& schema, const DictionaryMemo& memo);

// Decodes a DictionaryBatch message over `body` and stores it in `memo`: a
// delta is appended to the dictionary of that id, otherwise the dictionary
// replaced, both within the memo's bounds (dictionary_memo.h). A message of another type: "missing dictionary batch table".
Result<void> ReadDictionary(const MessageView& message, const BufferPtr& body,
                            const SchemaPtr& schema, DictionaryMemo* memo);

}  // namespace arrow::ipc
