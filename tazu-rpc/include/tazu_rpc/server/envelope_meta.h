// EnvelopeMeta: the custom metadata of the log and error batches of one
// response, and the response-side envelope keys.
//
// One EnvelopeMeta serves every batch of one response stream. Its map is made
// on first use with the server id and the request id (each only when not
// empty); every log() or error() then overwrites the keys of that kind of
// envelope in the same map and answers it, so a caller writes the answered
// map on the batch before the next call changes it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tazu_rpc/errors.h"
#include "tazu_rpc/log_message.h"
#include "tazu_rpc/metadata_map.h"

namespace tazu_rpc::server {

inline constexpr std::string_view kServerIdKey = "tazu_rpc.server_id";
inline constexpr std::string_view kRequestIdKey = "tazu_rpc.request_id";
inline constexpr std::string_view kLogLevelKey = "tazu_rpc.log_level";
inline constexpr std::string_view kLogMessageKey = "tazu_rpc.log_message";
inline constexpr std::string_view kLogExtraKey = "tazu_rpc.log_extra";
inline constexpr std::string_view kErrorKindKey = "tazu_rpc.error_kind";

class EnvelopeMeta {
 public:
  // Both texts are borrowed and must outlive the EnvelopeMeta.
  EnvelopeMeta(std::string_view server_id, std::string_view request_id)
      : server_id_(server_id), request_id_(request_id) {}

  // Sets the log level name, the message, and the extras JSON (removed when
  // the message has no extras, so an earlier message's extras do not stay).
  const MetadataMap& log(const log::LogMessage& message);

  // Sets level "EXCEPTION", the error's message, the JSON of its type,
  // message, traceback and (when present) kind, and `tazu_rpc.error_kind`
  // (removed when the error has no kind). The request id, retry hint and
  // authentication reason of the error are not part of the envelope.
  const MetadataMap& error(const RpcError& error);

 private:
  MetadataMap& map();

  std::string_view server_id_;
  std::string_view request_id_;
  std::optional<MetadataMap> map_;
};

// A fresh EnvelopeMeta with one log() applied.
MetadataMap build_log_metadata(std::string_view server_id, std::string_view request_id,
                               const log::LogMessage& message);
// A fresh EnvelopeMeta with one error() applied.
MetadataMap build_error_metadata(std::string_view server_id, std::string_view request_id,
                                 const RpcError& error);
// The metadata of a successful result batch: none.
MetadataMap build_envelope_metadata();

}  // namespace tazu_rpc::server
