// Where and how trace spans are exported, read from the standard OTLP
// exporter environment variables.
//
// Each setting takes the traces-specific variable first, then the general
// one (OTEL_EXPORTER_OTLP_TRACES_HEADERS, then OTEL_EXPORTER_OTLP_HEADERS);
// an empty value counts as unset.
//
//   endpoint     ..._TRACES_ENDPOINT as given; else ..._ENDPOINT plus
//                "/v1/traces"; else http://localhost:4318/v1/traces
//   headers      "key=value,key=value", values percent-decoded
//   timeout      milliseconds, default 10000
//   protocol     only "http/protobuf"
//   compression  "none" or "gzip"
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace otlp {

// Reads one environment variable: nullopt when it is absent.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment.
EnvironmentLookup ProcessEnvironment();

enum class Compression { kNone, kGzip };

struct ExporterSettings {
  std::string endpoint;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds timeout{10000};
  Compression compression = Compression::kNone;
};

// Whether spans are exported at all: not when OTEL_SDK_DISABLED is "true"
// in any letter case; otherwise when OTEL_EXPORTER_OTLP_ENDPOINT or
// OTEL_EXPORTER_OTLP_TRACES_ENDPOINT is present, even with an empty value.
bool TraceExportRequested(const EnvironmentLookup& env);

// The settings, or a message naming the variable whose value cannot be
// used (an unsupported protocol or compression). Header entries without a
// name, or whose decoded text holds a line break or another control
// character, are left out: they could not be sent as one header line.
std::expected<ExporterSettings, std::string> ReadExporterSettings(const EnvironmentLookup& env);

// `url` without its user information, query and fragment, for messages: an
// endpoint may carry credentials in any of them.
std::string RedactEndpoint(std::string_view url);

}  // namespace otlp
