/*
 * Serves two unary calls: one resolves an opaque token to an identity, the other mints a grant for
 * the caller. IdentityBinding::New registers a method for each of the two that the IdentityImpl
 * offers. A handler reads its parameters from row 0 of the request and passes them, with the
 * caller's auth context, to the IdentityImpl, which applies its refusals before it calls the
 * configured resolver or issuer. The answer becomes a one-row record that WrapRecord nests as IPC
 * bytes in the result batch. Failures travel back as Result errors.
 */
#include "tazu_rpc/token_identity.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "arrow/builder.h"
#include "logging/log.h"
#include "tazu_rpc/crypto/digest.h"
#include "tazu_rpc/arrow_type.h"
#include "tazu_rpc/auth/white_space.h"
#include "tazu_rpc/server/call_context.h"
#include "tazu_rpc/reflection/protocol_hash.h"
#include "tazu_rpc/reflection/reflection.h"
#include "tazu_rpc/server/request.h"

namespace tazu_rpc::token_identity {
namespace {

constexpr std::string_view kLogTarget = "tazu_rpc.identity";
// Compared with the token as received, before trimming: 4096 bytes pass, 4097 do not.
constexpr size_t kMaxTokenBytes = 4096;

// The kind separates errors that share a type: PermissionError is used here for
// "introspection_refused", "stale_auth" and "grant_refused".
RpcError WithKind(std::string_view type, std::string_view message, std::string_view kind) {
  RpcError e(type, message);
  e.error_kind = std::string(kind);
  return e;
}

arrow::FieldPtr NonNull(std::string name, arrow::DataTypePtr type) {
  return arrow::field(std::move(name), std::move(type), false);
}

arrow::SchemaPtr IntrospectParams() { return arrow::schema({NonNull("token", arrow::utf8())}); }
// The list itself is declared non-null, while its items are nullable.
arrow::SchemaPtr IssueGrantParams() {
  return arrow::schema({NonNull("purpose", arrow::utf8()),
                        NonNull("scopes", arrow::list(arrow::field("item", arrow::utf8(), true))),
                        NonNull("ttl_seconds", arrow::int64())});
}

// `seconds` rounded to whole seconds, written out in full: no integer
// conversion, so a far-past "auth_time" cannot overflow into a wrong number.
std::string RoundedSeconds(double seconds) {
  // The largest finite double has 309 integer digits.
  char text[320];
  // std::round takes halves away from zero, so 3600.5 becomes "3601". A value such as -0.3 rounds
  // to -0.0, which the addition turns into plain 0.
  std::snprintf(text, sizeof text, "%.0f", std::round(seconds) + 0.0);  // + 0.0: no "-0"
  return text;
}

// The one-row result batch whose "result" holds the record's IPC stream.
Result<arrow::RecordBatchPtr> WrapRecord(std::string_view what, arrow::SchemaPtr schema,
                                         std::vector<arrow::ArrayPtr> columns) {
  // Two batches are built: the typed record, serialized to IPC bytes, and then the outer batch
  // that carries those bytes as its single value. `what` only labels the error message.
  auto record = arrow::RecordBatch::Make(std::move(schema), 1, std::move(columns));
  if (!record) {
    return errors::Fail(RpcError::WithMessage(
        "ProtocolError", "building " + std::string(what) + " batch: " + record.error().ToString()));
  }
  TAZU_ASSIGN_OR_RETURN(std::vector<uint8_t> bytes, reflection::batch_to_ipc(**record));
  auto value = TazuArrow<Bytes>::build_singleton(std::move(bytes));
  if (!value) return std::unexpected(value.error());
  auto result = arrow::RecordBatch::Make(reflection::reflection_result_schema(), 1, {*value});
  if (!result) {
    return errors::Fail(RpcError::WithMessage(
        "ProtocolError", "building identity result: " + result.error().ToString()));
  }
  return std::move(*result);
}

}  // namespace

// Tests the shape only and decodes nothing: three parts split at dots, the first two non-empty,
// all in the base64url alphabet without padding. "a.b.c" and "a.b." match, the latter with an
// empty signature part; "a.b", "a..c" and "a.b.c=" do not.
bool is_jws_shaped(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t dot = text.find('.', start);
    // After a trailing dot `start` equals text.size(), where substr is still valid and yields the
    // empty last part.
    parts.push_back(text.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3 || parts[0].empty() || parts[1].empty()) return false;
  for (std::string_view part : parts) {
    for (char c : part) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
      if (!ok) return false;
    }
  }
  return true;
}

