/*
 * Builds a session from its parts and tears it down again. The constructor moves the parts into
 * members and fills in a missing quota holder or environment. The destructor takes the cancel
 * handles and shared resources out of the session, cancels open bind uploads on the dropping
 * thread, and leaves the backend cancels and the last release to a cleanup thread.
 */
#include "corvane_server/session/session.h"

#include <utility>
#include <vector>

#include "corvane_server/runtime/env.h"

namespace corvane_server::session {

// Yields a zero-byte disk holding that can be grown later, or a default Holding when there is no
// ledger or caller.
tazu_rpc::admission::Holding DiskHolding(const SessionResources& resources) {
  if (!resources.ledger || !resources.caller) return {};
  // A reservation of nothing always fits.
  auto held = resources.ledger->Reserve(tazu_rpc::admission::Account::kDisk, *resources.caller, 0);
  return held ? std::move(*held) : tazu_rpc::admission::Holding();
}

// The quota holder falls back to the member principal_, as parts.principal is already moved from
// by then; principal_ must therefore stay declared before quota_holder_.
Session::Session(Parts parts)
    : worker_(std::move(parts.worker)),
      principal_(std::move(parts.principal)),
      quota_holder_(parts.quota_holder.empty() ? principal_ : std::move(parts.quota_holder)),
      unidentified_(parts.unidentified),
      target_(std::move(parts.target)),
      transport_id_(std::move(parts.transport_id)),
      connection_option_policy_(std::move(parts.connection_option_policy)),
      resources_(std::move(parts.resources)),
      connection_cancel_(std::move(parts.connection_cancel)),
      lease_("session lease is poisoned", parts.last_use),
      limits_(parts.limits),
      max_producer_state_bytes_(parts.max_producer_state_bytes),
      env_(parts.env ? std::move(parts.env) : runtime::Env::Default()),
      sql_refusals_(std::move(parts.sql_refusals)) {}

void Session::report_refusal(const backend::AdbcError& error) const {
  if (sql_refusals_) sql_refusals_->report(principal_, target_, error);
}

Session::~Session() {
  backend::CancelHandlePtr connection_cancel = std::move(connection_cancel_);
  SessionResourcesPtr resources = std::move(resources_);
  std::vector<backend::CancelHandlePtr> statement_cancels;
  if (resources) {
    // Handles are copied under the registry lock so that the cancels can run later without it. If
    // the lock cannot be had, the statement cancels are skipped and the rest of the cleanup still
    // goes ahead.
    if (auto statements = resources->statements.lock()) {
      statement_cancels.reserve((*statements)->size());
      for (const auto& [id, entry] : **statements)
        statement_cancels.push_back(entry->cancel_handle);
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
  auto work = std::make_unique<CleanupWork>(CleanupWork{
      std::move(connection_cancel), std::move(statement_cancels), std::move(resources)});
  // If the thread cannot start, the work is released here, without cancels.
  env_->start_thread("corvane-session-cleanup", [work = std::move(work)]() mutable {
    if (work->connection_cancel) (void)work->connection_cancel->cancel();
    for (backend::CancelHandlePtr& cancel : work->statement_cancels) {
      if (cancel) (void)cancel->cancel();
      cancel.reset();
    }
    work->statement_cancels.clear();
    // Dropped only after the cancels, so the connection is still there while they run.
    work->resources.reset();
    work->connection_cancel.reset();
  });
}

}  // namespace corvane_server::session
