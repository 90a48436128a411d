/*
 * Collects the server's HTTP settings through chained setters and turns them into one HttpState
 * that is const once built. build first refuses settings that cannot stand, then works out what
 * stays fixed for the state's life: the token key, the sticky registry, the OAuth texts, the
 * capability headers and the list of exposed headers. These steps read the builder's own fields,
 * so the bulk of the moves into the state comes after them. A limit is advertised by the same rule
 * that effective_request_limit applies to requests.
 */
#include "tazu_rpc/http/state.h"

#include <algorithm>
#include <string>

#include <openssl/rand.h>

#include "logging/log.h"
#include "tazu_rpc/auth/white_space.h"
#include "tazu_rpc/http/auth_failure.h"
#include "tazu_rpc/http/authenticate.h"
#include "tazu_rpc/http/stream_tokens.h"
#include "tazu_rpc/server/rpc_server.h"

namespace tazu_rpc::http {
namespace {

constexpr std::string_view kWildcardOriginMessage =
    "HttpStateBuilder: cors_origins(\"*\") cannot be combined with an authenticate callback — "
    "browsers reject credentialed requests against a wildcard origin. Configure a specific origin.";

// Response headers that browser scripts may read on another origin whatever is configured; build
// puts them ahead of the capability names.
constexpr std::string_view kFixedExposedHeaders[] = {
    "Content-Encoding", "x-tazu-content-encoding",  "x-tazu-rpc-error", "WWW-Authenticate",
    "tazu-auth-reason", "tazu-auth-proxy-required", "x-request-id",
};

// Fills `out` from the secure random source. The source failing is a broken
// system, not a condition a request can recover from.
void SecureRandom(uint8_t* out, size_t n) {
  // RAND_bytes returns 1 only on success. The callers ask for 16 and 32 bytes, so the cast to int
  // loses nothing.
  if (RAND_bytes(out, static_cast<int>(n)) != 1) std::abort();
}

// An absent limit means no bound from that side: 10 and 5 give 5, absent and 5 give 5, and two
// absent ones stay absent.
std::optional<uint64_t> SmallerPresent(std::optional<uint64_t> a, std::optional<uint64_t> b) {
  if (a && b) return std::min(*a, *b);
  return a ? a : b;
}

std::string Join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

RpcError BuildError(std::string_view message) { return RpcError("ValueError", message); }

}  // namespace

// 16 random bytes, 128 bits, written as 32 lowercase hex digits.
std::string new_session_id() {
  uint8_t bytes[16];
  SecureRandom(bytes, sizeof bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (uint8_t b : bytes) {
    // The high half goes first and each byte gives two digits, so 0x0A becomes "0a" and the length
    // never varies.
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

// Computed from the two stored limits at each call. build advertises the smaller of the same pair,
// so a client is told the limit that is returned here.
std::optional<uint64_t> HttpState::effective_request_limit() const {
  return SmallerPresent(max_request_bytes, secondary_max_request_bytes);
}

// Each setter works on an rvalue and moves the whole builder into its result. A chain must go on
// from the returned object: the one it was called on is left moved-from, and a named builder has
// to be passed through std::move.
#define TAZU_HTTP_SETTER(name, type, field)               \
  HttpStateBuilder HttpStateBuilder::name(type value)&& { \
    field = std::move(value);                             \
    return std::move(*this);                              \
  }

// The setters only store: a second call replaces the first value, and whatever is checked is
// checked in build.
TAZU_HTTP_SETTER(server, std::shared_ptr<const server::RpcServer>, server_)
TAZU_HTTP_SETTER(authenticate, auth::AuthenticateFn, authenticate_)
TAZU_HTTP_SETTER(upload_url_provider, std::shared_ptr<external::UploadUrlProvider>, upload_url_provider_)
TAZU_HTTP_SETTER(secondary_max_request_bytes, uint64_t, secondary_max_request_bytes_)
TAZU_HTTP_SETTER(max_response_bytes, uint64_t, max_response_bytes_)
TAZU_HTTP_SETTER(secondary_max_response_bytes, uint64_t, secondary_max_response_bytes_)
TAZU_HTTP_SETTER(client_response_ceiling, uint64_t, client_response_ceiling_)
TAZU_HTTP_SETTER(max_externalized_response_bytes, uint64_t, max_externalized_response_bytes_)
TAZU_HTTP_SETTER(max_upload_bytes, uint64_t, max_upload_bytes_)
TAZU_HTTP_SETTER(transport_body_limit, uint64_t, transport_body_limit_)
TAZU_HTTP_SETTER(state_token_ttl, std::chrono::seconds, state_token_ttl_)
TAZU_HTTP_SETTER(request_timeout, std::chrono::nanoseconds, request_timeout_)
TAZU_HTTP_SETTER(cors_origins, std::string, cors_origins_)
TAZU_HTTP_SETTER(cors_max_age, uint32_t, cors_max_age_)
TAZU_HTTP_SETTER(url_prefix, std::string, url_prefix_)
TAZU_HTTP_SETTER(credential_headers, std::vector<std::string>, credential_headers_)
TAZU_HTTP_SETTER(proxy_proof_required, bool, proxy_proof_required_)
TAZU_HTTP_SETTER(serve_landing_page, bool, serve_landing_page_)
TAZU_HTTP_SETTER(serve_describe_page, bool, serve_describe_page_)
TAZU_HTTP_SETTER(serve_health, bool, serve_health_)
TAZU_HTTP_SETTER(client_script, ClientScript, client_script_)
TAZU_HTTP_SETTER(peer_identity_providers, std::vector<auth::identity::PeerIdentityProvider>,
                 peer_identity_providers_)
TAZU_HTTP_SETTER(peer_authenticate, auth::identity::PeerAuthenticateFn, peer_authenticate_)
TAZU_HTTP_SETTER(peer_identity_concurrency, size_t, peer_identity_concurrency_)
TAZU_HTTP_SETTER(peer_server_name, std::string, peer_server_name_)
TAZU_HTTP_SETTER(call_cache_capacity, size_t, call_cache_capacity_)
TAZU_HTTP_SETTER(wall_clock, std::function<uint64_t()>, wall_clock_)
TAZU_HTTP_SETTER(sticky_sessions, bool, sticky_sessions_)
TAZU_HTTP_SETTER(sticky_default_ttl, std::chrono::nanoseconds, sticky_default_ttl_)
TAZU_HTTP_SETTER(sticky_echo_headers, sticky::EchoHeaders, sticky_echo_headers_)
TAZU_HTTP_SETTER(monotonic_clock, sticky::MonotonicClock, monotonic_clock_)
#undef TAZU_HTTP_SETTER

HttpStateBuilder HttpStateBuilder::oauth_resource_metadata(auth::oauth::OAuthResourceMetadata metadata) && {
  oauth_ = std::make_shared<const auth::oauth::OAuthResourceMetadata>(std::move(metadata));
  return std::move(*this);
}

HttpStateBuilder HttpStateBuilder::token_key(std::array<uint8_t, 32> key) && {
  token_key_ = key;
  return std::move(*this);
}

HttpStateBuilder HttpStateBuilder::max_request_bytes(uint64_t n) && {
  // A setter has no way to report an error, so a zero is remembered for build to refuse. A later
  // call with a positive number clears the mark.
  zero_max_request_bytes_ = n == 0;
  max_request_bytes_ = n;
  return std::move(*this);
}

HttpStateBuilder HttpStateBuilder::response_compression(bool enabled, int32_t level) && {
  response_compression_ = ResponseCompression{enabled, level};
  return std::move(*this);
}

Result<std::shared_ptr<const HttpState>> HttpStateBuilder::build() && {
  if (zero_max_request_bytes_)
    return errors::Fail(BuildError("max_request_bytes must be positive"));
  // A server is required; a wildcard origin cannot stand beside authentication.
  if (!server_) return errors::Fail(BuildError("HttpStateBuilder::server is required"));
  // Browsers see " * " as the wildcard too, so the check ignores blanks.
  if (cors_origins_ && auth::TrimWhiteSpace(*cors_origins_) == "*" && authenticate_) {
    return errors::Fail(BuildError(kWildcardOriginMessage));
  }

  // Filled through `s` while still mutable and handed out as const at the end. An early return
  // below simply drops it.
  auto state = std::make_shared<HttpState>();
  HttpState& s = *state;
  // The key that seals stream tokens: the configured one, else a random one per process.
  if (token_key_) {
    // With a configured key, a token sealed by one worker opens in another that has the same key,
    // and still opens after a restart.
    s.token_key = *token_key_;
  } else {
    logging::Log(logging::Level::kWarn, kHttpTarget,
                 "no token_key configured; using ephemeral per-process AEAD key — state tokens "
                 "will not survive restart or load-balance across workers");
    SecureRandom(s.token_key.data(), s.token_key.size());
  }
  // The sticky sessions' registry, with its reaper on this runtime if any.
  if (sticky_sessions_) {
    // Must follow the choice of key, which it takes from the state. The wall clock is copied
    // because the state needs it too at the end, while the monotonic clock and the echo headers
    // are moved, having no further use here. If the context cannot be made, the build fails with
    // its error.
    TAZU_ASSIGN_OR_RETURN(
        s.sticky, sticky::StickyContext::New(s.token_key, sticky_default_ttl_,
                                             std::move(sticky_echo_headers_), server_->server_id(),
                                             {std::move(monotonic_clock_), wall_clock_}));
  }
  // The OAuth metadata document and its challenge, rendered once.
  if (oauth_) {
    s.oauth_metadata_json = oauth_->to_json();
    s.oauth_challenge = oauth_->www_authenticate();
  }
  // The CORS origin echoed in answers, when it can stand in a header.
  if (cors_origins_ && is_valid_header_value(*cors_origins_)) s.cors_origin_value = *cors_origins_;

  // Capability headers, in their advertised order; any that cannot stand in a
  // header is left out.
  const std::string encodings = response_compression_.enabled ? "zstd, gzip" : "";
  // The builder's fields are used since the state's limits are not set yet. With 8000 and 5000
  // configured, 5000 is advertised.
  const auto request_limit = SmallerPresent(max_request_bytes_, secondary_max_request_bytes_);
  const auto response_limit = SmallerPresent(max_response_bytes_, secondary_max_response_bytes_);
  HeaderMap& caps = s.capability_headers;
  bool advertised = false;
  // `advertises` marks a header that tells of a limit or an enabled feature. A value that cannot
  // stand in a header returns before the mark is taken, so a dropped header does not count as
  // advertised.
  auto add = [&](std::string_view name, const std::string& value, bool advertises) {
    if (!is_valid_header_value(value)) return;
    caps.set(name, value);
    advertised = advertised || advertises;
  };
  // Passed as false, like the other headers that are added whatever the settings: counting them
  // would make `advertised` true for every server.
  add("tazu-supported-encodings", encodings, false);
  if (request_limit) add("tazu-max-request-bytes", std::to_string(*request_limit), true);
  if (response_limit) add("tazu-max-response-bytes", std::to_string(*response_limit), true);
  add("tazu-accept-max-response-bytes-support", "true", false);
  if (max_externalized_response_bytes_) {
    add("tazu-max-externalized-response-bytes", std::to_string(*max_externalized_response_bytes_), true);
  }
  // Asks the server, so it has to run before server_ is moved into the state.
  add("tazu-externalization-enabled", server_->external_location() ? "true" : "false", false);
  if (upload_url_provider_) {
    add("tazu-upload-url-support", "true", true);
    // Announced only beside an upload provider; without one the limit is stored in the state but
    // not advertised.
    if (max_upload_bytes_) add("tazu-max-upload-bytes", std::to_string(*max_upload_bytes_), true);
  }
  if (proxy_proof_required_) add("TAZU-Proxy-Proof-Required", "true", true);
  if (s.sticky) {
    // Whole seconds only: the cast cuts a default of 1.5 seconds to 1.
    add("tazu-sticky-enabled", "true", true);
    add("tazu-sticky-default-ttl",
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(s.sticky->default_ttl).count()),
        true);
    // Echo fields carry a common prefix in their full names. It is cut off for this header, while
    // the exposed list below needs the full names, as these are what a browser sees.
    std::vector<std::string> echo_names;
    for (const auto& [name, value] : s.sticky->echo_fields())
      echo_names.push_back(name.substr(sticky::kEchoHeaderPrefix.size()));
    if (!echo_names.empty()) add("tazu-sticky-echo-headers", Join(echo_names, ","), true);
  } else {
    // Said outright, so that a client can tell a server with the feature off from one that does
    // not report it.
    add("tazu-sticky-enabled", "false", false);
  }
  // Preflight answers may be cached once a limit or feature is advertised.
  s.advertise_cache_control = advertised;

  // The exposed headers: the fixed ones, then the capability names sorted.
  std::vector<std::string> fixed(std::begin(kFixedExposedHeaders), std::end(kFixedExposedHeaders));
  // Taken from the map after all the additions, so a capability dropped as invalid is not exposed
  // either.
  std::vector<std::string> names;
  for (const HeaderField& field : caps) names.push_back(field.name);
  if (s.sticky) {
    // These two are not capability headers, so the loop over the map does not bring them in.
    names.emplace_back("tazu-session");
    names.emplace_back("tazu-session-close");
    for (const auto& [name, value] : s.sticky->echo_fields()) names.push_back(name);
  }
  // Sorting makes the list independent of the order in which the capabilities were added. The
  // fixed names keep their own order in front.
  std::sort(names.begin(), names.end());
  fixed.insert(fixed.end(), names.begin(), names.end());
  s.expose_headers_value = Join(fixed, ", ");
  // The echo names come from configuration, so the joined text is checked as a whole; if it fails,
  // a short constant list takes its place.
  if (!is_valid_header_value(s.expose_headers_value)) {
    s.expose_headers_value = "Content-Encoding, WWW-Authenticate";
  }

  // Everything else is carried over as configured.
  s.server = std::move(server_);
  // From here on the builder's fields are being emptied. Anything derived from them belongs above
  // this block, or it would read a moved-from value.
  s.authenticate = std::move(authenticate_);
  s.upload_url_provider = std::move(upload_url_provider_);
  s.oauth_resource_metadata = std::move(oauth_);
  // Both limits of a pair are kept as configured, though only the smaller one was advertised.
  s.max_request_bytes = max_request_bytes_;
  s.secondary_max_request_bytes = secondary_max_request_bytes_;
  s.max_response_bytes = max_response_bytes_;
  s.secondary_max_response_bytes = secondary_max_response_bytes_;
  s.client_response_ceiling = client_response_ceiling_;
  s.max_externalized_response_bytes = max_externalized_response_bytes_;
  s.max_upload_bytes = max_upload_bytes_;
  s.transport_body_limit = transport_body_limit_;
  s.state_token_ttl = state_token_ttl_;
  s.request_timeout = request_timeout_;
  s.response_compression = response_compression_;
  s.cors_max_age = cors_max_age_;
  s.url_prefix = std::move(url_prefix_);
  s.credential_headers = std::move(credential_headers_);
  s.proxy_proof_required = proxy_proof_required_;
  s.serve_landing_page = serve_landing_page_;
  s.serve_describe_page = serve_describe_page_;
  s.serve_health = serve_health_;
  s.client_script = std::move(client_script_);
  // Always set, with an empty list when no provider was configured, so readers need no null check.
  s.peer_identity_providers = std::make_shared<const std::vector<auth::identity::PeerIdentityProvider>>(
      std::move(peer_identity_providers_));
  s.peer_authenticate = std::move(peer_authenticate_);
  s.peer_server_name = std::move(peer_server_name_);
  // The pool, the failure logs and the call cache are made anew by each build, so two states in
  // one process do not share them.
  s.peer_provider_pool = std::make_shared<PeerProviderPool>(peer_identity_concurrency_);
  s.auth_failure_logs = std::make_shared<AuthFailureLogs>();
  s.call_cache = std::make_shared<ResolvedCallCache>(call_cache_capacity_);
  // Moved only now, since the sticky context above took a copy of it.
  s.wall_clock = std::move(wall_clock_);
  return std::shared_ptr<const HttpState>(std::move(state));
}

}  // namespace tazu_rpc::http
