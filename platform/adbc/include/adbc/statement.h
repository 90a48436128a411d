// An ADBC statement: query text or plan, parameters, execution.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "adbc/batch_reader.h"
#include "adbc/c_owned.h"
#include "adbc/cancel_handle.h"
#include "adbc/error.h"
#include "adbc/option_value.h"
#include "arrow/c_data.h"
#include "arrow/record_batch.h"
#include "arrow/schema.h"

namespace adbc {

namespace internal {
struct StatementState;
}  // namespace internal

// What ExecuteQuery yields: the result stream and the affected-row count as
// the driver reports it (-1 when unknown).
struct QueryOutput {
  BatchReader reader;
  int64_t rows_affected;
};

// What ExecutePartitions yields: the result schema, the opaque partition
// descriptors (copied out of the driver's AdbcPartitions) and the
// affected-row count (-1 when unknown).
struct PartitionedOutput {
  OwnedSchema schema;
  std::vector<std::vector<uint8_t>> partitions;
  int64_t rows_affected;
};

// Owns an AdbcStatement and keeps its connection alive. Movable, not
// copyable; a moved-from Statement answers ADBC_STATUS_INVALID_STATE. The
// statement is released when the Statement and the readers it produced are
// gone. Used by one thread at a time; only cancel handles may be called
// concurrently. Texts containing a NUL byte are refused with
// ADBC_STATUS_INVALID_ARGUMENT, since the C API could not pass them whole.
class Statement {
 public:
  Statement(Statement&&) noexcept = default;
  Statement& operator=(Statement&&) noexcept = default;
  ~Statement();

  CancelHandle cancel_handle() const;

  std::expected<void, Error> SetOption(const std::string& key, const OptionValue& value);
  Result<std::string> GetOption(const std::string& key);
  Result<std::vector<uint8_t>> GetOptionBytes(const std::string& key);
  Result<int64_t> GetOptionInt(const std::string& key);
  Result<double> GetOptionDouble(const std::string& key);

  // The driver takes over the array and its schema (a struct array whose
  // children are the parameters), whether or not the call succeeds.
  std::expected<void, Error> Bind(OwnedArray values, OwnedSchema schema);
  std::expected<void, Error> BindStream(OwnedArrayStream stream);
  // The same for batches of this library: the batch is exported through the
  // C data interface (zero copy); the source is exported as a C stream that
  // the driver reads. Export failures are ADBC_STATUS_INTERNAL errors with
  // the Arrow error's text.
  std::expected<void, Error> Bind(const arrow::RecordBatch& batch);
  std::expected<void, Error> BindStream(arrow::SchemaPtr schema, arrow::RecordBatchSource source);
  std::expected<void, Error> SetSqlQuery(const std::string& query);
  std::expected<void, Error> SetSubstraitPlan(std::span<const uint8_t> plan);
  std::expected<void, Error> Prepare();

  Result<QueryOutput> ExecuteQuery();
  // Executes without a result stream; the affected-row count or -1.
  Result<int64_t> ExecuteUpdate();
  Result<OwnedSchema> ExecuteSchema();
  Result<PartitionedOutput> ExecutePartitions();
  Result<OwnedSchema> GetParameterSchema();

 private:
  friend class Connection;
  explicit Statement(std::shared_ptr<internal::StatementState> state) : state_(std::move(state)) {}
  std::shared_ptr<internal::StatementState> state_;
};

}  // namespace adbc
