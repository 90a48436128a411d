// Result cursors of a session: registration, sequence-checked reads, opening,
// closing, invalidation and producer turns. Whatever calls the driver or
// removes a result is a job on the session's worker; a read answered from
// what the worker read ahead, and the opening of a stream, are served on the
// caller's thread. The result registry is locked before an entry's lock.
#include <string>
#include <utility>
#include <variant>

#include "arrow/field.h"
#include "corvane_server/session/ids.h"
#include "corvane_server/session/session.h"
#include "logging/log.h"

namespace corvane_server::session {
namespace {

using EntryPtr = std::shared_ptr<GuardedResultEntry>;

AdbcError ProducerResumes() {
  return backend::MakeAdbcError(ADBC_STATUS_INVALID_ARGUMENT,
                                "Producer results resume from continuation tokens");
}

AdbcError StateOverLimit() {
  return backend::MakeAdbcError(ADBC_STATUS_INVALID_DATA,
                                "Result producer state exceeds configured limit");
}

Result<EntryPtr> FindResult(SessionResources& resources, const std::string& id) {
  auto registry = resources.results.lock();
  if (!registry) return std::unexpected(std::move(registry).error());
  auto found = (*registry)->find(id);
  if (found == (*registry)->end()) return std::unexpected(not_found("result"));
  return found->second;
}

// A read of a statement's result is given up through that statement's
// cancel, should its caller give it up; a result of no statement (a
// catalog's) through the connection's.
Result<void> CancelThroughStatementOf(SessionResources& resources, GuardedResultEntry& entry) {
  std::optional<std::string> statement_id;
  if (auto locked = entry.lock()) statement_id = (*locked)->statement_id;
  if (!statement_id) return SessionWorker::cancel_through(resources.connection_cancel);
  return SessionWorker::cancel_through(statement_cancel_handle(resources, *statement_id));
}

// What the next read of a result finds once a read of it was cancelled:
// the driver's own error for an interrupted read says little.
AdbcError ReadCancelled() {
  return backend::MakeAdbcError(ADBC_STATUS_CANCELLED,
                                "the result's read was cancelled; execute the statement again");
}

// Bytes held by the buffers of `data` and of its children and dictionary,
// counted by allocation capacity.
uint64_t MemorySize(const arrow::ArrayData& data) {
  uint64_t total = 0;
  for (const arrow::BufferPtr& buffer : data.buffers) {
    if (buffer)
      total += static_cast<uint64_t>(std::max<int64_t>(buffer->allocation_capacity(), buffer->size()));
  }
  for (const arrow::ArrayDataPtr& child : data.children) {
    if (child) total += MemorySize(*child);
  }
  if (data.dictionary) total += MemorySize(*data.dictionary);
  return total;
}

uint64_t MemorySize(const arrow::RecordBatch& batch) {
  uint64_t total = 0;
  for (int i = 0; i < batch.num_columns(); ++i) total += MemorySize(*batch.column(i)->data());
  return total;
}

}  // namespace

std::optional<Result<backend::RecordBatchPtr>> ResultEntry::next_without_reading(int64_t sequence) {
  auto* reader_body = std::get_if<ReaderBody>(&body);
  if (reader_body == nullptr) return std::unexpected(ProducerResumes());
  if (reader_body->last_delivery && reader_body->last_delivery->sequence == sequence) {
    // One on disk is read back on the worker.
    if (reader_body->last_delivery->batch == nullptr) return std::nullopt;
    return reader_body->last_delivery->batch;
  }
  if (reader_body->read_failure && reader_body->read_failure->sequence == sequence) {
    return std::unexpected(reader_body->read_failure->error);
  }
  if (sequence != next_sequence) {
    return backend::Fail(ADBC_STATUS_INVALID_STATE, "invalid result sequence: expected " +
                                                        std::to_string(next_sequence) + ", got " +
                                                        std::to_string(sequence));
  }
  if (finished) return backend::RecordBatchPtr();
  if (!reader_body->read_ahead || reader_body->read_ahead_on_disk) return std::nullopt;
  Result<backend::RecordBatchPtr> batch = std::move(*reader_body->read_ahead);
  reader_body->read_ahead.reset();
  // Taken by its reader: from here on it is the last delivery, kept for a
  // repeat, and it keeps its charge.
  ReadAheadCharge charge = std::move(reader_body->read_ahead_charge);
  if (!batch) {
    // Reader failures are internal errors carrying the reader's text.
    AdbcError error = backend::MakeAdbcError(ADBC_STATUS_INTERNAL, batch.error().message());
    reader_body->read_failure = ReadFailure{sequence, error};
    finished = true;
    return std::unexpected(std::move(error));
  }
  if (*batch == nullptr) {
    finished = true;
    reader_body->last_delivery.reset();
    return backend::RecordBatchPtr();
  }
  // The batch it replaces goes first. One that the turn read itself has no
  // charge: it stays in memory if the budget has room now, otherwise the
  // worker places it right after the turn (KeepWithinBudget).
  reader_body->last_delivery.reset();
  if (!charge.active() && reader_body->budget) {
    if (auto reserved = reader_body->budget->reserve(MemorySize(**batch)))
      charge = std::move(*reserved);
  }
  reader_body->last_delivery = Delivery{
      .sequence = sequence, .batch = *batch, .charge = std::move(charge), .on_disk = std::nullopt};
  ++next_sequence;
  return std::move(*batch);
}

Result<backend::RecordBatchPtr> ResultEntry::next(int64_t sequence) {
  if (auto answered = next_without_reading(sequence)) return std::move(*answered);
  auto& reader_body = std::get<ReaderBody>(body);
  // A repeat of a batch kept on disk, which stays there.
  if (reader_body.last_delivery && reader_body.last_delivery->sequence == sequence) {
    if (!reader_body.last_delivery->on_disk)
      return backend::Fail(ADBC_STATUS_INTERNAL, "kept result batch is missing");
    return reader_body.last_delivery->on_disk->read();
  }
  // A batch read ahead onto disk: delivered from there, and kept there for
  // a repeat. A failed read moves nothing, so a later turn reads again.
  if (reader_body.read_ahead_on_disk) {
    Result<backend::RecordBatchPtr> batch = reader_body.read_ahead_on_disk->read();
    if (!batch) return batch;
    reader_body.last_delivery = Delivery{.sequence = sequence,
                                         .batch = nullptr,
                                         .charge = ReadAheadCharge(),
                                         .on_disk = std::move(reader_body.read_ahead_on_disk)};
    reader_body.read_ahead_on_disk.reset();
    ++next_sequence;
    return batch;
  }
  // Nothing read ahead: read now, and deliver the read as a read ahead.
  reader_body.read_ahead = reader_body.reader->next();
  if (*reader_body.read_ahead && **reader_body.read_ahead)
    reader_body.last_batch_bytes = MemorySize(***reader_body.read_ahead);
  return std::move(*next_without_reading(sequence));
}

bool ResultEntry::wants_read_ahead() const {
  const auto* reader_body = std::get_if<ReaderBody>(&body);
  return reader_body != nullptr && !finished && !reader_body->read_ahead &&
         !reader_body->read_ahead_on_disk && !reader_body->reading_ahead;
}

namespace {

// Where a batch that a result keeps goes: in memory under `charge` (an
// estimate reserved before the read, grown to the batch when there is room)
// or a charge reserved now; otherwise to the session's spill file; and when
// no file takes it either, in memory past the budget, which is logged once
// per session.
struct Placement {
  ReadAheadCharge charge;
  std::optional<SpilledBatch> spilled;
  // The disk had no room either: the batch is not kept anywhere, and its
  // reader gets this instead.
  std::optional<AdbcError> refused = std::nullopt;
};

Placement Place(SessionResources& resources, ReadAheadBudget& budget,
                const arrow::RecordBatch& batch, std::optional<ReadAheadCharge> charge) {
  const uint64_t bytes = MemorySize(batch);
  if (charge && charge->try_settle(bytes))
    return {.charge = std::move(*charge), .spilled = std::nullopt};
  charge.reset();
  if (auto reserved = budget.reserve(bytes))
    return {.charge = std::move(*reserved), .spilled = std::nullopt};
  if (resources.spill_file) {
    auto written = resources.spill_file->write(batch);
    if (written)
      return {.charge = ReadAheadCharge(), .spilled = std::move(*written), .refused = std::nullopt};
    // Past the caller's disk, memory past the budget is no way out.
    if (SpillFile::RefusedForDisk(written.error()))
      return {
          .charge = ReadAheadCharge(), .spilled = std::nullopt, .refused = std::move(written).error()};
    if (resources.spill_file->first_failure()) {
      logging::Log(logging::Level::kWarn, "corvane_server",
                   "result batch kept in memory past the read-ahead budget",
                   {{"error", written.error().message()}});
    }
  }
  return {.charge = budget.hold(bytes), .spilled = std::nullopt};
}

// On the worker, right after a turn that read its batch from the reader:
// the batch kept for a repeat stays in memory if the budget has room for it
// now, otherwise goes to the spill file. Written with the entry unlocked; a
// batch replaced or charged meanwhile is left as it is.
void KeepWithinBudget(SessionResources& resources, const std::string& id) {
  if (!resources.read_ahead_budget) return;
  auto entry = FindResult(resources, id);
  if (!entry) return;
  backend::RecordBatchPtr batch;
  auto unplaced = [&](ResultEntry& result) -> ResultEntry::Delivery* {
    auto* reader_body = std::get_if<ResultEntry::ReaderBody>(&result.body);
    if (reader_body == nullptr || !reader_body->last_delivery) return nullptr;
    ResultEntry::Delivery& delivery = *reader_body->last_delivery;
    if (delivery.batch == nullptr || delivery.charge.active()) return nullptr;
    if (batch != nullptr && delivery.batch != batch) return nullptr;
    return &delivery;
  };
  {
    auto locked = (*entry)->lock();
    if (!locked) return;
    ResultEntry::Delivery* delivery = unplaced(**locked);
    if (delivery == nullptr) return;
    batch = delivery->batch;
  }
  Placement placed = Place(resources, *resources.read_ahead_budget, *batch, std::nullopt);
  // A batch delivered stays for its repeat, in memory when the disk has no
  // room.
  if (placed.refused) placed.charge = resources.read_ahead_budget->hold(MemorySize(*batch));
  auto locked = (*entry)->lock();
  if (!locked) return;
  ResultEntry::Delivery* delivery = unplaced(**locked);
  if (delivery == nullptr) return;
  delivery->charge = std::move(placed.charge);
  if (placed.spilled) {
    delivery->batch.reset();
    delivery->on_disk = std::move(placed.spilled);
  }
}

// The sending end of a claimed read ahead's read_ahead_done.
using ReadAheadSignal = runtime::ReplySender<bool>;

// Claims the read ahead of `body`, under its entry's lock.
ReadAheadSignal ClaimReadAhead(ResultEntry::ReaderBody& body) {
  auto [signal, done] = runtime::make_reply_channel<bool>();
  body.reading_ahead = true;
  body.read_ahead_done = std::make_unique<runtime::ReplyReceiver<bool>>(std::move(done));
  return std::move(signal);
}

// On the worker: reads the next batch of result `id` ahead of its turn, when
// the session's read-ahead budget has room for it; otherwise the turn that
// asks for the batch reads it. The `first` batch is read whatever the room,
// and kept on disk when the budget has none: a driver may have built it at
// execute, and would hold it otherwise. The entry is not locked while the driver
// reads, so that a turn served from an earlier read never waits for the
// driver: only worker jobs touch the reader, one at a time, and only worker
// jobs remove entries. An entry closed or invalidated meanwhile is gone, and
// so is what was read for it, with its charge. `signal` is the claim a turn
// made when it queued this read; a read that claims here makes its own.
void ReadAheadClaimed(SessionResources& resources, const std::string& id,
                      std::optional<ReadAheadSignal>& signal, bool first) {
  auto entry = FindResult(resources, id);
  if (!entry) return;
  backend::BatchReader* reader = nullptr;
  std::optional<ReadAheadCharge> charge;
  {
    auto locked = (*entry)->lock();
    if (!locked) return;
    auto* reader_body = std::get_if<ResultEntry::ReaderBody>(&(*locked)->body);
    if (reader_body == nullptr) return;
    reader_body->reading_ahead = false;
    if (!(*locked)->wants_read_ahead()) return;
    if (resources.read_ahead_budget) {
      charge = resources.read_ahead_budget->reserve(reader_body->last_batch_bytes);
      if (!charge && !first) return;
    }
    if (signal) {
      reader_body->reading_ahead = true;
    } else {
      signal.emplace(ClaimReadAhead(*reader_body));
    }
    reader_body->read_ahead_ticket = SessionWorker::current_ticket();
    reader = reader_body->reader.get();
  }
  // Cancellable as a call's read is: by the turn that waits for it and
  // gives up, or past its own deadline. Given up before it began, it reads
  // nothing, and the result's next read fails.
  Result<backend::RecordBatchPtr> batch = [&]() -> Result<backend::RecordBatchPtr> {
    if (!CancelThroughStatementOf(resources, **entry)) return std::unexpected(ReadCancelled());
    Result<backend::RecordBatchPtr> read = reader->next();
    if (!read && SessionWorker::current_job_cancelled()) return std::unexpected(ReadCancelled());
    return read;
  }();
  // Nothing is left to read ahead: the client's next call on this session
  // comes after its own pause.
  if (!batch || *batch == nullptr) SessionWorker::rest_after_job();
  // Placed before it is published, so that a turn never finds it in
  // memory past the budget.
  const uint64_t bytes = batch && *batch ? MemorySize(**batch) : 0;
  Placement placed;
  if (bytes > 0 && resources.read_ahead_budget) {
    placed = Place(resources, *resources.read_ahead_budget, **batch, std::move(charge));
  } else if (charge) {
    charge->settle(bytes);
    placed.charge = std::move(*charge);
  }
  auto locked = (*entry)->lock();
  if (!locked) return;
  auto& reader_body = std::get<ResultEntry::ReaderBody>((*locked)->body);
  reader_body.reading_ahead = false;
  if (bytes > 0) reader_body.last_batch_bytes = bytes;
  reader_body.read_ahead_charge = std::move(placed.charge);
  if (placed.refused) {
    // Neither memory nor the caller's disk has room for it: its reader is
    // told why, and the result ends there.
    reader_body.read_ahead = Result<backend::RecordBatchPtr>(std::unexpect, std::move(*placed.refused));
  } else if (placed.spilled) {
    reader_body.read_ahead_on_disk = std::move(placed.spilled);
  } else {
    reader_body.read_ahead = std::move(batch);
  }
}

// Whatever the read found, a turn waiting for it is told once the entry's
// lock is released.
void ReadAhead(SessionResources& resources, const std::string& id,
               std::optional<ReadAheadSignal> signal = std::nullopt, bool first = false) {
  ReadAheadClaimed(resources, id, signal, first);
  if (signal) signal->send(true);
}

// The follow-up of a job that answered a batch of result `id`: read the next
// one while the caller sends this one.
auto ReadAheadAfter(SessionResourcesPtr resources, std::string id) {
  return [resources = std::move(resources), id = std::move(id)](const auto& outcome) {
    const bool more = outcome.has_value() && *outcome != nullptr;
    return [resources, id, more] {
      if (more) {
        KeepWithinBudget(*resources, id);
        ReadAhead(*resources, id);
      } else {
        SessionWorker::rest_after_job();
      }
    };
  };
}

}  // namespace

namespace {

// Registers `result` under the result quota; the body of every
// registration job.
Result<RegisteredResult> RegisterResult(SessionResources& resources,
                                        std::optional<std::string> statement_id, QueryResult result,
                                        uint64_t quota, uint64_t max_state) {
  ResultEntry entry;
  entry.statement_id = std::move(statement_id);
  entry.schema = result.schema;
  if (auto* producer = std::get_if<ResultSource::Producer>(&result.source.source)) {
    auto state = producer->producer->encode_state();
    producer->producer.reset();
    if (!state) return std::unexpected(std::move(state).error());
    if (state->size() > max_state) return std::unexpected(StateOverLimit());
    entry.body = ResultEntry::ProducerBody{std::move(*state), producer->restore};
  } else {
    ResultEntry::ReaderBody body{};
    body.reader = std::move(std::get<ResultSource::Reader>(result.source.source).reader);
    body.budget = resources.read_ahead_budget;
    entry.body = std::move(body);
  }
  std::string id = new_uuid_v4();
  auto registry = resources.results.lock();
  if (!registry) return std::unexpected(std::move(registry).error());
  if ((*registry)->size() >= quota) return std::unexpected(quota_exceeded("result"));
  arrow::SchemaPtr schema = entry.schema;
  (**registry)[id] = std::make_shared<GuardedResultEntry>("result is poisoned", std::move(entry));
  return RegisteredResult{std::move(id), std::move(schema)};
}

// Removes the results of `statement_id` (released after the registry, on
// the worker).
Result<void> InvalidateStatementResults(SessionResources& resources, const std::string& statement_id) {
  std::vector<EntryPtr> removed;
  auto registry = resources.results.lock();
  if (!registry) return std::unexpected(std::move(registry).error());
  for (auto it = (*registry)->begin(); it != (*registry)->end();) {
    bool remove = false;
    {
      auto entry = it->second->lock();
      remove = !entry || ((*entry)->statement_id && *(*entry)->statement_id == statement_id);
    }
    if (remove) {
      removed.push_back(std::move(it->second));
      it = (*registry)->erase(it);
    } else {
      ++it;
    }
  }
  return {};
}

// The follow-up of a registration: read the first batch while the caller
// answers with the result's id.
auto ReadFirstAfter(SessionResourcesPtr resources) {
  return [resources = std::move(resources)](const Result<RegisteredResult>& outcome) {
    std::optional<std::string> id;
    if (outcome) id = outcome->first;
    return [resources, id = std::move(id)] {
      if (id) ReadAhead(*resources, *id, std::nullopt, /*first=*/true);
    };
  };
}

}  // namespace

Result<RegisteredResult> Session::insert_query_result(std::optional<std::string> statement_id,
                                                      QueryResult result) {
  return worker_->call_then(
      [resources = resources_, statement_id = std::move(statement_id), result = std::move(result),
       quota = limits_.max_results_per_session, max_state = max_producer_state_bytes_]() mutable {
        return RegisterResult(*resources, std::move(statement_id), std::move(result), quota, max_state);
      },
      ReadFirstAfter(resources_));
}

Result<RegisteredResult> Session::execute_into_result(std::string statement_id) {
  auto registered = worker_->call_then(
      [resources = resources_, statement_id = std::move(statement_id),
       quota = limits_.max_results_per_session,
       max_state = max_producer_state_bytes_]() mutable -> Result<RegisteredResult> {
        if (auto invalidated = InvalidateStatementResults(*resources, statement_id); !invalidated) {
          return std::unexpected(std::move(invalidated).error());
        }
        auto result = with_statement(*resources, statement_id,
                                     [](backend::BackendStatement& s) { return s.execute_query(); });
        if (!result) return std::unexpected(std::move(result).error());
        return RegisterResult(*resources, std::move(statement_id), std::move(*result), quota, max_state);
      },
      ReadFirstAfter(resources_));
  if (!registered) report_refusal(registered.error());
  return registered;
}

Result<RegisteredResult> Session::insert_statement_query_result(std::string statement_id,
                                                                QueryResult result) {
  if (auto invalidated = invalidate_statement_results(statement_id); !invalidated) {
    return std::unexpected(std::move(invalidated).error());
  }
  return insert_query_result(std::move(statement_id), std::move(result));
}

Result<void> Session::invalidate_statement_results(std::string statement_id) {
  return worker_->call([resources = resources_, statement_id = std::move(statement_id)]() -> Result<void> {
    return InvalidateStatementResults(*resources, statement_id);
  });
}

namespace {

// Runs `op(ResultEntry&)` on the caller's thread with the registry and the
// entry locked: the registry stays locked throughout, so that no reference
// to the entry is ever taken, nor released, on this thread.
template <typename R, typename Op>
Result<R> WithEntryInPlace(SessionResources& resources, const std::string& id, Op op) {
  auto registry = resources.results.lock();
  if (!registry) return std::unexpected(std::move(registry).error());
  auto found = (*registry)->find(id);
  if (found == (*registry)->end()) return std::unexpected(not_found("result"));
  auto locked = found->second->lock();
  if (!locked) return std::unexpected(std::move(locked).error());
  return op(**locked);
}

}  // namespace

Result<backend::RecordBatchPtr> Session::next_result(std::string result_id, int64_t sequence) {
  // A turn that needs no read of the driver is served here, without a job:
  // above all the batch that the worker read ahead, whose successor the
  // worker is then asked to read. A turn that finds the read ahead of its
  // batch still running waits for it (once) and looks again, rather than
  // queueing a job behind it.
  using Answer = std::optional<Result<backend::RecordBatchPtr>>;
  for (bool waited = false;; waited = true) {
    std::optional<ReadAheadSignal> claimed;
    uint64_t claimed_ticket = 0;
    std::unique_ptr<runtime::ReplyReceiver<bool>> running;
    uint64_t running_ticket = 0;
    Result<Answer> here = WithEntryInPlace<Answer>(*resources_, result_id, [&](ResultEntry& entry) {
      Answer answered = entry.next_without_reading(sequence);
      auto* reader_body = std::get_if<ResultEntry::ReaderBody>(&entry.body);
      if (answered && entry.wants_read_ahead() &&
          (!resources_->read_ahead_budget ||
           resources_->read_ahead_budget->has_room(reader_body->last_batch_bytes))) {
        // Claimed under the lock, so that one turn asks for the read; none
        // is queued that the budget would refuse.
        claimed.emplace(ClaimReadAhead(*reader_body));
        reader_body->read_ahead_ticket = claimed_ticket = worker_->issue_ticket();
      } else if (!answered && !waited && reader_body != nullptr && reader_body->reading_ahead) {
        running = std::move(reader_body->read_ahead_done);
        running_ticket = reader_body->read_ahead_ticket;
      }
      return answered;
    });
    if (!here) return std::unexpected(std::move(here).error());
    // Queued once the locks are released, so that the woken worker does not
    // wait for them. A queue that takes nothing more leaves the next turn to
    // read.
    if (claimed &&
        !worker_->post(
            [resources = resources_, id = result_id, signal = std::move(claimed)]() mutable {
              ReadAhead(*resources, id, std::move(signal));
            },
            claimed_ticket)) {
      (void)WithEntryInPlace<bool>(*resources_, result_id, [](ResultEntry& entry) {
        if (auto* reader_body = std::get_if<ResultEntry::ReaderBody>(&entry.body)) {
          reader_body->reading_ahead = false;
          reader_body->read_ahead_done.reset();
        }
        return true;
      });
    }
    if (*here) return std::move(**here);
    if (!running) break;
    if (auto done = worker_->await(std::move(*running), running_ticket); !done)
      return std::unexpected(std::move(done).error());
  }
  return worker_->call_then(
      [resources = resources_, id = result_id, sequence]() -> Result<backend::RecordBatchPtr> {
        auto entry = FindResult(*resources, id);
        if (!entry) return std::unexpected(std::move(entry).error());
        if (auto going = CancelThroughStatementOf(*resources, **entry); !going)
          return std::unexpected(std::move(going).error());
        auto locked = (*entry)->lock();
        if (!locked) return std::unexpected(std::move(locked).error());
        Result<backend::RecordBatchPtr> batch = (*locked)->next(sequence);
        // A read its caller gave up: the result's next read says so.
        if (!batch && SessionWorker::current_job_cancelled()) {
          if (auto* reader_body = std::get_if<ResultEntry::ReaderBody>(&(*locked)->body);
              reader_body != nullptr && reader_body->read_failure)
            reader_body->read_failure->error = ReadCancelled();
        }
        return batch;
      },
      ReadAheadAfter(resources_, result_id));
}

Result<ResultStreamStart> Session::open_result_stream(std::string result_id, int64_t start_sequence) {
  // Reads only what registration stored, so it needs no job.
  return WithEntryInPlace<ResultStreamStart>(
      *resources_, result_id, [&](ResultEntry& result) -> Result<ResultStreamStart> {
        if (auto* producer = std::get_if<ResultEntry::ProducerBody>(&result.body)) {
          if (start_sequence != 0) return std::unexpected(ProducerResumes());
          return ResultStreamStart{result.schema, producer->initial_state};
        }
        return ResultStreamStart{result.schema, std::nullopt};
      });
}

Result<void> Session::close_result(std::string result_id) {
  return worker_->call([resources = resources_, id = std::move(result_id)]() -> Result<void> {
    EntryPtr removed;
    auto registry = resources->results.lock();
    if (!registry) return std::unexpected(std::move(registry).error());
    auto node = (*registry)->extract(id);
    if (node.empty()) return std::unexpected(not_found("result"));
    removed = std::move(node.mapped());
    return {};
  });
}

Result<ProducedBatch> Session::next_produced_result(std::string result_id, int64_t sequence,
                                                    std::vector<uint8_t> state,
                                                    uint64_t max_batch_bytes) {
  return worker_->call([resources = resources_, id = std::move(result_id), sequence,
                        state = std::move(state), max_batch_bytes,
                        max_state = max_producer_state_bytes_]() mutable -> Result<ProducedBatch> {
    auto entry = FindResult(*resources, id);
    if (!entry) return std::unexpected(std::move(entry).error());
    // The turn itself, with the entry locked. A failure of the producer is
    // reported through `failed`, which closes the result below.
    std::optional<AdbcError> failed;
    Result<ProducedBatch> answer = [&]() -> Result<ProducedBatch> {
      auto locked = (*entry)->lock();
      if (!locked) return std::unexpected(std::move(locked).error());
      ResultEntry& result = **locked;
      auto* producer_body = std::get_if<ResultEntry::ProducerBody>(&result.body);
      if (producer_body == nullptr) return std::unexpected(not_found("producer result"));
      if (sequence != result.next_sequence && sequence != result.next_sequence - 1) {
        return backend::Fail(ADBC_STATUS_INVALID_ARGUMENT, "Invalid result sequence");
      }
      if (sequence == result.next_sequence && result.finished)
        return ProducedBatch{nullptr, std::move(state)};
      auto fail = [&](AdbcError error) -> Result<ProducedBatch> {
        failed = std::move(error);
        return std::unexpected(*failed);
      };
      auto producer = producer_body->restore(state, max_state);
      if (!producer) return fail(std::move(producer).error());
      auto batch = (*producer)->next_batch();
      if (!batch) return fail(std::move(batch).error());
      if (*batch == nullptr) {
        result.finished = true;
        return ProducedBatch{nullptr, std::move(state)};
      }
      if (!arrow::SchemaEquals((*batch)->schema(), result.schema)) {
        return fail(backend::MakeAdbcError(ADBC_STATUS_INVALID_DATA, "Result schema changed"));
      }
      if (MemorySize(**batch) > max_batch_bytes) {
        return fail(backend::MakeAdbcError(ADBC_STATUS_INVALID_DATA,
                                           "Result batch exceeds configured limit"));
      }
      auto next_state = (*producer)->encode_state();
      if (!next_state) return fail(std::move(next_state).error());
      if (next_state->size() > max_state) return fail(StateOverLimit());
      result.next_sequence = std::max(result.next_sequence, sequence + 1);
      return ProducedBatch{std::move(*batch), std::move(*next_state)};
    }();
    if (!failed) return answer;
    // A failed turn closes the result (entry lock released above).
    EntryPtr removed;
    auto registry = resources->results.lock();
    if (!registry) return std::unexpected(std::move(registry).error());
    auto found = (*registry)->find(id);
    if (found != (*registry)->end() && found->second == *entry) {
      removed = std::move(found->second);
      (*registry)->erase(found);
    }
    return answer;
  });
}

}  // namespace corvane_server::session
