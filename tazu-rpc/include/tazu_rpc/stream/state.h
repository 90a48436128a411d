// The stream side of the method registry: what a stream handler answers and
// the two state interfaces a running stream is driven through.
//
// A stream handler starts a call and answers a StreamResult holding the
// stream's state; the transport then runs one turn per client input batch:
// produce() for a producer state (which does not see the input), exchange()
// for an exchange state. Each turn writes its output into a fresh
// OutputCollector: at most one data batch, and finish() when the stream is
// complete. A state is released by releasing its owner; on_cancel() runs only
// when the client cancels the stream.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "arrow/record_batch.h"
#include "arrow/schema.h"
#include "tazu_rpc/errors.h"
#include "tazu_rpc/metadata_map.h"

namespace tazu_rpc::server {
class CallContext;
}  // namespace tazu_rpc::server

namespace tazu_rpc::stream {

// One turn's output; defined in tazu_rpc/output_collector.h.
class OutputCollector;

class ProducerState {
 public:
  virtual ~ProducerState() = default;
  // Produces one turn's output into `out`.
  virtual Result<void> produce(OutputCollector& out, const server::CallContext& context) = 0;
  // The client cancelled the stream: release what the state holds.
  virtual void on_cancel(const server::CallContext& context) = 0;
  // The state as token bytes (HTTP exchanges).
  virtual Result<std::vector<uint8_t>> encode_state() const = 0;
};

class ExchangeState {
 public:
  virtual ~ExchangeState() = default;
  // Consumes one input batch (already cast to the stream's input schema when
  // it declares one) and produces the turn's output into `out`.
  virtual Result<void> exchange(const arrow::RecordBatch& input, OutputCollector& out,
                                const server::CallContext& context) = 0;
  virtual void on_cancel(const server::CallContext& context) = 0;
  virtual Result<std::vector<uint8_t>> encode_state() const = 0;
};

// The state of one running stream: a producer or an exchange, owned.
class StreamStateKind {
 public:
  explicit StreamStateKind(std::unique_ptr<ProducerState> producer) : state_(std::move(producer)) {}
  explicit StreamStateKind(std::unique_ptr<ExchangeState> exchange) : state_(std::move(exchange)) {}

  // Exactly one of the two is not null.
  ProducerState* producer() const {
    const auto* p = std::get_if<0>(&state_);
    return p ? p->get() : nullptr;
  }
  ExchangeState* exchange() const {
    const auto* e = std::get_if<1>(&state_);
    return e ? e->get() : nullptr;
  }

 private:
  std::variant<std::unique_ptr<ProducerState>, std::unique_ptr<ExchangeState>> state_;
};

struct StreamResult {
  StreamStateKind state;
  // A header batch, written as a stream of its own before the output stream.
  arrow::RecordBatchPtr header;
  // The schema of the output stream and of every data batch.
  arrow::SchemaPtr output_schema;
  // When set, input batches of another schema are cast to it first.
  arrow::SchemaPtr input_schema;
  // Custom metadata of the header batch.
  std::optional<MetadataMap> header_metadata;
};

}  // namespace tazu_rpc::stream
