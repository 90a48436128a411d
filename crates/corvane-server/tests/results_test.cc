// Result cursors: sequence scripts over reader results, the result quota,
// invalidation per statement, and producer turns.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "corvane_server/session/session.h"
#include "corvane_server/session/spill_file.h"
#include "manual_env.h"
#include "session_fixtures.h"

namespace corvane_server::session {
namespace {

using corvane_server::testing::FakeConnection;
using corvane_server::testing::Int64Batch;
using corvane_server::testing::MakeSessionWith;
using corvane_server::testing::ReaderResult;
using corvane_server::testing::Values;

SessionPtr NewSession(uint64_t max_results = 64) {
  SessionLimits limits;
  limits.max_results_per_session = max_results;
  return MakeSessionWith(std::make_unique<FakeConnection>(), limits);
}

// One read of a script: the sequence asked for and what it answers - the
// values of the batch, the end (empty optional with no error), or an error.
struct Step {
  int64_t sequence;
  std::optional<std::vector<int64_t>> values;  // nullopt with status OK: the end
  AdbcStatusCode status = ADBC_STATUS_OK;
  std::string message;
};

Step Batch(int64_t sequence, std::vector<int64_t> values) { return {sequence, std::move(values)}; }
Step End(int64_t sequence) { return {sequence, std::nullopt}; }
Step Error(int64_t sequence, AdbcStatusCode status, std::string message) {
  return {sequence, std::nullopt, status, std::move(message)};
}

TEST(ResultCursor, SequenceScripts) {
  using Items = std::vector<corvane_server::testing::ScriptedReader::Item>;
  const Items three = {Int64Batch({0}), Int64Batch({1}), Int64Batch({2})};
  const Items failing = {Int64Batch({0}), AdbcError(ADBC_STATUS_IO, "disk gone")};
  struct Case {
    const char* name;
    Items items;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"read to the end and past it",
       three,
       {Batch(0, {0}), Batch(1, {1}), Batch(2, {2}), End(3), End(3),
        Error(2, ADBC_STATUS_INVALID_STATE, "invalid result sequence: expected 3, got 2")}},
      {"repeat the last delivery",
       three,
       {Batch(0, {0}), Batch(1, {1}), Batch(1, {1}),
        Error(0, ADBC_STATUS_INVALID_STATE, "invalid result sequence: expected 2, got 0"),
        Batch(2, {2})}},
      {"first read ahead of 0",
       three,
       {Error(1, ADBC_STATUS_INVALID_STATE, "invalid result sequence: expected 0, got 1"), Batch(0, {0})}},
      {"reader failure is kept",
       failing,
       {Batch(0, {0}), Error(1, ADBC_STATUS_INTERNAL, "disk gone"),
        Error(1, ADBC_STATUS_INTERNAL, "disk gone"), Batch(0, {0}),
        Error(2, ADBC_STATUS_INVALID_STATE, "invalid result sequence: expected 1, got 2")}},
      {"empty result",
       {},
       {End(0), End(0), Error(1, ADBC_STATUS_INVALID_STATE, "invalid result sequence: expected 0, got 1")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionPtr session = NewSession();
    auto registered = session->insert_query_result(std::nullopt, ReaderResult(c.items));
    ASSERT_TRUE(registered.has_value());
    EXPECT_EQ(registered->first.size(), 36u);
    for (const Step& step : c.steps) {
      SCOPED_TRACE("sequence " + std::to_string(step.sequence));
      auto read = session->next_result(registered->first, step.sequence);
      if (step.status != ADBC_STATUS_OK) {
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error().status(), step.status);
        EXPECT_EQ(read.error().message(), step.message);
      } else if (step.values) {
        ASSERT_TRUE(read.has_value()) << read.error().ToString();
        ASSERT_NE(*read, nullptr);
        EXPECT_EQ(Values(**read), *step.values);
      } else {
        ASSERT_TRUE(read.has_value()) << read.error().ToString();
        EXPECT_EQ(*read, nullptr);
      }
    }
  }
}

TEST(ResultCursor, QuotaCountsFinishedResultsUntilClosed) {
  SessionPtr session = NewSession(2);
  auto first = session->insert_query_result(std::string("stmt-a"), ReaderResult({}));
  auto catalog = session->insert_query_result(std::nullopt, ReaderResult({}));
  ASSERT_TRUE(first && catalog);
  EXPECT_EQ(session->next_result(first->first, 0).value_or(Int64Batch({9})), nullptr);  // exhausted
  auto over = session->insert_query_result(std::nullopt, ReaderResult({}));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "result quota exceeded");
  EXPECT_EQ(over.error().status(), ADBC_STATUS_INVALID_STATE);

