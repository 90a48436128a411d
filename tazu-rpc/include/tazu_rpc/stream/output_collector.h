// OutputCollector: what a stream state produces during one turn.
//
// The transport makes a fresh collector for every turn, lends it to the
// state for one produce() or exchange() call, then takes out what it holds
// and writes it: at most one data batch (whose schema must be the stream's
// output schema) and the state's decision to end the stream.
//
// Invariants: `items` holds at most one data batch; every data batch in it
// has a schema equal to `output_schema`; data_emitted() is true exactly when
// it holds one. A collector is used by one thread at a time and lives for one
// turn.
#pragma once

#include <optional>
#include <variant>
#include <vector>

#include "arrow/record_batch.h"
#include "arrow/schema.h"
#include "tazu_rpc/errors.h"
#include "tazu_rpc/log_message.h"
#include "tazu_rpc/metadata_map.h"

namespace tazu_rpc::stream {

// One recorded item: a data batch (with the custom metadata to write on it,
// none for emit()) or a log message, written as a log batch in its place.
struct EmittedBatch {
  arrow::RecordBatchPtr batch;
  std::optional<MetadataMap> metadata;
};
using Emitted = std::variant<EmittedBatch, log::LogMessage>;

// Whether `a` and `b` are the same schema object, or have pairwise equal
// fields (the same object, or equal name, type, nullability and field
// metadata) and equal schema-level metadata.
bool SameSchema(const arrow::SchemaPtr& a, const arrow::SchemaPtr& b);

class OutputCollector {
 public:
  explicit OutputCollector(arrow::SchemaPtr output_schema)
      : output_schema_(std::move(output_schema)) {}

  OutputCollector(const OutputCollector&) = delete;
  OutputCollector& operator=(const OutputCollector&) = delete;

  // Records the turn's data batch. A second batch in one turn fails with
  // "ProtocolError" "only one data batch may be emitted per stream turn"
  // (the first stays recorded); a batch of another schema fails with
  // "RuntimeError" "emit(): schema mismatch — expected {}, got {}" and leaves
  // the turn open for a correct batch. A refused batch is dropped.
  Result<void> emit(arrow::RecordBatchPtr batch);

  // Ends the stream after this turn; repeated calls are the same as one.
  void finish() { finished_ = true; }

  const arrow::SchemaPtr& output_schema() const { return output_schema_; }
  bool data_emitted() const { return data_emitted_; }
  bool finished() const { return finished_; }
  const std::vector<Emitted>& items() const { return items_; }

  // Transport side: moves the recorded items out, in recording order.
  std::vector<Emitted> take_items() { return std::move(items_); }

 private:
  std::vector<Emitted> items_;
  arrow::SchemaPtr output_schema_;
  bool data_emitted_ = false;
  bool finished_ = false;
};

}  // namespace tazu_rpc::stream
