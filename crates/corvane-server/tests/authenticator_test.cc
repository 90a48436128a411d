// The authenticate callback and OAuth metadata assembled from the `auth`
// section, with real tokens: JWTs minted by node jose
// (tests/interop/jose_audiences.mjs) whose key set a python3 HTTPS stub
// (tests/interop/jwks_stub.py) serves under a private CA made by the openssl
// tool, reached by the verifiers' own libcurl fetcher. Fails, not skips,
// when node, jose, python3, openssl or curl is missing.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "hosting/authenticator_seams.h"
#include "corvane_server/hosting/authenticator.h"
#include "logging/log.h"
#include "openssl_workdir.h"
#include "process_driver.h"

namespace corvane_server {
namespace {

using tazu_rpc::auth::AuthContext;
using tazu_rpc::auth::AuthRequest;
using tazu_rpc::auth::HeaderView;

// A request with the given Authorization header, or none.
std::string Outcome(const AuthenticateFn& authenticate, std::optional<std::string> authorization) {
  // An unrelated header comes first, so the callback has to find the credential by name. The pair
  // is appended whenever a value is given, even an empty one, so "no header" and "empty header"
  // stay two different requests.
  std::vector<HeaderView> headers = {{"accept", "*/*"}};
  if (authorization) headers.emplace_back("authorization", *authorization);
  AuthRequest request{.method = "execute", .headers = headers};
  const tazu_rpc::Result<AuthContext> answer = authenticate(request);
  // An error becomes its text plus the wire word of its reason in brackets, or "none" when it
  // carries no reason. A refusal without credentials thus reads "PermissionError: authentication
  // required [missing_credential]".
  if (!answer) {
    const std::string reason = answer.error().auth_reason
                                   ? std::string(tazu_rpc::auth::WireWord(*answer.error().auth_reason))
                                   : "none";
    return answer.error().ToString() + " [" + reason + "]";
  }
  // The authenticated flag is tested before the names are read, so an anonymous answer gives one
  // fixed word whatever domain or principal it holds.
  if (!answer->authenticated) return "anonymous";
  return answer->domain + " " + answer->principal;
}

std::string Bearer(const std::string& token) { return "Bearer " + token; }

// Each entry maps a token to the principal it stands for. The two tokens differ in length as well
// as in text.
config::Config StaticConfig(bool require_authentication) {
  config::Config config;
  config.server.require_authentication = require_authentication;
  config.auth.static_bearer_tokens = {{"token-of-alice-0001", "alice"}, {"token-of-bob-000002", "bob"}};
  return config;
}

// The requirement is a wrapper around the assembled callback, put on only when the configuration
// asks for it. What lies beneath comes from the same build_authenticator call in both modes.
AuthenticateFn Assembled(const config::Config& config) {
  AuthenticateFn authenticate = build_authenticator(config);
  if (config.server.require_authentication)
    authenticate = hosting::require_credentials(authenticate);
  return authenticate;
}

TEST(AuthenticatorAssembly, StaticTokensWithAndWithoutTheRequirement) {
  struct Row {
    std::optional<std::string> authorization;
    std::string served;    // require_authentication = false
    std::string required;  // require_authentication = true
  };
  // The two refusals share their message and differ in the reason alone: missing when there was no
  // header at all, invalid when a header was there but authenticated nobody.
  const std::string missing = "PermissionError: authentication required [missing_credential]";
  const std::string invalid = "PermissionError: authentication required [invalid_credential]";
  // The third row shows that the scheme word matches in lower case too. The fifth cuts the last
  // character off a known token, so a comparison by prefix would wrongly answer alice there.
  const Row rows[] = {
      {std::nullopt, "anonymous", missing},
      {Bearer("token-of-alice-0001"), "bearer alice", "bearer alice"},
      {"bearer token-of-bob-000002", "bearer bob", "bearer bob"},
      {Bearer("token-of-nobody-003"), "anonymous", invalid},
      {Bearer("token-of-alice-000"), "anonymous", invalid},
      // Another scheme, or a header with nothing usable, still is a
      // credential that was presented.
      {"Basic YWxpY2U6cHc=", "anonymous", invalid},
      {"", "anonymous", invalid},
      {"Bearer ", "anonymous", invalid},
  };
  // Both callbacks are built once and asked about every row, so an earlier refusal or success must
  // leave nothing behind that changes a later answer.
  const AuthenticateFn served = Assembled(StaticConfig(false));
  const AuthenticateFn required = Assembled(StaticConfig(true));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.authorization.value_or("<no header>"));
    EXPECT_EQ(Outcome(served, row.authorization), row.served);
    EXPECT_EQ(Outcome(required, row.authorization), row.required);
  }
  // The reason is all the refusal carries.
  std::vector<HeaderView> none;
  // This calls the callback directly because Outcome flattens an error to text. Comparing whole
  // RpcError values also catches a difference that the text would not show.
  const auto refused = required(AuthRequest{.method = "execute", .headers = none});
  ASSERT_FALSE(refused);
  tazu_rpc::RpcError expected("PermissionError", "authentication required");
  expected.auth_reason = tazu_rpc::auth::AuthFailureReason::kMissingCredential;
  EXPECT_EQ(refused.error(), expected);
}