  // A new result of stmt-a replaces the old one (which frees its slot first);
  // the catalog result stays.
  auto replaced = session->insert_statement_query_result("stmt-a", ReaderResult({Int64Batch({5})}));
  ASSERT_TRUE(replaced.has_value()) << replaced.error().ToString();
  EXPECT_EQ(session->next_result(first->first, 0).error().message(), "result was not found");
  EXPECT_TRUE(session->open_result_stream(catalog->first, 0).has_value());

  ASSERT_TRUE(session->close_result(catalog->first).has_value());
  EXPECT_EQ(session->close_result(catalog->first).error().message(), "result was not found");
  EXPECT_TRUE(session->insert_query_result(std::nullopt, ReaderResult({})).has_value());
  ASSERT_TRUE(session->invalidate_statement_results("stmt-b").has_value());
  EXPECT_EQ(Values(**session->next_result(replaced->first, 0)), std::vector<int64_t>{5});
  ASSERT_TRUE(session->invalidate_statement_results("stmt-a").has_value());
  EXPECT_EQ(session->next_result(replaced->first, 0).error().message(), "result was not found");
}

// A reader of `count` one-value batches that records, under a lock, the
// thread of every read and of its release, and keeps a weak reference to
// each batch it handed out.
struct ReadLog {
  std::mutex mu;
  std::vector<std::string> read_threads;
  std::string released_on;
  std::vector<std::weak_ptr<const arrow::RecordBatch>> handed_out;
};

class LoggingReader : public backend::BatchReader {
 public:
  LoggingReader(int64_t count, std::shared_ptr<ReadLog> log)
      : count_(count), log_(std::move(log)) {}
  ~LoggingReader() override {
    std::lock_guard lock(log_->mu);
    log_->released_on = runtime::current_thread_name();
  }
  arrow::SchemaPtr schema() const override { return corvane_server::testing::ValueSchema(); }
  Result<backend::RecordBatchPtr> next() override {
    std::lock_guard lock(log_->mu);
    log_->read_threads.push_back(runtime::current_thread_name());
    if (next_ >= count_) return backend::RecordBatchPtr();
    backend::RecordBatchPtr batch = Int64Batch({next_++});
    log_->handed_out.push_back(batch);
    return batch;
  }

