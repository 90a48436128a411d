#include "corvane_server/session/session.h"

#include <utility>
#include <vector>

#include "corvane_server/session/threads.h"

namespace corvane_server::session {

using backend::BackendConnection;
using backend::BackendStatement;

Session::Session(Parts parts)
    : worker_(std::move(parts.worker)),
      principal_(std::move(parts.principal)),
      target_(std::move(parts.target)),
      transport_id_(std::move(parts.transport_id)),
      connection_option_policy_(std::move(parts.connection_option_policy)),
      resources_(std::move(parts.resources)),
      connection_cancel_(std::move(parts.connection_cancel)),
      lease_("session lease is poisoned", parts.last_use),
      limits_(parts.limits),
      max_producer_state_bytes_(parts.max_producer_state_bytes) {}

Session::~Session() {
  backend::CancelHandlePtr connection_cancel = std::move(connection_cancel_);
  SessionResourcesPtr resources = std::move(resources_);
  std::vector<backend::CancelHandlePtr> statement_cancels;
  if (resources) {
    if (auto statements = resources->statements.lock()) {
      statement_cancels.reserve((*statements)->size());
      for (const auto& [id, entry] : **statements) statement_cancels.push_back(entry->cancel_handle);
    }
  }
  if (auto uploads = bind_uploads_.lock()) {
    BindUploadRegistry taken = std::exchange(**uploads, {});
    for (auto& [id, entry] : taken) bind_upload::BindUpload::cancel(std::move(entry.upload));
  }
  // The cleanup runs away from the dropping thread: cancel the connection,
  // then every statement, then let go of the resources - which closes the
  // connection here unless a job of the worker still holds them.
  struct CleanupWork {
    backend::CancelHandlePtr connection_cancel;
    std::vector<backend::CancelHandlePtr> statement_cancels;
    SessionResourcesPtr resources;
  };
  auto work = std::make_unique<CleanupWork>(
      CleanupWork{std::move(connection_cancel), std::move(statement_cancels), std::move(resources)});
  // If the thread cannot start, the work is released here, without cancels.
  spawn_detached("corvane-session-cleanup", [work = std::move(work)]() mutable {
    if (work->connection_cancel) (void)work->connection_cancel->cancel();
    for (backend::CancelHandlePtr& cancel : work->statement_cancels) {
      if (cancel) (void)cancel->cancel();
      cancel.reset();
    }
    work->statement_cancels.clear();
    work->resources.reset();
    work->connection_cancel.reset();
  });
}

namespace {

// Submits `op(BackendStatement&)` for `statement_id` as one job.
template <typename Op>
auto StatementCall(SessionWorker& worker, const SessionResourcesPtr& resources,
                   std::string statement_id, Op op) {
  return worker.call([resources, statement_id = std::move(statement_id), op = std::move(op)]() mutable {
    return with_statement(*resources, statement_id, op);
  });
}

// Submits `op(BackendConnection&)` as one job.
template <typename Op>
auto ConnectionCall(SessionWorker& worker, const SessionResourcesPtr& resources, Op op) {
  return worker.call([resources, op = std::move(op)]() mutable { return with_connection(*resources, op); });
}

}  // namespace

Result<QueryResult> Session::execute(std::string statement_id) {
  return StatementCall(*worker_, resources_, std::move(statement_id),
                       [](BackendStatement& s) { return s.execute_query(); });
}

Result<std::optional<int64_t>> Session::execute_update(std::string statement_id) {
  return StatementCall(*worker_, resources_, std::move(statement_id),
                       [](BackendStatement& s) { return s.execute_update(); });
}

Result<arrow::SchemaPtr> Session::execute_schema(std::string statement_id) {
  return StatementCall(*worker_, resources_, std::move(statement_id),
                       [](BackendStatement& s) { return s.execute_schema(); });
}

Result<backend::PartitionedResult> Session::execute_partitions(std::string statement_id) {
  return StatementCall(*worker_, resources_, std::move(statement_id),
                       [](BackendStatement& s) { return s.execute_partitions(); });
}

Result<arrow::SchemaPtr> Session::get_parameter_schema(std::string statement_id) {
  return StatementCall(*worker_, resources_, std::move(statement_id),
                       [](BackendStatement& s) { return s.get_parameter_schema(); });
}

Result<void> Session::prepare(std::string statement_id) {
  return StatementCall(*worker_, resources_, std::move(statement_id),
                       [](BackendStatement& s) { return s.prepare(); });
}

Result<void> Session::set_sql_query(std::string statement_id, std::string sql) {
  return StatementCall(*worker_, resources_, std::move(statement_id),
                       [sql = std::move(sql)](BackendStatement& s) { return s.set_sql_query(sql); });
}

Result<void> Session::set_substrait_plan(std::string statement_id, std::vector<uint8_t> plan) {
  return StatementCall(*worker_, resources_, std::move(statement_id),
                       [plan = std::move(plan)](BackendStatement& s) { return s.set_substrait_plan(plan); });
}

Result<void> Session::set_statement_option(std::string statement_id, std::string key,
                                           backend::OptionValue value) {
  return StatementCall(*worker_, resources_, std::move(statement_id),
                       [key = std::move(key), value = std::move(value)](BackendStatement& s) mutable {
                         return s.set_option(key, std::move(value));
                       });
}

Result<backend::OptionValue> Session::get_statement_option(std::string statement_id, std::string key,
                                                           std::string value_type) {
  return StatementCall(*worker_, resources_, std::move(statement_id),
                       [key = std::move(key), value_type = std::move(value_type)](BackendStatement& s) {
                         return get_option_of_type(s, key, value_type);
                       });
}

Result<void> Session::bind(std::string statement_id, backend::RecordBatchPtr batch) {
  return StatementCall(*worker_, resources_, std::move(statement_id),
                       [batch = std::move(batch)](BackendStatement& s) mutable {
                         return s.bind(std::move(batch));
                       });
}

Result<backend::OptionValue> Session::get_connection_option(std::string key, std::string value_type) {
  return ConnectionCall(*worker_, resources_,
                        [key = std::move(key), value_type = std::move(value_type)](BackendConnection& c) {
                          return get_option_of_type(c, key, value_type);
                        });
}

Result<arrow::SchemaPtr> Session::get_table_schema(std::optional<std::string> catalog,
                                                   std::optional<std::string> db_schema,
                                                   std::string table_name) {
  return ConnectionCall(*worker_, resources_,
                        [catalog = std::move(catalog), db_schema = std::move(db_schema),
                         table_name = std::move(table_name)](BackendConnection& c) {
                          return c.get_table_schema(catalog, db_schema, table_name);
                        });
}

Result<backend::BatchReaderPtr> Session::get_info(std::optional<std::vector<uint32_t>> codes) {
  return ConnectionCall(*worker_, resources_,
                        [codes = std::move(codes)](BackendConnection& c) { return c.get_info(codes); });
}

Result<backend::BatchReaderPtr> Session::get_objects(int depth, std::optional<std::string> catalog,
                                                     std::optional<std::string> db_schema,
                                                     std::optional<std::string> table_name,
                                                     std::optional<std::vector<std::string>> table_types,
                                                     std::optional<std::string> column_name) {
  return ConnectionCall(*worker_, resources_,
                        [depth, catalog = std::move(catalog), db_schema = std::move(db_schema),
                         table_name = std::move(table_name), table_types = std::move(table_types),
                         column_name = std::move(column_name)](BackendConnection& c) {
                          return c.get_objects(depth, catalog, db_schema, table_name, table_types,
                                               column_name);
                        });
}

Result<backend::BatchReaderPtr> Session::get_table_types() {
  return ConnectionCall(*worker_, resources_, [](BackendConnection& c) { return c.get_table_types(); });
}

Result<backend::BatchReaderPtr> Session::get_statistic_names() {
  return ConnectionCall(*worker_, resources_,
                        [](BackendConnection& c) { return c.get_statistic_names(); });
}

Result<backend::BatchReaderPtr> Session::get_statistics(std::optional<std::string> catalog,
                                                        std::optional<std::string> db_schema,
                                                        std::optional<std::string> table_name,
                                                        bool approximate) {
  return ConnectionCall(*worker_, resources_,
                        [catalog = std::move(catalog), db_schema = std::move(db_schema),
                         table_name = std::move(table_name), approximate](BackendConnection& c) {
                          return c.get_statistics(catalog, db_schema, table_name, approximate);
                        });
}

Result<backend::BatchReaderPtr> Session::read_partition(std::vector<uint8_t> partition) {
  return ConnectionCall(*worker_, resources_, [partition = std::move(partition)](BackendConnection& c) {
    return c.read_partition(partition);
  });
}

}  // namespace corvane_server::session
