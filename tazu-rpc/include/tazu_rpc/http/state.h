// HttpStateBuilder and HttpState: the settings of the HTTP transport and the
// immutable state built from them once at start-up.
//
// The state is shared by reference counting between the router, the outer
// request layer and every route handler. Everything that can be computed
// once is computed in build(): the token key, the OAuth texts, the
// capability headers, the CORS values and the list of exposed headers.
//
// Each builder step takes the builder by value and returns it; build()
// consumes it. A programmer error in the settings (no server, a zero
// request limit, a wildcard CORS origin with an authenticate callback) is
// answered by build() as an error, and start-up ends with it: no request is
// ever served by a half-built state.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tazu_rpc/auth/auth_request.h"
#include "tazu_rpc/auth/identity/peer_authenticator.h"
#include "tazu_rpc/auth/identity/peer_identity.h"
#include "tazu_rpc/auth/oauth.h"
#include "tazu_rpc/errors.h"
#include "tazu_rpc/external/upload_url.h"
#include "tazu_rpc/http/encoding.h"
#include "tazu_rpc/http/headers.h"
#include "tazu_rpc/http/response.h"
#include "tazu_rpc/sticky/context.h"

namespace tazu_rpc::server {
class RpcServer;
}  // namespace tazu_rpc::server

namespace tazu_rpc::http {

inline constexpr std::string_view kHttpTarget = "tazu_rpc.http";
inline constexpr uint64_t kDefaultTransportBodyLimit = 67'108'864;

// Texts of the embedded client script: worker name, description, version.
struct ClientScript {
  std::string worker_name;
  std::string description;
  std::string version;
};

struct HttpState;
struct AuthFailureLogs;
class PeerProviderPool;
class ResolvedCallCache;

class HttpStateBuilder {
 public:
  HttpStateBuilder() = default;

  HttpStateBuilder server(std::shared_ptr<const server::RpcServer> server) &&;
  HttpStateBuilder authenticate(auth::AuthenticateFn callback) &&;
  HttpStateBuilder upload_url_provider(std::shared_ptr<external::UploadUrlProvider> provider) &&;
  HttpStateBuilder oauth_resource_metadata(auth::oauth::OAuthResourceMetadata metadata) &&;
  // 0 is a programmer error, reported by build() as "max_request_bytes must
  // be positive".
  HttpStateBuilder max_request_bytes(uint64_t n) &&;
  HttpStateBuilder secondary_max_request_bytes(uint64_t n) &&;
  HttpStateBuilder max_response_bytes(uint64_t n) &&;
  HttpStateBuilder secondary_max_response_bytes(uint64_t n) &&;
  HttpStateBuilder client_response_ceiling(uint64_t n) &&;
  HttpStateBuilder max_externalized_response_bytes(uint64_t n) &&;
  HttpStateBuilder max_upload_bytes(uint64_t n) &&;
  HttpStateBuilder transport_body_limit(uint64_t n) &&;
  HttpStateBuilder state_token_ttl(std::chrono::seconds ttl) &&;
  HttpStateBuilder request_timeout(std::chrono::nanoseconds timeout) &&;
  HttpStateBuilder response_compression(bool enabled, int32_t level) &&;
  HttpStateBuilder cors_origins(std::string origin) &&;
  HttpStateBuilder cors_max_age(uint32_t seconds) &&;
  HttpStateBuilder url_prefix(std::string prefix) &&;
  HttpStateBuilder credential_headers(std::vector<std::string> names) &&;
  HttpStateBuilder token_key(std::array<uint8_t, 32> key) &&;
  HttpStateBuilder proxy_proof_required(bool on) &&;
  HttpStateBuilder serve_landing_page(bool on) &&;
  HttpStateBuilder serve_describe_page(bool on) &&;
  HttpStateBuilder serve_health(bool on) &&;
  HttpStateBuilder client_script(ClientScript script) &&;
  // Peer identity: the providers the authentication step runs, in order;
  // the callback that turns their evidence into the caller; how many
  // provider calls may run at once for this state (default 32); the server
  // name handed to providers.
  HttpStateBuilder peer_identity_providers(std::vector<auth::identity::PeerIdentityProvider> providers) &&;
  HttpStateBuilder peer_authenticate(auth::identity::PeerAuthenticateFn callback) &&;
  HttpStateBuilder peer_identity_concurrency(size_t permits) &&;
  HttpStateBuilder peer_server_name(std::string name) &&;
  // Most opened call tokens kept (default 4096; 0 keeps none).
  HttpStateBuilder call_cache_capacity(size_t entries) &&;
  // The clock of token and cache ages, in whole UNIX seconds (default: the
  // system clock).
  HttpStateBuilder wall_clock(std::function<uint64_t()> clock) &&;
  // Sticky sessions (off by default): on or off, the lifetime of a session
  // opened without one (300 s), the (name, value) pairs sent on every answer
  // of a request with a sticky sink as "tazu-echo-" + name, and the clock of
  // session expiry (default: the steady clock). build() refuses sticky
  // sessions for a server id longer than 255 bytes.
  HttpStateBuilder sticky_sessions(bool on) &&;
  HttpStateBuilder sticky_default_ttl(std::chrono::nanoseconds ttl) &&;
  HttpStateBuilder sticky_echo_headers(sticky::EchoHeaders headers) &&;
  HttpStateBuilder monotonic_clock(sticky::MonotonicClock clock) &&;

