/*
 * Collects a protected resource's OAuth metadata and renders it three ways: as a JSON document, as
 * a Bearer challenge and as debug text. New starts the object and the with_ methods chain from it,
 * each consuming an rvalue and handing the object on. The renderers only read the fields, and each
 * has its own rule: to_json escapes text and omits unset members, www_authenticate drops values
 * that would break a quoted string, and DebugString masks the two secrets.
 */
#include "tazu_rpc/auth/oauth.h"

#include <utility>

#include "tazu_rpc/canonical_json.h"
#include "tazu_rpc/debug_text.h"

namespace tazu_rpc::auth::oauth {
namespace {

void AppendArray(std::string& out, const std::vector<std::string>& items) {
  out += '[';
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    json::AppendString(out, items[i]);
  }
  out += ']';
}

// Writes the comma ahead of the key, so it may only follow an earlier member. to_json meets this
// by writing resource unconditionally first.
void AppendKey(std::string& out, std::string_view key) {
  out += ',';
  json::AppendString(out, key);
  out += ':';
}

std::string Join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

// The Some(...) wrapper keeps a present but empty string distinct from an absent one.
std::string DebugOptional(const std::optional<std::string>& value) {
  return value ? "Some(" + DebugQuote(*value) + ")" : "None";
}

// An empty secret prints as a quoted empty string, so the debug text shows whether one is set
// without revealing it.
std::string Redacted(const std::string& secret) { return secret.empty() ? "\"\"" : "<redacted>"; }

}  // namespace

