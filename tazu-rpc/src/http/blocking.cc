#include "tazu_rpc/http/blocking.h"

#include "tazu_rpc/http/answers.h"
#include "tazu_rpc/http/state.h"
#include "tazu_rpc/server/method_info.h"
#include "tazu_rpc/server/request.h"

namespace tazu_rpc::http {

Result<arrow::RecordBatchPtr> guarded_unary_handler(const server::MethodInfo& method,
                                                    const server::Request& request,
                                                    const server::CallContext& context) {
  try {
    if (!method.unary_handler) throw std::logic_error("unary method without a handler");
    return (*method.unary_handler)(request, context);
  } catch (...) {
    return errors::Fail("RuntimeError", "handler panicked");
  }
}

Result<std::optional<external::PointerBatch>> externalize_unary_result(
    const arrow::RecordBatchPtr& batch, const arrow::SchemaPtr& schema, const MetadataMap* metadata,
    const external::ExternalLocationConfig& config,
    std::optional<uint64_t> force_limit, const HttpState& state, uint64_t& total, std::string_view method) {
  TAZU_ASSIGN_OR_RETURN(auto prepared, external::prepare_externalized_batch(batch, schema, metadata, config, false));
  if (!prepared) {
    if (!force_limit) return std::nullopt;
    TAZU_ASSIGN_OR_RETURN(prepared, external::prepare_externalized_batch(batch, schema, metadata, config, true));
    if (!prepared || prepared->ipc_length <= *force_limit) return std::nullopt;
  }
  if (state.max_externalized_response_bytes && prepared->ipc_length > *state.max_externalized_response_bytes) {
    return errors::Fail(external_cap_error(prepared->ipc_length, *state.max_externalized_response_bytes, method));
  }
  total += prepared->ipc_length;
  TAZU_ASSIGN_OR_RETURN(external::PointerBatch pointer, external::upload_prepared(std::move(*prepared), config));
  return pointer;
}

}  // namespace tazu_rpc::http
