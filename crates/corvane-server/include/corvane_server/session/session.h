// Session: one downstream connection opened for one principal, served by its
// own worker thread.
//
// A session is shared by reference counting: the manager's registry holds one
// reference and every caller that got it from SessionManager::get holds one
// for the length of its call. It does not carry its own id; the id is its key
// in the registry.
//
// Most methods are the worker-call family: each copies its arguments into
// owned values, takes a reference to the session's resources and runs one job
// on the worker (SessionWorker::call); lookups happen in the job. Run on the
// caller's thread instead: the connection option policy check, statement
// cancellation and the bind-upload operations (whose binding step is a job).
//
// When the last reference goes, the destructor tears the session down: bind
// uploads are cancelled on the dropping thread, and a detached
// "corvane-session-cleanup" thread cancels the connection, then every
// registered statement, then lets go of the resources.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <unordered_map>
#include <utility>

#include "corvane_server/backend/backend.h"
#include "corvane_server/backend/query_result.h"
#include "corvane_server/bind_upload/bind_upload.h"
#include "corvane_server/config/target_config.h"
#include "corvane_server/runtime/env.h"
#include "corvane_server/runtime/time.h"
#include "corvane_server/session/errors.h"
#include "corvane_server/session/guarded.h"
#include "corvane_server/session/resources.h"
#include "corvane_server/session/sql_refusal_log.h"
#include "corvane_server/session/worker.h"
#include "tazu_rpc/admission/ledger.h"

namespace corvane_server::session {

struct SessionLimits {
  uint64_t max_sessions = 1024;              // registered plus reserved, whole gateway
  uint64_t max_sessions_per_principal = 32;  // registered plus reserved, one principal key
  // Callers without a configured identity (anonymous ones, peer-to-peer keys
  // admitted for the public targets) draw on a share of their own, so that
  // they cannot take the room of configured principals, and each of them -
  // one peer address, connection or key - on a part of it (and never more
  // than max_sessions_per_principal), so that one of them cannot take it all.
  uint64_t max_unidentified_sessions = 1024;
  uint64_t max_sessions_per_unidentified_caller = 32;
  uint64_t max_statements_per_session = 64;
  uint64_t max_results_per_session = 64;
  // Bytes of result batches read ahead of their readers, whole gateway; a
  // session holds at most an eighth, and the batches its results keep for a
  // repeat count against it (read_ahead_budget.h).
  uint64_t max_read_ahead_bytes = uint64_t{512} << 20;
  // What each caller holds in all its sessions and calls together
  // (tazu_rpc/admission/ledger.h): the disk of spilled batches and staged
  // uploads counts there. Null: one of the manager's own, whose disk is
  // unbounded.
  std::shared_ptr<tazu_rpc::admission::Ledger> ledger = nullptr;
};

inline constexpr uint64_t kMaxProducerStateBytes = 65536;

// One bind upload in progress. The statement is named, not held: it may be
// closed meanwhile, which cancels the upload.
struct BindUploadEntry {
  bind_upload::BindUpload upload;
  std::string statement_id;
  bool stream = false;  // true: bind_stream, false: bind (exactly one batch)
};
using BindUploadRegistry = std::unordered_map<std::string, BindUploadEntry>;

// A registered result's id (first) and schema (second).
using RegisteredResult = std::pair<std::string, arrow::SchemaPtr>;

// What opening a result stream answers: the schema, and for a producer
// result its initial state.
struct ResultStreamStart {
  arrow::SchemaPtr schema;
  std::optional<std::vector<uint8_t>> producer_state;
};

// One turn of a producer result: the batch (null: the producer has ended)
// and the state for the next turn.
struct ProducedBatch {
  backend::RecordBatchPtr batch;
  std::vector<uint8_t> state;
};

class Session {
 public:
  struct Parts {
    std::unique_ptr<SessionWorker> worker;
    std::string principal;
    // Whom the session counts against in the per-principal quota: the
    // principal key, or for a caller without a configured identity the key
    // and the peer it came from. Empty: the principal key.
    std::string quota_holder;
    // Opened by a caller without a configured identity.
    bool unidentified = false;
    std::string target;
    std::optional<std::string> transport_id;
    // Which connection options a client may set on this session.
    config::ClientOptionPolicy connection_option_policy;
    SessionResourcesPtr resources;
    backend::CancelHandlePtr connection_cancel;
    runtime::Instant last_use;
    SessionLimits limits;
    uint64_t max_producer_state_bytes = kMaxProducerStateBytes;
    // Starts the cleanup thread and the bind upload spoolers; null:
    // runtime::Env::Default().
    runtime::EnvPtr env;
    // Where the driver's refusals of the session's SQL are logged; null:
    // nowhere.
    std::shared_ptr<SqlRefusalLog> sql_refusals;
  };
  explicit Session(Parts parts);
  // Teardown: cancels the bind uploads here, then hands the connection and
  // statement cancels and the resources reference to a detached
  // "corvane-session-cleanup" thread, so that no caller waits for the driver.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::string& principal() const { return principal_; }
  const std::string& quota_holder() const { return quota_holder_; }
  bool unidentified() const { return unidentified_; }
  const std::string& target() const { return target_; }
  const std::optional<std::string>& transport_id() const { return transport_id_; }
  const config::ClientOptionPolicy& connection_option_policy() const {
    return connection_option_policy_;
  }
  const SessionResourcesPtr& resources() const { return resources_; }
  const backend::CancelHandlePtr& connection_cancel() const { return connection_cancel_; }
  const SessionLimits& limits() const { return limits_; }
  uint64_t max_producer_state_bytes() const { return max_producer_state_bytes_; }
  SessionWorker& worker() const { return *worker_; }
  // The instant of the last use ("session lease is poisoned").
  Guarded<runtime::Instant>& lease() { return lease_; }