 private:
  int64_t count_;
  int64_t next_ = 0;
  std::shared_ptr<ReadLog> log_;
};

// Returns once every job queued before it has run.
void AwaitWorker(Session& session) {
  ASSERT_TRUE(session.worker().call([] { return Result<int>(0); }).has_value());
}

TEST(ResultCursor, TheWorkerReadsOneBatchAheadAndCloseDropsIt) {
  SessionPtr session = NewSession();
  auto log = std::make_shared<ReadLog>();
  QueryResult result{corvane_server::testing::ValueSchema(),
                     ResultSource{ResultSource::Reader{std::make_unique<LoggingReader>(4, log)}}};
  auto registered = session->insert_query_result(std::nullopt, std::move(result));
  ASSERT_TRUE(registered.has_value());
  const std::string& id = registered->first;

  // Registered: batch 0 is read ahead, and no further.
  AwaitWorker(*session);
  {
    std::lock_guard lock(log->mu);
    EXPECT_EQ(log->read_threads.size(), 1u);
  }
  // Each delivery has the worker read the next batch, one at a time; the
  // last delivery can be asked again.
  for (int64_t sequence = 0; sequence < 2; ++sequence) {
    auto read = session->next_result(id, sequence);
    ASSERT_TRUE(read.has_value()) << read.error().ToString();
    EXPECT_EQ(Values(**read), std::vector<int64_t>{sequence});
    AwaitWorker(*session);
    std::lock_guard lock(log->mu);
    EXPECT_EQ(log->read_threads.size(), static_cast<size_t>(sequence + 2));
  }
  EXPECT_EQ(Values(**session->next_result(id, 1)), std::vector<int64_t>{1});
  {
    std::lock_guard lock(log->mu);
    EXPECT_EQ(log->read_threads.size(), 3u);
    for (const std::string& thread : log->read_threads)
      EXPECT_EQ(thread, SessionWorker::kThreadName);
    ASSERT_EQ(log->handed_out.size(), 3u);
    EXPECT_FALSE(log->handed_out[2].expired());  // batch 2, read ahead
  }

  // Closing drops what was read ahead and releases the reader on the worker.
  ASSERT_TRUE(session->close_result(id).has_value());
  AwaitWorker(*session);
  std::lock_guard lock(log->mu);
  EXPECT_TRUE(log->handed_out[2].expired());
  EXPECT_EQ(log->released_on, SessionWorker::kThreadName);
  EXPECT_EQ(log->read_threads.size(), 3u);
}

// The batches that readers of one session handed out, held weakly.
struct HandedOut {
  std::mutex mu;
  std::vector<std::weak_ptr<const arrow::RecordBatch>> batches;
};

// A reader of `count` batches of `rows` values: batch k holds k * rows up to
// (k + 1) * rows - 1.
class SizedReader : public backend::BatchReader {
 public:
  SizedReader(int64_t count, int64_t rows, std::shared_ptr<HandedOut> handed)
      : count_(count), rows_(rows), handed_(std::move(handed)) {}
  arrow::SchemaPtr schema() const override { return corvane_server::testing::ValueSchema(); }
  Result<backend::RecordBatchPtr> next() override {
    if (next_ >= count_) return backend::RecordBatchPtr();
    std::vector<int64_t> values(static_cast<size_t>(rows_));
    for (int64_t i = 0; i < rows_; ++i) values[static_cast<size_t>(i)] = next_ * rows_ + i;
    ++next_;
    backend::RecordBatchPtr batch = Int64Batch(values);
    std::lock_guard lock(handed_->mu);
    handed_->batches.push_back(batch);
    return batch;
  }

