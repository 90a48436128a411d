// OAuth protected-resource metadata: where OAuth-aware clients obtain a
// token for this server and how they present it.
//
// The record yields the JSON document served at
// /.well-known/oauth-protected-resource and the WWW-Authenticate challenge of
// 401 answers. Both are computed once by the HTTP transport; the record is
// immutable once built and shared by reference counting.
//
// The client secrets are published to clients by design (public clients of a
// device or browser flow need them), so both texts carry them. Nothing else
// shows them: DebugString redacts them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tazu_rpc::auth::oauth {

// The path that the challenge's resource_metadata points at.
inline constexpr std::string_view kMetadataPath = "/.well-known/oauth-protected-resource";

// True when `value` may stand between the double quotes of a challenge
// parameter: no '"', no '\' and no control character (U+0000 to U+001F,
// U+007F, and U+0080 to U+009F in UTF-8). The challenge writes its values
// unescaped, since clients parse them as written, so configuration refuses
// every value that enters the challenge and fails this check.
bool IsChallengeSafe(std::string_view value);

struct OAuthResourceMetadata {
  // Members in declared order, which is also the order of the JSON keys.
  std::string resource;
  std::vector<std::string> authorization_servers;
  std::optional<std::string> resource_name;
  std::vector<std::string> scopes_supported;
  std::vector<std::string> bearer_methods_supported;
  std::optional<std::string> resource_documentation;
  std::string client_id;
  bool use_id_token_as_bearer = false;
  std::string client_secret;
  std::string device_code_client_id;
  std::string device_code_client_secret;

  // A record with `resource` and every other member unset.
  static OAuthResourceMetadata New(std::string resource);

  // Builder steps: each takes the record, sets one member (or appends one
  // list item) and returns the record.
  OAuthResourceMetadata with_authorization_server(std::string server) &&;
  OAuthResourceMetadata with_resource_name(std::string name) &&;
  OAuthResourceMetadata with_scope(std::string scope) &&;
  OAuthResourceMetadata with_bearer_method(std::string method) &&;
  OAuthResourceMetadata with_resource_documentation(std::string url) &&;
  OAuthResourceMetadata with_client_id(std::string id) &&;
  OAuthResourceMetadata with_use_id_token_as_bearer(bool use) &&;
  OAuthResourceMetadata with_client_secret(std::string secret) &&;
  OAuthResourceMetadata with_device_code_client_id(std::string id) &&;
  OAuthResourceMetadata with_device_code_client_secret(std::string secret) &&;

  // The metadata document as compact JSON: "resource" always, first; every
  // other key only when its member is set (non-empty, present or true).
  std::string to_json() const;

  // "Bearer" alone, or "Bearer " and the parameters resource_metadata, scope,
  // client_id, client_secret, use_id_token_as_bearer, device_code_client_id
  // and device_code_client_secret (each when set, in this order) as
  // name="value" joined by ", ". Values are written as they are; a value that
  // fails IsChallengeSafe (which validated configuration never holds) is left
  // out rather than let it break the header.
  std::string www_authenticate() const;

  // Every member for diagnostics, the two client secrets shown only as
  // <redacted> when set.
  std::string DebugString() const;

  bool operator==(const OAuthResourceMetadata&) const = default;
};

}  // namespace tazu_rpc::auth::oauth
