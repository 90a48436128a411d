// Record batches and schemas inside the values of gateway messages.
//
// DecodeBatchIpc reads an Arrow IPC stream that must hold exactly one record
// batch. Before any decoding it walks every message prefix itself, checking
// every length against the payload and verifying every message's metadata,
// so the decoder only ever sees messages that lie inside the payload. One
// limit bounds both the payload size and the memory of the decoded batch.
//
// EncodeBatchIpc writes one batch as an IPC stream into a BoundedBuffer, a
// sink that refuses to grow past the limit.
//
// EncodeSchema / DecodeSchema convert a schema to and from a bare IPC schema
// message (the flatbuffer Message alone: no prefix, no body, no end marker),
// the form of every `schema_ipc` value.
//
// Errors (ProtocolError):
//   kInvalidWireData   the checks made here, with these messages, in the
//                      order DecodeBatchIpc runs them:
//                      "Arrow IPC payload exceeds configured limit",
//                      "truncated IPC prefix", "truncated IPC continuation",
//                      "trailing IPC bytes", "invalid IPC metadata length",
//                      "IPC length overflow", "truncated IPC metadata",
//                      "invalid IPC metadata", "invalid IPC body length",
//                      "truncated IPC body", "IPC stream must contain one
//                      batch", "IPC stream contains multiple batches",
//                      "decoded Arrow batch exceeds configured limit"; and
//                      for EncodeBatchIpc "Arrow batch exceeds configured
//                      limit".
//   kIpcSchema         any error of the IPC decoder or encoder (a stream
//                      outgrowing the limit while it is written shows as
//                      "Io error: Arrow IPC payload exceeds configured limit").
//   kIpcSchemaMessage  every failure of DecodeSchema.
//
// All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "arrow/error.h"
#include "arrow/ipc/writer.h"
#include "arrow/record_batch.h"
#include "arrow/schema.h"
#include "corvane_protocol/protocol_error.h"

namespace corvane_protocol::responses {

// A growable byte sink with a hard ceiling: bytes().size() never exceeds
// limit(). A write is all or nothing: one that does not fit takes nothing and
// fails with Error::Io("Arrow IPC payload exceeds configured limit").
class BoundedBuffer final : public arrow::ipc::OutputStream {
 public:
  explicit BoundedBuffer(uint64_t limit) : limit_(limit) {}

  arrow::Result<void> Write(const uint8_t* data, int64_t size) override;
  // Room for `size` bytes in all (never more than the limit), so that the
  // writes that follow do not reallocate.
  void Reserve(uint64_t size);

  const std::vector<uint8_t>& bytes() const { return bytes_; }
  std::vector<uint8_t> Take() && { return std::move(bytes_); }
  uint64_t limit() const { return limit_; }

 private:
  std::vector<uint8_t> bytes_;
  uint64_t limit_;
};

// The one record batch of the IPC stream `bytes` (any dictionary batches are
// applied, not returned). Each message body is copied into its own buffer,
// so the batch does not refer to `bytes`.
Result<arrow::RecordBatchPtr> DecodeBatchIpc(std::span<const uint8_t> bytes, uint64_t limit);

// The stream of `batch`: schema message, dictionary batches, the record
// batch, end-of-stream marker (metadata V5, continuation markers, 64-byte
// alignment, no compression).
Result<std::vector<uint8_t>> EncodeBatchIpc(const arrow::RecordBatch& batch, uint64_t limit);

// Rows that no buffer stands behind, one bit each: the rows of every array
// with no buffer per slot (Null, and Struct, FixedSizeList or RunEndEncoded
// without validity; children and dictionaries included), or of the batch
// itself when it has no columns. Such rows cost a sender nothing, so limits
// charge them what their cheapest materialisation costs; saturating.
uint64_t BodilessRowBytes(const arrow::RecordBatch& batch);

// Memory the decoded batch holds: every allocation its buffers (validity
// bitmaps, children and dictionaries included) point into, counted once at
// the larger of its capacity and the extent the buffers use, plus
// BodilessRowBytes; saturating.
uint64_t DecodedBatchSize(const arrow::RecordBatch& batch);

// The memory footprint the encoder checks against its limit: the sum over the
// columns of the allocations each column refers to (no sharing detection
// across columns).
uint64_t BatchMemorySize(const arrow::RecordBatch& batch);

}  // namespace corvane_protocol::responses

namespace corvane_protocol {

// The bare IPC schema message of `schema` (a fresh dictionary tracker;
// metadata V5). Fails only if the encoder itself fails (kIpcSchema).
Result<std::vector<uint8_t>> EncodeSchema(const arrow::Schema& schema);

// The schema of a bare IPC schema message; every failure (too short, not a
// verified Message, not a Schema header, not convertible) is
// kIpcSchemaMessage.
Result<arrow::SchemaPtr> DecodeSchema(std::span<const uint8_t> bytes);

// Empties the calling thread's cache of encoded schema messages and those of
// the wire reader and writer (tazu_rpc/wire/thread_caches.h). The caches are
// bounded; a fuzz harness empties them after each input, so that its leak
// check sees every input give back what it took.
void ReleaseThreadCaches();

using responses::DecodeBatchIpc;
using responses::BodilessRowBytes;
using responses::EncodeBatchIpc;

}  // namespace corvane_protocol
