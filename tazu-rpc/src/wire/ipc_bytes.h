// Complete IPC streams in memory, written straight with the Arrow library's
// encoder and framing (default options: V5, 64-byte alignment, modern
// framing, no compression, no custom metadata on any message).
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "arrow/error.h"
#include "arrow/record_batch.h"
#include "arrow/schema.h"

namespace tazu_rpc::internal {

// Which step of writing a stream failed, for callers that word errors by it.
enum class IpcStep { kOpen, kWriteBatch, kFinish };

struct IpcBytesError {
  IpcStep step;
  arrow::Error error;
};

// The schema message, then (when `batch` is not null) the batch's dictionary
// and record batch messages, then the end-of-stream marker.
std::expected<std::vector<uint8_t>, IpcBytesError> IpcStreamBytes(const arrow::Schema& schema,
                                                                  const arrow::RecordBatch* batch);

}  // namespace tazu_rpc::internal
