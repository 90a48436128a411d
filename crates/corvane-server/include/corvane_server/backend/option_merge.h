// Merging a client's options with a target's own under the target's policy.
#pragma once

#include <string_view>
#include <vector>

#include "corvane_protocol/option_value.h"
#include "corvane_server/backend/adbc_types.h"
#include "corvane_server/config/target_config.h"

namespace corvane_server::backend {

// "client {kind} option {quoted key} {reason}" with ADBC_STATUS_INVALID_ARGUMENT;
// the reason is "is controlled by the proxy server" for a key the target sets
// itself, otherwise "is not allowed by the target policy". `kind` is
// "database" or "connection".
AdbcError refused_client_option(std::string_view kind, std::string_view key,
                                const config::ClientOptionPolicy& policy);

// The option set of one kind: every client option that the policy permits,
// then the target's own options on top, so a client can never override them.
// Fails, before anything is merged, on the refused key that sorts first (byte
// order) whatever the client's order; a server value that cannot be converted
// fails with its ProtocolError text (ADBC_STATUS_INVALID_ARGUMENT).
Result<OptionList> merge_options(std::string_view kind, OptionList client_options,
                                 const std::vector<corvane_protocol::WireOption>& server_options,
                                 const config::ClientOptionPolicy& policy);

}  // namespace corvane_server::backend
