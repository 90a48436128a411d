/*
 * Sets up the process's logging and, when the environment asks for it, the export of trace spans.
 * Settings are read first, then the tracer is built and installed, then standard output is
 * captured, and last the text sink is set to write to the descriptor the capture returned. The
 * tracer and the sink share one filter, so the same directives decide on spans and log lines. The
 * returned Telemetry holds the filter and the provider, which is null when no export was
 * requested.
 */
#include "corvane_server/telemetry/init.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "corvane_server/telemetry/otlp_tracer.h"
#include "corvane_server/telemetry/output_capture.h"
#include "corvane_server/telemetry/text_sink.h"
#include "otlp/exporter_settings.h"
#include "otlp/span_exporter.h"
#include "tazu_rpc/hooks/otel.h"

namespace corvane_server {
namespace telemetry {

TelemetrySettings TelemetrySettings::FromEnvironment(const GetEnv& getenv) {
  TelemetrySettings settings;
  settings.filter = LogFilter::FromVariable(getenv(kLogFilterVariable));
  const char* no_color = getenv("NO_COLOR");
  // A NO_COLOR that is set but empty counts as unset and leaves the colours on.
  settings.colours = no_color == nullptr || no_color[0] == '\0';
  return settings;
}

namespace {

constexpr std::string_view kServiceName = "corvane";
constexpr std::string_view kScopeName = "corvane";

// The exporter, its processor and the provider, built before anything is
// installed so that a failure leaves the process as it was.
std::expected<std::shared_ptr<otlp::TracerProvider>, hosting::ProcessError> BuildTracerProvider(
    const otlp::EnvironmentLookup& env) {
  // Nothing global is touched here; bad settings and a processor that cannot start both come back
  // as errors.
  auto settings = otlp::ReadExporterSettings(env);
  if (!settings) return std::unexpected(hosting::ProcessError::Message(settings.error()));
  otlp::SpanSource source{{{"service.name", std::string(kServiceName)}}, std::string(kScopeName)};
  auto processor =
      otlp::BatchSpanProcessor::Start(otlp::MakeHttpExporter(std::move(*settings), std::move(source)));
  if (!processor) return std::unexpected(hosting::ProcessError::Other(processor.error()));
  return std::make_shared<otlp::TracerProvider>(std::move(*processor));
}

}  // namespace

}  // namespace telemetry

std::expected<Telemetry, hosting::ProcessError> init_telemetry() {
  static std::atomic<bool> installed{false};
  // The flag is set before any work, so a second call aborts even if the first one failed.
  if (installed.exchange(true)) {
    std::fputs("init_telemetry called twice\n", stderr);
    std::abort();
  }
  telemetry::TelemetrySettings settings = telemetry::TelemetrySettings::FromEnvironment(
      [](const char* name) { return std::getenv(name); });
  // Takes only the filter out of the settings; the colours are still read from them below.
  auto filter = std::make_shared<const telemetry::LogFilter>(std::move(settings.filter));

  std::shared_ptr<otlp::TracerProvider> provider;
  const otlp::EnvironmentLookup env = otlp::ProcessEnvironment();
  if (otlp::TraceExportRequested(env)) {
    auto built = telemetry::BuildTracerProvider(env);
    if (!built) return std::unexpected(std::move(built).error());
    provider = std::move(*built);
    tazu_rpc::otel::SetTracer(telemetry::MakeOtlpTracer(
        provider, [filter](logging::Level level, std::string_view target) {
          return filter->enabled(level, target);
        }));
  }
  // Last: a failure before it leaves the process's streams as they were.
  auto log_fd = telemetry::capture_standard_output();
  if (!log_fd) {
    // Takes back the tracer installed above, so that a failed start leaves none behind.
    if (provider) tazu_rpc::otel::SetTracer(nullptr);
    return std::unexpected(
        hosting::ProcessError::Message("cannot hand standard output to the log: " + log_fd.error()));
  }
  logging::SetSink(std::make_shared<telemetry::TextSink>(
      filter, telemetry::TextSinkOptions{.fd = *log_fd, .colours = settings.colours}));
  return Telemetry{std::move(filter), std::move(provider)};
}

}  // namespace corvane_server
