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
#include <map>
#include <vector>

#include "arrow/array_data.h"
#include "arrow/buffer.h"
#include "arrow/error.h"
#include "arrow/ipc/message.h"
#include "arrow/record_batch.h"
#include "arrow/schema.h"

namespace arrow::ipc {

// The dictionaries of one stream: which dictionary id each dictionary-encoded
// field of the schema names (set when the schema is read) and the values
// received so far per id.
class DictionaryMemo {
 public:
  struct FieldEntry {
    int64_t id = 0;
    DataTypePtr value_type;
  };

  // Dictionary-encoded fields of the schema, depth-first.
  const std::vector<FieldEntry>& fields() const { return fields_; }
  std::vector<FieldEntry>* mutable_fields() { return &fields_; }

  // The values of dictionary `id`, or null when none has arrived.
  ArrayDataPtr Get(int64_t id) const;
  void Set(int64_t id, ArrayDataPtr values) { dictionaries_[id] = std::move(values); }
  size_t size() const { return dictionaries_.size(); }

 private:
  std::vector<FieldEntry> fields_;
  std::map<int64_t, ArrayDataPtr> dictionaries_;
};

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
// replaced. A message of another type: "missing dictionary batch table".
Result<void> ReadDictionary(const MessageView& message, const BufferPtr& body,
                            const SchemaPtr& schema, DictionaryMemo* memo);

// a followed by b (same type); used for dictionary deltas.
Result<ArrayDataPtr> Concatenate(const ArrayData& a, const ArrayData& b);

}  // namespace arrow::ipc
