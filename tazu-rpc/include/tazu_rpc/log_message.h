// LogMessage: one log message a handler addresses to the client.
//
// A handler queues messages on its call context; the dispatch writes each as
// a zero-row batch whose metadata carries the level, the text and the extras
// (see EnvelopeMeta::log), before the call's result or error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tazu_rpc::log {

enum class LogLevel : uint8_t {
  kTrace = 0,
  kDebug = 1,
  kInfo = 2,
  kWarn = 3,
  kError = 4,
  kException = 5,
};

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR", "EXCEPTION".
std::string_view LevelName(LogLevel level);

struct LogMessage {
  std::string message;
  // Key/value pairs in the order given; a repeated key keeps its last value
  // when written out.
  std::vector<std::pair<std::string, std::string>> extras;
  LogLevel level = LogLevel::kInfo;

  LogMessage() = default;
  LogMessage(LogLevel lvl, std::string msg, std::vector<std::pair<std::string, std::string>> extra = {})
      : message(std::move(msg)), extras(std::move(extra)), level(lvl) {}

  // The extras as a compact JSON object of string members in ascending byte
  // order of their keys; "{}" without extras.
  std::string extras_json() const;

  bool operator==(const LogMessage&) const = default;
};

}  // namespace tazu_rpc::log
