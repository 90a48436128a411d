// SessionResources: the state a session shares with the jobs it submits.
//
// The session record holds one reference and every job holds one for as long
// as the job exists, so the connection, statements and results outlive a
// session that goes away while one of its jobs is queued or running. They are
// released by whoever lets go last - results first, then statements, then the
// connection.
//
// Lock order: the statement registry before the connection; the result
// registry before a result entry. Statement access releases the registry
// before it locks the statement, so a running statement job holds only that
// statement's lock and a cancel never waits for it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "corvane_server/backend/backend.h"
#include "corvane_server/backend/query_result.h"
#include "corvane_server/runtime/released_memory.h"
#include "corvane_server/runtime/reply.h"
#include "corvane_server/session/errors.h"
#include "corvane_server/session/guarded.h"
#include "corvane_server/session/read_ahead_budget.h"
#include "corvane_server/session/spill_file.h"
#include "corvane_server/session/worker.h"

namespace corvane_server::session {

// The results a session registers are the backend's query results.
using backend::QueryResult;
using backend::ResultProducer;
using backend::ResultSource;
using backend::RestoreFn;

// One registered statement. The cancel handle is taken once, when the
// statement is created, so that cancelling never needs the statement's lock.
struct StatementEntry {
  StatementEntry(backend::CancelHandlePtr cancel, backend::BackendStatementPtr stmt)
      : cancel_handle(std::move(cancel)), statement("statement is poisoned", std::move(stmt)) {}

  backend::CancelHandlePtr cancel_handle;
  Guarded<backend::BackendStatementPtr> statement;
};
using StatementEntryPtr = std::shared_ptr<StatementEntry>;

// One registered result cursor; each entry has its own lock ("result is
// poisoned"), taken only after the result registry.
struct ResultEntry {
  // The batch delivered last, kept for a repeat: in memory (`batch`),
  // charged to the session's read-ahead budget, or - the budget having no
  // room for it - in the session's spill file (`on_disk`, `batch` null).
  // A batch read by a turn is in memory without a charge until the worker
  // has placed it, right after the turn.
  struct Delivery {
    int64_t sequence = 0;
    backend::RecordBatchPtr batch;
    ReadAheadCharge charge;
    std::optional<SpilledBatch> on_disk;
  };
  struct ReadFailure {
    int64_t sequence = 0;
    AdbcError error;
  };
  struct ReaderBody {
    backend::BatchReaderPtr reader;
    std::optional<Delivery> last_delivery;
    std::optional<ReadFailure> read_failure;
    // What the worker read for next_sequence before it was asked: a batch,
    // null at the end, or the read's error. At most one batch waits here.
    std::optional<Result<backend::RecordBatchPtr>> read_ahead;
    // What that batch holds of the session's read-ahead budget; it moves to
    // the last delivery when its reader takes the batch.
    ReadAheadCharge read_ahead_charge;
    // A batch read ahead that the budget had no room for (the first batch
    // of a result is read whatever the room): in the spill file, in place
    // of read_ahead.
    std::optional<SpilledBatch> read_ahead_on_disk;
    // The session's budget (null: unbounded), which a delivered batch is
    // charged to when it was read without a read ahead.
    ReadAheadBudgetPtr budget;
    // The bytes of the batch read last: what the next read ahead expects.
    uint64_t last_batch_bytes;
    // A read ahead is queued or running on the worker. Bodies are
    // value-initialised (`ReaderBody{}`): a member initialiser here would
    // make the variant below not default-constructible.
    bool reading_ahead;
    // Told when the read ahead claimed last has ended: a turn that finds it
    // running waits for it here rather than queueing a job behind it. Taken
    // by the one turn that waits.
    std::unique_ptr<runtime::ReplyReceiver<bool>> read_ahead_done;
    // The worker ticket that read ahead runs under, by which the turn that
    // waits for it, and gives it up, cancels it.
    uint64_t read_ahead_ticket;
  };
  struct ProducerBody {
    std::vector<uint8_t> initial_state;
    RestoreFn restore = nullptr;
  };

  std::optional<std::string> statement_id;  // absent for catalog and partition results
  std::variant<ReaderBody, ProducerBody> body;
  arrow::SchemaPtr schema;
  int64_t next_sequence = 0;
  bool finished = false;