// An unreadable file gives an empty string rather than an error. For tokens.json the parse then
// yields a discarded value, since it runs with exceptions off.
std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// jose's tokens and the HTTPS key-set stub, once for the suite: keys and
// certificates take a while to make.
class JwtAssembly : public ::testing::Test {
 protected:
  // The steps build on each other: tokens and key set, then the CA, the server certificate signed
  // by it, the stub that serves with that certificate, and last the trust in the CA. A failing
  // step returns early and leaves base_url_ null, which SetUp turns into a failure of each test.
  static void SetUpTestSuite() {
    work_ = new tazu_rpc::testing::OpensslWorkdir();
    const std::string dir = work_->dir().string();
    // The minter is told the current time in whole seconds since the epoch, so that token
    // lifetimes can be set relative to this run.
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    if (!work_->Run("node " + std::string(CORVANE_SERVER_TEST_DIR) +
                    "/../../../tests/interop/jose_audiences.mjs " + dir + " " + std::to_string(now))) {
      return;
    }
    tokens_ = new nlohmann::json(
        nlohmann::json::parse(ReadText(work_->path("tokens.json")), nullptr, false));
    // The CA must exist before the server certificate, which is signed with its key. The extension
    // file puts the loopback IP into subjectAltName, because the TLS client checks the host of the
    // URL against that entry and would otherwise refuse the stub.
    if (!work_->Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
                    "-subj /CN=idp-ca -keyout ca.key -out ca.pem") ||
        !work_->Run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 "
                    "-keyout server.key -out server.csr") ||
        !work_->Run(
            "printf 'subjectAltName=IP:127.0.0.1\\n' > ext.cnf && openssl x509 -req -in server.csr "
            "-CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext.cnf -out server.pem")) {
      return;
    }
    // The piped stdin ties the stub's life to this process. Ownership moves to the raw static
    // pointer, to be given back by the delete in TearDownTestSuite.
    stub_ = testing::ChildProcess::Start("/usr/bin/python3",
                                         {.arguments = {"tests/interop/jwks_stub.py", "--tls",
                                                        dir + "/server.pem", dir + "/server.key"},
                                          .stdin_mode = testing::Stdio::kPipe})
                .release();
    // The stub reports its port as its first line of output, so no fixed port is needed. No stub,
    // or no line from it, ends the setup here.
    const std::optional<std::string> port = stub_ ? stub_->ReadStdoutLine() : std::nullopt;
    if (!port) return;
    // Assigned after tokens_ and stub_, so a non-null base_url_ implies that both of those are set
    // as well.
    base_url_ = new std::string("https://127.0.0.1:" + *port);
    // The stub starts without a key set and is told over HTTPS which file to serve; this has to
    // happen before a verifier asks for /jwks.
    work_->Run("curl -sSf --cacert ca.pem '" + *base_url_ + "/control/set?file=" + dir + "/jwks.json'");
    // Makes the verifiers' fetcher accept the test CA. The setting outlives this function, which
    // is why the teardown clears it again.
    hosting::seams::SetJwksCaFile(dir + "/ca.pem");
  }
  // Also runs after a setup that stopped half way: the pointers it never reached are null, and
  // deleting null does nothing.
  static void TearDownTestSuite() {
    hosting::seams::SetJwksCaFile(std::nullopt);
    delete stub_;  // closes the stub's input, which ends it
    delete base_url_;
    delete tokens_;
    delete work_;
  }
  // A fatal failure in SetUp keeps the test body from running, so Token and JwtConfig may
  // dereference the shared pointers unchecked.
  void SetUp() override {
    ASSERT_NE(base_url_, nullptr) << "the token minter or the key-set stub did not start";
  }

  // The name is a key of tokens.json, and the result is the full header value, scheme included. An
  // entry that is not text would throw here.
  static std::string Token(const std::string& name) {
    return Bearer((*tokens_)[name].get<std::string>());
  }

  // Issuer and key-set location stay fixed, so the configurations differ in audience and
  // requirement alone. Needs base_url_ to be set.
  static config::Config JwtConfig(config::Audience audience, bool require_authentication = false) {
    config::Config config;
    config.server.require_authentication = require_authentication;
    config.auth.jwt = config::JwtAuthConfig{
        .issuer = "https://idp.test", .audience = std::move(audience), .jwks_url = *base_url_ + "/jwks"};
    return config;
  }
  // Gives the list form of Audience even for one element; the rows that pass a bare std::string
  // use the single form.
  static config::Audience List(std::vector<std::string> values) { return {std::move(values)}; }

  static inline tazu_rpc::testing::OpensslWorkdir* work_ = nullptr;
  static inline nlohmann::json* tokens_ = nullptr;
  static inline testing::ChildProcess* stub_ = nullptr;
  static inline std::string* base_url_ = nullptr;
};

