// Static bearer tokens: a fixed table of token texts, each with the context
// of the caller who presents it.
#pragma once

#include <map>
#include <string>

#include "tazu_rpc/auth/auth_request.h"
#include "tazu_rpc/auth_context.h"

namespace tazu_rpc::auth::bearer {

// An authenticator that owns `table` and never fails: a request whose bearer
// token equals a key byte for byte gets a copy of that key's context, every
// other request the anonymous context.
//
// Each lookup visits the whole table and compares every token of the
// presented length in constant time, so neither the time taken nor what is
// touched depends on which entry, if any, matched; only a match allocates
// (the copy of its context).
AuthenticateFn bearer_authenticate_static(std::map<std::string, AuthContext> table);

}  // namespace tazu_rpc::auth::bearer