 private:
  const int64_t count_;
  const int64_t rows_;
  int64_t next_ = 0;
  std::shared_ptr<HandedOut> handed_;
};

// The bytes a batch's buffers were allocated with.
uint64_t BytesOf(const arrow::RecordBatch& batch) {
  uint64_t total = 0;
  for (int i = 0; i < batch.num_columns(); ++i) {
    for (const arrow::BufferPtr& buffer : batch.column(i)->data()->buffers) {
      if (buffer)
        total += static_cast<uint64_t>(std::max(buffer->allocation_capacity(), buffer->size()));
    }
  }
  return total;
}

// What half-read results hold, counted in bytes by the batches the readers
// handed out that are still alive: every batch a result keeps (the batch it
// delivered last, for a repeat, and one read ahead of its reader) is in
// memory within the session's share, or in the session's spill file. The
// share's count is every one of those bytes, however many results there
// are; a repeat is answered from either place; and read on, each result
// still delivers every batch in order, after which nothing is held anywhere.
TEST(ResultCursor, HalfReadResultsKeepTheirBatchesWithinTheShareOrOnDisk) {
  constexpr int64_t kRows = 1024;
  constexpr int64_t kBatches = 4;
  const uint64_t batch_bytes = BytesOf(*Int64Batch(std::vector<int64_t>(kRows)));
  std::vector<int64_t> first_batch(kRows);
  std::iota(first_batch.begin(), first_batch.end(), 0);
  for (int results : {4, 16, 60}) {
    SCOPED_TRACE(std::to_string(results) + " results");
    // A share of eight batches.
    ReadAheadBudgetPtr process =
        ReadAheadBudget::Process(batch_bytes * 8 * ReadAheadBudget::kSessionShareDivisor);
    ReadAheadBudgetPtr share = ReadAheadBudget::SessionShare(process);
    SessionPtr session = NewSession();
    session->resources()->read_ahead_budget = share;
    SpillFilePtr spill = SpillFile::In(runtime::Env::Default()->temp_directory());
    session->resources()->spill_file = spill;
    auto handed = std::make_shared<HandedOut>();
    auto alive_bytes = [&] {
      uint64_t total = 0;
      std::lock_guard lock(handed->mu);
      for (const auto& weak : handed->batches) {
        if (backend::RecordBatchPtr batch = weak.lock()) total += BytesOf(*batch);
      }
      return total;
    };
    // Batches of this size take one chunk each.
    auto on_disk = [&] { return spill->bytes_held() / SpillFile::kChunkBytes; };
    std::vector<std::string> ids;
    for (int i = 0; i < results; ++i) {
      QueryResult result{
          corvane_server::testing::ValueSchema(),
          ResultSource{ResultSource::Reader{std::make_unique<SizedReader>(kBatches, kRows, handed)}}};
      auto registered = session->insert_query_result(std::nullopt, std::move(result));
      ASSERT_TRUE(registered.has_value()) << registered.error().ToString();
      ids.push_back(registered->first);
    }
    // Every first batch is read at once, into the share or onto disk.
    AwaitWorker(*session);
    EXPECT_EQ(alive_bytes() / batch_bytes + on_disk(), static_cast<uint64_t>(results));
    for (const std::string& id : ids) {
      auto read = session->next_result(id, 0);
      ASSERT_TRUE(read.has_value()) << read.error().ToString();
      EXPECT_EQ(Values(**read).front(), 0);
    }
    AwaitWorker(*session);

    const uint64_t kept = static_cast<uint64_t>(results) * batch_bytes;
    const uint64_t held = alive_bytes();
    EXPECT_EQ(held, share->held());
    EXPECT_EQ(process->held(), share->held());
    EXPECT_LE(held, share->limit());
    EXPECT_GE(held / batch_bytes + on_disk(), static_cast<uint64_t>(results));
    // Within the share, every result reads ahead as it always did, and
    // nothing goes to disk.
    if (2 * kept <= share->limit()) {
      EXPECT_EQ(held, 2 * kept);
      EXPECT_EQ(on_disk(), 0u);
    }
    // A repeat is answered from the kept batch, in memory or on disk, and
    // reads nothing from the reader.
    for (const std::string& id : ids) {
      auto repeat = session->next_result(id, 0);
      ASSERT_TRUE(repeat.has_value()) << repeat.error().ToString();
      EXPECT_EQ(Values(**repeat), first_batch);
    }
    AwaitWorker(*session);
    EXPECT_EQ(alive_bytes(), held);
    // A result closed half-read gives back what it held.
    const uint64_t disk_before = on_disk();
    ASSERT_TRUE(session->close_result(ids.back()).has_value());
    ids.pop_back();
    AwaitWorker(*session);
    EXPECT_EQ(alive_bytes(), share->held());
    EXPECT_LT(share->held() / batch_bytes + on_disk(), held / batch_bytes + disk_before);

    for (const std::string& id : ids) {
      for (int64_t sequence = 1; sequence < kBatches; ++sequence) {
        auto read = session->next_result(id, sequence);
        ASSERT_TRUE(read.has_value()) << read.error().ToString();
        ASSERT_NE(*read, nullptr);
        EXPECT_EQ(Values(**read).front(), sequence * kRows);
        EXPECT_LE(share->held(), share->limit());
      }
      auto end = session->next_result(id, kBatches);
      ASSERT_TRUE(end.has_value()) << end.error().ToString();
      EXPECT_EQ(*end, nullptr);
    }
    AwaitWorker(*session);
    EXPECT_EQ(alive_bytes(), 0u);
    EXPECT_EQ(share->held(), 0u);
    EXPECT_EQ(process->held(), 0u);
    EXPECT_EQ(spill->bytes_held(), 0u);
  }
}

// The spill file keeps batches of any size and reads them back as they
// were; the chunks of a batch that goes are taken again, the lowest first,
// and the file holds only what its batches take.
TEST(SpillFile, KeepsBatchesAndGivesTheirRoomBack) {
  SpillFilePtr spill = SpillFile::In(runtime::Env::Default()->temp_directory());
  auto values = [](int64_t count, int64_t from) {
    std::vector<int64_t> v(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i) v[static_cast<size_t>(i)] = from + i;
    return v;
  };
  // 2.5 MiB of values: three chunks; then one.
  const std::vector<int64_t> large = values(327680, 7);
  auto first = spill->write(*Int64Batch(large));
  ASSERT_TRUE(first.has_value()) << first.error().ToString();
  auto second = spill->write(*Int64Batch({1, 2, 3}));
  ASSERT_TRUE(second.has_value()) << second.error().ToString();
  EXPECT_EQ(spill->bytes_held(), 4 * SpillFile::kChunkBytes);
  EXPECT_GT(first->bytes(), large.size() * 8);

  for (int round = 0; round < 2; ++round) {
    auto read = first->read();
    ASSERT_TRUE(read.has_value()) << read.error().ToString();
    EXPECT_EQ(Values(**read), large);
  }
  // The large batch goes; a new one takes its chunks again.
  *first = SpilledBatch();
  EXPECT_EQ(spill->bytes_held(), SpillFile::kChunkBytes);
  auto third = spill->write(*Int64Batch(values(200000, -5)));
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(spill->bytes_held(), 3 * SpillFile::kChunkBytes);
  EXPECT_EQ(Values(**second->read()), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(Values(**third->read()), values(200000, -5));
  *second = SpilledBatch();
  *third = SpilledBatch();
  EXPECT_EQ(spill->bytes_held(), 0u);
}

// A reader of one-value batches whose reads after the first wait until the
// test lets each one through, and tell when they have begun.
class GatedReader : public backend::BatchReader {
 public:
  explicit GatedReader(int64_t count) : count_(count) {}
  arrow::SchemaPtr schema() const override { return corvane_server::testing::ValueSchema(); }
  Result<backend::RecordBatchPtr> next() override {
    std::unique_lock lock(mu_);
    if (next_ > 0) {
      ++begun_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return allowed_ >= begun_; });
    }
    if (next_ >= count_) return backend::RecordBatchPtr();
    return Int64Batch({next_++});
  }
  void await_begun(int reads) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return begun_ >= reads; });
  }
  void allow_one() {
    std::lock_guard lock(mu_);
    ++allowed_;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  const int64_t count_;
  int64_t next_ = 0;
  int begun_ = 0;
  int allowed_ = 0;
};

