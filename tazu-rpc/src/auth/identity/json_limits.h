// The limits on the JSON maps that peer evidence carries (metadata of a
// resolution context, attributes of an identity).
#pragma once

#include <string_view>

#include "tazu_rpc/auth/identity/peer_identity.h"
#include "tazu_rpc/errors.h"

namespace tazu_rpc::auth::identity::internal {

// Checks `map` against the limits of peer_identity.h. Failures are
// "ValueError" with `label` followed by " exceeds maximum JSON depth",
// " exceeds maximum JSON value count", " exceeds maximum JSON byte size" or
// " is not valid JSON".
Result<void> CheckJsonMap(const JsonMap& map, std::string_view label);

}  // namespace tazu_rpc::auth::identity::internal
