// The identity protocol's binding: its method table and hash, and its two
// handlers run through the unary dispatch like any other method.
#include <gtest/gtest.h>

#include <chrono>

#include "logging/log.h"
#include "rpc_test_util.h"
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

std::shared_ptr<IdentityImpl> Impl(int* resolver_calls) {
  auto impl = std::make_shared<IdentityImpl>();
  impl->introspectors = {"admin"};
  impl->default_ttl_seconds = 600;
  impl->max_auth_age_seconds = 300;
  impl->resolver = [resolver_calls](std::string_view token)
      -> Result<std::optional<TokenIdentity>> {
    ++*resolver_calls;
    if (token == "down") {
      RpcError e("IOError", "directory unreachable");
      e.error_kind = "internal";
      return errors::Fail(std::move(e));
    }
    if (token == "known") return TokenIdentity{"carol", "ci-token", std::nullopt};
    return std::nullopt;
  };
  impl->grant_issuer = [](std::string_view principal, std::string_view purpose,
                          const std::vector<std::string>& scopes,
                          int64_t ttl) -> Result<IssuedGrant> {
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
  const Request request =
      testing::MakeRequest(std::move(params), method, std::string(kIdentityProtocol));
  const CallContext context =
      CallContext::for_request_on_connection(server, request, {std::move(caller), nullptr});
  const server::MethodInfo& info = server.identity_binding()->methods().at(method);
  EXPECT_TRUE(server::validate_parameter_batch(*request.batch, *info.params_schema).has_value());
  hooks::SharedCallStatistics statistics;
  std::optional<RpcError> reported;
  wire::VectorSink sink;
  EXPECT_TRUE(server.dispatch_unary(sink, request, info, context, statistics, reported));
  if (reported) return errors::Fail(*reported);
  auto streams = testing::ReadStreams(sink.bytes());
  EXPECT_EQ(streams.size(), 1u);
  const arrow::RecordBatch& answer = *streams.at(0).batches.at(0).batch;
  EXPECT_TRUE(answer.schema()->Equals(*reflection::reflection_result_schema()));
  const std::string_view bytes = arrow::BinaryArray(*answer.column(0)).GetView(0);
  auto inner = testing::ReadStreams(std::vector<uint8_t>(bytes.begin(), bytes.end()));
  return inner.at(0).batches.at(0).batch;
}

arrow::RecordBatchPtr GrantParams(const std::string& purpose, std::vector<std::string> scopes,
                                  int64_t ttl) {
  auto scope_column = TazuArrow<std::vector<std::string>>::build_singleton(std::move(scopes));
  static int unused_calls = 0;
  auto schema = server::RpcServerBuilder::New("x")
                    .with_identity_impl(Impl(&unused_calls))
                    .build()
                    ->identity_binding()
                    ->methods()
                    .at("issue_grant")
                    .params_schema;
  return *arrow::RecordBatch::Make(schema, 1,
                                   {*TazuArrow<std::string>::build_singleton(purpose), *scope_column,
                                    *TazuArrow<int64_t>::build_singleton(ttl)});
}

TEST(IdentityBinding, TableHashAndMethods) {
  int calls = 0;
  auto both = server::RpcServerBuilder::New("s").with_identity_impl(Impl(&calls)).build();
  const IdentityBinding& binding = *both->identity_binding();
  EXPECT_EQ(binding.sorted_method_names(),
            (std::vector<std::string>{"introspect_token", "issue_grant"}));
  EXPECT_EQ(binding.protocol_hash(),
            *reflection::binding_hash("tazu_rpc.Identity.v1", binding.methods()));
  const auto& grant = binding.methods().at("issue_grant");
  EXPECT_EQ(grant.doc, "Mint a standing delegation credential for the calling user.");
  EXPECT_EQ(grant.param_types,
            (decltype(grant.param_types){{"purpose", "str"}, {"scopes", "list[str]"}, {"ttl_seconds", "int"}}));
  EXPECT_EQ(binding.methods().at("introspect_token").doc,
            "Resolve an opaque bearer credential to the identity it authenticates as.");
}

TEST(IdentityBinding, IntrospectTokenRules) {
  int calls = 0;
  auto server = server::RpcServerBuilder::New("s").with_identity_impl(Impl(&calls)).build();
  const auth::AuthContext admin{"bearer", "admin", {}, true};
  logging::ScopedCapture capture;

  auto resolved = Call(*server, "introspect_token", testing::Utf8Batch("token", "known"), admin);
  ASSERT_TRUE(resolved.has_value()) << resolved.error().ToString();
  EXPECT_EQ(arrow::StringArray(*(*resolved)->column(0)).GetString(0), "carol");
  EXPECT_EQ(arrow::StringArray(*(*resolved)->column(1)).GetString(0), "ci-token");
  EXPECT_EQ(arrow::Int64Array(*(*resolved)->column(2)).Value(0), 600);  // the default ttl
  const auto events = capture.sink().WithMessage("introspection: resolved");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(*events[0].field("principal"), "admin");
  EXPECT_EQ(events[0].field("token_digest")->size(), 64u);  // never the token itself

  struct Case {
    const char* name;
    std::string token;
    auth::AuthContext caller;
    std::string type, message, kind;
    bool reaches_resolver;
  };
  const std::vector<Case> cases = {
      {"not an introspector", "known", {"bearer", "eve", {}, true}, "PermissionError",
       "caller is not an introspector", "introspection_refused", false},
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
    const int before = calls;
    auto answer = Call(*server, "introspect_token", testing::Utf8Batch("token", c.token), c.caller);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().error_type, c.type);
    EXPECT_EQ(answer.error().message, c.message);
    EXPECT_EQ(answer.error().error_kind, c.kind);
    EXPECT_EQ(calls - before, c.reaches_resolver ? 1 : 0);
    if (c.type == "AuthUnavailableError") {
      EXPECT_EQ(answer.error().retry_after_seconds, 5u);
    }
  }
}