// A turn whose batch the worker is still reading ahead waits for that read,
// queueing no job behind it, and within the driver-operation timeout.
TEST(ResultCursor, ATurnWaitsForTheReadAheadOfItsBatchWithoutAJob) {
  auto env = std::make_shared<corvane_server::testing::ManualEnv>();
  SessionPtr session = MakeSessionWith(std::make_unique<FakeConnection>(), SessionLimits{}, {},
                                       std::chrono::seconds(30), env);
  auto owned = std::make_unique<GatedReader>(2);
  GatedReader& reader = *owned;
  QueryResult result{corvane_server::testing::ValueSchema(),
                     ResultSource{ResultSource::Reader{std::move(owned)}}};
  auto registered = session->insert_query_result(std::nullopt, std::move(result));
  ASSERT_TRUE(registered.has_value());
  const std::string id = registered->first;

  // Delivering batch 0 has the worker read batch 1, which waits.
  AwaitWorker(*session);
  ASSERT_EQ(Values(**session->next_result(id, 0)), std::vector<int64_t>{0});
  reader.await_begun(1);
  Result<backend::RecordBatchPtr> first(nullptr);
  std::thread turn([&] { first = session->next_result(id, 1); });
  env->advance_when_waiting(runtime::Duration::zero());
  EXPECT_EQ(session->worker().jobs_waiting(), 0u);
  reader.allow_one();
  turn.join();
  ASSERT_TRUE(first.has_value()) << first.error().ToString();
  EXPECT_EQ(Values(**first), std::vector<int64_t>{1});

  // The end, read ahead after batch 1, takes longer than the timeout: the
  // turn fails as a job would, and the end is there for the next turn.
  reader.await_begun(2);
  Result<backend::RecordBatchPtr> late(nullptr);
  turn = std::thread([&] { late = session->next_result(id, 2); });
  env->advance_when_waiting(std::chrono::seconds(30));
  turn.join();
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().status(), ADBC_STATUS_TIMEOUT);
  EXPECT_EQ(late.error().message(), "downstream operation exceeded 30s");
  reader.allow_one();
  AwaitWorker(*session);
  auto end = session->next_result(id, 2);
  ASSERT_TRUE(end.has_value()) << end.error().ToString();
  EXPECT_EQ(*end, nullptr);
}

