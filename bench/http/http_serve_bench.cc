// Requests per second of a fixed 1 KiB answer served through every layer of
// the HTTP transport (limit, outer layer, route job on the blocking pool),
// keep-alive, on 1 and 64 connections, beside a minimal Beast server
// answering the same body to the same client; and both in turn in one
// benchmark (ratio counters http_fixed_ratio_1 and http_fixed_ratio_64).
#include <benchmark/benchmark.h>

#include "bench_ratio.h"
#include "http_load.h"
#include "served_router.h"
#include "tazu_rpc/http/routes.h"
#include "tazu_rpc/http/server.h"
#include "tazu_rpc/http/state.h"
#include "tazu_rpc/server/rpc_server.h"

namespace {

using namespace tazu_rpc;

constexpr size_t kIoThreads = 2;
constexpr size_t kRequestsPerIteration = 4000;

const std::string& AnswerBody() {
  static const std::string body(1024, 'a');
  return body;
}

std::string Request() {
  return "POST /fixed HTTP/1.1\r\nHost: bench\r\nContent-Type: application/vnd.apache.arrow.stream\r\n"
         "Content-Length: 1\r\n\r\nx";
}

// The transport on its runtime, serving the fixed answer on a layered route.
// The router with the benchmark's route.
std::shared_ptr<http::Router> BenchRouter() {
  auto state = *http::HttpStateBuilder().server(server::RpcServerBuilder::New("bench").build()).build();
  auto router = http::build_layered_router(state);
  router->add("POST", "/fixed", [](http::HttpRequest&) {
    http::HttpResponse response;
    response.headers.set("content-type", http::kArrowStreamContentType);
    response.body.assign(AnswerBody().begin(), AnswerBody().end());
    return response;
  });
  return router;
}

void Serve(benchmark::State& state, uint16_t port) {
  const size_t connections = static_cast<size_t>(state.range(0));
  const std::string request = Request();
  size_t failures = 0;
  for (auto _ : state)
    failures += corvane::bench::RunLoad(port, connections, kRequestsPerIteration, request);
  if (failures) state.SkipWithError("answers other than 200");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRequestsPerIteration));
}

corvane::bench::ServedRouter& Ours() {
  static corvane::bench::ServedRouter server(*runtime::Runtime::New({.io_threads = kIoThreads}),
                                             BenchRouter());
  return server;
}

corvane::bench::ReferenceServer& Reference() {
  static corvane::bench::ReferenceServer server(kIoThreads, AnswerBody());
  return server;
}

void BM_Fixed1KiB_ours(benchmark::State& state) { Serve(state, Ours().port()); }

void BM_Fixed1KiB_reference(benchmark::State& state) { Serve(state, Reference().port()); }

// Both servers in turn, iteration by iteration: counter
// http_fixed_ratio_<connections>.
void BM_Fixed1KiBSideBySide(benchmark::State& state) {
  corvane::bench::RunLoadSideBySide(state, Ours().port(), Reference().port(),
                                    static_cast<size_t>(state.range(0)), kRequestsPerIteration,
                                    Request(), "http_fixed_ratio_" + std::to_string(state.range(0)));
}

}  // namespace

BENCHMARK(BM_Fixed1KiBSideBySide)
    ->Name("fixed_1KiB/side_by_side")
    ->Arg(1)
    ->Arg(64)
    ->MinTime(3.0)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fixed1KiB_ours)->Name("fixed_1KiB/ours")->Arg(1)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fixed1KiB_reference)->Name("fixed_1KiB/reference")->Arg(1)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) { return corvane::bench::RunWithRatios(argc, argv); }
