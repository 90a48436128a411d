// The rules a read configuration must meet, in their fixed order; the first
// failing rule's message is the whole error.
#include <cstdint>
#include <string>
#include <unordered_set>

#include "corvane_server/config/config.h"
#include "tazu_rpc/auth/oauth.h"
#include "url/url.h"
#include "tazu_rpc/auth/white_space.h"

namespace corvane_server::config {
namespace {

using tazu_rpc::auth::IsBlank;
using tazu_rpc::auth::TrimWhiteSpace;

using Outcome = std::expected<void, std::string>;

std::unexpected<std::string> Fail(std::string message) {
  return std::unexpected(std::move(message));
}

constexpr std::string_view kHttpsPrefix = "https://";
constexpr uint64_t kMaxBindBytes = 9223372036854775807u;

// Uppercase hex is refused, so an ID has a single accepted spelling as a map key.
bool IsEndpointId(std::string_view key) {
  if (key.size() != 64) return false;
  for (char c : key) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Checks the server numbers one at a time, and the first failure ends the check. Order matters: by
// the time the memory limit is compared with the body limit, the body limit is known to be
// positive.
Outcome ValidateServer(const ServerConfig& server) {
  if (server.session_ttl_seconds == 0) return Fail("server.session_ttl_seconds must be positive");
  if (server.session_reap_interval_seconds == 0) {
    return Fail("server.session_reap_interval_seconds must be positive");
  }
  if (server.request_timeout_seconds == 0)
    return Fail("server.request_timeout_seconds must be positive");
  if (server.driver_operation_timeout_seconds == 0) {
    return Fail("server.driver_operation_timeout_seconds must be positive");
  }
  if (server.shutdown_grace_seconds == 0)
    return Fail("server.shutdown_grace_seconds must be positive");
  if (server.max_request_body_bytes == 0)
    return Fail("server.max_request_body_bytes must be positive");
  if (server.max_bind_bytes == 0) return Fail("server.max_bind_bytes must be positive");
  if (server.max_value_bytes == 0) return Fail("server.max_value_bytes must be positive");
  if (server.max_bind_bytes > kMaxBindBytes) {
    return Fail("server.max_bind_bytes must not exceed " + std::to_string(kMaxBindBytes));
  }
  // Below one message of the largest size, such a message could never be
  // read.
  if (server.max_request_memory_bytes && *server.max_request_memory_bytes < server.max_request_body_bytes) {
    // An unset memory limit skips this rule, and equal values pass. A set limit of 0 also ends up
    // here, since the body limit is at least 1.
    return Fail("server.max_request_memory_bytes must be at least server.max_request_body_bytes");
  }
  if (server.max_disk_bytes && *server.max_disk_bytes == 0)
    return Fail("server.max_disk_bytes must be positive");
  return {};
}

// Covers the count limits, the CORS origin and the plaintext HTTP listener. Config::validate calls
// it after the external storage rules, so merging it into ValidateServer would change which error
// a configuration with several mistakes reports.
Outcome ValidateServerLimitsAndListener(const ServerConfig& server) {
  if (server.max_sessions == 0 || server.max_sessions_per_principal == 0 ||
      server.max_statements_per_session == 0 || server.max_results_per_session == 0) {
    return Fail("all session, statement, and result limits must be positive");
  }
  if (server.max_sessions_per_principal > server.max_sessions) {
    return Fail("max_sessions_per_principal must not exceed max_sessions");
  }
  if (server.cors_origins) {
    const std::string& origin = *server.cors_origins;
    if (IsBlank(origin) || origin.find(',') != std::string::npos) {
      return Fail("server.cors_origins must name exactly one origin");
    }
    // Trimming first makes " * " count as a wildcard too.
    const bool wildcard = TrimWhiteSpace(origin) == "*";
    // A wildcard is refused either way; this test picks the message that names the conflicting
    // setting, so it must come before the general one.
    if (wildcard && server.require_authentication) {
      return Fail(
          "server.cors_origins = \"*\" cannot be combined with require_authentication; list the "
          "allowed origins explicitly");
    }
    // The HTTP listener always runs an authenticator, beside which the
    // transport refuses a wildcard origin: such a file could never serve.
    if (wildcard) {
      return Fail(
          "server.cors_origins = \"*\" is not supported: the HTTP listener always authenticates; "
          "list the allowed origins explicitly");
    }
  }
  if (!server.listen.IsLoopback() && !server.allow_insecure_remote) {
    return Fail("refusing plaintext HTTP listener " + server.listen.ToString() +
                " outside loopback; terminate TLS in front of a loopback listener or set "
                "server.allow_insecure_remote=true to acknowledge the risk");
  }
  return {};
}

// With tls set, the trust domains and the handshake timeout are the whole check and the function
// returns early. The listen address and require_authentication matter for plaintext alone.
Outcome ValidateTcp(const TcpConfig& tcp, const ServerConfig& server) {
  if (tcp.tls) {
    if (tcp.tls->trust_domains.empty() || tcp.tls->handshake_timeout_seconds == 0) {
      return Fail("TCP mTLS requires at least one trust domain and a positive handshake timeout");
    }
    return {};
  }
  if (!tcp.listen.IsLoopback() && !tcp.allow_insecure) {
    return Fail("refusing plaintext TCP listener " + tcp.listen.ToString() +
                " outside loopback; configure tcp.tls or set tcp.allow_insecure=true to "
                "acknowledge the risk");
  }
  // Reached for plaintext alone, and neither allow_insecure nor a loopback address lifts this
  // rule.
  if (server.require_authentication) {
    return Fail("authenticated raw TCP requires tcp.tls with mandatory client certificates");
  }
  return {};
}

// Takes the whole Config because its rules also look at server.require_authentication and at the
// configured targets.
Outcome ValidateIroh(const IrohConfig& iroh, const Config& config) {
  if (IsBlank(iroh.issuer)) return Fail("Iroh issuer must not be blank");
  if (config.server.require_authentication && iroh.principals.empty() && iroh.public_targets.empty()) {
    return Fail("authenticated Iroh requires endpoint-to-principal mappings or explicit public targets");
  }
  if (iroh.connection_idle_timeout_seconds == 0u) {
    return Fail("iroh.connection_idle_timeout_seconds must be positive");
  }
  if (iroh.stream_idle_timeout_seconds == 0u) {
    return Fail("iroh.stream_idle_timeout_seconds must be positive");
  }
  for (const std::string& target : iroh.public_targets) {
    // The star is tested first, so it is refused even if a target bears that name.
    if (target == "*" || !config.targets.contains(target)) {
      return Fail("Iroh public targets must name configured targets; wildcards are not supported");
    }
  }
  // Both limits are tested for zero before they are compared: 8 streams per connection with 4 in
  // all fails, 4 with 4 passes.
  if (iroh.max_active_streams == 0 || iroh.max_active_streams_per_connection == 0 ||
      iroh.max_active_streams_per_connection > iroh.max_active_streams) {
    return Fail(
        "Iroh stream limits must be positive and the per-connection limit must not exceed the "
        "global limit");
  }
  for (const auto& [endpoint_id, principal] : iroh.principals) {
    if (!IsEndpointId(endpoint_id) || IsBlank(principal)) {
      return Fail(
          "Iroh principal keys must be 64 lowercase hex endpoint IDs and principals must not be "
          "blank");
    }
  }
  return {};
}

// Checks the JWT provider first and then, if present, the OAuth section that depends on it.
// ValidateAuth calls it once it knows that auth.jwt is set.
Outcome ValidateJwtAndOAuth(const JwtAuthConfig& jwt, const std::optional<OAuthConfig>& oauth) {
  const std::vector<std::string_view> audiences = jwt.audience.values();
  // Blank fields are gathered into one flag because they share a message. An empty audience list
  // counts as blank, and so does one blank entry among good ones.
  bool blank = IsBlank(jwt.issuer) || audiences.empty() || IsBlank(jwt.jwks_url) ||
               IsBlank(jwt.principal_claim);
  for (std::string_view audience : audiences) blank = blank || IsBlank(audience);
  if (blank) return Fail("JWT issuer, audience, JWKS URL, and principal claim must not be blank");
  if (!jwt.issuer.starts_with(kHttpsPrefix) || !jwt.jwks_url.starts_with(kHttpsPrefix)) {
    return Fail("JWT issuer and JWKS URL must use HTTPS");
  }
  if (jwt.refresh_interval_seconds == 0) return Fail("JWT refresh interval must be positive");
  if (!oauth) return {};

  auto resource = url::Parse(oauth->resource);
  // Plain http is accepted for the resource, unlike for the issuer, the JWKS URL and the
  // authorization servers. The parse result is tested before its scheme and host are read.
  if (!resource || (resource->scheme != "http" && resource->scheme != "https") ||
      resource->host.empty()) {
    return Fail("auth.oauth.resource must be an absolute http(s) URL");
  }
  if (IsBlank(oauth->client_id)) return Fail("auth.oauth.client_id must not be blank");
  for (std::string_view server : oauth->effective_authorization_servers(jwt)) {
    if (!server.starts_with(kHttpsPrefix))
      return Fail("auth.oauth authorization servers must use HTTPS");
  }
  // Leaving the secret out is allowed; setting it to white space is an error, not another way of
  // leaving it out.
  if (oauth->client_secret && IsBlank(*oauth->client_secret)) {
    return Fail("auth.oauth.client_secret must not be blank when set");
  }
  if ((oauth->device_code_client_id && IsBlank(*oauth->device_code_client_id)) ||
      (oauth->device_code_client_secret && IsBlank(*oauth->device_code_client_secret))) {
    return Fail("auth.oauth device-code client settings must not be blank when set");
  }
  // The reverse passes: a device-code client ID may stand without a secret.
  if (oauth->device_code_client_secret && !oauth->device_code_client_id) {
    return Fail("auth.oauth.device_code_client_secret requires device_code_client_id");
  }
  // The 401 challenge quotes these values as written: a quote, backslash or
  // control character would break the header or inject into it.
  using tazu_rpc::auth::oauth::IsChallengeSafe;
  // An unset value passes, as there is nothing to quote.
  const auto safe = [](const std::optional<std::string>& value) {
    return !value || IsChallengeSafe(*value);
  };
  bool challenge_safe = IsChallengeSafe(oauth->resource) && IsChallengeSafe(oauth->client_id) &&
                        safe(oauth->client_secret) && safe(oauth->device_code_client_id) &&
                        safe(oauth->device_code_client_secret);
  for (const std::string& scope : oauth->scopes)
    challenge_safe = challenge_safe && IsChallengeSafe(scope);
  if (!challenge_safe) {
    return Fail("auth.oauth values must not contain quotes, backslashes or control characters");
  }
  return {};
}

// Allows static tokens, a JWT provider, or neither when authentication is not required. The
// credential rules run before the target permissions, so a bad provider is reported ahead of an
// unknown target.
Outcome ValidateAuth(const Config& config) {
  const AuthConfig& auth = config.auth;
  if (!auth.static_bearer_tokens.empty() && auth.jwt) {
    return Fail("configure either static bearer tokens or JWT authentication, not both");
  }
  if (auth.static_bearer_tokens.empty() && !auth.jwt && config.server.require_authentication) {
    return Fail("authentication is required but no static bearer tokens or JWT provider are configured");
  }
  for (const auto& [token, principal] : auth.static_bearer_tokens) {
    // The message does not say which entry failed, which keeps token text out of the error.
    if (IsBlank(token) || IsBlank(principal)) {
      return Fail("static bearer tokens and principals must not be blank");
    }
  }
  // Without a JWT provider, all that is left to ask here is whether OAuth was configured. With
  // one, both sections go to ValidateJwtAndOAuth and its error is passed on unchanged.
  if (!auth.jwt) {
    if (auth.oauth)
      return Fail("auth.oauth requires auth.jwt to validate the tokens it advertises");
  } else if (auto jwt = ValidateJwtAndOAuth(*auth.jwt, auth.oauth); !jwt) {
    return jwt;
  }
  for (const auto& [principal, targets] : auth.target_permissions) {
    if (IsBlank(principal)) return Fail("target permission principals must not be blank");
    if (targets.empty()) return Fail("target permission for " + principal + " must not be empty");
    for (const std::string& target : targets) {
      // A star is accepted here, unlike in the Iroh public targets. Other names must match a
      // configured target exactly, so a typo fails validation.
      if (target != "*" && !config.targets.contains(target)) {
        return Fail("target permission for " + principal + " references unknown target " + target);
      }
    }
  }
  return {};
}

// Rules 44 to 45 and 48 to 51 for one kind of option of one target.
Outcome ValidateOptionKind(const std::string& name, std::string_view kind,
                           const std::vector<corvane_protocol::WireOption>& options) {
  // The set holds views into the keys of options, which outlives it. Matching is by exact bytes:
  // "a" and "A" are two keys.
  std::unordered_set<std::string_view> keys;
  for (const auto& option : options) {
    if (IsBlank(option.key)) {
      return Fail("target " + name + " has a blank " + std::string(kind) + " option key");
    }
    if (!keys.insert(option.key).second) {
      return Fail("target " + name + " repeats " + std::string(kind) + " option " + option.key);
    }
  }
  return {};
}

Outcome ValidateClientOptions(const std::string& name, std::string_view kind, bool allow_all,
                              const std::vector<std::string>& allowed,
                              const std::vector<corvane_protocol::WireOption>& own) {
  const std::string k(kind);
  // With allow_all an allowlist would have no effect in ClientOptionPolicy::Permits, so the pair
  // is refused. Past this point allow_all implies an empty list, and the loop below does nothing.
  if (allow_all && !allowed.empty()) {
    return Fail("target " + name + " enables all client " + k + " options and also defines an allowlist");
  }
  std::unordered_set<std::string_view> seen;
  for (const std::string& key : allowed) {
    if (IsBlank(key))
      return Fail("target " + name + " has a blank allowed client " + k + " option");
    if (!seen.insert(key).second) {
      return Fail("target " + name + " repeats allowed client " + k + " option " + key);
    }
    // ClientOptionPolicy::Permits turns down a key the server sets, so such an entry could not be
    // honoured: "threads" both in own and in the allowlist fails here.
    for (const auto& option : own) {
      if (option.key == key) {
        return Fail("target " + name + " marks server-controlled " + k + " option " + key +
                    " as client-settable");
      }
    }
  }
  return {};
}

// Checks names first, then the server's own options, the init statements and the client options.
// The own options are thus known to be unique and not blank before the allowlists are compared
// with them.
Outcome ValidateTarget(const std::string& name, const TargetConfig& target) {
  if (IsBlank(name) || IsBlank(target.driver)) {
    return Fail("target names and driver names must not be blank");
  }
  if (auto r = ValidateOptionKind(name, "database", target.database_options); !r) return r;
  if (auto r = ValidateOptionKind(name, "connection", target.connection_options); !r) return r;
  for (const std::string& statement : target.init_statements) {
    if (IsBlank(statement)) return Fail("target " + name + " has a blank init statement");
  }
  if (auto r = ValidateClientOptions(name, "database", target.allow_client_database_options,
                                     target.allowed_client_database_options, target.database_options);
      !r) {
    return r;
  }
  return ValidateClientOptions(name, "connection", target.allow_client_connection_options,
                               target.allowed_client_connection_options, target.connection_options);
}

}  // namespace

// Runs the rule groups in order and returns the first failure. The storage, TCP and Iroh sections
// are checked when present, and moving a call changes which message a configuration with several
// mistakes gets.
std::expected<void, std::string> Config::validate() const {
  if (targets.empty()) return Fail("configuration must define at least one target");
  if (auto r = ValidateServer(server); !r) return r;
  if (external_storage) {
    if (auto r = external_storage->validate(); !r) return r;
  }
  if (auto r = ValidateServerLimitsAndListener(server); !r) return r;
  if (tcp) {
    if (auto r = ValidateTcp(*tcp, server); !r) return r;
  }
  if (iroh) {
    if (auto r = ValidateIroh(*iroh, *this); !r) return r;
  }
  if (auto r = ValidateAuth(*this); !r) return r;
  // With several bad targets, the map's iteration order decides which one is reported.
  for (const auto& [name, target] : targets) {
    if (auto r = ValidateTarget(name, target); !r) return r;
  }
  return {};
}

// Turns the permission lists into one key set per principal. It repeats none of the checks in
// validate(), and it copies a star like an ordinary key, leaving its meaning to whoever uses the
// result.
std::optional<TargetAuthorizer> Config::target_authorizer() const {
  // No permissions gives nullopt, which a caller can tell from an authorizer that has no entry for
  // a principal.
  if (auth.target_permissions.empty()) return std::nullopt;
  TargetAuthorizer authorizer;
  for (const auto& [principal, targets] : auth.target_permissions) {
    authorizer.emplace(principal, KeySet(targets.begin(), targets.end()));
  }
  return authorizer;
}

}  // namespace corvane_server::config