  // --- Statements -------------------------------------------------------
  // A new statement under the statement limit ("statement quota exceeded").
  Result<std::string> new_statement();
  // Closes the statement (job), then its results (second job), then - on the
  // caller's thread - cancels and removes its bind uploads.
  Result<void> close_statement(const std::string& statement_id);
  // Cancels through the statement's cancel handle on the caller's thread.
  Result<void> cancel_statement(const std::string& statement_id);

  // Statement operations; the job looks the statement up ("statement
  // registry is poisoned", "statement was not found", "statement is
  // poisoned").
  Result<QueryResult> execute(std::string statement_id);
  Result<std::optional<int64_t>> execute_update(std::string statement_id);
  Result<arrow::SchemaPtr> execute_schema(std::string statement_id);
  Result<backend::PartitionedResult> execute_partitions(std::string statement_id);
  Result<arrow::SchemaPtr> get_parameter_schema(std::string statement_id);
  Result<void> prepare(std::string statement_id);
  Result<void> set_sql_query(std::string statement_id, std::string sql);
  Result<void> set_substrait_plan(std::string statement_id, std::vector<uint8_t> plan);
  Result<void> set_statement_option(std::string statement_id, std::string key, backend::OptionValue value);
  // value_type: "string", "bytes", "int" or "double" (exact); otherwise
  // "unknown option value type" (ADBC_STATUS_INVALID_ARGUMENT).
  Result<backend::OptionValue> get_statement_option(std::string statement_id, std::string key,
                                                    std::string value_type);
  Result<void> bind(std::string statement_id, backend::RecordBatchPtr batch);

  // --- Connection -------------------------------------------------------
  // Refused on the caller's thread, without a job, unless the session's
  // connection option policy permits the key: "client connection option
  // {quoted key} is controlled by the proxy server" / "... is not allowed by
  // the target policy" (ADBC_STATUS_INVALID_ARGUMENT).
  Result<void> set_connection_option(std::string key, backend::OptionValue value);
  Result<void> commit();
  Result<void> rollback();

  // --- Result cursors -------------------------------------------------------
  // What reads the driver or removes a result runs as a job on the worker.
  // After a registration and after each batch a job delivers, the worker
  // reads the next batch ahead (at most one) when the session's read-ahead
  // budget has room beside the batches its results keep for a repeat
  // (read_ahead_budget.h), and next_result serves it on the
  // caller's thread without a job; closing or invalidating the result drops
  // it.
  //
  // Registers a result under the result quota ("result quota exceeded").
  Result<RegisteredResult> insert_query_result(std::optional<std::string> statement_id,
                                               QueryResult result);
  // execute as one job: drops the statement's earlier results, executes,
  // registers the result under the statement (the errors of those three).
  Result<RegisteredResult> execute_into_result(std::string statement_id);
  // Drops the statement's earlier results, then registers this one.
  Result<RegisteredResult> insert_statement_query_result(std::string statement_id, QueryResult result);
  Result<void> invalidate_statement_results(std::string statement_id);
  // The batch of `sequence` of a reader result; null at the end.
  Result<backend::RecordBatchPtr> next_result(std::string result_id, int64_t sequence);
  // On the caller's thread: only registered state is read.
  Result<ResultStreamStart> open_result_stream(std::string result_id, int64_t start_sequence);
  Result<void> close_result(std::string result_id);
  // One turn of a producer result, restored from `state`.
  Result<ProducedBatch> next_produced_result(std::string result_id, int64_t sequence,
                                             std::vector<uint8_t> state, uint64_t max_batch_bytes);

  // --- Bind uploads (on the caller's thread) -------------------------------
  Result<std::string> start_bind_upload(const std::string& statement_id, bool stream,
                                        arrow::SchemaPtr schema, uint64_t max_bytes);
  Result<void> push_bind_upload(const std::string& upload_id, backend::RecordBatchPtr batch);
  // Ends the upload whatever the outcome and binds its staged batches.
  Result<void> finish_bind_upload(const std::string& upload_id);
  void cancel_bind_upload(const std::string& upload_id);
  Guarded<BindUploadRegistry>& bind_uploads() { return bind_uploads_; }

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
  // Runs `op` on the statement as one job; a refusal of its SQL is logged.
  template <typename Op>
  auto statement_call(std::string statement_id, Op op);
  // Logs `error` when the driver refused the session's SQL.
  void report_refusal(const backend::AdbcError& error) const;

  // Declared first, released last: the worker's queue closes only after the
  // record's other fields are gone.
  std::unique_ptr<SessionWorker> worker_;
  const std::string principal_;
  const std::string quota_holder_;
  const bool unidentified_;
  const std::string target_;
  const std::optional<std::string> transport_id_;
  const config::ClientOptionPolicy connection_option_policy_;
  // Not const: the teardown moves them to the cleanup thread, so that the
  // record itself never holds the last reference to the resources.
  SessionResourcesPtr resources_;
  backend::CancelHandlePtr connection_cancel_;
  Guarded<runtime::Instant> lease_;
  Guarded<BindUploadRegistry> bind_uploads_{"bind upload registry is poisoned"};
  const SessionLimits limits_;
  const uint64_t max_producer_state_bytes_;
  const runtime::EnvPtr env_;
  const std::shared_ptr<SqlRefusalLog> sql_refusals_;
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
