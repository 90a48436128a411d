// The bind-upload spooler (byte accounting, failures, cancel and the staged
// file's life) and the session's bind uploads reaching SQLite.
#include "corvane_server/bind_upload/bind_upload.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "corvane_server/backend/driver_manager_backend.h"
#include "corvane_server/runtime/threads.h"
#include "corvane_server/session/manager.h"
#include "driver_paths.h"
#include "session_fixtures.h"
#include "test_support/shape.h"

namespace corvane_server::bind_upload {

using corvane_server::testing::OpenFileNames;
using corvane_server::testing::OpenFilesIn;

namespace {

using namespace std::chrono_literals;
using corvane_server::testing::Int64Batch;
using corvane_server::testing::ValueSchema;
using corvane_server::testing::Values;

// Runs the spooler in a private temporary directory, so a staged file left open or a name left
// behind belongs to the test at hand. A test may return while a spooler is still ending; TearDown
// waits for it before it counts open files, since a count taken earlier could still see the
// spooler's descriptor.
class SpoolerTest : public ::testing::Test {
 protected:
  void SetUp() override { baseline_ = runtime::live_detached_threads(); }
  void TearDown() override {
    // Every detached thread, not only down to the count at the start: a
    // thread of an earlier test ending meanwhile must not hide a spooler.
    EXPECT_TRUE(runtime::wait_for_detached_threads(0, 10s));
    EXPECT_EQ(OpenFilesIn(dir.path()), 0u);
    // An empty directory doesn't prove that no file is staged: the staged file has no name here
    // even while an upload holds it open. That is why the tests count open files with OpenFilesIn
    // and this check covers names alone.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "nothing is ever named in the directory";
  }
  // Uses EXPECT because a gtest ASSERT can't be used in a function that returns a value. The
  // upload is moved out of the result, so the caller is its owner and must finish, cancel or drop
  // it, or the wait in TearDown runs out.
  BindUpload Start(uint64_t max_bytes) {
    auto upload = BindUpload::start_in(dir.path(), ValueSchema(), max_bytes);
    EXPECT_TRUE(upload.has_value());
    return std::move(*upload);
  }
  // Total staged bytes after the schema and one batch of `values`, read off
  // the limit message of an upload whose limit is 0.
  uint64_t StagedSize(const std::vector<int64_t>& values) {
    // With a limit of 0 any staged byte is too many, so the push must be refused, and its message
    // carries the byte count. Measuring the size this way keeps the tests free of a fixed number
    // for the encoded schema and batch.
    BindUpload upload = Start(0);
    auto refused = upload.push(Int64Batch(values));
    EXPECT_FALSE(refused.has_value());
    const std::string message = refused.error().message();
    const auto numbers =
        test_support::FitShape(message, "bind stream exceeds the 0 byte limit (# bytes)");
    EXPECT_TRUE(numbers) << message;
    BindUpload::cancel(std::move(upload));
    return numbers ? numbers->at(0) : 0;
  }

