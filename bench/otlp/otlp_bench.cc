// Cost of turning a full batch of spans into the export request body.
//
//   BM_EncodeBatch  512 spans shaped like the gateway's call spans (ids,
//                   times, a dozen attributes of every kind) into one
//                   protocol-buffer request.
//   BM_Memcpy       the physical reference: copying as many bytes as the
//                   encoded request holds.
// Both report bytes per second; their ratio is the encoder's share of the
// memory bandwidth.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "otlp/trace_request.h"

namespace {

constexpr size_t kBatch = 512;

std::vector<otlp::SpanData> Batch() {
  std::vector<otlp::SpanData> spans(kBatch);
  for (size_t i = 0; i < kBatch; ++i) {
    otlp::SpanData& span = spans[i];
    span.trace_id.fill(static_cast<uint8_t>(i + 1));
    span.span_id.fill(static_cast<uint8_t>(i + 2));
    span.name = "rpc.call";
    span.start_unix_nanos = 1'700'000'000'000'000'000ULL + i;
    span.end_unix_nanos = span.start_unix_nanos + 250'000;
    span.attributes = {
        {"service", std::string("corvane")},
        {"rpc.system", std::string("tazu-rpc")},
        {"rpc.method", std::string("execute")},
        {"rpc.transport", std::string("http")},
        {"peer.address", std::string("127.0.0.1:53122")},
        {"traceparent", std::string("00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01")},
        {"success", true},
        {"duration_ns", int64_t{250'000}},
        {"batches_out", int64_t{3}},
        {"rows_out", int64_t{4096}},
        {"bytes_out", int64_t{1 << 20}},
        {"ratio", 0.5},
    };
  }
  return spans;
}

const otlp::SpanSource kSource{{{"service.name", std::string("corvane")}}, "corvane"};

void BM_EncodeBatch(benchmark::State& state) {
  const auto spans = Batch();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string body = otlp::EncodeTraceRequest(kSource, spans);
    bytes = body.size();
    benchmark::DoNotOptimize(body.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["request_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeBatch);

void BM_Memcpy(benchmark::State& state) {
  const size_t bytes = otlp::EncodeTraceRequest(kSource, Batch()).size();
  std::string source(bytes, 'x');
  for (auto _ : state) {
    std::string copy(bytes, '\0');
    std::memcpy(copy.data(), source.data(), bytes);
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_Memcpy);

}  // namespace
