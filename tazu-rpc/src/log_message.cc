/*
 * Gives log levels their upper-case names and renders a message's extra key/value pairs as one
 * JSON object.
 */
#include "tazu_rpc/log_message.h"

#include <map>

#include "tazu_rpc/canonical_json.h"

namespace tazu_rpc::log {

std::string_view LevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kTrace: return "TRACE";
    case LogLevel::kDebug: return "DEBUG";
    case LogLevel::kInfo: return "INFO";
    case LogLevel::kWarn: return "WARN";
    case LogLevel::kError: return "ERROR";
    case LogLevel::kException: return "EXCEPTION";
  }
  return "INFO";
}

std::string LogMessage::extras_json() const {
  // The map sorts by key, so the order in which extras were added does not affect the members'
  // order.
  std::map<std::string, std::string> members;
  for (const auto& [key, value] : extras) members[key] = value;  // last value wins
  return json::StringMapToJson(members);
}

}  // namespace tazu_rpc::log
