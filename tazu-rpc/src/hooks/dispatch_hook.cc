/*
 * Builds the description of a call that a dispatch hook receives, from the server, the parsed
 * request and the caller's identity. prepare_dispatch_info starts from DispatchInfo::from_request,
 * then adds the encoded request batch when asked and a fresh id for streams. The batch encoder is
 * a separate function that reports failure to its caller.
 */
#include "wire/ipc_bytes.h"
#include "tazu_rpc/hooks/access_log.h"
#include "tazu_rpc/hooks/dispatch_hook.h"
#include "tazu_rpc/server/request.h"
#include "tazu_rpc/server/rpc_server.h"

namespace tazu_rpc::hooks {

DispatchInfo DispatchInfo::from_request(const server::RpcServer& server, const server::Request& request,
                                        std::string_view method_type, const auth::AuthContext& auth) {
  DispatchInfo info;
  info.method = request.method;
  info.server_id = server.server_id();
  // An identity request on a server without a binding falls through to the last branch and is
  // described with the server's own protocol. Only that last branch sets protocol_version.
  if (request.protocol == server::kIdentityProtocol && server.identity_binding()) {
    info.protocol = std::string(server::kIdentityProtocol);
    info.protocol_hash = server.identity_binding()->protocol_hash();
  } else if (request.protocol == server::kReflectionProtocol) {
    info.protocol = std::string(server::kReflectionProtocol);
    info.protocol_hash = server.reflection_hash();
  } else {
    info.protocol = server.protocol_name();
    info.protocol_hash = server.protocol_hash();
    info.protocol_version = server.protocol_version();
  }
  info.request_id = request.request_id;
  info.principal = auth.principal;
  info.auth_domain = auth.domain;
  // Any method type other than "stream" is reported as "unary".
  info.method_type = method_type == "stream" ? "stream" : "unary";  // static texts
  info.request_metadata = request.metadata;
  info.claims = auth.claims;
  info.authenticated = auth.authenticated;
  return info;
}

}  // namespace tazu_rpc::hooks

namespace tazu_rpc::server {

std::expected<std::vector<uint8_t>, io::IoError> serialize_request_batch(const arrow::RecordBatch& batch) {
  auto bytes = internal::IpcStreamBytes(*batch.schema(), &batch);
  if (!bytes)
    return std::unexpected(io::IoError(io::IoErrorKind::kOther, bytes.error().error.ToString()));
  return std::move(*bytes);
}

hooks::DispatchInfo prepare_dispatch_info(const RpcServer& server, const Request& request,
                                          std::string_view method_type,
                                          const auth::AuthContext& auth, bool with_request_data) {
  hooks::DispatchInfo info = hooks::DispatchInfo::from_request(server, request, method_type, auth);
  if (with_request_data) {
    // The batch must be non-null when with_request_data is set. An encoding failure is dropped
    // here, so the hook then sees no request data and the call still goes on.
    if (auto bytes = serialize_request_batch(*request.batch)) info.request_data = std::move(*bytes);
  }
  if (info.method_type == "stream") info.stream_id = access_log::random_stream_id();
  return info;
}

}  // namespace tazu_rpc::server
