// A scriptable in-memory backend for session tests.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "corvane_server/backend/backend.h"
#include "corvane_server/runtime/threads.h"
#include "corvane_server/session/resources.h"
#include "corvane_server/session/session.h"
#include "corvane_server/session/worker.h"

namespace corvane_server::testing {

using backend::AdbcError;
using backend::BatchReaderPtr;
using backend::OptionBytes;
using backend::OptionValue;
using backend::Result;

// Stands in for a database behind a session: calls either succeed with a constant or an empty
// reader, or fail with the NOT_IMPLEMENTED error built here. The connection hands out statements,
// and a statement's execute hands out a reader unless a test has scripted it. The connection and
// each statement hold their own counting cancel handle, which a test can inspect. MakeSession ties
// it together: it takes the connection's cancel handle, moves the connection into session
// resources, starts a worker and joins the three in a session.
inline std::unexpected<AdbcError> NotImplemented() {
  return backend::Fail(ADBC_STATUS_NOT_IMPLEMENTED, "not implemented by the fake");
}

// A reader with no batches that reports, on destruction, the name of the
// thread that released it.
class FakeReader : public backend::BatchReader {
 public:
  explicit FakeReader(std::function<void(const std::string&)> on_release = nullptr)
      : on_release_(std::move(on_release)) {}
  ~FakeReader() override {
    // Calling an empty std::function throws, and an exception leaving a destructor ends the
    // process, so a reader built without a callback must skip the call.
    if (on_release_) on_release_(runtime::current_thread_name());
  }
  arrow::SchemaPtr schema() const override { return schema_; }
  // Succeeds with a null batch on the first call and on each later one, so a consumer that reads
  // until null sees an empty stream, not an error.
  Result<backend::RecordBatchPtr> next() override { return backend::RecordBatchPtr(); }

 private:
  arrow::SchemaPtr schema_ = arrow::schema({});
  std::function<void(const std::string&)> on_release_;
};

// Records that a cancel was asked for without interrupting anything; a scripted execute that
// should stop on cancel has to watch the count itself.
class CountingCancel : public backend::CancelHandle {
 public:
  Result<void> cancel() override {
    ++calls;
    return {};
  }
  // Atomic because a cancel may come from another thread than the one reading the count.
  std::atomic<int> calls{0};
};

class FakeStatement : public backend::BackendStatement {
 public:
  // When set, replaces the outcome of execute, so a test can return its own reader or an error, or
  // block. It runs on whichever thread calls execute.
  std::function<Result<BatchReaderPtr>()> on_execute;
  std::string sql;

  Result<void> set_option(const std::string&, OptionValue) override { return NotImplemented(); }
  // The prefix shows which level answered: key "k" gives "s:k" here and "c:k" from the connection.
  // The integer getters differ for the same reason, 42 here and 7 there.
  Result<std::string> get_option_string(const std::string& key) override { return "s:" + key; }
  Result<OptionBytes> get_option_bytes(const std::string&) override { return NotImplemented(); }
  Result<int64_t> get_option_int(const std::string&) override { return 42; }
  Result<double> get_option_double(const std::string&) override { return NotImplemented(); }
  Result<void> bind(backend::RecordBatchPtr) override { return NotImplemented(); }
  Result<void> bind_stream(BatchReaderPtr) override { return NotImplemented(); }
  Result<void> set_sql_query(const std::string& text) override {
    // Kept as given and never parsed, so a test can read back the text that arrived.
    sql = text;
    return {};
  }
  Result<void> set_substrait_plan(const std::vector<uint8_t>&) override { return NotImplemented(); }
  Result<void> prepare() override { return {}; }
  Result<BatchReaderPtr> execute() override {
    if (on_execute) return on_execute();
    return BatchReaderPtr(std::make_unique<FakeReader>());
  }
  // Success with an empty optional: the update ran but no row count is known.
  Result<std::optional<int64_t>> execute_update() override { return std::optional<int64_t>(); }
  Result<arrow::SchemaPtr> execute_schema() override { return NotImplemented(); }
  Result<backend::PartitionedResult> execute_partitions() override { return NotImplemented(); }
  Result<arrow::SchemaPtr> get_parameter_schema() override { return NotImplemented(); }
  // Hands out the same shared handle each time, so cancels through different copies add up in one
  // counter, which outlives the statement while a copy is held.
  backend::CancelHandlePtr cancel_handle() override { return cancel; }