TEST(IdentityBinding, IssueGrantNeedsRecentAuthentication) {
  int calls = 0;
  auto server = server::RpcServerBuilder::New("s").with_identity_impl(Impl(&calls)).build();
  const double now = std::chrono::duration<double>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
  auth::AuthContext fresh{"jwt", "dave", {{"auth_time", " " + std::to_string(now - 10) + " "}}, true};
  auto grant = Call(*server, "issue_grant", GrantParams("deploy", {"a", "b"}, -5), fresh);
  ASSERT_TRUE(grant.has_value()) << grant.error().ToString();
  EXPECT_EQ(arrow::StringArray(*(*grant)->column(0)).GetString(0), "dave:deploy:2:-5");
  EXPECT_EQ(arrow::Float64Array(*(*grant)->column(1)).Value(0), 1234.5);
  EXPECT_EQ(arrow::StringArray(*(*grant)->column(2)).GetString(0), "g-1");

  struct Case {
    const char* name;
    auth::AuthContext caller;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"anonymous", auth::AuthContext::Anonymous(), "caller is not authenticated"},
      {"no auth_time", {"jwt", "dave", {}, true},
       "credential carries no auth_time; only a recently authenticated user may mint a grant"},
      {"unusable", {"jwt", "dave", {{"auth_time", "inf"}}, true},
       "credential carries an unusable auth_time"},
      {"stale", {"jwt", "dave", {{"auth_time", std::to_string(now - 1000)}}, true},
       "last authentication was 1000s ago, which exceeds the 300s ceiling for minting a grant; "
       "re-authenticate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = Call(*server, "issue_grant", GrantParams("p", {}, 60), c.caller);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().error_type, "PermissionError");
    EXPECT_EQ(answer.error().message, c.message);
    EXPECT_EQ(answer.error().error_kind, "stale_auth");
  }
}

}  // namespace
}  // namespace tazu_rpc::token_identity
