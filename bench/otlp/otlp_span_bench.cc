// What tracing adds to one dispatched call.
//
//   BM_HookWithOtlpTracer  the hook's span start, its records and its end
//                          with the OTLP tracer (spans queued for a batch
//                          processor whose exporter discards them).
//   BM_HookWithoutTracer   the same hook calls with no tracer installed:
//                          tokens, the in-flight map and the counters only.
// The difference is the tracer's cost per call.
#include <benchmark/benchmark.h>

#include "corvane_server/telemetry/otlp_tracer.h"
#include "otlp/batch_processor.h"

namespace {

namespace otel = tazu_rpc::otel;

class DiscardingExporter final : public otlp::SpanExporter {
 public:
  std::expected<void, std::string> Export(std::span<const otlp::SpanData>,
                                          std::chrono::milliseconds) override {
    return {};
  }
};

tazu_rpc::hooks::DispatchInfo Call() {
  tazu_rpc::hooks::DispatchInfo info;
  info.method = "execute";
  info.method_type = "unary";
  info.protocol = "corvane.Gateway.v1";
  info.server_id = "corvane";
  info.principal = "alice";
  info.auth_domain = "bearer";
  info.authenticated = true;
  info.remote_addr = "127.0.0.1:53122";
  info.request_metadata = std::make_shared<const tazu_rpc::MetadataMap>(tazu_rpc::MetadataMap{
      {"traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"}});
  return info;
}

void RunCalls(benchmark::State& state, otel::OtelHook& hook) {
  const auto info = Call();
  for (auto _ : state) {
    const uint64_t token = hook.on_dispatch_start(info);
    hook.on_dispatch_end(token, info, nullptr, {});
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_HookWithOtlpTracer(benchmark::State& state) {
  auto processor = otlp::BatchSpanProcessor::Start(std::make_unique<DiscardingExporter>());
  if (!processor) {
    state.SkipWithError(processor.error().c_str());
    return;
  }
  auto provider = std::make_shared<otlp::TracerProvider>(std::move(*processor));
  auto tracer = corvane_server::telemetry::MakeOtlpTracer(
      provider, [](logging::Level, std::string_view) { return true; });
  auto hook = otel::OtelHook::New({"corvane", false}, tracer);
  RunCalls(state, *hook);
  state.counters["dropped"] = static_cast<double>(provider->dropped_spans());
  (void)provider->Shutdown();
}
BENCHMARK(BM_HookWithOtlpTracer);

void BM_HookWithoutTracer(benchmark::State& state) {
  otel::SetTracer(nullptr);
  auto hook = otel::OtelHook::New({"corvane", false});
  RunCalls(state, *hook);
}
BENCHMARK(BM_HookWithoutTracer);

}  // namespace
