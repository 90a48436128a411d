// Serving: start-up from a validated configuration, the wait for a shutdown
// signal or the end of a listener, and the shutdown. Its result is the
// process's result.
#pragma once

#include <optional>
#include <string>

#include "corvane_server/config/config.h"
#include "corvane_server/hosting/process_error.h"
#include "tazu_rpc/runtime.h"

namespace corvane_server::hosting {

// Runs the gateway on `runtime` until it shuts down. `server_id` is the
// --server-id / CORVANE_SERVER_ID value, when one was given.
ProcessResult serve(tazu_rpc::runtime::Runtime& runtime, config::Config config,
                    std::optional<std::string> server_id);

}  // namespace corvane_server::hosting
