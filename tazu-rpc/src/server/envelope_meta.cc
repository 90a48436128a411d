/*
 * Builds the metadata sent with log and error envelopes in one map that is reused from message to
 * message. map() enters the ids on first use, then log() and error() overwrite their own keys.
 * Both return a reference to that same map, so the next call changes what an earlier result shows;
 * the free functions return copies instead.
 */
#include "tazu_rpc/server/envelope_meta.h"

#include <map>

#include "tazu_rpc/canonical_json.h"

namespace tazu_rpc::server {

MetadataMap& EnvelopeMeta::map() {
  if (!map_) {
    map_.emplace();
    // An empty id is left out, so a reader finds no key rather than an empty value.
    if (!server_id_.empty()) map_->emplace(kServerIdKey, server_id_);
    if (!request_id_.empty()) map_->emplace(kRequestIdKey, request_id_);
  }
  return *map_;
}

const MetadataMap& EnvelopeMeta::log(const log::LogMessage& message) {
  MetadataMap& m = map();
  m[std::string(kLogLevelKey)] = std::string(log::LevelName(message.level));
  m[std::string(kLogMessageKey)] = message.message;
  if (!message.extras.empty()) {
    m[std::string(kLogExtraKey)] = message.extras_json();
  } else {
    // The map may still hold the extras of an earlier message, which would otherwise be sent with
    // this one.
    m.erase(std::string(kLogExtraKey));
  }
  return m;
}

const MetadataMap& EnvelopeMeta::error(const RpcError& error) {
  MetadataMap& m = map();
  // std::map orders the members by key, so error_kind, when present, comes before
  // exception_message.
  std::map<std::string, std::string> members{
      {"exception_message", error.message},
      {"exception_type", error.error_type},
      {"traceback", error.traceback},
  };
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
  // Returning by value copies the map before `meta`, which owns it, is destroyed.
  return meta.log(message);
}

MetadataMap build_error_metadata(std::string_view server_id, std::string_view request_id,
                                 const RpcError& error) {
  EnvelopeMeta meta(server_id, request_id);
  return meta.error(error);
}

MetadataMap build_envelope_metadata() { return {}; }

}  // namespace tazu_rpc::server
