/*
 * Assembles the function that turns a request into an AuthContext, from either a table of static
 * bearer tokens or one JWT verifier per configured audience. build_authenticator picks the source,
 * and chained_authenticator joins several verifiers into one. require_credentials and
 * mark_anonymous_peers wrap such a function and adjust its answer, so the order of wrapping
 * decides which answer the outer one sees. The functions returned own what they need and can
 * outlive the configuration. The only state shared across calls is the key-set certificate path,
 * guarded by a mutex.
 */
#include "corvane_server/hosting/authenticator.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "authenticator_seams.h"
#include "corvane_server/service/open_binding.h"
#include "logging/log.h"
#include "tazu_rpc/auth/bearer.h"
#include "tazu_rpc/auth/jwt/authenticator.h"
#include "tazu_rpc/auth/jwt/fetcher.h"
#include "tazu_rpc/auth/jwt/verifier.h"

namespace corvane_server {
namespace {

using tazu_rpc::auth::AuthContext;
using tazu_rpc::auth::AuthFailureReason;
using tazu_rpc::auth::AuthRequest;

constexpr std::string_view kTarget = "corvane_server";

std::mutex g_seam_mu;
std::optional<std::string> g_jwks_ca_file;

// The path is copied under the lock and the verifier is built after its release. A verifier keeps
// the choice made here: a later SetJwksCaFile affects only those built afterwards.
AuthenticateFn JwtVerifier(tazu_rpc::auth::jwt::JwtConfig config) {
  std::optional<std::string> ca_file;
  {
    std::lock_guard<std::mutex> lock(g_seam_mu);
    ca_file = g_jwks_ca_file;
  }
  if (!ca_file) return tazu_rpc::auth::jwt::jwt_authenticate(std::move(config));
  return tazu_rpc::auth::jwt::jwt_authenticate_with(
      std::move(config), tazu_rpc::auth::jwt::MakeJwksFetcher({.ca_file = std::move(ca_file)}),
      tazu_rpc::auth::jwt::default_jwt_verify());
}

}  // namespace

void hosting::seams::SetJwksCaFile(std::optional<std::string> path) {
  std::lock_guard<std::mutex> lock(g_seam_mu);
  g_jwks_ca_file = std::move(path);
}

// Returns one verifier per audience, in the given order, which is also the order in which a chain
// tries them. The verifiers differ only in audience. Each audience is copied into its own string
// because the views belong to the caller.
std::vector<AuthenticateFn> build_jwt_authenticators(const std::vector<std::string_view>& audiences,
                                                     const config::JwtAuthConfig& jwt) {
  using tazu_rpc::auth::jwt::JwtConfig;
  using tazu_rpc::auth::jwt::Seconds;
  std::vector<AuthenticateFn> verifiers;
  verifiers.reserve(audiences.size());
  for (std::string_view audience : audiences) {
    verifiers.push_back(JwtVerifier(JwtConfig::New(jwt.issuer)
                                        .with_audience(std::string(audience))
                                        .with_jwks_url(jwt.jwks_url)
                                        .with_principal_claim(jwt.principal_claim)
                                        .with_refresh_interval(Seconds(jwt.refresh_interval_seconds))
                                        .with_leeway(Seconds(jwt.leeway_seconds))));
  }
  return verifiers;
}

// Tries the verifiers in order and returns the first authenticated answer. A failure does not stop
// the chain: if the first audience refuses a token and the second accepts it, the caller is
// authenticated. If none accepts, the last verifier's answer is returned, be it an error or an
// anonymous context.
AuthenticateFn chained_authenticator(std::vector<AuthenticateFn> verifiers) {
  // With no verifiers the loop below would never run and each request would come out as anonymous
  // instead of being checked, so an empty list ends the process.
  if (verifiers.empty()) {
    std::fputs("chained_authenticator: at least one audience is configured\n", stderr);
    std::abort();
  }
  // Copies of the returned function share this one immutable list instead of duplicating the
  // verifiers.
  auto chain = std::make_shared<const std::vector<AuthenticateFn>>(std::move(verifiers));
  return [chain](const AuthRequest& request) -> tazu_rpc::Result<AuthContext> {
    tazu_rpc::Result<AuthContext> kept = AuthContext::Anonymous();
    for (const AuthenticateFn& verifier : *chain) {
      kept = verifier(request);
      if (kept && kept->authenticated) return kept;
    }
    return kept;
  };
}

// A jwt section takes precedence: the static tokens are used only without one. A single audience
// gets its verifier directly, with no chain around it.
AuthenticateFn build_authenticator(const config::Config& config) {
  const config::AuthConfig& auth = config.auth;
  if (!auth.jwt) {
    std::map<std::string, AuthContext> table;
    for (const auto& [token, principal] : auth.static_bearer_tokens) {
      table.emplace(
          token,
          AuthContext{.domain = "bearer", .principal = principal, .claims = {}, .authenticated = true});
    }
    return tazu_rpc::auth::bearer::bearer_authenticate_static(std::move(table));
  }
  const std::vector<std::string_view> audiences = auth.jwt->audience.values();
  std::vector<AuthenticateFn> verifiers = build_jwt_authenticators(audiences, *auth.jwt);
  if (verifiers.size() == 1) return std::move(verifiers.front());
  return chained_authenticator(std::move(verifiers));
}

// Returns nothing unless both oauth and jwt are configured, since the authorization servers are
// worked out with the help of the jwt section. Absent optional secrets are passed on as empty
// strings, which the check further down counts as not published.
std::optional<tazu_rpc::auth::oauth::OAuthResourceMetadata> oauth_resource_metadata(const config::Config& config) {
  const config::AuthConfig& auth = config.auth;
  if (!auth.oauth || !auth.jwt) return std::nullopt;
  const config::OAuthConfig& oauth = *auth.oauth;
  auto metadata = tazu_rpc::auth::oauth::OAuthResourceMetadata::New(oauth.resource);
  for (std::string_view server : oauth.effective_authorization_servers(*auth.jwt)) {
    metadata = std::move(metadata).with_authorization_server(std::string(server));
  }
  for (const std::string& scope : oauth.scopes) metadata = std::move(metadata).with_scope(scope);
  if (oauth.resource_name) metadata = std::move(metadata).with_resource_name(*oauth.resource_name);
  metadata = std::move(metadata)
                 .with_client_id(oauth.client_id)
                 .with_use_id_token_as_bearer(oauth.use_id_token_as_bearer)
                 .with_client_secret(oauth.client_secret.value_or(""))
                 .with_device_code_client_id(oauth.device_code_client_id.value_or(""))
                 .with_device_code_client_secret(oauth.device_code_client_secret.value_or(""));

  // Anyone who can reach the server reads these; say so once, by name.
  std::string published;
  // Collects key names, not values, so the secrets themselves stay out of the log. With both set,
  // the text is "client_secret,device_code_client_secret".
  for (const auto& [key, value] :
       {std::pair<std::string_view, const std::string*>{"client_secret", &metadata.client_secret},
        {"device_code_client_secret", &metadata.device_code_client_secret}}) {
    if (value->empty()) continue;
    if (!published.empty()) published += ",";
    published += key;
  }
  if (!published.empty()) {
    logging::Log(logging::Level::kWarn, kTarget,
                 "OAuth client secrets are published to every client in the protected-resource metadata",
                 {{"keys", published}});
  }
  return metadata;
}

// Turns a successful but anonymous answer into a refusal; errors from the inner function pass
// through with their own reason. The refusal says invalid credential if an authorization header
// was sent and missing credential if not.
AuthenticateFn hosting::require_credentials(AuthenticateFn inner) {
  return [inner = std::move(inner)](const AuthRequest& request) -> tazu_rpc::Result<AuthContext> {
    tazu_rpc::Result<AuthContext> answer = inner(request);
    if (!answer || answer->authenticated) return answer;
    tazu_rpc::RpcError refused("PermissionError", "authentication required");
    refused.auth_reason = request.header("authorization") ? AuthFailureReason::kInvalidCredential
                                                          : AuthFailureReason::kMissingCredential;
    return tazu_rpc::errors::Fail(std::move(refused));
  };
}

// Passes each successful answer, authenticated or not, to mark_anonymous_peer together with the
// peer address if the request has one. Errors are returned untouched.
AuthenticateFn hosting::mark_anonymous_peers(AuthenticateFn inner) {
  return [inner = std::move(inner)](const AuthRequest& request) -> tazu_rpc::Result<AuthContext> {
    tazu_rpc::Result<AuthContext> answer = inner(request);
    if (!answer) return answer;
    std::optional<std::string> peer;
    if (request.peer_addr) peer = std::string(*request.peer_addr);
    service::mark_anonymous_peer(*answer, peer);
    return answer;
  };
}

}  // namespace corvane_server
