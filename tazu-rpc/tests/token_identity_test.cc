// The identity protocol's binding: its method table and hash, and its two
// handlers run through the unary dispatch like any other method.
#include <gtest/gtest.h>

#include <chrono>

#include "logging/log.h"
#include "rpc_test_util.h"
#include "scripted_peer.h"
#include "tazu_rpc/arrow_type.h"
#include "tazu_rpc/server/call_context.h"
#include "tazu_rpc/reflection/protocol_hash.h"
#include "tazu_rpc/server/envelope_meta.h"
#include "tazu_rpc/reflection/reflection.h"
#include "tazu_rpc/server/rpc_server.h"
#include "tazu_rpc/token_identity.h"

namespace tazu_rpc::token_identity {
namespace {

using server::CallContext;
using server::Request;

// Builds an implementation with fixed answers. The resolver keeps the `resolver_calls` pointer, so
// the counter has to outlive every server built from the result.
std::shared_ptr<IdentityImpl> Impl(int* resolver_calls) {
  auto impl = std::make_shared<IdentityImpl>();
  // Matched against the caller's principal: "admin" may introspect tokens, "eve" may not.
  impl->introspectors = {"admin"};
  impl->default_ttl_seconds = 600;
  impl->max_auth_age_seconds = 300;
  // Gives the three outcomes a resolver can have: "down" is an error, "known" is an identity, and
  // any other token is an empty optional, meaning it did not resolve.
  impl->resolver = [resolver_calls](std::string_view token) -> Result<std::optional<TokenIdentity>> {
    ++*resolver_calls;
    if (token == "down") {
      RpcError e("IOError", "directory unreachable");
      // Made in place: GCC's sanitized build takes an assignment for a read
      // of a string never made.
      e.error_kind.emplace("internal");
      return errors::Fail(std::move(e));
    }
    // No lifetime of its own, so the answer has to carry default_ttl_seconds, 600.
    if (token == "known") return TokenIdentity{"carol", "ci-token", std::nullopt};
    return std::nullopt;
  };
  // Packs its arguments into the token text, so a test can read back what the handler passed on.
  // Two scopes and a ttl of -5 for dave's "deploy" give "dave:deploy:2:-5".
  impl->grant_issuer = [](std::string_view principal, std::string_view purpose,
                          const std::vector<std::string>& scopes, int64_t ttl) -> Result<IssuedGrant> {
    return IssuedGrant{std::string(principal) + ":" + std::string(purpose) + ":" +
                           std::to_string(scopes.size()) + ":" + std::to_string(ttl),
                       "g-1", 1234.5};
  };
  return impl;
}

// Runs a method of the binding through dispatch_unary; answers the decoded
// record (on success) or the reported error.
Result<arrow::RecordBatchPtr> Call(const server::RpcServer& server, const std::string& method,
                                   arrow::RecordBatchPtr params, auth::AuthContext caller) {
  // The request names the identity protocol, as a client has to do to reach these methods beside
  // the server's own.
  const Request request =
      testing::MakeRequest(std::move(params), method, std::string(kIdentityProtocol));
  // The caller's identity is injected here as the connection's, so no authentication runs in these
  // tests.
  const CallContext context =
      CallContext::for_request_on_connection(server, request, {std::move(caller), nullptr});
  // at() throws for a method that is not in the table, so this helper suits registered methods
  // only; an unknown one has to go through a connection.
  const server::MethodInfo& info = server.identity_binding()->methods().at(method);
  // Checks the batch against the method's schema first, so a mistake in a test's parameters shows
  // up here and not as an odd handler error.
  EXPECT_TRUE(server::validate_parameter_batch(*request.batch, *info.params_schema).has_value());
  hooks::SharedCallStatistics statistics;
  std::optional<RpcError> reported;
  wire::VectorSink sink;
  // The return value stays true when the handler refuses the call; the refusal arrives in
  // `reported`, which has to be looked at before the bytes are decoded.
  EXPECT_TRUE(server.dispatch_unary(sink, request, info, context, statistics, reported));
  if (reported) return errors::Fail(*reported);
  auto streams = testing::ReadStreams(sink.bytes());
  EXPECT_EQ(streams.size(), 1u);
  const arrow::RecordBatch& answer = *streams.at(0).batches.at(0).batch;
  // The answer is wrapped twice. The outer batch has the reflection result schema, and its binary
  // column holds a complete stream of its own.
  EXPECT_TRUE(answer.schema()->Equals(*reflection::reflection_result_schema()));
  const std::string_view bytes = arrow::BinaryArray(*answer.column(0)).GetView(0);
  // Decodes the inner stream, whose first batch is the record the handler produced.
  auto inner = testing::ReadStreams(std::vector<uint8_t>(bytes.begin(), bytes.end()));
  return inner.at(0).batches.at(0).batch;
}

arrow::RecordBatchPtr GrantParams(const std::string& purpose, std::vector<std::string> scopes,
                                  int64_t ttl) {
  auto scope_column = TazuArrow<std::vector<std::string>>::build_singleton(std::move(scopes));
  // Static because the resolver inside Impl keeps its address. The server is built only for its
  // schema, so the resolver never runs and the count stays 0.
  static int unused_calls = 0;
  // Takes the schema from a real method table, so the parameters follow the binding if it changes.
  // The result is copied into `schema` before the temporary server is destroyed.
  auto schema = server::RpcServerBuilder::New("x")
                    .with_identity_impl(Impl(&unused_calls))
                    .build()
                    ->identity_binding()
                    ->methods()
                    .at("issue_grant")
                    .params_schema;
  return *arrow::RecordBatch::Make(schema, 1,
                                   {*TazuArrow<std::string>::build_singleton(purpose),
                                    *scope_column, *TazuArrow<int64_t>::build_singleton(ttl)});
}

TEST(IdentityBinding, TableHashAndMethods) {
  int calls = 0;
  auto both = server::RpcServerBuilder::New("s").with_identity_impl(Impl(&calls)).build();
  const IdentityBinding& binding = *both->identity_binding();
  EXPECT_EQ(binding.sorted_method_names(),
            (std::vector<std::string>{"introspect_token", "issue_grant"}));
  // Recomputes the hash from the literal protocol name and the method table, so the binding cannot
  // report a hash that differs from its own methods.
  EXPECT_EQ(binding.protocol_hash(),
            *reflection::binding_hash("tazu_rpc.Identity.v1", binding.methods()));
  const auto& grant = binding.methods().at("issue_grant");
  EXPECT_EQ(grant.doc, "Mint a standing delegation credential for the calling user.");
  // Names and types are compared in order, so reordering the parameters fails here as well.
  EXPECT_EQ(grant.param_types,
            (decltype(grant.param_types){
                {"purpose", "str"}, {"scopes", "list[str]"}, {"ttl_seconds", "int"}}));
  EXPECT_EQ(binding.methods().at("introspect_token").doc,
            "Resolve an opaque bearer credential to the identity it authenticates as.");
}

TEST(IdentityBinding, IntrospectTokenRules) {
  int calls = 0;
  auto server = server::RpcServerBuilder::New("s").with_identity_impl(Impl(&calls)).build();
  const auth::AuthContext admin{"bearer", "admin", {}, true};
  // Has to exist before the call, since only events logged during its lifetime are captured.
  logging::ScopedCapture capture;

  auto resolved = Call(*server, "introspect_token", testing::Utf8Batch("token", "known"), admin);
  ASSERT_TRUE(resolved.has_value()) << resolved.error().ToString();
  // Columns are read by position: principal, token name, then lifetime in seconds.
  EXPECT_EQ(arrow::StringArray(*(*resolved)->column(0)).GetString(0), "carol");
  EXPECT_EQ(arrow::StringArray(*(*resolved)->column(1)).GetString(0), "ci-token");
  EXPECT_EQ(arrow::Int64Array(*(*resolved)->column(2)).Value(0), 600);  // the default ttl
  const auto events = capture.sink().WithMessage("introspection: resolved");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(*events[0].field("principal"), "admin");
  // A SHA-256 digest in hexadecimal has 64 characters.
  EXPECT_EQ(events[0].field("token_digest")->size(), 64u);  // never the token itself

  struct Case {
    const char* name;
    std::string token;
    auth::AuthContext caller;
    std::string type, message, kind;
    bool reaches_resolver;
  };
  // The caller is checked before the token: "eve" is refused even for "known", without a resolver
  // call. Blank, JWS-shaped and overlong tokens are refused before the resolver too, with the same
  // answer as an unknown one, so the caller learns nothing about the reason.
  const std::vector<Case> cases = {
      {"not an introspector",
       "known",
       {"bearer", "eve", {}, true},
       "PermissionError",
       "caller is not an introspector",
       "introspection_refused",
       false},
      {"anonymous", "known", auth::AuthContext::Anonymous(), "PermissionError",
       "caller is not an introspector", "introspection_refused", false},
      {"blank", "   ", admin, "ValueError", "unresolved", "token_unresolved", false},
      {"jws shaped", "eyJh.eyJi.c2ln", admin, "ValueError", "unresolved", "token_unresolved", false},
      {"too long", std::string(4097, 'a'), admin, "ValueError", "unresolved", "token_unresolved", false},
      {"unknown", "who", admin, "ValueError", "unresolved", "token_unresolved", true},
      {"resolver down", "down", admin, "AuthUnavailableError", "directory unreachable",
       "identity_unavailable", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter runs on across cases and is already 1 from the successful call above, so only
    // the difference tells whether this case reached the resolver.
    const int before = calls;
    auto answer = Call(*server, "introspect_token", testing::Utf8Batch("token", c.token), c.caller);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().error_type, c.type);
    EXPECT_EQ(answer.error().message, c.message);
    // For "down", the resolver's own IOError and its kind "internal" are replaced; only the
    // message text passes through to the caller.
    EXPECT_EQ(answer.error().error_kind, c.kind);
    EXPECT_EQ(calls - before, c.reaches_resolver ? 1 : 0);
    if (c.type == "AuthUnavailableError") {
      // An outage is worth retrying, unlike a refusal, so this error carries a delay.
      EXPECT_EQ(answer.error().retry_after_seconds, 5u);
    }
  }
}

TEST(IdentityBinding, IssueGrantNeedsRecentAuthentication) {
  int calls = 0;
  auto server = server::RpcServerBuilder::New("s").with_identity_impl(Impl(&calls)).build();
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Authenticated 10 seconds ago, well within the 300 allowed. The spaces around the number show
  // that the claim is trimmed before it is parsed.
  auth::AuthContext fresh{"jwt", "dave", {{"auth_time", " " + std::to_string(now - 10) + " "}}, true};
  auto grant = Call(*server, "issue_grant", GrantParams("deploy", {"a", "b"}, -5), fresh);
  ASSERT_TRUE(grant.has_value()) << grant.error().ToString();
  // The ttl of -5 arrives unchanged: the handler leaves judging it to the issuer.
  EXPECT_EQ(arrow::StringArray(*(*grant)->column(0)).GetString(0), "dave:deploy:2:-5");
  // The column order differs from the order of the values in IssuedGrant: the expiry comes second
  // and the grant id third.
  EXPECT_EQ(arrow::Float64Array(*(*grant)->column(1)).Value(0), 1234.5);
  EXPECT_EQ(arrow::StringArray(*(*grant)->column(2)).GetString(0), "g-1");

  struct Case {
    const char* name;
    auth::AuthContext caller;
    std::string message;
  };
  // The stale case expects exactly "1000s". The handler reads the clock a little later than `now`
  // was taken, and rounding the age to whole seconds hides that small delay.
  const std::vector<Case> cases = {
      {"anonymous", auth::AuthContext::Anonymous(), "caller is not authenticated"},
      {"no auth_time",
       {"jwt", "dave", {}, true},
       "credential carries no auth_time; only a recently authenticated user may mint a grant"},
      {"unusable", {"jwt", "dave", {{"auth_time", "inf"}}, true}, "credential carries an unusable auth_time"},
      {"stale",
       {"jwt", "dave", {{"auth_time", std::to_string(now - 1000)}}, true},
       "last authentication was 1000s ago, which exceeds the 300s ceiling for minting a grant; "
       "re-authenticate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = Call(*server, "issue_grant", GrantParams("p", {}, 60), c.caller);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().error_type, "PermissionError");
    EXPECT_EQ(answer.error().message, c.message);
    // The kind is the same for all four refusals, the anonymous caller included; only the message
    // tells them apart.
    EXPECT_EQ(answer.error().error_kind, "stale_auth");
  }
}

// Passing `now` as an argument makes the limit testable to a fraction of a second, which the
// handler's real clock would not allow.
TEST(TokenIdentity, FreshnessAtAnExplicitNow) {
  const auto caller = [](std::string auth_time) {
    return auth::AuthContext{"jwt", "dave", {{"auth_time", std::move(auth_time)}}, true};
  };
  const std::string unusable = "credential carries an unusable auth_time";
  struct Case {
    std::string auth_time;
    double now;
    std::string error;  // empty: fresh
  };
  // The hexadecimal cases are chosen so that parsing them would go unnoticed otherwise. 0x10 is
  // 16, an age of 84 at 100, and 0x3E8 is 1000, an age of exactly 300 at 1300; both would pass as
  // fresh. "1e999" is beyond the range of a double, and "1000s" has text left after the number.
  const Case cases[] = {
      {"1000", 1300, ""},  // exactly the maximum age
      {"1000", 1300.4,     // over by 0.4 s: refused, the age rounded in the message
       "last authentication was 300s ago, which exceeds the 300s ceiling for minting a grant; "
       "re-authenticate"},
      {"1000", 1301,
       "last authentication was 301s ago, which exceeds the 300s ceiling for minting a grant; "
       "re-authenticate"},
      {"5000", 1300, ""},  // in the future
      {"1e3", 1300, ""},
      {"\u00a0 1000.25\t", 1300, ""},
      {"0x10", 100, unusable},  // hexadecimal is not decimal
      {"0x3E8", 1300, unusable},
      {"abc", 1300, unusable},
      {"", 1300, unusable},
      {"inf", 1300, unusable},
      {"nan", 1300, unusable},
      {"1e999", 1300, unusable},
      {"1000s", 1300, unusable},
  };
  for (const Case& c : cases) {
    auto fresh = check_freshness_at(caller(c.auth_time), 300, c.now);
    if (c.error.empty()) {
      EXPECT_TRUE(fresh) << c.auth_time << ": " << fresh.error().message;
    } else {
      // ASSERT, because reading error() from a result that holds a value is not allowed.
      ASSERT_FALSE(fresh) << c.auth_time;
      EXPECT_EQ(fresh.error().message, c.error) << c.auth_time;
      EXPECT_EQ(fresh.error().error_kind, "stale_auth");
    }
  }
  // On success the result is the parsed auth_time, not the age: 1100 - 1000.25 = 99.75 would be
  // the age.
  EXPECT_EQ(check_freshness_at(caller("1000.25"), 300, 1100), 1000.25);

  // A far-past auth_time: the age is written out in full, not overflowed.
  auto ancient = check_freshness_at(caller("-1e300"), 300, 0);
  ASSERT_FALSE(ancient);
  const std::string& message = ancient.error().message;
  const std::string prefix = "last authentication was ";
  // The age is 0 - (-1e300) = 1e300, and the double nearest to it begins with the digit 1.
  ASSERT_TRUE(message.starts_with(prefix + "1")) << message;
  // Searches from the end of the prefix, because the prefix contains an 's' itself. The first one
  // after it is the unit, so the distance is the number of digits.
  const size_t digits = message.find('s', prefix.size()) - prefix.size();
  EXPECT_EQ(digits, 301u) << message;  // 1e300 has 301 integer digits
  // Checks the rest of the message, so nothing after the long number was cut off.
  EXPECT_EQ(message.substr(prefix.size() + digits),
            "s ago, which exceeds the 300s ceiling for minting a grant; re-authenticate");
}

TEST(TokenIdentity, DigestAndJwsShape) {
  // The well-known SHA-256 test vector for "abc", so the digest is checked against the standard
  // and not against this library's own output.
  EXPECT_EQ(token_digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The shape is three parts joined by two dots, using the URL-safe base64 alphabet without
  // padding. The first two must not be empty, but the third may be: "a.b." counts, "a..c" does
  // not.
  const std::pair<std::string_view, bool> shapes[] = {
      {"eyJh.eyJi.c2ln", true}, {"a.b.", true},     {"A-_9.b_-Z.", true}, {"a..c", false},
      {".b.c", false},          {"a+b.c.d", false}, {"a.b", false},       {"a.b.c.d", false},
      {"a.b.c=", false},        {"", false},
  };
  for (const auto& [text, shaped] : shapes) EXPECT_EQ(is_jws_shaped(text), shaped) << text;
  // Compares the whole error, not just its message. The tests below rely on this equality to
  // recognise a refused token.
  EXPECT_EQ(token_unresolved(), [] {
    RpcError e("ValueError", "unresolved");
    e.error_kind = "token_unresolved";
    return e;
  }());
}

TEST(IdentityBinding, TokensReachTheResolverAsPresented) {
  // Declared before the server because the resolver writes to it through a reference.
  std::vector<std::string> seen;
  auto impl = std::make_shared<IdentityImpl>();
  impl->introspectors = {"admin"};
  impl->resolver = [&seen](std::string_view token) -> Result<std::optional<TokenIdentity>> {
    seen.emplace_back(token);
    // Resolves nothing, so each call in this test is refused and only `seen` shows whether the
    // resolver ran.
    return std::nullopt;
  };
  auto server = server::RpcServerBuilder::New("s").with_identity_impl(impl).build();
  const auth::AuthContext admin{"bearer", "admin", {}, true};
  logging::ScopedCapture capture;

  // Checked without the space, resolved and digested with it.
  auto spaced = Call(*server, "introspect_token", testing::Utf8Batch("token", " known"), admin);
  ASSERT_FALSE(spaced);
  EXPECT_EQ(spaced.error(), token_unresolved());
  const auto events = capture.sink().WithMessage("introspection: credential did not resolve");
  ASSERT_EQ(events.size(), 1u);
  // The logged digest has to be of the token exactly as sent. Digesting the trimmed text would
  // give the value excluded on the next line.
  EXPECT_EQ(*events[0].field("token_digest"), token_digest(" known"));
  EXPECT_NE(*events[0].field("token_digest"), token_digest("known"));

  // 4096 bytes reach the resolver; 4097 do not.
  const std::string at_limit(4096, 'a');
  // Both lengths are refused with a failed result, so these two checks do not tell them apart; the
  // comparison of `seen` does.
  EXPECT_FALSE(Call(*server, "introspect_token", testing::Utf8Batch("token", at_limit), admin));
  EXPECT_FALSE(Call(*server, "introspect_token", testing::Utf8Batch("token", at_limit + "a"), admin));
  // Two entries for three calls: the 4097-byte token was stopped before the resolver.
  EXPECT_EQ(seen, (std::vector<std::string>{" known", at_limit}));
}

TEST(IdentityBinding, ResolverOnlyBindingHasNoIssueGrant) {
  // Leaves grant_issuer unset. Methods are bound only for the callbacks that are present, so
  // issue_grant has to be missing from the table and not merely fail when called.
  auto impl = std::make_shared<IdentityImpl>();
  impl->resolver = [](std::string_view) -> Result<std::optional<TokenIdentity>> {
    return std::nullopt;
  };
  auto server = server::RpcServerBuilder::New("s").with_identity_impl(impl).build();
  EXPECT_EQ(server->identity_binding()->sorted_method_names(),
            std::vector<std::string>{"introspect_token"});
  // Through the serve loop, issue_grant is an unknown method of the protocol.
  testing::LoopbackConnection connection(server);
  // GrantParams takes its schema from a server of its own that has both callbacks, since this one
  // has no issue_grant to take it from.
  connection.client().Call("issue_grant", std::string(kIdentityProtocol), GrantParams("p", {}, 60));
  // The error arrives inside a response stream, so the opening token comes before it.
  ASSERT_EQ(connection.client().NextToken(), "stream");
  EXPECT_EQ(connection.client().NextToken(),
            "error:AttributeError: Protocol 'tazu_rpc.Identity.v1' has no method 'issue_grant'. "
            "Available: [\"introspect_token\"]");
  connection.Finish();
  // Neither callback: no binding, no protocol.
  auto none =
      server::RpcServerBuilder::New("s").with_identity_impl(std::make_shared<IdentityImpl>()).build();
  EXPECT_EQ(none->identity_binding(), nullptr);
}

TEST(IdentityBinding, ReadIssueGrantParams) {
  // Reads the parameters straight from a request, with no server or caller involved, so a negative
  // ttl comes through as sent.
  const Request request = testing::MakeRequest(GrantParams("deploy", {"a", "b"}, -5), "issue_grant",
                                               std::string(kIdentityProtocol));
  auto params = read_issue_grant_params(request);
  ASSERT_TRUE(params) << params.error().ToString();
  EXPECT_EQ(params->purpose, "deploy");
  EXPECT_EQ(params->scopes, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(params->ttl_seconds, -5);
  // Lacks both `scopes` and `ttl_seconds`, while the error names `scopes`: the first missing
  // parameter in declared order is the one reported.
  const Request missing = testing::MakeRequest(testing::Utf8Batch("purpose", "p"), "issue_grant",
                                               std::string(kIdentityProtocol));
  EXPECT_EQ(read_issue_grant_params(missing).error(),
            RpcError("TypeError", "issue_grant requires a 'scopes' parameter"));
}

}  // namespace
}  // namespace tazu_rpc::token_identity
