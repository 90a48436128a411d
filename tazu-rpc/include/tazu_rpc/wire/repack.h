// Rebuilding a RecordBatch Message flatbuffer with the caller's custom
// metadata, so the framework's envelope rides on each record batch message
// while the encoder's body stays valid unchanged.
#pragma once

#include <cstdint>
#include <span>

#include <flatbuffers/flatbuffers.h>

#include "tazu_rpc/errors.h"
#include "tazu_rpc/metadata_map.h"

namespace tazu_rpc::wire {

// Verifies `message` (limits as for reading), then builds into `builder`
// (freshly reset) a Message with the same version, body length and
// RecordBatch (length, nodes, buffers, variadic buffer counts; compression
// is not carried over) and a custom_metadata vector of one KeyValue per map
// entry in the map's iteration order; whatever metadata the input had is
// dropped. On success the new Message is the builder's finished buffer (no
// size prefix, no file identifier). Failures, all "IPC":
//   "parsing message: {}", "repack expected RecordBatch header, got {}",
//   "missing RecordBatch header", "RecordBatch missing nodes",
//   "RecordBatch missing buffers".
// On failure the builder holds partial content and must be reset.
Result<void> RepackRecordBatchMessageWithMetadata(flatbuffers::FlatBufferBuilder& builder,
                                                  std::span<const uint8_t> message,
                                                  const MetadataMap& metadata);

}  // namespace tazu_rpc::wire