std::string token_digest(std::string_view token) { return crypto::Sha256Hex({token}); }

// introspect_token returns this same error for a token it rejects by shape and for one the
// resolver does not know, so the caller cannot tell the two apart.
RpcError token_unresolved() { return WithKind("ValueError", "unresolved", "token_unresolved"); }

// Takes the current time as an argument and returns the parsed auth_time on success. Every refusal
// carries the kind "stale_auth", whichever check failed.
Result<double> check_freshness_at(const auth::AuthContext& caller, double max_auth_age_seconds,
                                  double now_seconds) {
  static constexpr std::string_view kKind = "stale_auth";
  if (!caller.authenticated || caller.principal.empty()) {
    return errors::Fail(WithKind("PermissionError", "caller is not authenticated", kKind));
  }
  const auto it = caller.claims.find("auth_time");
  if (it == caller.claims.end()) {
    return errors::Fail(WithKind(
        "PermissionError",
        "credential carries no auth_time; only a recently authenticated user may mint a grant", kKind));
  }
  // Decimal only: from_chars takes no hexadecimal form, no sign prefix and
  // no surrounding space.
  const std::string_view text = auth::TrimWhiteSpace(it->second);
  double auth_time = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), auth_time);
  // The end check refuses trailing text such as "1700000000x", which from_chars would accept up to
  // the x. It also parses "nan" and "inf"; a NaN age would compare false with the ceiling below
  // and pass, so non-finite values stop here.
  if (text.empty() || error != std::errc() || end != text.data() + text.size() ||
      !std::isfinite(auth_time)) {
    return errors::Fail(WithKind("PermissionError", "credential carries an unusable auth_time", kKind));
  }
  const double age = now_seconds - auth_time;
  // The ceiling is inclusive: with now 1000 and a ceiling of 300, an auth_time of 700 passes and
  // 699 is refused.
  if (age > max_auth_age_seconds) {
    return errors::Fail(WithKind(
        "PermissionError",
        "last authentication was " + RoundedSeconds(age) + "s ago, which exceeds the " +
            RoundedSeconds(max_auth_age_seconds) + "s ceiling for minting a grant; re-authenticate",
        kKind));
  }
  return auth_time;
}

// Reads the parameters in a fixed order, so when several columns are missing the error names the
// first: purpose, then scopes, then ttl_seconds.
Result<GrantRequest> read_issue_grant_params(const server::Request& request) {
  GrantRequest params;
  const arrow::ArrayPtr purpose_column = request.column("purpose");
  if (!purpose_column)
    return errors::Fail("TypeError", "issue_grant requires a 'purpose' parameter");
  TAZU_ASSIGN_OR_RETURN(params.purpose, TazuArrow<std::string>::read(*purpose_column, 0));
  const arrow::ArrayPtr scopes_column = request.column("scopes");
  if (!scopes_column) return errors::Fail("TypeError", "issue_grant requires a 'scopes' parameter");
  TAZU_ASSIGN_OR_RETURN(params.scopes, TazuArrow<std::vector<std::string>>::read(*scopes_column, 0));
  const arrow::ArrayPtr ttl_column = request.column("ttl_seconds");
  if (!ttl_column) {
    return errors::Fail("TypeError", "issue_grant requires a 'ttl_seconds' parameter");
  }
  // No bounds are applied here or in issue_grant; the issuer receives the number the request held.
  TAZU_ASSIGN_OR_RETURN(params.ttl_seconds, TazuArrow<int64_t>::read(*ttl_column, 0));
  return params;
}

