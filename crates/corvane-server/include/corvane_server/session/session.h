// Session: one downstream connection opened for one principal, served by its
// own worker thread.
//
// A session is shared by reference counting: the manager's registry holds one
// reference and every caller that got it from SessionManager::get holds one
// for the length of its call. It does not carry its own id; the id is its key
// in the registry.
//
// The methods below are the worker-call family: each copies its arguments
// into owned values, takes a reference to the session's resources and runs one
// backend operation as a job on the worker (SessionWorker::call). Nothing is
// checked or locked on the caller's thread; lookups happen in the job.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane_server/backend/backend.h"
#include "corvane_server/config/target_config.h"
#include "corvane_server/session/errors.h"
#include "corvane_server/session/guarded.h"
#include "corvane_server/session/query_result.h"
#include "corvane_server/session/resources.h"
#include "corvane_server/session/time.h"
#include "corvane_server/session/worker.h"

namespace corvane_server::session {

struct SessionLimits {
  uint64_t max_sessions = 1024;               // registered plus reserved, whole gateway
  uint64_t max_sessions_per_principal = 32;   // registered plus reserved, one principal key
  uint64_t max_statements_per_session = 64;
  uint64_t max_results_per_session = 64;
};

inline constexpr uint64_t kMaxProducerStateBytes = 65536;

class Session {
 public:
  struct Parts {
    std::unique_ptr<SessionWorker> worker;
    std::string principal;
    std::string target;
    std::optional<std::string> transport_id;
    // Which connection options a client may set on this session.
    config::ClientOptionPolicy connection_option_policy;
    SessionResourcesPtr resources;
    backend::CancelHandlePtr connection_cancel;
    Instant last_use;
    SessionLimits limits;
    uint64_t max_producer_state_bytes = kMaxProducerStateBytes;
  };
  explicit Session(Parts parts);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::string& principal() const { return principal_; }
  const std::string& target() const { return target_; }
  const std::optional<std::string>& transport_id() const { return transport_id_; }
  const config::ClientOptionPolicy& connection_option_policy() const { return connection_option_policy_; }
  const SessionResourcesPtr& resources() const { return resources_; }
  const backend::CancelHandlePtr& connection_cancel() const { return connection_cancel_; }
  const SessionLimits& limits() const { return limits_; }
  uint64_t max_producer_state_bytes() const { return max_producer_state_bytes_; }
  SessionWorker& worker() const { return *worker_; }
  // The instant of the last use ("session lease is poisoned").
  Guarded<Instant>& lease() { return lease_; }

  // Statement operations; the job looks the statement up (Part of statement
  // access: "statement was not found", ...).
  Result<QueryResult> execute(std::string statement_id);
  Result<std::optional<int64_t>> execute_update(std::string statement_id);
  Result<arrow::SchemaPtr> execute_schema(std::string statement_id);
  Result<backend::PartitionedResult> execute_partitions(std::string statement_id);
  Result<arrow::SchemaPtr> get_parameter_schema(std::string statement_id);
  Result<void> prepare(std::string statement_id);
  Result<void> set_sql_query(std::string statement_id, std::string sql);
  Result<void> set_substrait_plan(std::string statement_id, std::vector<uint8_t> plan);
  Result<void> set_statement_option(std::string statement_id, std::string key,
                                    backend::OptionValue value);
  // value_type: "string", "bytes", "int" or "double" (exact); otherwise
  // "unknown option value type" (ADBC_STATUS_INVALID_ARGUMENT).
  Result<backend::OptionValue> get_statement_option(std::string statement_id, std::string key,
                                                    std::string value_type);
  Result<void> bind(std::string statement_id, backend::RecordBatchPtr batch);

  // Connection operations; the job holds the connection lock ("connection is
  // poisoned") for the one backend call.
  Result<backend::OptionValue> get_connection_option(std::string key, std::string value_type);
  Result<arrow::SchemaPtr> get_table_schema(std::optional<std::string> catalog,
                                            std::optional<std::string> db_schema,
                                            std::string table_name);
  Result<backend::BatchReaderPtr> get_info(std::optional<std::vector<uint32_t>> codes);
  Result<backend::BatchReaderPtr> get_objects(int depth, std::optional<std::string> catalog,
                                              std::optional<std::string> db_schema,
                                              std::optional<std::string> table_name,
                                              std::optional<std::vector<std::string>> table_types,
                                              std::optional<std::string> column_name);
  Result<backend::BatchReaderPtr> get_table_types();
  Result<backend::BatchReaderPtr> get_statistic_names();
  Result<backend::BatchReaderPtr> get_statistics(std::optional<std::string> catalog,
                                                 std::optional<std::string> db_schema,
                                                 std::optional<std::string> table_name,
                                                 bool approximate);
  Result<backend::BatchReaderPtr> read_partition(std::vector<uint8_t> partition);

 private:
  // Declared first, released last: the worker's queue closes only after the
  // record's other fields are gone.
  std::unique_ptr<SessionWorker> worker_;
  const std::string principal_;
  const std::string target_;
  const std::optional<std::string> transport_id_;
  const config::ClientOptionPolicy connection_option_policy_;
  const SessionResourcesPtr resources_;
  const backend::CancelHandlePtr connection_cancel_;
  Guarded<Instant> lease_;
  // The session's bind-upload registry joins here with bind uploads.
  const SessionLimits limits_;
  const uint64_t max_producer_state_bytes_;
};
using SessionPtr = std::shared_ptr<Session>;

// Calls the getter that `value_type` names. Shared by the statement and
// connection get-option jobs.
template <typename Object>
Result<backend::OptionValue> get_option_of_type(Object& object, const std::string& key,
                                                const std::string& value_type) {
  auto wrap = [](auto result) -> Result<backend::OptionValue> {
    if (!result) return std::unexpected(std::move(result).error());
    return backend::OptionValue(std::move(*result));
  };
  if (value_type == "string") return wrap(object.get_option_string(key));
  if (value_type == "bytes") return wrap(object.get_option_bytes(key));
  if (value_type == "int") return wrap(object.get_option_int(key));
  if (value_type == "double") return wrap(object.get_option_double(key));
  return backend::Fail(ADBC_STATUS_INVALID_ARGUMENT, "unknown option value type");
}

}  // namespace corvane_server::session
