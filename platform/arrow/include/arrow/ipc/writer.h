// Encoding of schemas and record batches into Arrow IPC messages, and the
// framing of messages onto an output stream (the encapsulated message format).
//
// An encoded message is a Message flatbuffer plus a body. The body is kept as
// a list of pieces that refer to the arrays' own buffers (sliced to the bytes
// the message needs), so encoding copies no column data: bytes are copied
// once, when the framing writes them out. Only sliced bitmaps with a bit
// offset, rebased offsets and sliced run-end arrays are materialised.
//
// Body layout: every buffer starts at a multiple of the alignment (64) and
// the body length is a multiple of it; the gaps are zero bytes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "arrow/array_data.h"
#include "arrow/buffer.h"
#include "arrow/error.h"
#include "arrow/ipc/message.h"
#include "arrow/record_batch.h"
#include "arrow/schema.h"

namespace arrow::ipc {

struct WriteOptions {
  MetadataVersion metadata_version = MetadataVersion::V5;
  // Start of every body buffer and of every body; a power of two, at least 8.
  int64_t alignment = kIpcAlignment;
  // true: the pre-0.15 framing (4-byte length prefix, no continuation marker).
  bool legacy_framing = false;
};

// One buffer of a body: `length` bytes at `data` placed at `offset` within
// the body; `owner` keeps those bytes alive.
struct BodyPiece {
  BufferPtr owner;
  const uint8_t* data = nullptr;
  int64_t offset = 0;
  int64_t length = 0;
};

struct EncodedBody {
  std::vector<BodyPiece> pieces;  // in increasing offset order, not overlapping
  int64_t length = 0;             // total, padding included
};

struct EncodedMessage {
  BufferPtr metadata;  // the Message flatbuffer (no size prefix, no padding)
  EncodedBody body;
};

struct EncodedBatch {
  std::vector<EncodedMessage> dictionaries;  // in the order they must be sent
  EncodedMessage record_batch;
};

// Which dictionaries a stream has carried. Dictionary ids are assigned by
// EncodeSchema, one per dictionary-encoded field in depth-first order
// (including fields nested in a dictionary's values), starting at 0.
// A dictionary is sent again when a batch carries different values than the
// last one sent for its id: as a delta when the earlier values are a prefix
// of the new ones, otherwise as a replacement.
class DictionaryTracker {
 public:
  explicit DictionaryTracker(bool allow_replacement = true)
      : allow_replacement_(allow_replacement) {}

  bool allow_replacement() const { return allow_replacement_; }
  // Number of dictionary ids of the schema (set by EncodeSchema).
  int64_t num_ids() const { return num_ids_; }
  void set_num_ids(int64_t n) { num_ids_ = n; }
  // The dictionary last sent for `id`, or null.
  ArrayDataPtr last_sent(int64_t id) const;
  void set_last_sent(int64_t id, ArrayDataPtr dictionary) { sent_[id] = std::move(dictionary); }

 private:
  bool allow_replacement_;
  int64_t num_ids_ = 0;
  std::map<int64_t, ArrayDataPtr> sent_;
};

// The Schema message for `schema` (field and schema metadata included; the
// Message itself has no custom_metadata). Registers the schema's dictionary
// ids in `tracker`.
Result<EncodedMessage> EncodeSchema(const Schema& schema, DictionaryTracker* tracker,
                                    const WriteOptions& options = {});

// The dictionary messages that `batch` needs and its RecordBatch message.
// The batch's columns must match the schema given to EncodeSchema.
Result<EncodedBatch> EncodeRecordBatch(const RecordBatch& batch, DictionaryTracker* tracker,
                                       const WriteOptions& options = {});

// Where framed messages go. Write must take all bytes or fail.
class OutputStream {
 public:
  virtual ~OutputStream() = default;
  virtual Result<void> Write(const uint8_t* data, int64_t size) = 0;
  // All of the pieces, in order. A framed message arrives as one gather;
  // streams that can send several pieces in one call override this, the
  // default writes them one by one.
  virtual Result<void> WriteGather(std::span<const std::span<const uint8_t>> pieces);
};

// Frames `metadata` and `body`: continuation marker (unless legacy), the
// padded metadata size, the metadata, zero padding to the alignment, then the
// body pieces with zero gaps, handed to `out` as one WriteGather. Errors of
// `out` are returned unchanged.
Result<void> WriteFramedMessage(const uint8_t* metadata, int64_t metadata_size, const EncodedBody& body,
                                const WriteOptions& options, OutputStream* out);
inline Result<void> WriteFramedMessage(const EncodedMessage& message, const WriteOptions& options,
                                       OutputStream* out) {
  return WriteFramedMessage(message.metadata->data(), message.metadata->size(), message.body,
                            options, out);
}

// Size of the padded metadata field M for a flatbuffer of `flatbuffer_size`
// bytes: the smallest M >= flatbuffer_size such that prefix + M is a multiple
// of the alignment (prefix 8, or 4 with legacy framing).
int64_t PaddedMetadataSize(int64_t flatbuffer_size, const WriteOptions& options);

// A block of zero bytes for padding (at least 64 bytes long).
const uint8_t* ZeroPadding();

}  // namespace arrow::ipc