TEST_F(JwtAssembly, AudienceValuesAreTriedInOrderAndTheLastAnswerStands) {
  // The domain of a verified token is "jwt:" followed by the issuer. Both errors below end in
  // [none] because a verifier's own refusal sets no auth_reason.
  const std::string alice = "jwt:https://idp.test alice";
  const std::string mismatch = "PermissionError: JWT audience mismatch [none]";
  const std::string expired =
      "PermissionError: JWT verification failed: PermissionError: JWT verify: token expired [none]";
  struct Row {
    const char* name;
    config::Audience audience;
    std::optional<std::string> token;
    std::string outcome;
  };
  // Take the second row: the verifier for aud-a refuses the token, the one for aud-b accepts it,
  // and the earlier refusal is dropped. With aud-c both refuse, so an error is what remains.
  const Row rows[] = {
      {"first of two", List({"aud-a", "aud-b"}), Token("aud-a"), alice},
      {"second of two after the first refused", List({"aud-a", "aud-b"}), Token("aud-b"), alice},
      {"a third audience: the second verifier's error", List({"aud-a", "aud-b"}), Token("aud-c"), mismatch},
      {"expired", List({"aud-a", "aud-b"}), Token("aud-a-expired"), expired},
      {"no token: anonymous", List({"aud-a", "aud-b"}), std::nullopt, "anonymous"},
      // A single text is one verifier on its own.
      {"single audience", {std::string("aud-a")}, Token("aud-a"), alice},
      {"single audience, other token", {std::string("aud-a")}, Token("aud-b"), mismatch},
      {"single audience, expired", {std::string("aud-a")}, Token("aud-a-expired"), expired},
      {"a one-element list", List({"aud-b"}), Token("aud-b"), alice},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The audience is part of the configuration, so every row assembles its own callback. The
    // requirement is off, which lets the row without a token show the bare anonymous answer.
    EXPECT_EQ(Outcome(Assembled(JwtConfig(row.audience)), row.token), row.outcome);
  }
}

