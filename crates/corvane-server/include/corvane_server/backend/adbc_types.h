// The vocabulary that the backend interfaces and the session layer share:
// the ADBC error, ADBC option values, results, batch readers, cancel handles
// and partitioned results.
//
// The error and option types are the ADBC platform layer's own. BatchReader
// and CancelHandle are interfaces, because they are part of the backend
// extension point: the driver-manager backend wraps the platform's C stream
// readers and cancel handles in them, test backends provide their own.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "adbc/adbc.h"
#include "adbc/error.h"
#include "adbc/option_value.h"
#include "arrow/record_batch.h"
#include "arrow/schema.h"

namespace corvane_server::backend {

// An ADBC error as the driver reported it, or as this system raised it (the
// status, message, vendor code, SQLSTATE and details); driver errors travel
// unchanged.
using AdbcError = adbc::Error;

// An error raised by this system itself: vendor code 0, SQLSTATE of five zero
// bytes, no details.
inline AdbcError MakeAdbcError(AdbcStatusCode status, std::string message) {
  return AdbcError(status, std::move(message));
}

template <typename T>
using Result = adbc::Result<T>;

inline std::unexpected<AdbcError> Fail(AdbcStatusCode status, std::string message) {
  return adbc::Fail(status, std::move(message));
}

// One ADBC option value: string, bytes, 64-bit signed integer or double, in
// this alternative order.
using OptionValue = adbc::OptionValue;
using OptionBytes = std::vector<uint8_t>;

// (key, value) pairs in the order a caller gave them.
using OptionList = std::vector<adbc::Option>;

using RecordBatchPtr = arrow::RecordBatchPtr;

// An owned stream of record batches of one fixed schema. It may be moved to
// another thread and is used by one thread at a time. Destroying it releases
// the underlying driver stream.
class BatchReader {
 public:
  virtual ~BatchReader() = default;
  // Never fails; the same schema for the reader's whole life.
  virtual arrow::SchemaPtr schema() const = 0;
  // The next batch, nullptr at the end, or an error.
  virtual Result<RecordBatchPtr> next() = 0;
};
using BatchReaderPtr = std::unique_ptr<BatchReader>;

// Cancels the in-flight work of one connection or statement. Shared, callable
// from any thread, concurrently with the object's own use. It does not keep its
// object open: once the object is released, cancel does nothing and succeeds.
class CancelHandle {
 public:
  virtual ~CancelHandle() = default;
  virtual Result<void> cancel() = 0;
};
using CancelHandlePtr = std::shared_ptr<CancelHandle>;

// The outcome of executing a statement in partitions.
struct PartitionedResult {
  arrow::SchemaPtr schema;
  std::vector<std::vector<uint8_t>> partitions;  // opaque driver descriptors
  int64_t rows_affected = -1;                    // -1: unknown
};

}  // namespace corvane_server::backend
