// The built-in identity protocol "tazu_rpc.Identity.v1".
//
// An embedding application that wants the server to resolve opaque bearer
// credentials or mint delegation grants supplies an IdentityImpl to the
// server builder; building the server turns it into an IdentityBinding: the
// protocol's method table (introspect_token and/or issue_grant) and its
// protocol hash, both fixed from then on. The gateway supplies none, so its
// servers do not host this protocol.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "arrow/record_batch.h"
#include "tazu_rpc/auth_context.h"
#include "tazu_rpc/errors.h"
#include "tazu_rpc/server/method_info.h"

namespace tazu_rpc::token_identity {

inline constexpr std::string_view kIdentityProtocol = "tazu_rpc.Identity.v1";

struct TokenIdentity {
  std::string principal;
  std::string token_name;
  std::optional<int64_t> ttl_seconds;
};

struct IssuedGrant {
  std::string token;
  std::string grant_id;
  double expires_at = 0;
};

// Resolves a token; nullopt when the token is not known.
using TokenResolveFn = std::function<Result<std::optional<TokenIdentity>>(std::string_view token)>;
// (caller's principal, purpose, scopes, requested ttl in seconds) to a grant.
using IssueGrantFn =
    std::function<Result<IssuedGrant>(std::string_view principal, std::string_view purpose,
                                      const std::vector<std::string>& scopes, int64_t ttl_seconds)>;

// The application's implementation; shared and never changed once built.
struct IdentityImpl {
  // Its presence enables introspect_token.
  std::optional<TokenResolveFn> resolver;
  // Its presence enables issue_grant.
  std::optional<IssueGrantFn> grant_issuer;
  // Principals allowed to introspect, compared exactly.
  std::set<std::string> introspectors;
  // Reported for a resolved token whose identity carries no ttl.
  int64_t default_ttl_seconds = 3600;
  // Ceiling on the age of the caller's last authentication when minting.
  double max_auth_age_seconds = 300;

  bool offers_introspection() const { return resolver.has_value(); }
  bool offers_grants() const { return grant_issuer.has_value(); }

  // The caller must be an authenticated introspector; blank, over-long and
  // JWS-shaped tokens never reach the resolver.
  Result<TokenIdentity> introspect_token(std::string_view token, const auth::AuthContext& caller) const;
  // The caller must have authenticated recently (its "auth_time" claim).
  Result<IssuedGrant> issue_grant(std::string_view purpose, const std::vector<std::string>& scopes,
                                  int64_t ttl_seconds, const auth::AuthContext& caller) const;
};

// The parameters of an issue_grant request.
struct GrantRequest {
  std::string purpose;
  std::vector<std::string> scopes;
  int64_t ttl_seconds = 0;
};

// Reads "purpose" (text), "scopes" (list of texts) and "ttl_seconds" (signed
// integer) from row 0, in that order; a missing column is a "TypeError"
// ("issue_grant requires a 'purpose' parameter", ...), a column of another
// type the column reader's error.
Result<GrantRequest> read_issue_grant_params(const server::Request& request);

// The caller's "auth_time" claim as a number, when the caller authenticated
// at most `max_auth_age_seconds` before `now_seconds` (seconds since the Unix
// epoch); a time in the future passes. The claim is read as a decimal number
// after trimming Unicode white space. Errors are "PermissionError" with
// error kind "stale_auth".
Result<double> check_freshness_at(const auth::AuthContext& caller, double max_auth_age_seconds,
                                  double now_seconds);

// The lowercase hexadecimal SHA-256 of the token's bytes: what logs carry in
// place of a credential.
std::string token_digest(std::string_view token);

// True for three "."-separated parts of ASCII letters, digits, "-" and "_",
// the first two non-empty (a JWS compact token, such as a signed JWT).
bool is_jws_shaped(std::string_view text);

// "ValueError" "unresolved" with error kind "token_unresolved": the answer
// for a token that resolves to nothing, or that never reaches the resolver.
RpcError token_unresolved();

class IdentityBinding {
 public:
  // The binding of `impl`, or nullopt when it offers neither operation.
  static std::optional<IdentityBinding> New(std::shared_ptr<const IdentityImpl> impl);

  // Empty when the hash could not be computed.
  const std::string& protocol_hash() const { return protocol_hash_; }
  const server::MethodTable& methods() const { return methods_; }
  std::vector<std::string> sorted_method_names() const;

  // The unary handlers of the two methods: one-row batches of the identity
  // result schema whose "result" holds the answer record as an IPC stream.
  static Result<arrow::RecordBatchPtr> handle_introspect_token(const IdentityImpl& impl,
                                                               const server::Request& request,
                                                               const server::CallContext& context);
  static Result<arrow::RecordBatchPtr> handle_issue_grant(const IdentityImpl& impl,
                                                          const server::Request& request,
                                                          const server::CallContext& context);

 private:
  std::string protocol_hash_;
  server::MethodTable methods_;
};

}  // namespace tazu_rpc::token_identity
