// The database abstraction that session workers call.
//
// `Backend` opens a connection for a configured target, `BackendConnection`
// is one open connection and `BackendStatement` one statement on it. The
// session layer reaches drivers only through these interfaces; the one
// production implementation forwards to the ADBC driver manager
// (driver_manager_backend.h), tests substitute fakes.
//
// Threading contract:
//  - A Backend is shared by all threads; open() may run concurrently.
//  - A connection and its statements are used by one thread at a time (the
//    open thread, then the session's worker). They may move between threads.
//  - Cancel handles are the only objects called concurrently with that thread.
//
// Every operation except cancel_handle() returns its value or an ADBC error;
// errors that drivers report pass through unchanged.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "arrow/schema.h"
#include "corvane_server/backend/adbc_types.h"
#include "corvane_server/backend/query_result.h"
#include "corvane_server/config/target_config.h"

namespace corvane_server::backend {

class BackendStatement {
 public:
  virtual ~BackendStatement() = default;

  // Picks the setter by the value's type: string, bytes, int or double.
  virtual Result<void> set_option(const std::string& key, OptionValue value) = 0;
  virtual Result<std::string> get_option_string(const std::string& key) = 0;
  virtual Result<OptionBytes> get_option_bytes(const std::string& key) = 0;
  virtual Result<int64_t> get_option_int(const std::string& key) = 0;
  virtual Result<double> get_option_double(const std::string& key) = 0;

  virtual Result<void> bind(RecordBatchPtr batch) = 0;
  virtual Result<void> bind_stream(BatchReaderPtr reader) = 0;
  virtual Result<void> set_sql_query(const std::string& sql) = 0;
  virtual Result<void> set_substrait_plan(const std::vector<uint8_t>& plan) = 0;
  virtual Result<void> prepare() = 0;

  // Executes with a result stream.
  virtual Result<BatchReaderPtr> execute() = 0;
  // execute(), then the reader's schema; the reader is not read.
  Result<QueryResult> execute_query();
  // Executes without a result stream; absent when the driver reports -1 rows.
  virtual Result<std::optional<int64_t>> execute_update() = 0;
  virtual Result<arrow::SchemaPtr> execute_schema() = 0;
  virtual Result<PartitionedResult> execute_partitions() = 0;
  virtual Result<arrow::SchemaPtr> get_parameter_schema() = 0;

  // Never fails. The handle does not keep the statement open.
  virtual CancelHandlePtr cancel_handle() = 0;
};
using BackendStatementPtr = std::unique_ptr<BackendStatement>;

class BackendConnection {
 public:
  virtual ~BackendConnection() = default;

  virtual Result<BackendStatementPtr> new_statement() = 0;
  // Never fails. The handle does not keep the connection open.
  virtual CancelHandlePtr cancel_handle() = 0;

  virtual Result<void> set_option(const std::string& key, OptionValue value) = 0;
  virtual Result<std::string> get_option_string(const std::string& key) = 0;
  virtual Result<OptionBytes> get_option_bytes(const std::string& key) = 0;
  virtual Result<int64_t> get_option_int(const std::string& key) = 0;
  virtual Result<double> get_option_double(const std::string& key) = 0;

  // Absent codes: all info codes.
  virtual Result<BatchReaderPtr> get_info(const std::optional<std::vector<uint32_t>>& codes) = 0;
  // Absent texts are passed as absent, never as empty texts.
  virtual Result<BatchReaderPtr> get_objects(int depth, const std::optional<std::string>& catalog,
                                             const std::optional<std::string>& db_schema,
                                             const std::optional<std::string>& table_name,
                                             const std::optional<std::vector<std::string>>& table_types,
                                             const std::optional<std::string>& column_name) = 0;
  virtual Result<arrow::SchemaPtr> get_table_schema(const std::optional<std::string>& catalog,
                                                    const std::optional<std::string>& db_schema,
                                                    const std::string& table_name) = 0;
  virtual Result<BatchReaderPtr> get_table_types() = 0;
  virtual Result<BatchReaderPtr> get_statistic_names() = 0;
  virtual Result<BatchReaderPtr> get_statistics(const std::optional<std::string>& catalog,
                                                const std::optional<std::string>& db_schema,
                                                const std::optional<std::string>& table_name,
                                                bool approximate) = 0;
  virtual Result<void> commit() = 0;
  virtual Result<void> rollback() = 0;
  virtual Result<BatchReaderPtr> read_partition(const std::vector<uint8_t>& partition) = 0;
};
using BackendConnectionPtr = std::unique_ptr<BackendConnection>;

class Backend {
 public:
  virtual ~Backend() = default;
  // Opens an initialised connection for `target` with the client's options
  // merged under the target's policies. Blocks as long as the driver takes.
  virtual Result<BackendConnectionPtr> open(const config::TargetConfig& target,
                                            OptionList client_database_options,
                                            OptionList client_connection_options) = 0;
};
using BackendPtr = std::shared_ptr<Backend>;

}  // namespace corvane_server::backend