  corvane_server::testing::TempDir dir;
  size_t baseline_ = 0;
};

TEST_F(SpoolerTest, TheLimitCountsEveryByteAndTheEndMarkerComesLast) {
  // The limits below are set around this size. If it were 400, a limit of 400 would let the push
  // through and fail the finish at 408, while a limit of 399 would refuse the push at 400.
  const uint64_t staged = StagedSize({1, 2, 3});
  // The 8 extra bytes are the end marker of an Arrow IPC stream: a four-byte continuation mark and
  // a four-byte zero length. The finish writes it, so it counts towards the limit like the data
  // before it.
  const std::string over_limit = "bind stream exceeds the " + std::to_string(staged) +
                                 " byte limit (" + std::to_string(staged + 8) + " bytes)";
  {
    SCOPED_TRACE("exactly at the limit after the push, over it with the end marker");
    BindUpload upload = Start(staged);
    // A total equal to the limit is still accepted; only going past it is an error. This push
    // therefore has to succeed for the finish to be the step that fails.
    ASSERT_TRUE(upload.push(Int64Batch({1, 2, 3})).has_value());
    auto finished = BindUpload::finish(std::move(upload));
    ASSERT_FALSE(finished.has_value());
    EXPECT_EQ(finished.error().message(), over_limit);
    EXPECT_EQ(finished.error().status(), ADBC_STATUS_INVALID_DATA);
    // The failed upload's spooler closes its file as it ends, on its own thread.
    ASSERT_TRUE(runtime::wait_for_detached_threads(0, 10s));
  }
  {
    SCOPED_TRACE("the failure stays for every later push and the finish");
    BindUpload upload = Start(staged - 1);
    auto first = upload.push(Int64Batch({1, 2, 3}));
    ASSERT_FALSE(first.has_value());
    const std::string message = first.error().message();
    EXPECT_EQ(message, "bind stream exceeds the " + std::to_string(staged - 1) + " byte limit (" +
                           std::to_string(staged) + " bytes)");
    // The small batch must return the first message word for word, with the same byte count. A
    // failed upload keeps its first error and doesn't go on counting.
    EXPECT_EQ(upload.push(Int64Batch({4})).error().message(), message);
    EXPECT_EQ(BindUpload::finish(std::move(upload)).error().message(), message);
    ASSERT_TRUE(runtime::wait_for_detached_threads(0, 10s));
  }
  {
    SCOPED_TRACE("room for the end marker: the staged batches read back in order");
    BindUpload upload = Start(1 << 20);
    ASSERT_TRUE(upload.push(Int64Batch({1, 2})).has_value());
    ASSERT_TRUE(upload.push(Int64Batch({3})).has_value());
    auto reader = BindUpload::finish(std::move(upload));
    ASSERT_TRUE(reader.has_value()) << reader.error().ToString();
    EXPECT_TRUE((*reader)->schema()->Equals(*ValueSchema()));
    EXPECT_EQ(OpenFilesIn(dir.path()), 1u) << "the reader owns the staged file";
    EXPECT_EQ(Values(**(*reader)->next()), (std::vector<int64_t>{1, 2}));
    EXPECT_EQ(Values(**(*reader)->next()), std::vector<int64_t>{3});
    // A null batch without an error marks the end of the stream, so nothing follows the two
    // batches that were pushed.
    EXPECT_EQ(*(*reader)->next(), nullptr);
    // After a successful finish the file's life is tied to the reader. Destroying the reader
    // closes it at once, which is why the count below is checked without waiting for a thread.
    reader->reset();
    EXPECT_EQ(OpenFilesIn(dir.path()), 0u);
  }
}

// Checks that a row count alone can exceed the limit. The charge is one bit per row: 2^40 rows / 8
// = 2^37 bytes, far above the limit of 2^20, although there are no value buffers to write.
TEST_F(SpoolerTest, RowsWithoutBuffersAreChargedOneBitEach) {
  // A Null column or a batch without columns stages in a few hundred bytes
  // whatever its length, but the bind would execute every row.
  const int64_t rows = int64_t{1} << 40;
  const auto nulls = arrow::schema({arrow::field("v", arrow::null())});
  struct Case {
    const char* name;
    arrow::SchemaPtr schema;
    arrow::RecordBatchPtr batch;
  };
  const Case cases[] = {
      {"a Null column", nulls,
       *arrow::RecordBatch::Make(
           nulls, rows, {arrow::MakeArray(arrow::ArrayData::Make(arrow::null(), rows, {}, rows))})},
      {"no columns", arrow::schema({}), *arrow::RecordBatch::Make(arrow::schema({}), rows, {})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto upload = BindUpload::start_in(dir.path(), c.schema, 1 << 20);
    ASSERT_TRUE(upload.has_value());
    auto refused = upload->push(c.batch);
    ASSERT_FALSE(refused.has_value());
    const std::string message = refused.error().message();
    const auto numbers =
        test_support::FitShape(message, "bind stream exceeds the 1048576 byte limit (# bytes)");
    ASSERT_TRUE(numbers) << message;
    const uint64_t charged = numbers->at(0);
    // The charge is strictly more than 2^37 because the encoded schema and batch header count as
    // well. The 4096 bytes of slack leave room for those and would still expose a second charge
    // for the same rows.
    EXPECT_GT(charged, uint64_t{1} << 37);
    EXPECT_LT(charged, (uint64_t{1} << 37) + 4096) << "the file holds a few hundred bytes";
    BindUpload::cancel(std::move(*upload));
    ASSERT_TRUE(runtime::wait_for_detached_threads(0, 10s));
  }
  // Within the limit, such rows stage and read back as they were sent.
  BindUpload upload = *BindUpload::start_in(dir.path(), nulls, 1 << 20);
  // 1000 rows cost 125 bytes at one bit each, so this batch fits easily and shows that buffer-less
  // rows are limited, not forbidden.
  ASSERT_TRUE(
      upload
          .push(*arrow::RecordBatch::Make(
              nulls, 1000, {arrow::MakeArray(arrow::ArrayData::Make(arrow::null(), 1000, {}, 1000))}))
          .has_value());
  auto reader = BindUpload::finish(std::move(upload));
  ASSERT_TRUE(reader.has_value()) << reader.error().ToString();
  EXPECT_EQ((*(*reader)->next())->num_rows(), 1000);
}

// An upload can end without a finish in two ways, by an explicit cancel or by destroying the
// object. Both must stop the spooler and close its file, or an abandoned upload would hold a
// thread and a descriptor.
TEST_F(SpoolerTest, CancelAndDropEndTheSpoolerAndCloseTheFile) {
  for (bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "cancel" : "drop");
    std::optional<BindUpload> upload = Start(1 << 20);
    ASSERT_TRUE(upload->push(Int64Batch({1})).has_value());
    EXPECT_EQ(OpenFilesIn(dir.path()), 1u);
    if (cancel) {
      BindUpload::cancel(std::move(*upload));
    }
    // In the drop case this destructor is the only thing that ends the upload. In the cancel case
    // it destroys an object already moved from, which must do no harm.
    upload.reset();
    ASSERT_TRUE(runtime::wait_for_detached_threads(0, 10s));
    EXPECT_EQ(OpenFilesIn(dir.path()), 0u);
  }
}

// Failure to create the file isn't reported by the start, so a caller has to check the pushes and
// the finish. As with the byte limit, the first error stays and is returned unchanged from then
// on.
TEST_F(SpoolerTest, AFileThatCannotBeCreatedFailsEveryPushAndTheFinish) {
  auto upload = BindUpload::start_in(dir.path() / "missing", ValueSchema(), 1 << 20);
  ASSERT_TRUE(upload.has_value()) << "the start itself succeeds";
  auto pushed = upload->push(Int64Batch({1}));
  ASSERT_FALSE(pushed.has_value());
  EXPECT_EQ(pushed.error().status(), ADBC_STATUS_IO);
  EXPECT_TRUE(pushed.error().message().starts_with("create bind upload file: "))
      << pushed.error().message();
  EXPECT_EQ(upload->push(Int64Batch({2})).error().message(), pushed.error().message());
  EXPECT_EQ(BindUpload::finish(std::move(*upload)).error().message(), pushed.error().message());
}

}  // namespace
}  // namespace corvane_server::bind_upload

