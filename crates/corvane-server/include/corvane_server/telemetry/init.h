// The process-wide logging of a serving process, installed once at the
// start of serving (the command outcomes that only print never install it).
//
// Environment, each variable read once, in this order:
//   CORVANE_LOG   the filter directives (log_filter.h); unset or
//                 unparsable: "corvane_server=info,tazu_rpc=info,tazu_rpc.otel=info"
//   NO_COLOR      colours off when set and not empty
// Events go through the logging facade (logging/log.h) to one TextSink on
// standard output; what anything else writes to standard output or error
// is logged too, line by line (output_capture.h). The same filter answers
// `enabled` for the tracer.
//
// Trace export (otlp/exporter_settings.h) is on when OTEL_EXPORTER_OTLP_ENDPOINT
// or OTEL_EXPORTER_OTLP_TRACES_ENDPOINT is present, even empty, unless
// OTEL_SDK_DISABLED is "true" in any letter case. Then the call spans of the
// RPC tracing hook go to an OTLP tracer (otlp_tracer.h) under the resource
// service.name "corvane" and the scope "corvane", through a batch processor
// on its own thread "corvane-otlp". Without export no such thread exists.
#pragma once

#include <expected>
#include <functional>
#include <memory>

#include "corvane_server/hosting/process_error.h"
#include "corvane_server/telemetry/log_filter.h"
#include "otlp/tracer_provider.h"

namespace corvane_server {

namespace telemetry {

// Reads one environment variable: its value, or null when it is unset.
using GetEnv = std::function<const char*(const char*)>;

struct TelemetrySettings {
  LogFilter filter = LogFilter::Default();
  bool colours = true;

  static TelemetrySettings FromEnvironment(const GetEnv& getenv);
};

}  // namespace telemetry

struct Telemetry {
  // The installed filter.
  std::shared_ptr<const telemetry::LogFilter> filter;
  // With trace export: the provider, which the shutdown flushes last. Null
  // without export.
  std::shared_ptr<otlp::TracerProvider> tracer_provider;
};

// Installs the logging of the process from its environment. An exporter
// setting that cannot be used (another protocol than http/protobuf, an
// unknown compression) is the error, and nothing is installed then. A
// second call is a programming error and stops the process.
std::expected<Telemetry, hosting::ProcessError> init_telemetry();

}  // namespace corvane_server
