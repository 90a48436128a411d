// Statements, connection operations and bind uploads of a session.
#include <utility>
#include <vector>

#include "corvane_server/backend/option_merge.h"
#include "corvane_server/session/ids.h"
#include "corvane_server/session/session.h"

namespace corvane_server::session {

using backend::BackendConnection;
using backend::BackendStatement;

// --- Statements ------------------------------------------------------------------

Result<std::string> Session::new_statement() {
  return worker_->call([resources = resources_, limit = limits_.max_statements_per_session]() -> Result<std::string> {
    auto registry = resources->statements.lock();
    if (!registry) return std::unexpected(std::move(registry).error());
    if ((*registry)->size() >= limit) return std::unexpected(quota_exceeded("statement"));
    backend::BackendStatementPtr statement;
    {
      auto connection = resources->connection.lock();
      if (!connection) return std::unexpected(std::move(connection).error());
      auto made = (**connection)->new_statement();
      if (!made) return std::unexpected(std::move(made).error());
      statement = std::move(*made);
    }
    backend::CancelHandlePtr cancel = statement->cancel_handle();
    std::string id = new_uuid_v4();
    (**registry)[id] = std::make_shared<StatementEntry>(std::move(cancel), std::move(statement));
    return id;
  });
}

Result<void> Session::close_statement(const std::string& statement_id) {
  auto closed = worker_->call([resources = resources_, id = statement_id]() -> Result<void> {
    auto registry = resources->statements.lock();
    if (!registry) return std::unexpected(std::move(registry).error());
    auto found = (*registry)->find(id);
    if (found == (*registry)->end()) return std::unexpected(not_found("statement"));
    // Released under the lock, on the worker: the backend statement goes
    // with the registry's reference unless a job still holds the entry.
    (*registry)->erase(found);
    return {};
  });
  if (!closed) return closed;
  if (auto invalidated = invalidate_statement_results(statement_id); !invalidated) return invalidated;

  std::vector<BindUploadEntry> removed;
  {
    auto uploads = bind_uploads_.lock();
    if (!uploads) return std::unexpected(std::move(uploads).error());
    for (auto it = (*uploads)->begin(); it != (*uploads)->end();) {
      if (it->second.statement_id == statement_id) {
        removed.push_back(std::move(it->second));
        it = (*uploads)->erase(it);
      } else {
        ++it;
      }
    }
  }
  for (BindUploadEntry& entry : removed) bind_upload::BindUpload::cancel(std::move(entry.upload));
  return {};
}

Result<void> Session::cancel_statement(const std::string& statement_id) {
  auto registry = resources_->statements.lock();
  if (!registry) return std::unexpected(std::move(registry).error());
  auto found = (*registry)->find(statement_id);
  if (found == (*registry)->end()) return std::unexpected(not_found("statement"));
  StatementEntryPtr entry = found->second;
  return entry->cancel_handle->cancel();
}

// --- Connection --------------------------------------------------------------------

Result<void> Session::set_connection_option(std::string key, backend::OptionValue value) {
  if (!connection_option_policy_.Permits(key)) {
    return std::unexpected(backend::refused_client_option("connection", key, connection_option_policy_));
  }
  return worker_->call([resources = resources_, key = std::move(key), value = std::move(value)]() mutable {
    return with_connection(*resources, [&](BackendConnection& c) { return c.set_option(key, std::move(value)); });
  });
}

Result<void> Session::commit() {
  return worker_->call([resources = resources_] {
    return with_connection(*resources, [](BackendConnection& c) { return c.commit(); });
  });
}

Result<void> Session::rollback() {
  return worker_->call([resources = resources_] {
    return with_connection(*resources, [](BackendConnection& c) { return c.rollback(); });
  });
}

// --- Bind uploads ------------------------------------------------------------------

Result<std::string> Session::start_bind_upload(const std::string& statement_id, bool stream,
                                               arrow::SchemaPtr schema, uint64_t max_bytes) {
  {
    auto statements = resources_->statements.lock();
    if (!statements) return std::unexpected(std::move(statements).error());
    if (!(*statements)->contains(statement_id)) return std::unexpected(not_found("statement"));
  }
  auto upload = bind_upload::BindUpload::start(std::move(schema), max_bytes);
  if (!upload) return std::unexpected(std::move(upload).error());
  std::string id = new_uuid_v4();
  auto uploads = bind_uploads_.lock();
  if (!uploads) return std::unexpected(std::move(uploads).error());
  (*uploads)->insert_or_assign(id, BindUploadEntry{std::move(*upload), statement_id, stream});
  return id;
}

Result<void> Session::push_bind_upload(const std::string& upload_id, backend::RecordBatchPtr batch) {
  auto uploads = bind_uploads_.lock();
  if (!uploads) return std::unexpected(std::move(uploads).error());
  auto found = (*uploads)->find(upload_id);
  if (found == (*uploads)->end()) return std::unexpected(not_found("bind upload"));
  // Held for the whole push: the session's upload operations wait while a
  // batch is being staged.
  return found->second.upload.push(std::move(batch));
}

Result<void> Session::finish_bind_upload(const std::string& upload_id) {
  std::optional<BindUploadEntry> entry;
  {
    auto uploads = bind_uploads_.lock();
    if (!uploads) return std::unexpected(std::move(uploads).error());
    auto node = (*uploads)->extract(upload_id);
    if (node.empty()) return std::unexpected(not_found("bind upload"));
    entry.emplace(std::move(node.mapped()));
  }
  auto staged = bind_upload::BindUpload::finish(std::move(entry->upload));
  if (!staged) return std::unexpected(std::move(staged).error());
  backend::BatchReaderPtr reader = std::move(*staged);

  if (entry->stream) {
    return worker_->call([resources = resources_, id = std::move(entry->statement_id),
                          reader = std::move(reader)]() mutable {
      return with_statement(*resources, id,
                            [&](BackendStatement& s) { return s.bind_stream(std::move(reader)); });
    });
  }

  auto exactly_one = [] { return backend::MakeAdbcError(ADBC_STATUS_INVALID_DATA, "bind requires exactly one record batch"); };
  auto first = reader->next();
  if (!first) return std::unexpected(std::move(first).error());
  if (*first == nullptr) return std::unexpected(exactly_one());
  auto second = reader->next();
  if (!second || *second != nullptr) return std::unexpected(exactly_one());
  reader.reset();  // closes the staged file before the bind
  return bind(std::move(entry->statement_id), std::move(*first));
}

void Session::cancel_bind_upload(const std::string& upload_id) {
  std::optional<BindUploadEntry> entry;
  {
    auto uploads = bind_uploads_.lock();
    if (!uploads) return;
    auto node = (*uploads)->extract(upload_id);
    if (node.empty()) return;
    entry.emplace(std::move(node.mapped()));
  }
  bind_upload::BindUpload::cancel(std::move(entry->upload));
}

}  // namespace corvane_server::session
