// Statements of a session: creating, closing and cancelling them, and the
// operations that run on one statement as a job of the worker.
#include <utility>
#include <vector>

#include "corvane_server/session/ids.h"
#include "corvane_server/session/session.h"
#include "expected/propagate.h"

namespace corvane_server::session {

using backend::BackendStatement;

// Submits `op(BackendStatement&)` for `statement_id` as one job.
template <typename Op>
auto Session::statement_call(std::string statement_id, Op op) {
  // The job holds its own reference to the resources, so they stay alive even if the session goes
  // away while it runs. The operation is moved into the job, which lets callers capture their
  // arguments by value.
  auto result = worker_->call(
      [resources = resources_, statement_id = std::move(statement_id),
       op = std::move(op)]() mutable { return with_statement(*resources, statement_id, op); });
  // Any error is passed on here; the refusal log itself picks out the permission refusals.
  if (!result) report_refusal(result.error());
  return result;
}

// Returns null both when the registry cannot be locked and when the id is unknown, so callers must
// check the handle and cannot tell the two cases apart.
backend::CancelHandlePtr statement_cancel_handle(SessionResources& resources,
                                                 const std::string& statement_id) {
  auto registry = resources.statements.lock();
  if (!registry) return nullptr;
  auto found = (*registry)->find(statement_id);
  return found == (*registry)->end() ? nullptr : found->second->cancel_handle;
}

Result<std::string> Session::new_statement() {
  return worker_->call([resources = resources_,
                        limit = limits_.max_statements_per_session]() -> Result<std::string> {
    // The registry stays locked from the size check to the insertion, so concurrent creations
    // cannot both take the last place. With a limit of 2 and two statements open, the third is
    // refused before the backend is asked for anything.
    CORVANE_ASSIGN_OR_RETURN(auto registry, resources->statements.lock());
    if (registry->size() >= limit) return std::unexpected(quota_exceeded("statement"));
    backend::BackendStatementPtr statement;
    {
      // The connection lock is taken while the registry lock is held; code that needs both must
      // use the same order or risk a deadlock. The inner scope lets the connection go as soon as
      // the statement is made.
      CORVANE_ASSIGN_OR_RETURN(auto connection, resources->connection.lock());
      CORVANE_ASSIGN_OR_RETURN(auto made, (*connection)->new_statement());
      statement = std::move(made);
    }
    // Stored in the entry beside the statement, so that a cancel can reach it through the registry
    // without going through a job.
    backend::CancelHandlePtr cancel = statement->cancel_handle();
    std::string id = new_uuid_v4();
    (*registry)[id] = std::make_shared<StatementEntry>(std::move(cancel), std::move(statement));
    return id;
  });
}

// Closes in three steps: the registry entry goes first, so later lookups no longer find the
// statement, then its results are invalidated, and last its bind uploads are cancelled. An unknown
// id, including one closed before, gives not_found and skips the later steps.
Result<void> Session::close_statement(const std::string& statement_id) {
  auto closed = worker_->call([resources = resources_, id = statement_id]() -> Result<void> {
    CORVANE_ASSIGN_OR_RETURN(auto registry, resources->statements.lock());
    auto found = registry->find(id);
    if (found == registry->end()) return std::unexpected(not_found("statement"));
    // Released under the lock, on the worker: the backend statement goes
    // with the registry's reference unless a job still holds the entry.
    registry->erase(found);
    return {};
  });
  if (!closed) return closed;
  if (auto invalidated = invalidate_statement_results(statement_id); !invalidated)
    return invalidated;

  // Matching uploads are collected under the lock and cancelled after it is released, so other
  // users of the upload registry do not wait for the cancels.
  std::vector<BindUploadEntry> removed;
  {
    CORVANE_ASSIGN_OR_RETURN(auto uploads, bind_uploads_.lock());
    for (auto it = uploads->begin(); it != uploads->end();) {
      if (it->second.statement_id == statement_id) {
        removed.push_back(std::move(it->second));
        // Erasing invalidates the current iterator, so the loop goes on from the one that erase
        // returns.
        it = uploads->erase(it);
      } else {
        ++it;
      }
    }
  }
  for (BindUploadEntry& entry : removed) bind_upload::BindUpload::cancel(std::move(entry.upload));
  return {};
}

// Calls the cancel handle directly on the calling thread instead of submitting a job, so it does
// not have to queue on the worker behind the operation it is meant to stop.
Result<void> Session::cancel_statement(const std::string& statement_id) {
  CORVANE_ASSIGN_OR_RETURN(auto registry, resources_->statements.lock());
  auto found = registry->find(statement_id);
  if (found == registry->end()) return std::unexpected(not_found("statement"));
  // The registry lock is held until cancel() returns, so close_statement() cannot remove the entry
  // in the meantime.
  StatementEntryPtr entry = found->second;
  return entry->cancel_handle->cancel();
}

// Like the operations below, this only supplies the backend call; statement_call() does the
// submitting and reports refusals.
Result<QueryResult> Session::execute(std::string statement_id) {
  return statement_call(std::move(statement_id),
                        [](BackendStatement& s) { return s.execute_query(); });
}

Result<std::optional<int64_t>> Session::execute_update(std::string statement_id) {
  return statement_call(std::move(statement_id),
                        [](BackendStatement& s) { return s.execute_update(); });
}

Result<arrow::SchemaPtr> Session::execute_schema(std::string statement_id) {
  return statement_call(std::move(statement_id),
                        [](BackendStatement& s) { return s.execute_schema(); });
}

Result<backend::PartitionedResult> Session::execute_partitions(std::string statement_id) {
  return statement_call(std::move(statement_id),
                        [](BackendStatement& s) { return s.execute_partitions(); });
}

Result<arrow::SchemaPtr> Session::get_parameter_schema(std::string statement_id) {
  return statement_call(std::move(statement_id),
                        [](BackendStatement& s) { return s.get_parameter_schema(); });
}

Result<void> Session::prepare(std::string statement_id) {
  return statement_call(std::move(statement_id), [](BackendStatement& s) { return s.prepare(); });
}

Result<void> Session::set_sql_query(std::string statement_id, std::string sql) {
  // The text moves into the closure, so the job does not depend on the caller's string.
  return statement_call(std::move(statement_id),
                        [sql = std::move(sql)](BackendStatement& s) { return s.set_sql_query(sql); });
}

Result<void> Session::set_substrait_plan(std::string statement_id, std::vector<uint8_t> plan) {
  return statement_call(std::move(statement_id), [plan = std::move(plan)](BackendStatement& s) {
    return s.set_substrait_plan(plan);
  });
}

Result<void> Session::set_statement_option(std::string statement_id, std::string key,
                                           backend::OptionValue value) {
  return statement_call(std::move(statement_id),
                        [key = std::move(key), value = std::move(value)](BackendStatement& s) mutable {
                          // The value is moved out of the closure, which is why the lambda is
                          // mutable and may run only once.
                          return s.set_option(key, std::move(value));
                        });
}

Result<backend::OptionValue> Session::get_statement_option(std::string statement_id,
                                                           std::string key, std::string value_type) {
  return statement_call(std::move(statement_id),
                        [key = std::move(key), value_type = std::move(value_type)](
                            BackendStatement& s) { return get_option_of_type(s, key, value_type); });
}

Result<void> Session::bind(std::string statement_id, backend::RecordBatchPtr batch) {
  // Mutable for the same reason: the batch is handed over to the statement, so a second run would
  // bind a moved-from batch.
  return statement_call(std::move(statement_id), [batch = std::move(batch)](BackendStatement& s) mutable {
    return s.bind(std::move(batch));
  });
}

}  // namespace corvane_server::session
