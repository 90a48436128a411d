// One caller's runaway queries beside another's query, on two cores (the
// process is pinned to two, the cores CoreShares then counts):
//   BM_QueryBesideRunaways  alice's 32 sessions each run a query that never
//                           ends while bob counts 1,000,000 rows in a session
//                           of his own. Bob's time beside them against his
//                           time alone, in the same run, with the workers
//                           holding their callers' shares (shared) and
//                           without (unshared, the reference). Counters, also
//                           printed as name=value: shared_slowdown (goal: a
//                           small factor) and unshared_slowdown.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "corvane_server/backend/driver_manager_backend.h"
#include "corvane_server/session/core_shares.h"
#include "corvane_server/session/worker.h"
#include "tazu_rpc/server/call_cancellation.h"

namespace {

using namespace corvane_server;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kRunaway[] = "WITH RECURSIVE r(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM r) SELECT count(*) FROM r";
constexpr char kCount[] =
    "WITH RECURSIVE r(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM r WHERE x < 1000000) SELECT count(*) FROM r";

// One SQLite connection and statement of `sql`, run as one job of a worker
// holding `share`.
struct Caller {
  backend::BackendConnectionPtr connection;
  backend::BackendStatementPtr statement;
  std::unique_ptr<session::SessionWorker> worker;

  Caller(const std::string& sql, std::shared_ptr<session::CoreShare> share) {
    backend::DriverManagerBackend backend;
    config::TargetConfig target;
    target.driver = CORVANE_SQLITE_DRIVER_PATH;
    connection = std::move(*backend.open(target, {}, {}));
    statement = std::move(*connection->new_statement());
    (void)statement->set_sql_query(sql);
    worker = std::move(*session::SessionWorker::start(600s, runtime::Env::Default(), std::move(share)));
  }

  // Runs the query to its end, or until cancelled.
  session::Result<int64_t> run() {
    backend::BackendStatement* s = statement.get();
    backend::CancelHandlePtr cancel = statement->cancel_handle();
    return worker->call([s, cancel]() -> session::Result<int64_t> {
      if (auto going = session::SessionWorker::cancel_through(cancel); !going)
        return std::unexpected(going.error());
      auto result = s->execute_query();
      if (!result) return std::unexpected(result.error());
      auto& reader = std::get<backend::ResultSource::Reader>(result->source.source).reader;
      int64_t rows = 0;
      while (true) {
        auto batch = reader->next();
        if (!batch) return std::unexpected(batch.error());
        if (*batch == nullptr) return rows;
        rows += (*batch)->num_rows();
      }
    });
  }
};

// Alice's 32 runaways, each waited for by a call whose client goes at the
// end, which cancels it.
class Runaways {
 public:
  explicit Runaways(const session::CoreSharesPtr& shares) {
    for (int i = 0; i < 32; ++i) {
      callers_.push_back(std::make_unique<Caller>(kRunaway, shares ? shares->of("alice") : nullptr));
      gone_.push_back(std::make_shared<tazu_rpc::server::CallCancellation>());
    }
    for (int i = 0; i < 32; ++i) {
      threads_.emplace_back([this, i] {
        const tazu_rpc::server::CallCancellation::Scope scope(gone_[i]);
        (void)callers_[i]->run();
      });
    }
  }
  ~Runaways() {
    for (auto& gone : gone_) gone->cancel();
    threads_.clear();
    // A job after each: once it answers, the runaway before it has ended,
    // and its statement may go.
    for (auto& caller : callers_) (void)caller->worker->call([]() -> session::Result<int> { return 0; });
  }

 private:
  std::vector<std::unique_ptr<Caller>> callers_;
  std::vector<std::shared_ptr<tazu_rpc::server::CallCancellation>> gone_;
  std::vector<std::jthread> threads_;
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Bob's count, timed.
double TimeCount(Caller& bob) {
  const auto start = Clock::now();
  auto rows = bob.run();
  if (!rows) std::abort();
  return Seconds(Clock::now() - start);
}

void BM_QueryBesideRunaways(benchmark::State& state) {
  double shared = 0, unshared = 0;
  for (auto _ : state) {
    for (bool with_shares : {true, false}) {
      session::CoreSharesPtr shares = with_shares ? session::CoreShares::Make() : nullptr;
      Caller bob(kCount, shares ? shares->of("bob") : nullptr);
      const double alone = TimeCount(bob);
      double beside = 0;
      {
        Runaways alice(shares);
        // Every runaway has started, or waits for a core.
        std::this_thread::sleep_for(300ms);
        beside = TimeCount(bob);
      }
      (with_shares ? shared : unshared) += beside / alone;
    }
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["shared_slowdown"] = shared / n;
  state.counters["unshared_slowdown"] = unshared / n;
  std::printf("shared_slowdown=%.2f\nunshared_slowdown=%.2f\n", shared / n, unshared / n);
}
BENCHMARK(BM_QueryBesideRunaways)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Two cores, as the machine of the case had; CoreShares counts what the
  // process may run on.
  cpu_set_t all;
  CPU_ZERO(&all);
  if (sched_getaffinity(0, sizeof all, &all) == 0 && CPU_COUNT(&all) > 2) {
    cpu_set_t two;
    CPU_ZERO(&two);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
      if (CPU_ISSET(cpu, &all)) {
        CPU_SET(cpu, &two);
        ++taken;
      }
    }
    (void)sched_setaffinity(0, sizeof two, &two);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