// A producer whose state is [next index, padding...]; what it does is steered
// by the globals below (restore is a plain function).
struct ProducerScript {
  int64_t batches = 2;
  size_t state_size = 1;
  int64_t other_schema_at = -1;
  int64_t wide_batch_at = -1;
  bool restore_fails = false;
};
ProducerScript g_script;
int g_restores = 0;

class CountingProducer : public ResultProducer {
 public:
  explicit CountingProducer(uint8_t next) : next_(next) {}
  backend::Result<backend::RecordBatchPtr> next_batch() override {
    if (next_ >= g_script.batches) return backend::RecordBatchPtr();
    const int64_t index = next_++;
    if (index == g_script.other_schema_at) {
      return Int64Batch({index}, arrow::schema({arrow::field("other", arrow::int64())}));
    }
    if (index == g_script.wide_batch_at) return Int64Batch(std::vector<int64_t>(100, index));
    return Int64Batch({index});
  }
  backend::Result<std::vector<uint8_t>> encode_state() override {
    std::vector<uint8_t> state(g_script.state_size, 0);
    state[0] = next_;
    return state;
  }

 private:
  uint8_t next_;
};

backend::Result<std::unique_ptr<ResultProducer>> RestoreCounting(const std::vector<uint8_t>& state,
                                                                 uint64_t) {
  ++g_restores;
  if (g_script.restore_fails) return backend::Fail(ADBC_STATUS_INVALID_DATA, "state is corrupt");
  return std::unique_ptr<ResultProducer>(std::make_unique<CountingProducer>(state.at(0)));
}

QueryResult ProducerResult() {
  return QueryResult{
      corvane_server::testing::ValueSchema(),
      ResultSource{ResultSource::Producer{std::make_unique<CountingProducer>(0), RestoreCounting}}};
}

uint64_t CapacityOf(const arrow::RecordBatch& batch) {
  uint64_t total = 0;
  for (int i = 0; i < batch.num_columns(); ++i) {
    for (const auto& buffer : batch.column(i)->data()->buffers) {
      if (buffer) total += static_cast<uint64_t>(buffer->allocation_capacity());
    }
  }
  return total;
}

class ProducerResultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_script = ProducerScript{};
    g_restores = 0;
    session = NewSession();
  }
  std::string Register() {
    auto registered = session->insert_query_result(std::nullopt, ProducerResult());
    EXPECT_TRUE(registered.has_value());
    return registered ? registered->first : "";
  }
  SessionPtr session;
  const uint64_t kNoLimit = 268435456;
};