// Tells whether a value can stand unescaped between double quotes in a header, since
// www_authenticate writes values verbatim. Control bytes, DEL, the quote and the backslash are
// refused; an empty value passes, as does other non-ASCII text outside the range below.
bool IsChallengeSafe(std::string_view value) {
  for (size_t i = 0; i < value.size(); ++i) {
    const auto byte = static_cast<unsigned char>(value[i]);
    if (byte < 0x20 || byte == 0x7F || byte == '"' || byte == '\\') return false;
    // U+0080 to U+009F are encoded as 0xC2 0x80 to 0xC2 0x9F.
    if (byte == 0xC2 && i + 1 < value.size()) {
      // For example, 0xC2 0x85 is refused, while 0xC2 0xA0 passes because 0xA0 lies above 0x9F.
      const auto next = static_cast<unsigned char>(value[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  return true;
}

OAuthResourceMetadata OAuthResourceMetadata::New(std::string resource) {
  OAuthResourceMetadata metadata;
  metadata.resource = std::move(resource);
  return metadata;
}

// The && qualifier means a named object needs std::move to call this. The result is
// move-constructed from the object, whose old contents must not be relied on afterwards. Repeated
// calls append in order and keep duplicates.
OAuthResourceMetadata OAuthResourceMetadata::with_authorization_server(std::string server) && {
  authorization_servers.push_back(std::move(server));
  return std::move(*this);
}
// Sets the optional even when the name is empty, so to_json then writes an empty member instead of
// omitting it.
OAuthResourceMetadata OAuthResourceMetadata::with_resource_name(std::string name) && {
  resource_name = std::move(name);
  return std::move(*this);
}
OAuthResourceMetadata OAuthResourceMetadata::with_scope(std::string scope) && {
  scopes_supported.push_back(std::move(scope));
  return std::move(*this);
}
OAuthResourceMetadata OAuthResourceMetadata::with_bearer_method(std::string method) && {
  bearer_methods_supported.push_back(std::move(method));
  return std::move(*this);
}
OAuthResourceMetadata OAuthResourceMetadata::with_resource_documentation(std::string url) && {
  resource_documentation = std::move(url);
  return std::move(*this);
}
OAuthResourceMetadata OAuthResourceMetadata::with_client_id(std::string id) && {
  client_id = std::move(id);
  return std::move(*this);
}
OAuthResourceMetadata OAuthResourceMetadata::with_use_id_token_as_bearer(bool use) && {
  use_id_token_as_bearer = use;
  return std::move(*this);
}
OAuthResourceMetadata OAuthResourceMetadata::with_client_secret(std::string secret) && {
  client_secret = std::move(secret);
  return std::move(*this);
}
OAuthResourceMetadata OAuthResourceMetadata::with_device_code_client_id(std::string id) && {
  device_code_client_id = std::move(id);
  return std::move(*this);
}
OAuthResourceMetadata OAuthResourceMetadata::with_device_code_client_secret(std::string secret) && {
  device_code_client_secret = std::move(secret);
  return std::move(*this);
}

// Members come out in a fixed order, so equal metadata gives identical text. Empty lists and unset
// optionals are left out, but resource is written even when empty.
std::string OAuthResourceMetadata::to_json() const {
  // Every member is a text, a list of texts or a flag, which the writer
  // cannot fail on, so the "{}" fallback of a failed write never arises.
  std::string out = "{\"resource\":";
  json::AppendString(out, resource);
  if (!authorization_servers.empty()) {
    AppendKey(out, "authorization_servers");
    AppendArray(out, authorization_servers);
  }
  if (resource_name) {
    AppendKey(out, "resource_name");
    json::AppendString(out, *resource_name);
  }
  if (!scopes_supported.empty()) {
    AppendKey(out, "scopes_supported");
    AppendArray(out, scopes_supported);
  }
  if (!bearer_methods_supported.empty()) {
    AppendKey(out, "bearer_methods_supported");
    AppendArray(out, bearer_methods_supported);
  }
  if (resource_documentation) {
    AppendKey(out, "resource_documentation");
    json::AppendString(out, *resource_documentation);
  }
  // These fields are plain strings in which empty means unset, unlike the optionals above.
  const auto text_member = [&out](std::string_view key, const std::string& text) {
    if (text.empty()) return;
    AppendKey(out, key);
    json::AppendString(out, text);
  };
  text_member("client_id", client_id);
  // A false flag is omitted, so readers must treat absence as false.
  if (use_id_token_as_bearer) {
    AppendKey(out, "use_id_token_as_bearer");
    out += "true";
  }
  text_member("client_secret", client_secret);
  text_member("device_code_client_id", device_code_client_id);
  text_member("device_code_client_secret", device_code_client_secret);
  out += '}';
  return out;
}

// Gathers the candidate parameters first and filters them in one loop, so the safety test covers
// them all, including the joined scopes.
std::string OAuthResourceMetadata::www_authenticate() const {
  std::vector<std::pair<std::string_view, std::string>> params;
  if (!resource.empty()) {
    // Stripping the trailing slashes lets the path be appended directly: "abc//" becomes "abc"
    // followed by kMetadataPath.
    std::string_view base = resource;
    while (base.ends_with('/')) base.remove_suffix(1);
    params.emplace_back("resource_metadata", std::string(base) + std::string(kMetadataPath));
  }
  if (!scopes_supported.empty()) params.emplace_back("scope", Join(scopes_supported, " "));
  if (!client_id.empty()) params.emplace_back("client_id", client_id);
  if (!client_secret.empty()) params.emplace_back("client_secret", client_secret);
  if (use_id_token_as_bearer) params.emplace_back("use_id_token_as_bearer", "true");
  if (!device_code_client_id.empty()) {
    params.emplace_back("device_code_client_id", device_code_client_id);
  }
  if (!device_code_client_secret.empty()) {
    params.emplace_back("device_code_client_secret", device_code_client_secret);
  }
  std::string out = "Bearer";
  bool first = true;
  for (const auto& [name, value] : params) {
    // An unsafe value loses its whole parameter. As scopes were joined beforehand, one bad scope
    // removes the entire scope parameter.
    if (!IsChallengeSafe(value)) continue;
    // The flag changes only when a parameter is really written, so skipped ones leave no stray
    // comma. If none survive, the result is just "Bearer".
    out += first ? " " : ", ";
    first = false;
    out += name;
    out += "=\"";
    out += value;
    out += '"';
  }
  return out;
}

std::string OAuthResourceMetadata::DebugString() const {
  std::string out = "OAuthResourceMetadata { resource: " + DebugQuote(resource);
  out += ", authorization_servers: " + DebugList(authorization_servers);
  out += ", resource_name: " + DebugOptional(resource_name);
  out += ", scopes_supported: " + DebugList(scopes_supported);
  out += ", bearer_methods_supported: " + DebugList(bearer_methods_supported);
  out += ", resource_documentation: " + DebugOptional(resource_documentation);
  out += ", client_id: " + DebugQuote(client_id);
  // The std::string wrapper is needed because two C string pointers cannot be added.
  out += std::string(", use_id_token_as_bearer: ") + (use_id_token_as_bearer ? "true" : "false");
  out += ", client_secret: " + Redacted(client_secret);
  out += ", device_code_client_id: " + DebugQuote(device_code_client_id);
  out += ", device_code_client_secret: " + Redacted(device_code_client_secret);
  out += " }";
  return out;
}

}  // namespace tazu_rpc::auth::oauth
