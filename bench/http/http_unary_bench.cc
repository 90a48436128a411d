// Unary calls per second over HTTP, keep-alive, on 1 and 64 connections: a
// trivial method through every layer, the authentication step and the unary
// route, beside the minimal Beast server answering a body of the same size
// to the same client; and both in turn in one benchmark (ratio counters
// http_unary_ratio_1 and http_unary_ratio_64).
#include <benchmark/benchmark.h>

#include "arrow/builder.h"
#include "bench_ratio.h"
#include "http_load.h"
#include "served_router.h"
#include "tazu_rpc/http/routes.h"
#include "tazu_rpc/http/server.h"
#include "tazu_rpc/http/state.h"
#include "tazu_rpc/http/unary_call.h"
#include "tazu_rpc/server/method_info.h"
#include "tazu_rpc/server/rpc_server.h"
#include "tazu_rpc/wire/io.h"
#include "tazu_rpc/wire/writer.h"

namespace {

using namespace tazu_rpc;

// Given to both our runtime and the reference server, so the two have equally many I/O threads.
constexpr size_t kIoThreads = 2;
// RunLoad splits these over the connections: with 64, 32 of them send 63 calls and the other 32
// send 62.
constexpr size_t kCallsPerIteration = 4000;

// Serves for data and for schemas alike; where only the schema is taken, the value doesn't matter.
arrow::RecordBatchPtr OneRow(const std::string& name, const std::string& value) {
  arrow::StringBuilder builder;
  (void)builder.Append(value);
  return *arrow::RecordBatch::Make(arrow::schema({arrow::field(name, arrow::utf8(), false)}), 1,
                                   {*builder.Finish()});
}

// Encodes the body first, because the Content-Length header needs its final size. The method name
// in the metadata, the path and the name registered in BenchRouter must agree.
std::string CallRequest() {
  MetadataMap metadata{
      {"tazu_rpc.method", "ping"}, {"tazu_rpc.request_version", "1"}, {"tazu_rpc.request_id", "b"}};
  wire::VectorSink sink;
  auto writer = *wire::IpcStreamWriter::Open(sink, OneRow("x", "ping")->schema());
  (void)writer->WriteBatch(*OneRow("x", "ping"), &metadata);
  (void)writer->Finish();
  // Built from a range, so zero bytes in the binary stream are kept and counted by size().
  const std::string body(sink.bytes().begin(), sink.bytes().end());
  return "POST /ping HTTP/1.1\r\nHost: bench\r\nContent-Type: application/vnd.apache.arrow.stream\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The router with the benchmark's route.
std::shared_ptr<http::Router> BenchRouter() {
  std::shared_ptr<server::RpcServer> rpc = server::RpcServerBuilder::New("bench").build();
  // The column names tie the pieces together: "x" must match the batch in CallRequest, and "y" the
  // one the handler returns.
  rpc->register_method(server::MethodInfo::unary(
      "ping", OneRow("x", "")->schema(), OneRow("y", "")->schema(),
      [](const server::Request&, const server::CallContext&) -> Result<arrow::RecordBatchPtr> {
        return OneRow("y", "pong");
      }));
  auto state = *http::HttpStateBuilder().server(rpc).build();
  auto router = http::build_router(state);
  return router;
}

// The size of the unary answer, so the reference sends as many bytes.
size_t AnswerSize(uint16_t port) {
  // Makes one real call over its own connection, which closes on return; the server on `port` must
  // already be accepting.
  corvane::bench::LoadConnection connection(port);
  (void)connection.round_trip(CallRequest());
  return connection.last_body_size();
}

// RunLoad starts its threads and opens its connections anew in each iteration, so that cost is
// part of the measured time.
void Calls(benchmark::State& state, uint16_t port) {
  const size_t connections = static_cast<size_t>(state.range(0));
  const std::string request = CallRequest();
  size_t failures = 0;
  for (auto _ : state)
    failures += corvane::bench::RunLoad(port, connections, kCallsPerIteration, request);
  if (failures) state.SkipWithError("answers other than 200");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kCallsPerIteration));
}

// Started on first use and shared by the three benchmarks.
corvane::bench::ServedRouter& Ours() {
  static corvane::bench::ServedRouter server(*runtime::Runtime::New({.io_threads = kIoThreads}),
                                             BenchRouter());
  return server;
}

void BM_TrivialUnary_ours(benchmark::State& state) { Calls(state, Ours().port()); }

void BM_TrivialUnary_reference(benchmark::State& state) {
  // The initializer calls Ours() first, so our server is up before its answer is measured and, as
  // statics are destroyed in reverse order, outlives this one. Later calls reuse the measured
  // size.
  static corvane::bench::ReferenceServer server(kIoThreads, std::string(AnswerSize(Ours().port()), 'a'));
  Calls(state, server.port());
}

// Both servers in turn, iteration by iteration: counter
// http_unary_ratio_<connections>.
void BM_TrivialUnarySideBySide(benchmark::State& state) {
  static corvane::bench::ReferenceServer reference(kIoThreads,
                                                   std::string(AnswerSize(Ours().port()), 'a'));
  corvane::bench::RunLoadSideBySide(state, Ours().port(), reference.port(),
                                    static_cast<size_t>(state.range(0)), kCallsPerIteration,
                                    CallRequest(), "http_unary_ratio_" + std::to_string(state.range(0)));
}

}  // namespace

// Real time is used because the calls run on RunLoad's threads, while the benchmark's own thread
// mostly waits in join and would show little CPU time.
BENCHMARK(BM_TrivialUnarySideBySide)
    ->Name("trivial_unary/side_by_side")
    ->Arg(1)
    ->Arg(64)
    ->MinTime(3.0)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
// The connection count follows the suffix in the full name, and PrintRatios replaces "/ours" in
// the middle, so 1 is paired with 1 and 64 with 64. Both registrations need the same arguments and
// time settings.
BENCHMARK(BM_TrivialUnary_ours)->Name("trivial_unary/ours")->Arg(1)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TrivialUnary_reference)
    ->Name("trivial_unary/reference")
    ->Arg(1)
    ->Arg(64)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) { return corvane::bench::RunWithRatios(argc, argv); }
