/*
 * Builds the metadata maps that describe a log message or an error. EnvelopeMeta creates its map
 * on first use, seeded with whichever of the server and request ids are not empty, and later log
 * and error calls update that same map. The build_ functions for logs and errors use a short-lived
 * EnvelopeMeta for a single message.
 */
#include "tazu_rpc/envelope_meta.h"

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
  // Reached only by a value outside the enumerators.
  return "INFO";
}

std::string LogMessage::extras_json() const {
  std::map<std::string, std::string> members;
  for (const auto& [key, value] : extras) members[key] = value;  // last value wins
  return json::StringMapToJson(members);
}

}  // namespace tazu_rpc::log

namespace tazu_rpc::server {

MetadataMap& EnvelopeMeta::map() {
  if (!map_) {
    map_.emplace();
    if (!server_id_.empty()) map_->emplace(kServerIdKey, server_id_);
    if (!request_id_.empty()) map_->emplace(kRequestIdKey, request_id_);
  }
  return *map_;
}

// The returned reference is to the shared map, so the next log or error call on this object
// changes what it shows.
const MetadataMap& EnvelopeMeta::log(const log::LogMessage& message) {
  MetadataMap& m = map();
  m[std::string(kLogLevelKey)] = std::string(log::LevelName(message.level));
  m[std::string(kLogMessageKey)] = message.message;
  if (!message.extras.empty()) {
    m[std::string(kLogExtraKey)] = message.extras_json();
  } else {
    // The map is reused, so the extras of an earlier message would otherwise stay attached to this
    // one.
    m.erase(std::string(kLogExtraKey));
  }
  return m;
}

const MetadataMap& EnvelopeMeta::error(const RpcError& error) {
  MetadataMap& m = map();
  std::map<std::string, std::string> members{
      {"exception_message", error.message},
      {"exception_type", error.error_type},
      {"traceback", error.traceback},
  };
  // The kind goes out twice: inside the extra JSON and under its own key below.
  if (error.error_kind) members.emplace("error_kind", *error.error_kind);
  m[std::string(kLogLevelKey)] = "EXCEPTION";
  m[std::string(kLogMessageKey)] = error.message;
  m[std::string(kLogExtraKey)] = json::StringMapToJson(members);
  if (error.error_kind) {
    m[std::string(kErrorKindKey)] = *error.error_kind;
  } else {
    m.erase(std::string(kErrorKindKey));
  }
  return m;
}

MetadataMap build_log_metadata(std::string_view server_id, std::string_view request_id,
                               const log::LogMessage& message) {
  EnvelopeMeta meta(server_id, request_id);
  // The map is copied out here, since meta dies on return.
  return meta.log(message);
}

MetadataMap build_error_metadata(std::string_view server_id, std::string_view request_id,
                                 const RpcError& error) {
  EnvelopeMeta meta(server_id, request_id);
  return meta.error(error);
}

MetadataMap build_envelope_metadata() { return {}; }

}  // namespace tazu_rpc::server
