// IpcStreamWriter: writes one Arrow IPC stream to a byte sink: the schema
// message, each batch's dictionary messages and record batch message (with
// the caller's custom metadata), and the end-of-stream marker.
//
// Options are fixed: metadata version V5, 64-byte alignment, continuation
// markers, no body compression. Each message reaches the sink as one gather
// (ByteSink::WriteGather; the default writes under WriteAll's rules).
//
// A one-row, one-column LargeBinary batch whose value is not null takes a
// direct path: the Message is built by hand and the value's bytes go from
// the array's memory to the sink without an intermediate copy.
//
// The writer does not own the sink; the caller keeps it alive for the
// writer's lifetime. Destroying an unfinished writer finishes it (the error
// is dropped). A failed write leaves the stream cut wherever it failed:
// callers abandon the stream.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "arrow/record_batch.h"
#include "arrow/schema.h"
#include "tazu_rpc/errors.h"
#include "tazu_rpc/metadata_map.h"
#include "tazu_rpc/wire/io.h"

namespace tazu_rpc::wire {

class IpcStreamWriter {
 public:
  // Writes the schema message. Failures are "ArrowError".
  static Result<std::unique_ptr<IpcStreamWriter>> Open(ByteSink& sink, arrow::SchemaPtr schema);

  IpcStreamWriter(const IpcStreamWriter&) = delete;
  IpcStreamWriter& operator=(const IpcStreamWriter&) = delete;
  virtual ~IpcStreamWriter() = default;

  // Writes the batch's dictionary messages and its record batch message,
  // carrying `custom_metadata` when it holds entries (absent and empty are
  // the same). After Finish: "IOError" "writer already finished".
  virtual Result<void> WriteBatch(const arrow::RecordBatch& batch,
                                  const MetadataMap* custom_metadata) = 0;
  Result<void> WriteBatch(const arrow::RecordBatch& batch) { return WriteBatch(batch, nullptr); }
  Result<void> WriteBatch(const arrow::RecordBatch& batch, const MetadataMap& custom_metadata) {
    return WriteBatch(batch, &custom_metadata);
  }

  // Flushes the sink ("IOError" on failure).
  virtual Result<void> Flush() = 0;

  // Writes the end-of-stream marker and flushes; a second call does nothing.
  virtual Result<void> Finish() = 0;

  virtual const arrow::SchemaPtr& schema() const = 0;
  virtual bool finished() const = 0;

 protected:
  IpcStreamWriter() = default;
};

// A zero-row batch of `schema` (one empty array per field).
Result<arrow::RecordBatchPtr> EmptyBatch(const arrow::SchemaPtr& schema);

// A complete one-batch stream: schema message made from `schema` (not from
// the batch's own), the batch's messages, the end-of-stream marker.
Result<std::vector<uint8_t>> WriteOneBatchAs(const arrow::RecordBatch& batch,
                                             const arrow::SchemaPtr& schema,
                                             const MetadataMap* custom_metadata = nullptr);

// Bytes kept as consecutive pieces, some of them in memory this value
// only holds a reference to. Move-only: the pieces point into the value's
// own buffer, which a copy would not share.
class GatheredBytes {
 public:
  GatheredBytes() = default;
  // One piece: `bytes` itself.
  explicit GatheredBytes(std::vector<uint8_t> bytes);
  GatheredBytes(GatheredBytes&&) = default;
  GatheredBytes& operator=(GatheredBytes&&) = default;
  GatheredBytes(const GatheredBytes&) = delete;
  GatheredBytes& operator=(const GatheredBytes&) = delete;

  std::span<const std::span<const uint8_t>> pieces() const { return pieces_; }
  uint64_t size() const { return size_; }
  // The pieces in one buffer.
  std::vector<uint8_t> Join() const;

 private:
  friend Result<GatheredBytes> GatherOneBatchAs(const arrow::RecordBatchPtr& batch,
                                                const arrow::SchemaPtr& schema,
                                                const MetadataMap* custom_metadata);
  // Holds the memory that pieces refer to without owning it.
  arrow::RecordBatchPtr referenced_;
  std::vector<uint8_t> owned_;
  std::vector<std::span<const uint8_t>> pieces_;
  uint64_t size_ = 0;
};

// The stream of WriteOneBatchAs without copying the batch: what the writer
// makes (framing, metadata, padding, repacked buffers) is copied into the
// result, and stretches of the batch's own buffers that the stream holds
// unchanged stay where they are, referenced. For a large batch that saves
// writing (and faulting in) a second copy of its data. The result keeps
// the batch alive.
Result<GatheredBytes> GatherOneBatchAs(const arrow::RecordBatchPtr& batch, const arrow::SchemaPtr& schema,
                                       const MetadataMap* custom_metadata = nullptr);

// Two lowercase hexadecimal digits per byte, high half first.
std::string LowercaseHex(std::span<const uint8_t> bytes);

}  // namespace tazu_rpc::wire