Result<TokenIdentity> IdentityImpl::introspect_token(std::string_view token,
                                                     const auth::AuthContext& caller) const {
  // The order of the checks matters: a caller that is not an introspector is refused before the
  // token is looked at, and so learns nothing about it.
  if (!resolver) {
    return errors::Fail(WithKind("PermissionError", "this worker does not resolve credentials",
                                 "introspection_refused"));
  }
  if (!caller.authenticated || !introspectors.contains(caller.principal)) {
    return errors::Fail(
        WithKind("PermissionError", "caller is not an introspector", "introspection_refused"));
  }
  const std::string_view trimmed = auth::TrimWhiteSpace(token);
  // The shape is tested on the trimmed text, so a JWS with white space around it is refused too.
  // The digest and the resolver below get the token untrimmed.
  if (trimmed.empty() || token.size() > kMaxTokenBytes || is_jws_shaped(trimmed)) {
    return errors::Fail(token_unresolved());
  }
  // Only the digest of a credential ever reaches the logs.
  const std::string digest = token_digest(token);
  auto resolved = (*resolver)(token);
  // The result has two layers. An error here means the resolver could not answer, and the caller
  // is told to retry, after 5 seconds if the resolver gave no delay. An empty optional, handled
  // further down, means it answered that the token is unknown.
  if (!resolved) {
    logging::Log(
        logging::Level::kError, kLogTarget, "introspection unavailable",
        {{"principal", caller.principal}, {"token_digest", digest}, {"error", resolved.error().message}});
    RpcError e = WithKind("AuthUnavailableError", resolved.error().message, "identity_unavailable");
    e.retry_after_seconds = resolved.error().retry_after_seconds.value_or(5);
    return errors::Fail(std::move(e));
  }
  if (!resolved->has_value()) {
    logging::Log(logging::Level::kInfo, kLogTarget, "introspection: credential did not resolve",
                 {{"principal", caller.principal}, {"token_digest", digest}});
    return errors::Fail(token_unresolved());
  }
  logging::Log(logging::Level::kInfo, kLogTarget, "introspection: resolved",
               {{"principal", caller.principal},
                {"token_digest", digest},
                {"resolved_principal", (*resolved)->principal}});
  // Moved out only after the log call above has read the principal.
  TokenIdentity identity = std::move(**resolved);
  // The default fills in only an absent ttl; an explicit 0 from the resolver is kept.
  if (!identity.ttl_seconds) identity.ttl_seconds = default_ttl_seconds;
  return identity;
}

Result<IssuedGrant> IdentityImpl::issue_grant(std::string_view purpose,
                                              const std::vector<std::string>& scopes, int64_t ttl_seconds,
                                              const auth::AuthContext& caller) const {
  if (!grant_issuer) {
    return errors::Fail(WithKind("PermissionError", "this worker does not mint grants", "grant_refused"));
  }
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A system clock set before the epoch counts as 0.
  const double now = std::max(0.0, std::chrono::duration<double>(since_epoch).count());
  // Must come before the issuer call. It also refuses unauthenticated callers and empty
  // principals, so the issuer is handed a non-empty principal. The returned auth_time is not
  // needed here.
  TAZU_RETURN_NOT_OK(check_freshness_at(caller, max_auth_age_seconds, now));
  return (*grant_issuer)(caller.principal, purpose, scopes, ttl_seconds);
}

