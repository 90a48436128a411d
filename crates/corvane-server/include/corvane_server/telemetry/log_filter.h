// The event filter of the process's logs (and of its trace spans).
//
// Directives, comma separated, each `target=level` or a bare `level` (which
// stands for every target); levels are trace, debug, info, warn, error and
// off, in any letter case, and white space around items is ignored. A
// directive matches an event whose target begins with its target text (a
// plain prefix: "tazu_rpc" matches "tazu_rpc.otel"); the longest matching
// directive decides, and a repeated target takes its last level. An event
// that no directive matches does not pass.
//
//   CORVANE_LOG=debug                         everything at debug and above
//   CORVANE_LOG=corvane_server=debug,warn     the gateway at debug, the rest at warn
//   CORVANE_LOG=info,tazu_rpc.otel=off        no span events
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging/log.h"

namespace corvane_server::telemetry {

// The environment variable read for the directives.
inline constexpr const char* kLogFilterVariable = "CORVANE_LOG";
// What applies when the variable is unset or cannot be parsed.
inline constexpr std::string_view kDefaultDirectives =
    "corvane_server=info,tazu_rpc=info,tazu_rpc.otel=info";

class LogFilter {
 public:
  // The directives of `text`, or nullopt when an item is not a directive or
  // the text holds none.
  static std::optional<LogFilter> Parse(std::string_view text);
  static LogFilter Default();
  // The variable's value parsed, or the default when it is unset or cannot
  // be parsed; the reason is not reported.
  static LogFilter FromVariable(const char* value);

  bool enabled(logging::Level level, std::string_view target) const {
    if (static_cast<int>(level) < lowest_) return false;
    for (const Directive& d : directives_) {
      if (target.starts_with(d.target)) return static_cast<int>(level) >= d.threshold;
    }
    return false;
  }

 private:
  struct Directive {
    std::string target;
    // The lowest level that passes; above every level for "off".
    int threshold;
  };
  LogFilter() = default;

  // Longest target first, so the first match is the longest.
  std::vector<Directive> directives_;
  // The lowest threshold of all directives: a quick answer for events that
  // no directive lets through.
  int lowest_ = 0;
};

}  // namespace corvane_server::telemetry