TEST_F(JwtAssembly, RequirementRefusesOnlyTheAnonymousAnswer) {
  const AuthenticateFn authenticate = Assembled(JwtConfig(List({"aud-a", "aud-b"}), true));
  EXPECT_EQ(Outcome(authenticate, Token("aud-b")), "jwt:https://idp.test alice");
  // A verifier's error passes unchanged; only the anonymous answer is replaced.
  EXPECT_EQ(Outcome(authenticate, Token("aud-c")), "PermissionError: JWT audience mismatch [none]");
  EXPECT_EQ(Outcome(authenticate, std::nullopt),
            "PermissionError: authentication required [missing_credential]");
  // A Basic header is no token for the JWT verifiers, so they answer anonymous and the wrapper
  // refuses. The header was present, hence invalid rather than missing.
  EXPECT_EQ(Outcome(authenticate, "Basic YWxpY2U6cHc="),
            "PermissionError: authentication required [invalid_credential]");
}

// Verifiers that differ only in their audience refuse a token alike; the
// order of the chain's answers shows with stand-ins.
TEST(ChainedAuthenticator, FirstAuthenticatedAnswerElseTheLast) {
  // Makes a verifier that ignores the request, notes its name and gives a fixed answer. The name
  // and answer are copied, but the log is held by reference and must outlive the callback.
  const auto answer = [](std::string name, tazu_rpc::Result<AuthContext> result,
                         std::vector<std::string>& calls) {
    return [name, result, &calls](const AuthRequest&) {
      calls.push_back(name);
      return result;
    };
  };
  const AuthContext bob{.domain = "jwt:x", .principal = "bob", .claims = {}, .authenticated = true};
  const tazu_rpc::Result<AuthContext> refused = tazu_rpc::errors::Fail("PermissionError", "no");
  struct Row {
    // Here answers has one entry per verifier in chain order, and calls lists the verifiers
    // expected to be asked, named by index.
    std::vector<tazu_rpc::Result<AuthContext>> answers;
    std::string outcome;
    std::vector<std::string> calls;
  };
  // An authenticated answer stops the chain, so in the first row verifier 1 is not asked. Without
  // one, the last answer wins even over an earlier one of another kind: a refusal then anonymous
  // gives "anonymous", and the reverse gives the error.
  const Row rows[] = {
      {{bob, refused}, "jwt:x bob", {"0"}},
      {{refused, bob}, "jwt:x bob", {"0", "1"}},
      {{refused, AuthContext::Anonymous()}, "anonymous", {"0", "1"}},
      {{AuthContext::Anonymous(), refused}, "PermissionError: no [none]", {"0", "1"}},
      {{refused, AuthContext::Anonymous(), bob}, "jwt:x bob", {"0", "1", "2"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.outcome);
    // A fresh log per row, declared before the verifiers that write to it through a reference.
    std::vector<std::string> calls;
    std::vector<AuthenticateFn> verifiers;
    for (size_t i = 0; i < row.answers.size(); ++i)
      verifiers.push_back(answer(std::to_string(i), row.answers[i], calls));
    EXPECT_EQ(Outcome(chained_authenticator(std::move(verifiers)), Bearer("t")), row.outcome);
    // Comparing the whole log checks the order of the calls and also that none follows the first
    // authenticated answer.
    EXPECT_EQ(calls, row.calls);
  }
}

TEST(OAuthMetadataAssembly, FilledFromTheSectionWithTheIssuerAsFallbackServer) {
  config::Config config;
  config.auth.jwt = config::JwtAuthConfig{.issuer = "https://idp.test",
                                          .audience = {std::string("aud-a")},
                                          .jwks_url = "https://idp.test/jwks"};
  {
    // With a jwt section but no oauth section there is nothing to publish. The inner block ends
    // this capture before the next one starts.
    logging::ScopedCapture capture;
    EXPECT_EQ(oauth_resource_metadata(config), std::nullopt);
    config.auth.oauth = config::OAuthConfig{
        .resource = "https://gw.test", .client_id = "cli", .scopes = {"read", "write", "read"}};
    const auto metadata = oauth_resource_metadata(config);
    ASSERT_TRUE(metadata.has_value());
    // No authorization server is configured, so the issuer takes that place. The scopes keep their
    // order and the repeated "read", which the expected value therefore adds twice.
    auto expected = tazu_rpc::auth::oauth::OAuthResourceMetadata::New("https://gw.test")
                        .with_authorization_server("https://idp.test")
                        .with_scope("read")
                        .with_scope("write")
                        .with_scope("read")
                        .with_client_id("cli");
    EXPECT_EQ(*metadata, expected);
    // Nothing secret, nothing to warn about.
    EXPECT_TRUE(capture.sink().events().empty());
  }

  // Servers that are set replace the issuer instead of joining it, and their order and duplicates
  // survive.
  config.auth.oauth->authorization_servers = {"https://b.test", "https://a.test", "https://b.test"};
  config.auth.oauth->resource_name = "Gateway";
  config.auth.oauth->use_id_token_as_bearer = true;
  config.auth.oauth->client_secret = "s3cret-value";
  config.auth.oauth->device_code_client_id = "device-cli";
  config.auth.oauth->device_code_client_secret = "d3vice-secret";
  logging::ScopedCapture capture;
  const auto metadata = oauth_resource_metadata(config);
  ASSERT_TRUE(metadata.has_value());
  EXPECT_EQ(metadata->authorization_servers,
            (std::vector<std::string>{"https://b.test", "https://a.test", "https://b.test"}));
  EXPECT_EQ(metadata->resource_name, "Gateway");
  EXPECT_TRUE(metadata->use_id_token_as_bearer);
  // Published as configured: clients rely on them.
  EXPECT_EQ(metadata->client_secret, "s3cret-value");
  EXPECT_EQ(metadata->device_code_client_id, "device-cli");
  EXPECT_EQ(metadata->device_code_client_secret, "d3vice-secret");
  // Fields left out of the section stay unset or empty rather than gaining a default.
  EXPECT_EQ(metadata->resource_documentation, std::nullopt);
  EXPECT_TRUE(metadata->bearer_methods_supported.empty());

  // One warning names the published keys, never their values.
  const std::vector<logging::Event> events = capture.sink().events();
  // Two published secrets still make a single event, their key names joined by a comma in one
  // field.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, logging::Level::kWarn);
  EXPECT_EQ(events[0].target, "corvane_server");
  ASSERT_NE(events[0].field("keys"), nullptr);
  EXPECT_EQ(*events[0].field("keys"), "client_secret,device_code_client_secret");
  // The search covers the message and the name and value of each field. It looks for the leading
  // part of each secret, so a shortened value would be found too.
  for (const logging::Event& event : events) {
    std::string text = event.message;
    for (const logging::Field& field : event.fields) text += field.name + field.value;
    EXPECT_EQ(text.find("s3cret"), std::string::npos);
    EXPECT_EQ(text.find("d3vice"), std::string::npos);
  }

  // Only the secrets that are set are named.
  config.auth.oauth->client_secret.reset();
  // Opened while the earlier capture is still in scope; the new sink must hold just the warning of
  // the call below.
  logging::ScopedCapture second;
  ASSERT_TRUE(oauth_resource_metadata(config).has_value());
  ASSERT_EQ(second.sink().events().size(), 1u);
  EXPECT_EQ(*second.sink().events()[0].field("keys"), "device_code_client_secret");
}

}  // namespace
}  // namespace corvane_server