TEST_F(ProducerResultTest, TurnsRepeatsAndTheEnd) {
  const std::string id = Register();
  EXPECT_EQ(session->next_result(id, 0).error().message(),
            "Producer results resume from continuation tokens");
  EXPECT_EQ(session->open_result_stream(id, 1).error().message(),
            "Producer results resume from continuation tokens");
  auto start = session->open_result_stream(id, 0);
  ASSERT_TRUE(start.has_value());
  ASSERT_TRUE(start->producer_state.has_value());
  EXPECT_EQ(*start->producer_state, std::vector<uint8_t>{0});

  auto turn0 = session->next_produced_result(id, 0, *start->producer_state, kNoLimit);
  ASSERT_TRUE(turn0.has_value()) << turn0.error().ToString();
  auto turn1 = session->next_produced_result(id, 1, turn0->state, kNoLimit);
  ASSERT_TRUE(turn1.has_value());
  EXPECT_EQ(Values(*turn1->batch), std::vector<int64_t>{1});
  for (int64_t bad : {0, 3}) {
    auto refused = session->next_produced_result(id, bad, turn1->state, kNoLimit);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "Invalid result sequence");
    EXPECT_EQ(refused.error().status(), ADBC_STATUS_INVALID_ARGUMENT);
  }
  auto again = session->next_produced_result(id, 1, turn0->state, kNoLimit);  // a lost answer, repeated
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(Values(*again->batch), std::vector<int64_t>{1});

  auto end = session->next_produced_result(id, 2, turn1->state, kNoLimit);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->batch, nullptr);
  EXPECT_EQ(end->state, turn1->state);
  const int restores = g_restores;
  auto after_end = session->next_produced_result(id, 2, turn1->state, kNoLimit);
  ASSERT_TRUE(after_end.has_value());
  EXPECT_EQ(after_end->batch, nullptr);
  EXPECT_EQ(g_restores, restores) << "a finished producer is not restored again";

  auto reader_result = session->insert_query_result(std::nullopt, ReaderResult({}));
  EXPECT_EQ(session->next_produced_result(reader_result->first, 0, {}, kNoLimit).error().message(),
            "producer result was not found");
}

TEST_F(ProducerResultTest, FailedTurnsCloseTheResult) {
  const uint64_t narrow = CapacityOf(*Int64Batch({0}));
  const uint64_t wide = CapacityOf(*Int64Batch(std::vector<int64_t>(100, 0)));
  struct Case {
    const char* name;
    ProducerScript script;
    uint64_t max_batch_bytes;
    std::string message;  // "" : delivered
  };
  const std::vector<Case> cases = {
      {"other schema", {.other_schema_at = 0}, kNoLimit, "Result schema changed"},
      {"batch exactly at the limit", {.wide_batch_at = 0}, wide, ""},
      {"batch one byte over", {.wide_batch_at = 0}, wide - 1, "Result batch exceeds configured limit"},
      {"narrow batch over", {}, narrow - 1, "Result batch exceeds configured limit"},
      {"restore fails", {.restore_fails = true}, kNoLimit, "state is corrupt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_script = ProducerScript{};
    const std::string id = Register();
    g_script = c.script;
    auto turn = session->next_produced_result(id, 0, {0}, c.max_batch_bytes);
    if (c.message.empty()) {
      EXPECT_TRUE(turn.has_value()) << turn.error().ToString();
      continue;
    }
    ASSERT_FALSE(turn.has_value());
    EXPECT_EQ(turn.error().message(), c.message);
    EXPECT_EQ(session->open_result_stream(id, 0).error().message(), "result was not found");
  }
}

TEST_F(ProducerResultTest, StateLimitIsInclusive) {
  g_script.state_size = 65536;
  const std::string id = Register();
  ASSERT_FALSE(id.empty()) << "an initial state of exactly 65536 bytes registers";
  auto turn = session->next_produced_result(id, 0, std::vector<uint8_t>(65536, 0), 268435456);
  ASSERT_TRUE(turn.has_value());
  EXPECT_EQ(turn->state.size(), 65536u);

  g_script.state_size = 65537;
  auto refused = session->insert_query_result(std::nullopt, ProducerResult());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Result producer state exceeds configured limit");
  EXPECT_EQ(refused.error().status(), ADBC_STATUS_INVALID_DATA);
  auto over = session->next_produced_result(id, 1, turn->state, 268435456);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "Result producer state exceeds configured limit");
  EXPECT_EQ(session->open_result_stream(id, 0).error().message(), "result was not found");
}

}  // namespace
}  // namespace corvane_server::session
