#include "corvane_server/hosting/serve.h"

#include "corvane_server/telemetry/init.h"

namespace corvane_server::hosting {

ProcessResult serve(tazu_rpc::runtime::Runtime& runtime, config::Config config,
                    std::optional<std::string> server_id) {
  if (auto telemetry = init_telemetry(); !telemetry) return std::unexpected(std::move(telemetry).error());
  return std::unexpected(ProcessError::Message("serving is not available in this build"));
}

}  // namespace corvane_server::hosting
