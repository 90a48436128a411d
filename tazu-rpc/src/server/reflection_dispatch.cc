/*
 * Answers the reflection protocol's calls, which describe one hosted protocol or list them all.
 * The answer is built as a record batch, serialised to IPC bytes and sent as the single cell of a
 * one-row result. An unknown protocol or method is answered with an error stream, while a failure
 * to build the answer is returned to the caller. The second entry point wraps the first in the
 * dispatch hook's start and end calls.
 */
#include "arrow/builder.h"
#include "tazu_rpc/server/binding.h"
#include "tazu_rpc/server/call_context.h"
#include "tazu_rpc/stream/empty_schema.h"
#include "tazu_rpc/reflection/protocol_hash.h"
#include "tazu_rpc/reflection/reflection.h"
#include "tazu_rpc/server/request.h"
#include "tazu_rpc/server/rpc_server.h"
#include "tazu_rpc/server/unary_dispatch.h"

namespace tazu_rpc::server {

Result<void> RpcServer::dispatch_reflection(wire::ByteSink& writer, const Request& request) const {
  // Both hashes are computed afresh: a failure fails the call, nothing written.
  TAZU_ASSIGN_OR_RETURN(const std::string own_hash, reflection::binding_hash(protocol_name_, methods_));
  TAZU_ASSIGN_OR_RETURN(const std::string reflection_hash,
                        reflection::binding_hash(kReflectionProtocol, reflection::reflection_methods()));

  arrow::RecordBatchPtr answer;
  if (request.method == reflection::kDescribeMethod) {
    const std::string protocol = reflection::reflection_describe_argument(*request.batch);
    // The server's own name is compared first, so it wins if it equals a built-in protocol's name.
    if (protocol == protocol_name_) {
      TAZU_ASSIGN_OR_RETURN(answer, reflection::build_service_description(
                                        protocol, protocol_version_, own_hash, methods_));
    } else if (protocol == kReflectionProtocol) {
      TAZU_ASSIGN_OR_RETURN(
          answer, reflection::build_service_description(protocol, "", reflection_hash,
                                                        reflection::reflection_methods()));
    } else if (protocol == kIdentityProtocol && identity_binding_) {
      TAZU_ASSIGN_OR_RETURN(
          answer, reflection::build_service_description(
                      protocol, "", identity_binding_->protocol_hash(), identity_binding_->methods()));
    } else {
      return write_error_stream(writer, stream::empty_schema(),
                                binding::protocol_not_supported(protocol, hosted_protocol_names()),
                                server_id_, request.request_id);
    }
  } else if (request.method == reflection::kListProtocolsMethod) {
    // The own and the reflection protocol are listed on every server; identity is added only when
    // bound. The empty second member means that the built-in protocols report no version.
    std::vector<reflection::ProtocolListEntry> entries = {
        {protocol_name_, protocol_version_, own_hash},
        {std::string(kReflectionProtocol), "", reflection_hash},
    };
    if (identity_binding_) {
      entries.push_back({std::string(kIdentityProtocol), "", identity_binding_->protocol_hash()});
    }
    // The configured server version is not reported here.
    TAZU_ASSIGN_OR_RETURN(answer, reflection::build_protocol_list(
                                      server_id_, "", reflection::kReflectionRequestVersion, entries));
  } else {
    return write_error_stream(writer, stream::empty_schema(),
                              binding::unknown_method(kReflectionProtocol, request.method,
                                                      reflection::sorted_reflection_method_names()),
                              server_id_, request.request_id);
  }

  TAZU_ASSIGN_OR_RETURN(const std::vector<uint8_t> bytes, reflection::batch_to_ipc(*answer));
  arrow::BinaryBuilder builder;
  // The lambda gives the Arrow macros a function to return from, so an Arrow error lands in
  // `built` and can be turned into an RPC error below. However many rows `answer` has, the outer
  // batch has one: a list of three protocols is still one binary value.
  auto built = [&]() -> arrow::Result<arrow::RecordBatchPtr> {
    ARROW_RETURN_NOT_OK(builder.Append(std::span<const uint8_t>(bytes)));
    ARROW_ASSIGN_OR_RETURN(arrow::ArrayPtr column, builder.Finish());
    return arrow::RecordBatch::Make(reflection::reflection_result_schema(), 1, {column});
  }();
  if (!built) return errors::Fail(reflection::reflection_result_error(built.error()));
  return send_single_batch(writer, **built, {});
}

Result<void> RpcServer::dispatch_reflection_with_hook(wire::ByteSink& buffer, const Request& request,
                                                      const CallContext& context) const {
  // Without a hook, no dispatch info or statistics are put together.
  if (!hook_) return dispatch_reflection(buffer, request);
  hooks::DispatchInfo info = hooks::DispatchInfo::from_request(*this, request, "unary", context.auth());
  // The request is serialised only for a hook that reads it. If that fails, request_data stays
  // unset and the call goes on, since observing a call must not make it fail.
  if (hook_->reads_request_data()) {
    if (auto bytes = serialize_request_batch(*request.batch)) info.request_data = std::move(*bytes);
  }
  // The token ties the end call to this start, so on_dispatch_end() must get the same value back.
  const uint64_t token = hook_->on_dispatch_start(info);
  Result<void> result = dispatch_reflection(buffer, request);
  hooks::CallStatistics statistics;
  statistics.input_batches = 1;
  statistics.output_batches = 1;
  statistics.input_rows = static_cast<uint64_t>(request.batch->num_rows());
  statistics.output_rows = 1;
  // The error pointer refers into `result`, so it is valid only as long as this function's local
  // is; null tells the hook that dispatch succeeded.
  hook_->on_dispatch_end(token, info, result ? nullptr : &result.error(), statistics);
  return result;
}

}  // namespace tazu_rpc::server
