// Session worker overhead, in one run:
//   WorkerRoundTrip / DirectCall        a no-op job through the worker's
//                                       queue and reply channel vs in place;
//   SqliteQueryThroughSession / Direct  "SELECT 1" executed and its result
//                                       read to the end on an SQLite statement,
//                                       as one job through a session's worker
//                                       vs directly on the caller's thread.
#include <benchmark/benchmark.h>

#include <memory>

#include "corvane_server/backend/driver_manager_backend.h"
#include "corvane_server/session/ids.h"
#include "corvane_server/session/session.h"
#include "corvane_server/session/worker.h"

namespace {

using namespace corvane_server;
using namespace std::chrono_literals;

// Both query benchmarks open their connection with OpenSqlite, which gives null on failure, and
// read results with RunQuery, so they differ only in how the statement is reached. The direct one
// calls RunQuery in its loop; the session one sends a job to the worker, which finds the statement
// by id, and waits for the reply. Connections, statements and workers are set up before the timed
// loops.
backend::BackendConnectionPtr OpenSqlite() {
  backend::DriverManagerBackend backend;
  config::TargetConfig target;
  target.driver = CORVANE_SQLITE_DRIVER_PATH;
  auto connection = backend.open(target, {}, {});
  return connection ? std::move(*connection) : nullptr;
}

// Executes the statement's query and reads the result to its end.
session::Result<int64_t> RunQuery(backend::BackendStatement& statement) {
  auto result = statement.execute_query();
  if (!result) return std::unexpected(result.error());
  // A reference into result, which must therefore outlive the loop; std::get throws if the source
  // holds another alternative.
  auto& reader = std::get<backend::ResultSource::Reader>(result->source.source).reader;
  int64_t rows = 0;
  while (true) {
    auto batch = reader->next();
    if (!batch) return std::unexpected(batch.error());
    // A null batch marks the end, not an error: for "SELECT 1" the count goes from 0 to 1, then
    // the null batch returns 1.
    if (*batch == nullptr) return rows;
    rows += (*batch)->num_rows();
  }
}

void BM_DirectCall(benchmark::State& state) {
  auto body = []() -> session::Result<int> { return 1; };
  // DoNotOptimize keeps the compiler from dropping the no-op's result.
  for (auto _ : state) benchmark::DoNotOptimize(body());
}
BENCHMARK(BM_DirectCall);

void BM_WorkerRoundTrip(benchmark::State& state) {
  auto worker = std::move(*session::SessionWorker::start(30s));
  for (auto _ : state) {
    auto reply = worker->call([]() -> session::Result<int> { return 1; });
    benchmark::DoNotOptimize(reply);
  }
}
// Wall time, because the job runs on the worker's thread and the caller's CPU time would miss it.
BENCHMARK(BM_WorkerRoundTrip)->UseRealTime();

void BM_SqliteQueryDirect(benchmark::State& state) {
  auto connection = OpenSqlite();
  if (!connection) return state.SkipWithError("cannot open SQLite");
  auto statement = std::move(*connection->new_statement());
  (void)statement->set_sql_query("SELECT 1");
  // The query text is set once above, so each iteration pays only for executing and reading.
  for (auto _ : state) {
    auto rows = RunQuery(*statement);
    if (!rows) return state.SkipWithError(rows.error().ToString().c_str());
  }
}
BENCHMARK(BM_SqliteQueryDirect);

void BM_SqliteQueryThroughSession(benchmark::State& state) {
  auto connection = OpenSqlite();
  if (!connection) return state.SkipWithError("cannot open SQLite");
  auto statement = std::move(*connection->new_statement());
  // Taken while the statement is still held here; it moves into its entry below.
  auto cancel = statement->cancel_handle();
  session::Session::Parts parts;
  // Must precede the next line, which moves the connection away.
  parts.connection_cancel = connection->cancel_handle();
  parts.resources = std::make_shared<session::SessionResources>(std::move(connection));
  const std::string id = session::new_uuid_v4();
  (**parts.resources->statements.lock())[id] =
      std::make_shared<session::StatementEntry>(std::move(cancel), std::move(statement));
  parts.worker = std::move(*session::SessionWorker::start(30s));
  parts.last_use = runtime::SteadyClock::now();
  session::Session session(std::move(parts));
  (void)session.set_sql_query(id, "SELECT 1");
  for (auto _ : state) {
    // The statement is looked up by id in every job, so that cost is part of the measured time.
    auto rows = session.worker().call([resources = session.resources(), id] {
      return session::with_statement(*resources, id, RunQuery);
    });
    if (!rows) return state.SkipWithError(rows.error().ToString().c_str());
  }
}
BENCHMARK(BM_SqliteQueryThroughSession)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
