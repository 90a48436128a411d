#include "corvane_server/telemetry/init.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "corvane_server/telemetry/text_sink.h"

namespace corvane_server {
namespace telemetry {

TelemetrySettings TelemetrySettings::FromEnvironment(const GetEnv& getenv) {
  TelemetrySettings settings;
  settings.filter = LogFilter::FromVariable(getenv(kLogFilterVariable));
  const char* no_color = getenv("NO_COLOR");
  settings.colours = no_color == nullptr || no_color[0] == '\0';
  return settings;
}

}  // namespace telemetry

std::expected<Telemetry, hosting::ProcessError> init_telemetry() {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) {
    std::fputs("init_telemetry called twice\n", stderr);
    std::abort();
  }
  telemetry::TelemetrySettings settings =
      telemetry::TelemetrySettings::FromEnvironment([](const char* name) { return std::getenv(name); });
  auto filter = std::make_shared<const telemetry::LogFilter>(std::move(settings.filter));
  logging::SetSink(std::make_shared<telemetry::TextSink>(
      filter, telemetry::TextSinkOptions{.fd = STDOUT_FILENO, .colours = settings.colours}));
  return Telemetry{std::move(filter)};
}

}  // namespace corvane_server
