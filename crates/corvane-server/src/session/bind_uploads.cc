// Bind uploads of a session: staged on the caller's thread, bound to their
// statement by a job of the worker when they finish.
#include <optional>
#include <utility>

#include "corvane_server/session/ids.h"
#include "corvane_server/session/session.h"
#include "expected/propagate.h"

namespace corvane_server::session {

using backend::BackendStatement;

// Checks the statement under its lock and releases that lock before staging starts. The entry
// keeps the statement's id and no pointer, so finishing looks the statement up anew.
Result<std::string> Session::start_bind_upload(const std::string& statement_id, bool stream,
                                               arrow::SchemaPtr schema, uint64_t max_bytes) {
  {
    CORVANE_ASSIGN_OR_RETURN(auto statements, resources_->statements.lock());
    if (!statements->contains(statement_id)) return std::unexpected(not_found("statement"));
  }
  CORVANE_ASSIGN_OR_RETURN(auto upload, bind_upload::BindUpload::start(std::move(schema), max_bytes,
                                                                       env_, DiskHolding(*resources_)));
  std::string id = new_uuid_v4();
  CORVANE_ASSIGN_OR_RETURN(auto uploads, bind_uploads_.lock());
  // The entry is stored after the upload has started, so a failed start leaves nothing behind in
  // the map.
  uploads->insert_or_assign(id, BindUploadEntry{std::move(upload), statement_id, stream});
  return id;
}

Result<void> Session::push_bind_upload(const std::string& upload_id, backend::RecordBatchPtr batch) {
  CORVANE_ASSIGN_OR_RETURN(auto uploads, bind_uploads_.lock());
  auto found = uploads->find(upload_id);
  if (found == uploads->end()) return std::unexpected(not_found("bind upload"));
  // Held for the whole push: the session's upload operations wait while a
  // batch is being staged.
  return found->second.upload.push(std::move(batch));
}

// The entry is taken out of the map under the lock and worked on without it, so other uploads can
// go on. A second finish, or a cancel after this one, finds no entry, and a failed finish does not
// put it back.
Result<void> Session::finish_bind_upload(const std::string& upload_id) {
  std::optional<BindUploadEntry> entry;
  {
    CORVANE_ASSIGN_OR_RETURN(auto uploads, bind_uploads_.lock());
    auto node = uploads->extract(upload_id);
    if (node.empty()) return std::unexpected(not_found("bind upload"));
    entry.emplace(std::move(node.mapped()));
  }
  CORVANE_ASSIGN_OR_RETURN(auto staged, bind_upload::BindUpload::finish(std::move(entry->upload)));
  backend::BatchReaderPtr reader = std::move(staged);

  if (entry->stream) {
    // The job captures the shared resources and owns the id and reader, so it needs neither this
    // session object nor the map entry.
    return worker_->call([resources = resources_, id = std::move(entry->statement_id),
                          reader = std::move(reader)]() mutable {
      return with_statement(*resources, id,
                            [&](BackendStatement& s) { return s.bind_stream(std::move(reader)); });
    });
  }

  auto exactly_one = [] {
    return backend::MakeAdbcError(ADBC_STATUS_INVALID_DATA, "bind requires exactly one record batch");
  };
  // Reading twice proves the count: with no batch the first read is null and fails, with one the
  // second is null and the bind goes on, with two the second holds a batch and fails.
  CORVANE_ASSIGN_OR_RETURN(auto first, reader->next());
  if (first == nullptr) return std::unexpected(exactly_one());
  auto second = reader->next();
  if (!second || *second != nullptr) return std::unexpected(exactly_one());
  reader.reset();  // closes the staged file before the bind
  return bind(std::move(entry->statement_id), std::move(first));
}

// An unknown or already finished id is ignored, so cancelling twice does no harm. As in finish,
// the upload is cancelled after the lock is released.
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
