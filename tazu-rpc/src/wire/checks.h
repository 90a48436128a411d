// Checks and conversions that the IPC stream reader applies to every message
// before any byte of it reaches the Arrow library's decoding, and guards
// that turn an unexpected failure inside that decoding into an RpcError.
// Internal to the wire readers: they work on the generated tables.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "arrow/ipc/format.h"
#include "arrow/ipc/message_verifier.h"
#include "arrow/ipc/reader.h"
#include "arrow/record_batch.h"
#include "tazu_rpc/errors.h"
#include "tazu_rpc/metadata_map.h"

namespace tazu_rpc::wire {

// Limits of every verification of message metadata: nesting depth 64,
// 1,000,000 tables, apparent size 2^31 bytes.
const arrow::ipc::VerifierLimits& MessageVerifierLimits();

// Verifies `metadata` as an Arrow Message. Every string that is not valid
// UTF-8 is overwritten with '?' (keeping its length), all of them after one
// walk, and the repaired buffer verified once more; the result tells whether
// a repair happened. The bytes are those that repairing one string per
// verification gives, for any buffer whose strings share no bytes with other
// objects (a string referenced twice included). Any other failure, also one
// the repair leads to, is "IPC" "parse message header: {}". `metadata` must
// be 8-byte aligned.
Result<bool> VerifyMessageMetadata(std::span<uint8_t> metadata);

// The message's custom_metadata as a map (last of duplicate keys wins,
// absent key or value is the empty text). The message must be verified.
MetadataMap ParseCustomMetadata(const arrow::ipc::fb::Message& message);

// Every buffer descriptor of `batch` must lie within a body of
// `body_length` bytes: "IPC" "negative IPC buffer descriptor" or
// "IPC" "IPC buffer descriptor exceeds message body" for the first that
// does not.
Result<void> ValidateRecordBatchBuffers(const arrow::ipc::fb::RecordBatch& batch, uint64_t body_length);

// Decoding guards: the Arrow library's error becomes "ArrowError"; an
// unexpected failure (an exception escaping the library) becomes
// "IPC" "panic decoding {} (malformed frame)" with "schema message",
// "record batch" or "dictionary batch".
Result<arrow::SchemaPtr> GuardedReadSchema(const arrow::ipc::MessageView& message,
                                           arrow::ipc::DictionaryMemo* dictionaries_by_id);
Result<arrow::RecordBatchPtr> GuardedReadRecordBatch(const arrow::ipc::MessageView& message,
                                                     const arrow::BufferPtr& body,
                                                     const arrow::SchemaPtr& schema,
                                                     const arrow::ipc::DictionaryMemo& dictionaries_by_id);
Result<void> GuardedReadDictionary(const arrow::ipc::MessageView& message,
                                   const arrow::BufferPtr& body, const arrow::SchemaPtr& schema,
                                   arrow::ipc::DictionaryMemo* dictionaries_by_id);

}  // namespace tazu_rpc::wire
