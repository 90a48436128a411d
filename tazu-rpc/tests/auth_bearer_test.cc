/*
 * Checks how a bearer token is taken from request headers and turned into an AuthContext. The
 * tests go in layers: case-insensitive header lookup, extract_bearer on single header values, the
 * authenticator built from a fixed token table, and last the authenticated flag that
 * require_authenticated reads. Requests come from RequestWith and expected contexts from Bearer,
 * so a case states only its header and its outcome. A missing or unknown token is expected to give
 * the anonymous context as a value; an error appears only when require_authenticated is called on
 * it.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tazu_rpc/auth/auth_request.h"
#include "tazu_rpc/auth/bearer.h"
#include "tazu_rpc/auth_context.h"

namespace tazu_rpc::auth {
namespace {

AuthRequest RequestWith(const std::vector<HeaderView>& headers) {
  AuthRequest request;
  request.method = "execute";
  request.headers = headers;
  return request;
}

// The name must match over its whole length: one letter short or one character extra finds
// nothing. With two spellings of the same name present, the earlier entry wins.
TEST(AuthRequest, HeaderIsTheFirstCaseInsensitiveMatch) {
  const std::vector<HeaderView> headers = {
      {"x-other", "1"}, {"Authorization", "first"}, {"authorization", "second"}};
  const AuthRequest request = RequestWith(headers);
  EXPECT_EQ(request.header("AUTHORIZATION"), "first");
  EXPECT_EQ(request.header("x-OTHER"), "1");
  EXPECT_EQ(request.header("authorizatio"), std::nullopt);
  EXPECT_EQ(request.header("authorization2"), std::nullopt);
}

TEST(ExtractBearer, HeaderCases) {
  struct Case {
    std::vector<HeaderView> headers;
    std::optional<std::string> token;
  };
  // The scheme is "Bearer" plus one space, 7 bytes in any letter case, and a tab does not stand in
  // for that space. What follows is trimmed at both ends, including U+00A0 and U+3000, while inner
  // spaces stay, as in "a b". A token that trims to nothing counts as absent, not as an empty
  // string. In the case with the two-byte character, its bytes sit at offsets 6 and 7, so a cut
  // after 7 bytes would split it.
  const Case cases[] = {
      {{}, std::nullopt},
      {{{"authorization", "Bearer abc"}}, "abc"},
      {{{"AUTHORIZATION", "BEARER abc"}}, "abc"},
      {{{"authorization", "bearer abc"}}, "abc"},
      {{{"authorization", "bEaReR abc"}}, "abc"},
      {{{"authorization", "Basic dXNlcjpwYXNz"}}, std::nullopt},
      // 6, 7 and 8 bytes: only the last carries a token.
      {{{"authorization", "Bearer"}}, std::nullopt},
      {{{"authorization", "Bearer "}}, std::nullopt},
      {{{"authorization", "Bearer x"}}, "x"},
      {{{"authorization", "Bearer     "}}, std::nullopt},
      {{{"authorization", "Bearer\tabc"}}, std::nullopt},
      {{{"authorization", "Bearerabc"}}, std::nullopt},
      {{{"authorization", "Bearer   tok  "}}, "tok"},
      {{{"authorization", "Bearer \t tok\t"}}, "tok"},
      {{{"authorization", "Bearer \xC2\xA0tok\xE3\x80\x80"}}, "tok"},
      {{{"authorization", "Bearer a b"}}, "a b"},
      // A multi-byte character across the scheme boundary cannot match.
      {{{"authorization", "Bearer\xC3\xA9tok"}}, std::nullopt},
      // Only the first authorization header is examined.
      {{{"authorization", "Basic x"}, {"authorization", "Bearer good"}}, std::nullopt},
      {{{"authorization", "Bearer one"}, {"authorization", "Bearer two"}}, "one"},
  };
  for (const Case& c : cases) {
    const AuthRequest request = RequestWith(c.headers);
    const std::optional<std::string_view> token = extract_bearer(request);
    // Copied into an owned string so both sides of the comparison have one type, with a missing
    // token still distinct from an empty one.
    const std::optional<std::string> got = token ? std::optional<std::string>(std::string(*token))
                                                 : std::nullopt;
    EXPECT_EQ(got, c.token) << testing::PrintToString(c.headers);
  }
}

TEST(ExtractBearer, TokenIsAViewIntoTheHeaderValue) {
  const std::string value = "Bearer  secret ";
  const std::vector<HeaderView> headers = {{"authorization", value}};
  // The request is a temporary that is gone after this statement. The token stays usable because
  // it points into value, which outlives it.
  const std::optional<std::string_view> token = extract_bearer(RequestWith(headers));
  ASSERT_TRUE(token);
  // Seven bytes of scheme and one extra space put the token at offset 8. Comparing addresses
  // rather than text is what would catch a copy.
  EXPECT_EQ(token->data(), value.data() + 8);
}

AuthContext Bearer(std::string principal) {
  AuthContext context;
  context.domain = "bearer";
  context.principal = std::move(principal);
  context.authenticated = true;
  return context;
}

TEST(StaticBearer, LookupTable) {
  // The one-letter key "T" lets the cases below tell a letter-case mismatch apart on the shortest
  // possible token.
  const AuthenticateFn authenticate = bearer::bearer_authenticate_static({
      {"token-alpha", Bearer("alice")},
      {"token-beta", Bearer("bob")},
      {"T", Bearer("short")},
  });
  struct Case {
    std::string header;
    AuthContext expected;
  };
  // Unlike the scheme, the token is compared exactly. "token-gamma" has the same 11 bytes in
  // length as "token-alpha", while the neighbours with 10 and 12 bytes catch a comparison that
  // accepts a prefix.
  const Case cases[] = {
      {"Bearer token-alpha", Bearer("alice")},
      {"Bearer token-beta", Bearer("bob")},
      {"Bearer T", Bearer("short")},
      // Differs only in letter case.
      {"Bearer Token-alpha", AuthContext::Anonymous()},
      {"Bearer t", AuthContext::Anonymous()},
      // Same length as a configured token, and other lengths.
      {"Bearer token-gamma", AuthContext::Anonymous()},
      {"Bearer token-alph", AuthContext::Anonymous()},
      {"Bearer token-alphaa", AuthContext::Anonymous()},
      {"Basic token-alpha", AuthContext::Anonymous()},
  };
  for (const Case& c : cases) {
    const std::vector<HeaderView> headers = {{"authorization", c.header}};
    const Result<AuthContext> got = authenticate(RequestWith(headers));
    // An unknown token must still be a successful result, and this check has to come before the
    // dereference below.
    ASSERT_TRUE(got.has_value()) << c.header;
    EXPECT_EQ(*got, c.expected) << c.header;
  }
  const Result<AuthContext> none = authenticate(RequestWith({}));
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, AuthContext::Anonymous());
}

// The domain is set to something other than "bearer" to show that the table's context comes back
// whole, with no field rewritten by the authenticator.
TEST(StaticBearer, ReturnsTheConfiguredContextWithItsClaims) {
  AuthContext configured = Bearer("svc");
  configured.domain = "custom";
  configured.claims = {{"a", "1"}, {"b", "2"}};
  const AuthenticateFn authenticate = bearer::bearer_authenticate_static({{"k", configured}});
  const std::vector<HeaderView> headers = {{"authorization", "bearer k"}};
  const Result<AuthContext> got = authenticate(RequestWith(headers));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, configured);
}

TEST(StaticBearer, EmptyTableIsAlwaysAnonymous) {
  const AuthenticateFn authenticate = bearer::bearer_authenticate_static({});
  for (std::string_view header : {"Bearer x", "Bearer ", "Basic x"}) {
    const std::vector<HeaderView> headers = {{"authorization", header}};
    const Result<AuthContext> got = authenticate(RequestWith(headers));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, AuthContext::Anonymous());
  }
}

// Principal and flag are set against each other: "alice" with the flag cleared is refused, while
// an empty principal with the flag set passes.
TEST(RequireAuthenticated, OnlyTheFlagCounts) {
  const Result<void> anonymous = AuthContext::Anonymous().require_authenticated();
  ASSERT_FALSE(anonymous.has_value());
  EXPECT_EQ(anonymous.error(), RpcError::New("PermissionError", "authentication required"));
  EXPECT_FALSE(anonymous.error().auth_reason);
  AuthContext named = Bearer("alice");
  named.authenticated = false;
  EXPECT_FALSE(named.require_authenticated().has_value());
  EXPECT_TRUE(Bearer("").require_authenticated().has_value());
  EXPECT_TRUE(Bearer("alice").require_authenticated().has_value());
}

}  // namespace
}  // namespace tazu_rpc::auth