  std::shared_ptr<CountingCancel> cancel = std::make_shared<CountingCancel>();
};

class FakeConnection : public backend::BackendConnection {
 public:
  // Each statement starts with no on_execute and with a cancel counter separate from the
  // connection's.
  Result<backend::BackendStatementPtr> new_statement() override {
    return backend::BackendStatementPtr(std::make_unique<FakeStatement>());
  }
  backend::CancelHandlePtr cancel_handle() override { return cancel; }
  Result<void> set_option(const std::string&, OptionValue) override { return NotImplemented(); }
  Result<std::string> get_option_string(const std::string& key) override { return "c:" + key; }
  Result<OptionBytes> get_option_bytes(const std::string&) override { return OptionBytes{1, 2}; }
  Result<int64_t> get_option_int(const std::string&) override { return 7; }
  Result<double> get_option_double(const std::string&) override { return 0.5; }
  Result<BatchReaderPtr> get_info(const std::optional<std::vector<uint32_t>>&) override {
    return BatchReaderPtr(std::make_unique<FakeReader>());
  }
  Result<BatchReaderPtr> get_objects(int, const std::optional<std::string>&,
                                     const std::optional<std::string>&,
                                     const std::optional<std::string>&,
                                     const std::optional<std::vector<std::string>>&,
                                     const std::optional<std::string>&) override {
    return NotImplemented();
  }
  Result<arrow::SchemaPtr> get_table_schema(const std::optional<std::string>&,
                                            const std::optional<std::string>&,
                                            const std::string&) override {
    return NotImplemented();
  }
  Result<BatchReaderPtr> get_table_types() override { return NotImplemented(); }
  Result<BatchReaderPtr> get_statistic_names() override { return NotImplemented(); }
  Result<BatchReaderPtr> get_statistics(const std::optional<std::string>&,
                                        const std::optional<std::string>&,
                                        const std::optional<std::string>&, bool) override {
    return NotImplemented();
  }
  Result<void> commit() override { return {}; }
  Result<void> rollback() override { return {}; }
  Result<BatchReaderPtr> read_partition(const std::vector<uint8_t>&) override {
    return NotImplemented();
  }

  // Public and shared so that a test can keep a copy and still read the count after the connection
  // has been moved into a session.
  std::shared_ptr<CountingCancel> cancel = std::make_shared<CountingCancel>();
};

// A session over `connection` with a started worker, built the way opening a
// session builds one.
inline session::SessionPtr MakeSession(backend::BackendConnectionPtr connection,
                                       std::string principal, runtime::Instant last_use,
                                       runtime::Duration timeout = std::chrono::seconds(30),
                                       runtime::EnvPtr env = runtime::Env::Default()) {
  session::Session::Parts parts;
  // Must come before the next statement, which moves the connection away and leaves the pointer
  // null.
  parts.connection_cancel = connection->cancel_handle();
  parts.resources = std::make_shared<session::SessionResources>(std::move(connection));
  // Passes env without moving it, because the session parts need it again below.
  auto worker = session::SessionWorker::start(timeout, env);
  // A worker that fails to start gives a null session; the connection already belongs to parts and
  // is released with it.
  if (!worker) return nullptr;
  parts.worker = std::move(*worker);
  parts.env = std::move(env);
  parts.principal = std::move(principal);
  parts.target = "main";
  // Taken from the caller and not from the clock, so a test decides how long the session seems to
  // have been idle.
  parts.last_use = last_use;
  return std::make_shared<session::Session>(std::move(parts));
}

}  // namespace corvane_server::testing
