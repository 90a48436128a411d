// RecordBatchRepacker: rebuilds a RecordBatch Message flatbuffer with the
// caller's custom metadata, so the framework's envelope rides on each record
// batch message while the encoder's body stays valid unchanged.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "tazu_rpc/errors.h"
#include "tazu_rpc/metadata_map.h"

namespace tazu_rpc::wire {

class RecordBatchRepacker {
 public:
  // A repacker keeps its scratch space from one message to the next.
  static std::unique_ptr<RecordBatchRepacker> Make();

  virtual ~RecordBatchRepacker() = default;

  // Verifies `message` (limits as for reading), then builds a Message with
  // the same version, body length and RecordBatch (length, nodes, buffers,
  // variadic buffer counts; compression is not carried over) and a
  // custom_metadata vector of one KeyValue per map entry in the map's
  // iteration order; whatever metadata the input had is dropped. Returns the
  // new Message (no size prefix, no file identifier), valid until the next
  // call or the repacker's end. Failures, all "IPC":
  //   "parsing message: {}", "repack expected RecordBatch header, got {}",
  //   "missing RecordBatch header", "RecordBatch missing nodes",
  //   "RecordBatch missing buffers".
  virtual Result<std::span<const uint8_t>> Repack(std::span<const uint8_t> message,
                                                  const MetadataMap& metadata) = 0;
};

}  // namespace tazu_rpc::wire