namespace corvane_server::session {
namespace {

using namespace std::chrono_literals;
using corvane_server::testing::Int64Batch;
using corvane_server::testing::ValueSchema;

// Built in two parts because a literal starting with a NUL would be read as a C string and end
// before its first letter. The same value has to be passed when the session is opened, looked up
// and closed.
const std::string kAnonymous = std::string(1, '\0') + "anonymous";

// Opens one session on a real SQLite driver for each test, so bound rows are checked by what
// reaches the table. The table comes from the target's init statement and exists before a test
// prepares its insert.
class BindUploadSession : public ::testing::Test {
 protected:
  void SetUp() override {
    baseline_ = runtime::live_detached_threads();
    auto targets = std::make_shared<TargetMap>();
    config::TargetConfig target;
    target.driver = corvane_server::testing::SqliteDriverPath();
    target.init_statements = {"CREATE TABLE t (value INTEGER)"};
    (*targets)["main"] = target;
    manager = SessionManager::with_limits_authorizer_and_timeout(
        std::make_shared<backend::DriverManagerBackend>(), targets, 3600s, false, SessionLimits{},
        std::nullopt, 30s);
    auto id = manager->open_on_transport(kAnonymous, "main", {}, {}, std::nullopt);
    ASSERT_TRUE(id.has_value()) << id.error().ToString();
    session_id = *id;
    session = *manager->get(*id, kAnonymous);
  }
  // The order matters: the fixture gives up its own session reference first, so that it doesn't
  // keep the session alive past close_all. The thread wait comes last, when nothing is left that
  // could still need a worker or spooler.
  void TearDown() override {
    session.reset();
    (void)manager->close_all();
    manager.reset();
    EXPECT_TRUE(runtime::wait_for_detached_threads(0, 10s));
  }
  // Returns the id of an open statement with one parameter, which matches the single column of
  // ValueSchema. It stays usable after an execute, so a test can bind and run it again.
  std::string Insert() {
    auto id = session->new_statement();
    EXPECT_TRUE(id.has_value());
    EXPECT_TRUE(session->set_sql_query(*id, "INSERT INTO t VALUES (?)").has_value());
    return *id;
  }
  // Reads the table through the session's own result path. Ordering by rowid gives insertion
  // order, as rows are only ever added here, so the returned values also show the order in which
  // batches were bound.
  std::vector<int64_t> Table() {
    auto id = *session->new_statement();
    EXPECT_TRUE(session->set_sql_query(id, "SELECT value FROM t ORDER BY rowid").has_value());
    auto result = session->insert_statement_query_result(id, std::move(*session->execute(id)));
    std::vector<int64_t> values;
    // Batches are requested by a sequence number that starts at 0 and grows by one. A null batch
    // ends the loop, and so does an error, in which case the values read so far are returned and
    // the caller's comparison has to notice.
    for (int64_t sequence = 0;; ++sequence) {
      auto batch = session->next_result(result->first, sequence);
      if (!batch || *batch == nullptr) break;
      for (int64_t v : corvane_server::testing::Values(**batch)) values.push_back(v);
    }
    EXPECT_TRUE(session->close_statement(id).has_value());
    return values;
  }