  // The sequence-checked read of a reader body: the last delivery or the
  // read failure again for their sequence, the reader's next batch for
  // next_sequence (null at the end), otherwise "invalid result sequence:
  // expected {next}, got {sequence}" (ADBC_STATUS_INVALID_STATE). A producer
  // body answers "Producer results resume from continuation tokens".
  // Reads the reader only on the session's worker; a batch read ahead is
  // delivered as if it were read now.
  Result<backend::RecordBatchPtr> next(int64_t sequence);

  // next() when it needs no read of the reader or the spill file (a
  // repeat, the end, an invalid sequence, a batch read ahead into memory);
  // nothing otherwise. Callable on any thread.
  std::optional<Result<backend::RecordBatchPtr>> next_without_reading(int64_t sequence);

  // Whether a read ahead of next_sequence would find work: a reader body,
  // not finished, nothing read ahead or being read.
  bool wants_read_ahead() const;
};
using GuardedResultEntry = Guarded<ResultEntry>;

using StatementRegistry = std::unordered_map<std::string, StatementEntryPtr>;
using ResultRegistry = std::unordered_map<std::string, std::shared_ptr<GuardedResultEntry>>;

struct SessionResources {
  explicit SessionResources(backend::BackendConnectionPtr conn)
      : connection("connection is poisoned", std::move(conn)) {}

  // Declaration order is release order reversed: results go first, then
  // statements, then the connection they were made on, and last the notice
  // that all of it is gone.
  struct ReleaseNotice {
    ~ReleaseNotice() { runtime::note_memory_released(); }
  } release_notice;
  Guarded<backend::BackendConnectionPtr> connection;
  // The connection's cancel handle (may be null), through which a job on
  // the connection, or on a result of no statement, is cancelled.
  backend::CancelHandlePtr connection_cancel;
  // Bounds what the worker reads ahead of the results' readers, and the
  // batches results keep in memory; null: unbounded. Set before the first
  // result is registered.
  ReadAheadBudgetPtr read_ahead_budget;
  // Where the batches results keep go when the budget has no room for
  // them; null: they stay in memory, past the budget.
  SpillFilePtr spill_file;
  // Where the session's bytes count with the rest of its caller's: the
  // ledger of what each caller holds, and the session's caller in it (its
  // principal, or its peer's address). Set before the first result; null
  // ledger: nothing counts.
  tazu_rpc::admission::LedgerPtr ledger;
  std::optional<tazu_rpc::admission::CallerKey> caller;
  Guarded<StatementRegistry> statements{"statement registry is poisoned"};
  Guarded<ResultRegistry> results{"result registry is poisoned"};
};
using SessionResourcesPtr = std::shared_ptr<SessionResources>;

// A holding of nothing on the disk of the session's caller, for a file to
// grow in (a spill file, a staged upload); inactive when nothing counts.
tazu_rpc::admission::Holding DiskHolding(const SessionResources& resources);

// Statement access: runs `op(BackendStatement&)` on the registered statement
// `statement_id` and returns its Result. The registry is held only for the
// lookup, never during the driver call. Errors: "statement registry is
// poisoned", "statement was not found", "statement is poisoned".
template <typename Op>
auto with_statement(SessionResources& resources, const std::string& statement_id, Op&& op)
    -> std::invoke_result_t<Op&, backend::BackendStatement&> {
  using R = std::invoke_result_t<Op&, backend::BackendStatement&>;
  StatementEntryPtr entry;
  {
    auto registry = resources.statements.lock();
    if (!registry) return R(std::unexpect, std::move(registry).error());
    auto found = (*registry)->find(statement_id);
    if (found == (*registry)->end()) return R(std::unexpect, not_found("statement"));
    entry = found->second;
  }
  auto statement = entry->statement.lock();
  if (!statement) return R(std::unexpect, std::move(statement).error());
  // A caller that gives the job up cancels it through this statement.
  if (auto going = SessionWorker::cancel_through(entry->cancel_handle); !going)
    return R(std::unexpect, std::move(going).error());
  return op(***statement);
}

// The cancel handle of a registered statement; null when it is gone.
backend::CancelHandlePtr statement_cancel_handle(SessionResources& resources,
                                                 const std::string& statement_id);

// Runs `op(BackendConnection&)` with the connection locked ("connection is
// poisoned").
template <typename Op>
auto with_connection(SessionResources& resources, Op&& op)
    -> std::invoke_result_t<Op&, backend::BackendConnection&> {
  using R = std::invoke_result_t<Op&, backend::BackendConnection&>;
  auto connection = resources.connection.lock();
  if (!connection) return R(std::unexpect, std::move(connection).error());
  return op(***connection);
}

}  // namespace corvane_server::session
