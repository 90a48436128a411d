// The `auth` section: static bearer tokens, JWT bearer settings, the OAuth
// protected-resource settings published to clients, and the targets each
// principal may use. Plain data: nothing here looks at a token.
//
// Tokens and client secrets are held exactly as configured. They are
// secrets: nothing may log or print them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace corvane_server::config {

// "sub": the claim that names the principal unless configured otherwise.
std::string default_principal_claim();

// The audience of `auth.jwt`: one text or a list of texts (repeats kept).
struct Audience {
  std::variant<std::string, std::vector<std::string>> value;

  // The single text, or the list's texts in order; views into this record.
  std::vector<std::string_view> values() const;

  bool operator==(const Audience&) const = default;
};

struct JwtAuthConfig {
  std::string issuer;
  Audience audience;
  std::string jwks_url;
  std::string principal_claim = default_principal_claim();
  uint64_t refresh_interval_seconds = 600;
  uint64_t leeway_seconds = 30;

  bool operator==(const JwtAuthConfig&) const = default;
};

struct OAuthConfig {
  std::string resource;
  std::string client_id;
  std::vector<std::string> authorization_servers;
  std::vector<std::string> scopes;
  std::optional<std::string> resource_name;
  bool use_id_token_as_bearer = false;
  std::optional<std::string> client_secret;
  std::optional<std::string> device_code_client_id;
  std::optional<std::string> device_code_client_secret;

  // The configured servers in order when there is one; otherwise the JWT
  // issuer alone. Views into this record and `jwt`.
  std::vector<std::string_view> effective_authorization_servers(const JwtAuthConfig& jwt) const;

  bool operator==(const OAuthConfig&) const = default;
};

struct AuthConfig {
  // Bearer token as presented -> principal.
  std::unordered_map<std::string, std::string> static_bearer_tokens;
  std::optional<JwtAuthConfig> jwt;
  std::optional<OAuthConfig> oauth;
  // Principal -> targets it may open; "*" stands for every target.
  std::unordered_map<std::string, std::vector<std::string>> target_permissions;

  bool operator==(const AuthConfig&) const = default;
};

}  // namespace corvane_server::config
