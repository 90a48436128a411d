// Requests per second of a fixed 1 KiB answer served through every layer of
// the HTTP transport (limit, outer layer, route job on the blocking pool),
// keep-alive, on 1 and 64 connections, beside a minimal Beast server
// answering the same body to the same client.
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

void BM_Fixed1KiB_ours(benchmark::State& state) {
  static corvane::bench::ServedRouter server(*runtime::Runtime::New({.io_threads = kIoThreads}),
                                             BenchRouter());
  Serve(state, server.port());
}

void BM_Fixed1KiB_reference(benchmark::State& state) {
  static corvane::bench::ReferenceServer server(kIoThreads, AnswerBody());
  Serve(state, server.port());
}

}  // namespace

BENCHMARK(BM_Fixed1KiB_ours)->Name("fixed_1KiB/ours")->Arg(1)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fixed1KiB_reference)->Name("fixed_1KiB/reference")->Arg(1)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) { return corvane::bench::RunWithRatios(argc, argv); }
