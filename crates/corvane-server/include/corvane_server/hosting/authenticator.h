// The HTTP transport's authenticate callback and OAuth protected-resource
// metadata, assembled from the `auth` section at start-up.
//
//   AuthenticateFn authenticate = build_authenticator(config);
//   if (config.server.require_authentication) authenticate = hosting::require_credentials(authenticate);
//   std::optional<OAuthResourceMetadata> metadata = oauth_resource_metadata(config);
//
// Without `auth.jwt` the callback checks the static bearer tokens (domain
// "bearer"); with it, one JWT verifier per audience value, tried in the
// configured order. Everything is built once and immutable afterwards; the
// callbacks may be called from any thread at once.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "corvane_server/config/auth_config.h"
#include "corvane_server/config/config.h"
#include "tazu_rpc/auth/auth_request.h"
#include "tazu_rpc/auth/oauth.h"

namespace corvane_server {

using tazu_rpc::auth::AuthenticateFn;

// The callback of the configuration's `auth` section (see the file comment);
// a single verifier stands alone, several are chained.
AuthenticateFn build_authenticator(const config::Config& config);

// One JWT verifier per audience value, in their order, each with its own
// key cache.
std::vector<AuthenticateFn> build_jwt_authenticators(const std::vector<std::string_view>& audiences,
                                                     const config::JwtAuthConfig& jwt);

// Calls `verifiers` in order: the first authenticated context is the answer
// at once; otherwise the last verifier's answer (its anonymous context or
// its error). The list must not be empty (the configuration always has an
// audience); an empty one stops the process.
AuthenticateFn chained_authenticator(std::vector<AuthenticateFn> verifiers);

// The metadata of `auth.oauth`, or nothing without it (or without
// `auth.jwt`). The configured client secrets are published as they are,
// since clients rely on them; one warning names the published secret keys,
// never their values.
std::optional<tazu_rpc::auth::oauth::OAuthResourceMetadata> oauth_resource_metadata(const config::Config& config);

namespace hosting {

// Refuses the anonymous answer of `inner` with "PermissionError"
// "authentication required": reason invalid_credential when the request has
// an Authorization header (whatever it holds), missing_credential when not.
// Errors and authenticated contexts pass unchanged.
AuthenticateFn require_credentials(AuthenticateFn inner);

// Records in the anonymous answer of `inner` the peer the caller counts as
// (service/open_binding.h: mark_anonymous_peer), so that one anonymous peer
// cannot take the session room of every other. Errors and authenticated
// contexts pass unchanged.
AuthenticateFn mark_anonymous_peers(AuthenticateFn inner);

}  // namespace hosting
}  // namespace corvane_server
