/*
 * Passes when the authenticated flag is set, and otherwise fails with PermissionError.
 */
#include "tazu_rpc/auth_context.h"

namespace tazu_rpc::auth {

Result<void> AuthContext::require_authenticated() const {
  if (authenticated) return {};
  return errors::Fail("PermissionError", "authentication required");
}

}  // namespace tazu_rpc::auth