  Result<std::shared_ptr<const HttpState>> build() &&;

 private:
  std::shared_ptr<const server::RpcServer> server_;
  std::optional<auth::AuthenticateFn> authenticate_;
  std::shared_ptr<external::UploadUrlProvider> upload_url_provider_;
  std::shared_ptr<const auth::oauth::OAuthResourceMetadata> oauth_;
  std::optional<uint64_t> max_request_bytes_;
  bool zero_max_request_bytes_ = false;
  std::optional<uint64_t> secondary_max_request_bytes_;
  std::optional<uint64_t> max_response_bytes_;
  std::optional<uint64_t> secondary_max_response_bytes_;
  std::optional<uint64_t> client_response_ceiling_;
  std::optional<uint64_t> max_externalized_response_bytes_;
  std::optional<uint64_t> max_upload_bytes_;
  uint64_t transport_body_limit_ = kDefaultTransportBodyLimit;
  std::chrono::seconds state_token_ttl_{300};
  std::chrono::nanoseconds request_timeout_{std::chrono::seconds(30)};
  ResponseCompression response_compression_;
  std::optional<std::string> cors_origins_;
  uint32_t cors_max_age_ = 7200;
  std::string url_prefix_;
  std::vector<std::string> credential_headers_;
  std::optional<std::array<uint8_t, 32>> token_key_;
  bool proxy_proof_required_ = false;
  bool serve_landing_page_ = true;
  bool serve_describe_page_ = true;
  bool serve_health_ = true;
  std::optional<ClientScript> client_script_;
  std::vector<auth::identity::PeerIdentityProvider> peer_identity_providers_;
  std::optional<auth::identity::PeerAuthenticateFn> peer_authenticate_;
  size_t peer_identity_concurrency_ = 32;
  std::optional<std::string> peer_server_name_;
  size_t call_cache_capacity_ = 4096;
  std::function<uint64_t()> wall_clock_;
  bool sticky_sessions_ = false;
  std::chrono::nanoseconds sticky_default_ttl_{std::chrono::seconds(300)};
  sticky::EchoHeaders sticky_echo_headers_;
  sticky::MonotonicClock monotonic_clock_;
};

// The built state. Read-only once shared.
struct HttpState {
  std::shared_ptr<const server::RpcServer> server;
  std::optional<auth::AuthenticateFn> authenticate;
  std::shared_ptr<external::UploadUrlProvider> upload_url_provider;
  std::shared_ptr<const auth::oauth::OAuthResourceMetadata> oauth_resource_metadata;

  std::optional<uint64_t> max_request_bytes;
  std::optional<uint64_t> secondary_max_request_bytes;
  std::optional<uint64_t> max_response_bytes;
  std::optional<uint64_t> secondary_max_response_bytes;
  std::optional<uint64_t> client_response_ceiling;
  std::optional<uint64_t> max_externalized_response_bytes;
  std::optional<uint64_t> max_upload_bytes;
  uint64_t transport_body_limit = kDefaultTransportBodyLimit;
  std::chrono::seconds state_token_ttl{300};
  std::chrono::nanoseconds request_timeout{std::chrono::seconds(30)};
  ResponseCompression response_compression;
  uint32_t cors_max_age = 7200;
  std::string url_prefix;
  std::vector<std::string> credential_headers;
  std::array<uint8_t, 32> token_key{};
  bool proxy_proof_required = false;
  bool serve_landing_page = true;
  bool serve_describe_page = true;
  bool serve_health = true;
  std::optional<ClientScript> client_script;
  std::shared_ptr<const std::vector<auth::identity::PeerIdentityProvider>> peer_identity_providers;
  std::optional<auth::identity::PeerAuthenticateFn> peer_authenticate;
  std::optional<std::string> peer_server_name;

  // Computed by build().
  // The threads and permits of the peer identity providers (see
  // authenticate.h).
  std::shared_ptr<PeerProviderPool> peer_provider_pool;
  // The bursts of failed authentications logged so far (auth_failure.h).
  std::shared_ptr<AuthFailureLogs> auth_failure_logs;
  // Opened call tokens (see stream_tokens.h) and the clock of token ages.
  std::shared_ptr<ResolvedCallCache> call_cache;
  std::function<uint64_t()> wall_clock;
  // Present exactly when sticky sessions are on.
  std::shared_ptr<const sticky::StickyContext> sticky;
  HeaderMap capability_headers;
  std::string expose_headers_value;
  // The CORS origin as a header value; absent without an origin or when the
  // origin is not a valid header value.
  std::optional<std::string> cors_origin_value;
  std::optional<std::string> oauth_metadata_json;
  std::optional<std::string> oauth_challenge;
  bool advertise_cache_control = false;

  // The smaller present one of max_request_bytes and its secondary.
  std::optional<uint64_t> effective_request_limit() const;

  // The 401 answer: `headers` (which may hold WWW-Authenticate already) with
  // the reason, Cache-Control "no-store", the JSON content type and, when
  // the proxy-proof flag or credential headers are configured, the proxy
  // hint (see auth_failure.h).
  HttpResponse unauthorized_response(HeaderMap headers, auth::AuthFailureReason reason,
                                     std::string_view detail) const;
};

// 16 bytes of the secure random source as 32 lowercase hexadecimal digits.
std::string new_session_id();

}  // namespace tazu_rpc::http
