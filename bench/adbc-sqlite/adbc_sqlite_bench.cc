// Scans a 1M-row, 4-column SQLite table (int64, float64, utf8, int64) two
// ways in one run: through the driver into Arrow batches, and with a plain
// sqlite3_step loop that reads the same columns. Both report rows/s
// ("items_per_second"); the driver aims at >= 80% of the plain loop.
//
//   build/release/bench/adbc-sqlite/adbc_sqlite_bench
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <sqlite3.h>
#include <unistd.h>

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
    std::atexit([] { std::filesystem::remove(DatabasePath()); });
    return p;
  }();
  return path;
}

void BM_PlainStepLoop(benchmark::State& state) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(DatabasePath().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    state.SkipWithError("open failed");
    return;
  }
  for (auto _ : state) {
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
    if (rows != kRows) state.SkipWithError("wrong row count");
    benchmark::DoNotOptimize(sum);
    benchmark::DoNotOptimize(fsum);
    benchmark::DoNotOptimize(bytes);
  }
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_DriverScan(benchmark::State& state) {
  void* lib = dlopen(ADBC_SQLITE_DRIVER_PATH, RTLD_NOW | RTLD_LOCAL);
  auto init = lib ? reinterpret_cast<AdbcDriverInitFunc>(dlsym(lib, "AdbcDriverSqliteInit"))
                  : nullptr;
  if (init == nullptr) {
    state.SkipWithError("cannot load the driver");
    return;
  }
  AdbcDriver drv;
  std::memset(&drv, 0, sizeof drv);
  AdbcError err = ADBC_ERROR_INIT;
  AdbcDatabase db{};
  AdbcConnection conn{};
  if (init(ADBC_VERSION_1_1_0, &drv, &err) != ADBC_STATUS_OK || drv.DatabaseNew(&db, &err) ||
      drv.DatabaseSetOption(&db, "uri", DatabasePath().c_str(), &err) ||
      drv.DatabaseInit(&db, &err) || drv.ConnectionNew(&conn, &err) ||
      drv.ConnectionInit(&conn, &db, &err)) {
    state.SkipWithError("driver set-up failed");
    return;
  }
  const int64_t batch_rows = state.range(0);
  for (auto _ : state) {
    AdbcStatement stmt{};
    drv.StatementNew(&conn, &stmt, &err);
    drv.StatementSetSqlQuery(&stmt, kScan, &err);
    drv.StatementSetOptionInt(&stmt, ADBC_SQLITE_OPTION_BATCH_ROWS, batch_rows, &err);
    ArrowArrayStream stream;
    if (drv.StatementExecuteQuery(&stmt, &stream, nullptr, &err) != ADBC_STATUS_OK) {
      state.SkipWithError("execute failed");
      break;
    }
    int64_t rows = 0;
    while (true) {
      ArrowArray batch;
      if (stream.get_next(&stream, &batch) != 0) {
        state.SkipWithError("get_next failed");
        break;
      }
      if (batch.release == nullptr) break;
      rows += batch.length;
      benchmark::DoNotOptimize(batch.children[2]->buffers[2]);
      batch.release(&batch);
    }
    stream.release(&stream);
    drv.StatementRelease(&stmt, &err);
    if (rows != kRows) state.SkipWithError("wrong row count");
  }
  drv.ConnectionRelease(&conn, &err);
  drv.DatabaseRelease(&db, &err);
  state.SetItemsProcessed(state.iterations() * kRows);
}

BENCHMARK(BM_PlainStepLoop)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_DriverScan)->Arg(ADBC_SQLITE_DEFAULT_BATCH_ROWS)->Arg(16384)->Arg(4096)
    ->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