  std::shared_ptr<SessionManager> manager;
  std::string session_id;
  SessionPtr session;
  size_t baseline_ = 0;
};

TEST_F(BindUploadSession, BindNeedsExactlyOneBatchAndBindStreamKeepsPushOrder) {
  const std::string insert = Insert();
  // Zero and two are the counts on either side of the one batch a plain bind accepts. The pushes
  // themselves succeed in both cases; the number is judged only at the finish.
  for (int pushes : {0, 2}) {
    SCOPED_TRACE(pushes);
    auto upload = session->start_bind_upload(insert, false, ValueSchema(), 1 << 20);
    ASSERT_TRUE(upload.has_value());
    for (int i = 0; i < pushes; ++i)
      ASSERT_TRUE(session->push_bind_upload(*upload, Int64Batch({i})).has_value());
    auto finished = session->finish_bind_upload(*upload);
    ASSERT_FALSE(finished.has_value());
    EXPECT_EQ(finished.error().message(), "bind requires exactly one record batch");
    EXPECT_EQ(finished.error().status(), ADBC_STATUS_INVALID_DATA);
    // A failed finish uses up the upload too. Its id is unknown afterwards, so a client can't push
    // the missing batch and try again but has to start a new upload.
    EXPECT_EQ(session->finish_bind_upload(*upload).error().message(), "bind upload was not found");
  }
  auto single = session->start_bind_upload(insert, false, ValueSchema(), 1 << 20);
  // The rule counts batches, not rows: this one batch holds two rows, and the insert runs for each
  // of them.
  ASSERT_TRUE(session->push_bind_upload(*single, Int64Batch({10, 11})).has_value());
  ASSERT_TRUE(session->finish_bind_upload(*single).has_value());
  ASSERT_TRUE(session->execute_update(insert).has_value());
  EXPECT_EQ(Table(), (std::vector<int64_t>{10, 11}));

  // Passing true selects the stream form, which takes several batches. It binds to the same
  // statement as before, and the table then gains 1 to 5 without a second 10 and 11, so the new
  // bind replaces the earlier one.
  auto stream = session->start_bind_upload(insert, true, ValueSchema(), 1 << 20);
  ASSERT_TRUE(stream.has_value());
  for (const auto& values : std::vector<std::vector<int64_t>>{{1, 2}, {3}, {4, 5}}) {
    ASSERT_TRUE(session->push_bind_upload(*stream, Int64Batch(values)).has_value());
  }
  ASSERT_TRUE(session->finish_bind_upload(*stream).has_value());
  ASSERT_TRUE(session->execute_update(insert).has_value());
  EXPECT_EQ(Table(), (std::vector<int64_t>{10, 11, 1, 2, 3, 4, 5}));
  EXPECT_EQ(session->push_bind_upload(*stream, Int64Batch({6})).error().message(),
            "bind upload was not found");
}

TEST_F(BindUploadSession, UnknownIdsAndClosingTheStatementCancelItsUploadsOnly) {
  EXPECT_EQ(session->start_bind_upload("nope", false, ValueSchema(), 1 << 20).error().message(),
            "statement was not found");
  EXPECT_EQ(session->push_bind_upload("nope", Int64Batch({1})).error().message(),
            "bind upload was not found");
  EXPECT_EQ(session->finish_bind_upload("nope").error().status(), ADBC_STATUS_NOT_FOUND);
  // Cancel has no result to check here; an unknown id must simply be ignored.
  session->cancel_bind_upload("nope");

  const std::string closing = Insert();
  const std::string staying = Insert();
  // Each upload belongs to a different statement of the same session. Closing one statement must
  // remove its upload and leave the other able to finish and execute, so the table ends with 2
  // alone.
  auto doomed = *session->start_bind_upload(closing, true, ValueSchema(), 1 << 20);
  auto kept = *session->start_bind_upload(staying, true, ValueSchema(), 1 << 20);
  EXPECT_NE(doomed, kept);
  ASSERT_TRUE(session->push_bind_upload(doomed, Int64Batch({1})).has_value());
  ASSERT_TRUE(session->push_bind_upload(kept, Int64Batch({2})).has_value());
  ASSERT_TRUE(session->close_statement(closing).has_value());
  EXPECT_EQ(session->push_bind_upload(doomed, Int64Batch({3})).error().message(),
            "bind upload was not found");
  ASSERT_TRUE(session->finish_bind_upload(kept).has_value());
  ASSERT_TRUE(session->execute_update(staying).has_value());
  EXPECT_EQ(Table(), std::vector<int64_t>{2});
}

// The upload is neither finished nor cancelled, so closing the session is all that can end its
// spooler. Session uploads take no directory argument, so the check looks in the system's
// temporary directory.
TEST_F(BindUploadSession, ASessionTornDownMidUploadLeavesNoSpoolerOrFile) {
  const std::string insert = Insert();
  auto upload = *session->start_bind_upload(insert, true, ValueSchema(), 1 << 20);
  ASSERT_TRUE(session->push_bind_upload(upload, Int64Batch({1})).has_value());
  const auto temp = std::filesystem::temp_directory_path();
  EXPECT_GE(corvane_server::testing::OpenFilesIn(temp), 1u);
  // The test's own reference has to go before the close, otherwise it would keep the session
  // object alive while the threads are awaited.
  session.reset();
  ASSERT_TRUE(manager->close(session_id, kAnonymous).has_value());  // the client vanished
  EXPECT_TRUE(runtime::wait_for_detached_threads(0, 10s))
      << "spooler, worker and cleanup threads all end";
  // Compares names instead of a count so that a failure shows which file stayed open. It must
  // follow the wait, because the file may be closed as late as the end of the spooler thread.
  EXPECT_EQ(corvane_server::testing::OpenFileNames(temp), std::vector<std::string>{});
}

}  // namespace
}  // namespace corvane_server::session
