// Scans a 1M-row, 4-column SQLite table (int64, float64, utf8, int64) two
// ways in one run: through the driver into Arrow batches, and with a plain
// sqlite3_step loop that reads the same columns. Both report rows/s
// ("items_per_second"); the driver aims at >= 80% of the plain loop, which
// BM_DriverShareOfPlainLoop reports directly as `driver_share`.
//
//   build/release/bench/adbc-sqlite/adbc_sqlite_bench
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <sqlite3.h>
#include <unistd.h>

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "adbc_sqlite/driver.h"

namespace {

constexpr int64_t kRows = 1'000'000;
constexpr const char* kScan = "SELECT id, score, name, bucket FROM items";

// The table, built once per process in a temporary file.
const std::string& DatabasePath() {
  static const std::string path = [] {
    std::string p = (std::filesystem::temp_directory_path() /
                     ("adbc_sqlite_bench_" + std::to_string(getpid()) + ".db"))
                        .string();
    sqlite3* db = nullptr;
    if (sqlite3_open(p.c_str(), &db) != SQLITE_OK) std::abort();
    const char* setup =
        "PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF;"
        "CREATE TABLE items(id INTEGER, score REAL, name TEXT, bucket INTEGER);"
        "WITH RECURSIVE c(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM c WHERE x < 999999) "
        "INSERT INTO items SELECT x, x * 0.5, 'item-' || x, x % 97 FROM c;";
    if (sqlite3_exec(db, setup, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
    sqlite3_close(db);
    return p;
  }();
  // Registered once the path is built, so it runs before the path goes.
  static const bool removed_at_exit = std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }) == 0;
  (void)removed_at_exit;
  return path;
}

// One scan with sqlite3_step, reading every column; returns the row count.
int64_t PlainScan(sqlite3* db) {
  {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, kScan, -1, &stmt, nullptr);
    int64_t rows = 0, sum = 0;
    double fsum = 0;
    size_t bytes = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      sum += sqlite3_column_int64(stmt, 0);
      fsum += sqlite3_column_double(stmt, 1);
      const unsigned char* text = sqlite3_column_text(stmt, 2);
      bytes += static_cast<size_t>(sqlite3_column_bytes(stmt, 2));
      benchmark::DoNotOptimize(text);
      sum += sqlite3_column_int64(stmt, 3);
      ++rows;
    }
    sqlite3_finalize(stmt);
    benchmark::DoNotOptimize(sum);
    benchmark::DoNotOptimize(fsum);
    benchmark::DoNotOptimize(bytes);
    return rows;
  }
}

// The driver, loaded like any ADBC driver, with one open connection.
struct DriverSession {
  AdbcDriver drv{};
  AdbcDatabase db{};
  AdbcConnection conn{};
  bool ok = false;

  DriverSession() {
    void* lib = dlopen(ADBC_SQLITE_DRIVER_PATH, RTLD_NOW | RTLD_LOCAL);
    auto init = lib ? reinterpret_cast<AdbcDriverInitFunc>(dlsym(lib, "AdbcDriverSqliteInit")) : nullptr;
    AdbcError err = ADBC_ERROR_INIT;
    ok = init != nullptr && init(ADBC_VERSION_1_1_0, &drv, &err) == ADBC_STATUS_OK &&
         drv.DatabaseNew(&db, &err) == ADBC_STATUS_OK &&
         drv.DatabaseSetOption(&db, "uri", DatabasePath().c_str(), &err) == ADBC_STATUS_OK &&
         drv.DatabaseInit(&db, &err) == ADBC_STATUS_OK &&
         drv.ConnectionNew(&conn, &err) == ADBC_STATUS_OK &&
         drv.ConnectionInit(&conn, &db, &err) == ADBC_STATUS_OK;
  }
  ~DriverSession() {
    AdbcError err = ADBC_ERROR_INIT;
    if (conn.private_data) drv.ConnectionRelease(&conn, &err);
    if (db.private_data) drv.DatabaseRelease(&db, &err);
  }

  // One scan into Arrow batches; returns the row count, or -1 on failure.
  int64_t Scan(int64_t batch_rows) {
    AdbcError err = ADBC_ERROR_INIT;
    AdbcStatement stmt{};
    drv.StatementNew(&conn, &stmt, &err);
    drv.StatementSetSqlQuery(&stmt, kScan, &err);
    drv.StatementSetOptionInt(&stmt, ADBC_SQLITE_OPTION_BATCH_ROWS, batch_rows, &err);
    ArrowArrayStream stream;
    if (drv.StatementExecuteQuery(&stmt, &stream, nullptr, &err) != ADBC_STATUS_OK) return -1;
    int64_t rows = 0;
    while (true) {
      ArrowArray batch;
      if (stream.get_next(&stream, &batch) != 0) {
        rows = -1;
        break;
      }
      if (batch.release == nullptr) break;
      rows += batch.length;
      benchmark::DoNotOptimize(batch.children[2]->buffers[2]);
      batch.release(&batch);
    }
    stream.release(&stream);
    drv.StatementRelease(&stmt, &err);
    return rows;
  }
};

double ThreadCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void BM_PlainStepLoop(benchmark::State& state) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(DatabasePath().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    state.SkipWithError("open failed");
    return;
  }
  for (auto _ : state) {
    if (PlainScan(db) != kRows) state.SkipWithError("wrong row count");
  }
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_DriverScan(benchmark::State& state) {
  DriverSession session;
  if (!session.ok) {
    state.SkipWithError("driver set-up failed");
    return;
  }
  for (auto _ : state) {
    if (session.Scan(state.range(0)) != kRows) state.SkipWithError("wrong row count");
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

// Both scans alternately in every iteration, timed by this thread's CPU
// clock, so that load from other processes affects both alike. Counters:
// rows/s of each and driver_share = driver rows/s divided by plain rows/s.
void BM_DriverShareOfPlainLoop(benchmark::State& state) {
  DriverSession session;
  sqlite3* db = nullptr;
  if (!session.ok ||
      sqlite3_open_v2(DatabasePath().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    state.SkipWithError("set-up failed");
    return;
  }
  double plain = 0, driver = 0;
  for (auto _ : state) {
    double t0 = ThreadCpuSeconds();
    if (PlainScan(db) != kRows) state.SkipWithError("wrong row count");
    double t1 = ThreadCpuSeconds();
    if (session.Scan(state.range(0)) != kRows) state.SkipWithError("wrong row count");
    double t2 = ThreadCpuSeconds();
    plain += t1 - t0;
    driver += t2 - t1;
  }
  sqlite3_close(db);
  const double n = static_cast<double>(state.iterations() * kRows);
  state.counters["plain_rows_per_s"] = n / plain;
  state.counters["driver_rows_per_s"] = n / driver;
  state.counters["driver_share"] = plain / driver;
}

BENCHMARK(BM_PlainStepLoop)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_DriverScan)->Arg(65536)->Arg(16384)->Arg(4096)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_DriverShareOfPlainLoop)
    ->Arg(65536)
    ->Arg(16384)
    ->Arg(4096)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(4.0);

}  // namespace

BENCHMARK_MAIN();