// Returns no binding for a null `impl` or one that offers neither call. The lambdas below capture
// the shared_ptr by value, which keeps the IdentityImpl alive as long as a registered method
// exists.
std::optional<IdentityBinding> IdentityBinding::New(std::shared_ptr<const IdentityImpl> impl) {
  if (!impl || (!impl->offers_introspection() && !impl->offers_grants())) return std::nullopt;
  IdentityBinding binding;
  if (impl->offers_introspection()) {
    server::MethodInfo m =
        server::MethodInfo::unary(
            "introspect_token", IntrospectParams(), reflection::reflection_result_schema(),
            [impl](const server::Request& request, const server::CallContext& context) {
              return handle_introspect_token(*impl, request, context);
            })
            .with_doc("Resolve an opaque bearer credential to the identity it authenticates as.")
            .with_param_type("token", "str");
    binding.methods_.emplace(m.name, std::move(m));
  }
  if (impl->offers_grants()) {
    server::MethodInfo m =
        server::MethodInfo::unary(
            "issue_grant", IssueGrantParams(), reflection::reflection_result_schema(),
            [impl](const server::Request& request, const server::CallContext& context) {
              return handle_issue_grant(*impl, request, context);
            })
            .with_doc("Mint a standing delegation credential for the calling user.")
            .with_param_type("purpose", "str")
            .with_param_type("scopes", "list[str]")
            .with_param_type("ttl_seconds", "int");
    binding.methods_.emplace(m.name, std::move(m));
  }
  // Computed once both methods are in place, since the hash is taken over methods_. If hashing
  // fails, the binding is still returned, with protocol_hash_ left at its initial value.
  if (auto hash = reflection::binding_hash(kIdentityProtocol, binding.methods_)) {
    binding.protocol_hash_ = std::move(*hash);
  }
  return binding;
}

std::vector<std::string> IdentityBinding::sorted_method_names() const {
  return server::SortedMethodNames(methods_);
}

Result<arrow::RecordBatchPtr> IdentityBinding::handle_introspect_token(
    const IdentityImpl& impl, const server::Request& request, const server::CallContext& context) {
  const arrow::ArrayPtr column = request.column("token");
  if (!column) return errors::Fail("TypeError", "introspect_token requires a 'token' parameter");
  TAZU_ASSIGN_OR_RETURN(std::string token, TazuArrow<std::string>::read(*column, 0));
  // The caller's identity comes from the call context, not from a request parameter.
  TAZU_ASSIGN_OR_RETURN(TokenIdentity identity, impl.introspect_token(token, context.auth()));
  TAZU_ASSIGN_OR_RETURN(arrow::ArrayPtr principal,
                        TazuArrow<std::string>::build_singleton(identity.principal));
  TAZU_ASSIGN_OR_RETURN(arrow::ArrayPtr name,
                        TazuArrow<std::string>::build_singleton(identity.token_name));
  // The column is declared non-null, so an identity still without a ttl is written as 0.
  TAZU_ASSIGN_OR_RETURN(arrow::ArrayPtr ttl,
                        TazuArrow<int64_t>::build_singleton(identity.ttl_seconds.value_or(0)));
  // Columns pair with schema fields by position, so both lists must keep the same order.
  return WrapRecord(
      "TokenIdentity",
      arrow::schema({NonNull("principal", arrow::utf8()), NonNull("token_name", arrow::utf8()),
                     NonNull("ttl_seconds", arrow::int64())}),
      {principal, name, ttl});
}

Result<arrow::RecordBatchPtr> IdentityBinding::handle_issue_grant(const IdentityImpl& impl,
                                                                  const server::Request& request,
                                                                  const server::CallContext& context) {
  // Parameters are read before any check of the caller, so a missing column gives a TypeError even
  // where the grant would be refused.
  TAZU_ASSIGN_OR_RETURN(GrantRequest params, read_issue_grant_params(request));
  TAZU_ASSIGN_OR_RETURN(IssuedGrant grant, impl.issue_grant(params.purpose, params.scopes,
                                                            params.ttl_seconds, context.auth()));
  TAZU_ASSIGN_OR_RETURN(arrow::ArrayPtr token, TazuArrow<std::string>::build_singleton(grant.token));
  TAZU_ASSIGN_OR_RETURN(arrow::ArrayPtr expires, TazuArrow<double>::build_singleton(grant.expires_at));
  TAZU_ASSIGN_OR_RETURN(arrow::ArrayPtr id, TazuArrow<std::string>::build_singleton(grant.grant_id));
  return WrapRecord(
      "IssuedGrant",
      arrow::schema({NonNull("token", arrow::utf8()), NonNull("expires_at", arrow::float64()),
                     NonNull("grant_id", arrow::utf8())}),
      {token, expires, id});
}

}  // namespace tazu_rpc::token_identity
