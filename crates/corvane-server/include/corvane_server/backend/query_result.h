// What a query hands back to be registered as a result cursor: the result's
// schema and the source of its batches.
#pragma once

#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

#include "arrow/schema.h"
#include "corvane_server/backend/adbc_types.h"

namespace corvane_server::backend {

// A producer of batches that can be rebuilt from a state of bytes, so that a
// result can be resumed from the state a client carries instead of being kept
// live on the server.
class ResultProducer {
 public:
  virtual ~ResultProducer() = default;
  // The next batch, or nullptr when the producer has no more.
  virtual Result<RecordBatchPtr> next_batch() = 0;
  // The current state, from which the producer's restore function rebuilds a
  // producer that continues at the same point.
  virtual Result<std::vector<uint8_t>> encode_state() = 0;
};

// Rebuilds a producer from `state`, refusing states longer than
// `max_state_bytes`.
using RestoreFn = Result<std::unique_ptr<ResultProducer>> (*)(const std::vector<uint8_t>& state,
                                                              uint64_t max_state_bytes);

struct ResultSource {
  struct Reader {
    BatchReaderPtr reader;
  };
  struct Producer {
    std::unique_ptr<ResultProducer> producer;
    RestoreFn restore = nullptr;
  };
  std::variant<Reader, Producer> source;
};

struct QueryResult {
  arrow::SchemaPtr schema;
  ResultSource source;
};

}  // namespace corvane_server::backend
