// The JWT authenticator against independent peers: tokens and key sets
// minted by node with the npm package jose (tests/interop/jose_mint.mjs) and
// a python3 stdlib key-set server (tests/interop/jwks_stub.py) reached
// through the real libcurl fetcher, over HTTP and HTTPS. Fails, not skips,
// when node, jose, python3 or openssl is missing.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <latch>
#include <thread>

#include "jwt_test_util.h"
#include "test_support/python_stub.h"
#include "test_support/temp_dir.h"
#include "tazu_rpc/auth/jwt/authenticator.h"
#include "tazu_rpc/auth/jwt/fetcher.h"
#include "tazu_rpc/auth/jwt/verifier.h"
#include "tazu_rpc/token_identity.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tazu_rpc::auth::jwt {
namespace {

using testing::BearerRequest;
using testing::ManualClocks;
using Json = nlohmann::json;
namespace fs = std::filesystem;

std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return "popen failed";
  char buffer[4096];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  EXPECT_EQ(::pclose(pipe), 0) << command << "\n" << out;
  return out;
}

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The key-set stub as a child; closing its standard input stops it.
class Stub {
 public:
  explicit Stub(std::vector<std::string> extra = {})
      : process_("tests/interop/jwks_stub.py", std::move(extra)) {}
  int port() const { return process_.port(); }
  std::string url(std::string_view path, std::string_view scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port()) + std::string(path);
  }

 private:
  test_support::PythonStub process_;
};

size_t Collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// A GET of one of the stub's control paths; its body.
std::string Control(const Stub& stub, const std::string& path) {
  CURL* h = curl_easy_init();
  std::string body;
  curl_easy_setopt(h, CURLOPT_URL, stub.url(path).c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  EXPECT_EQ(curl_easy_perform(h), CURLE_OK) << path;
  curl_easy_cleanup(h);
  return body;
}

int Count(const Stub& stub) { return std::stoi(Control(stub, "/control/count")); }

// One mint for the whole suite: keys take a while to generate.
struct Minted {
  fs::path dir;
  int64_t now = 0;
  Json tokens;
  Json jwks;
};

const Minted& Mint() {
  static const test_support::TempDir folder("tazu_rpc_jwt");  // goes at exit
  static const Minted minted = [] {
    Minted m;
    m.dir = folder.path();
    m.now = UnixSeconds(std::chrono::system_clock::now());
    RunCommand("node tests/interop/jose_mint.mjs " + m.dir.string() + " " + std::to_string(m.now));
    m.tokens = Json::parse(ReadText(m.dir / "tokens.json"), nullptr, false);
    m.jwks = Json::parse(ReadText(m.dir / "jwks.json"), nullptr, false);
    return m;
  }();
  return minted;
}

std::string TokenNamed(const std::string& name) {
  const Json& tokens = Mint().tokens;
  return tokens.is_object() && tokens.contains(name) ? tokens[name].get<std::string>() : "";
}

JwtConfig Config(const Stub& stub, std::string_view path = "/jwks") {
  return JwtConfig::New("https://idp.test").with_audience("corvane").with_jwks_url(stub.url(path));
}

// Wall clock at the mint's now; a monotonic clock the test moves.
struct Clocks {
  ManualClocks manual;
  Clocks() { manual.wall_seconds = Mint().now; }
  JwtClocks clocks() { return manual.clocks(); }
  JwtVerifyFn verifier() {
    return MakeJwtVerifier([this] { return manual.clocks().wall(); });
  }
};

std::string Outcome(const AuthenticateFn& authenticate, const std::string& token) {
  BearerRequest request(token);
  const Result<AuthContext> result = authenticate(request.request);
  return result ? "ok " + result->principal : result.error().ToString();
}

void Serve(const Stub& stub, const fs::path& file) {
  EXPECT_EQ(Control(stub, "/control/set?file=" + file.string()), "ok");
}

TEST(JwtInterop, JoseTokensOfEveryAcceptedAlgorithm) {
  const Minted& minted = Mint();
  ASSERT_TRUE(minted.tokens.is_object()) << "jose did not mint";
  Stub stub;
  ASSERT_GT(stub.port(), 0);
  Serve(stub, minted.dir / "jwks.json");
  Clocks clocks;
  const AuthenticateFn authenticate =
      jwt_authenticate_with(Config(stub), MakeJwksFetcher({}), clocks.verifier(), clocks.clocks());
  for (std::string alg : {"RS256", "RS384", "RS512", "ES256", "ES384", "EdDSA"}) {
    EXPECT_EQ(Outcome(authenticate, TokenNamed(alg)), "ok alice") << alg;
  }
  EXPECT_EQ(Count(stub), 1);

  const std::string prefix = "PermissionError: JWT verification failed: PermissionError: ";
  EXPECT_EQ(Outcome(authenticate, TokenNamed("PS256")),
            prefix + "JWT alg not permitted for this JWKS key");
  EXPECT_EQ(Outcome(authenticate, TokenNamed("HS256")),
            prefix + "JWT alg not permitted for this JWKS key");
  EXPECT_EQ(Outcome(authenticate, TokenNamed("RS1024")),
            prefix + "RSA key: modulus of 1024 bits is outside 2048 to 8192");
  for (std::string alg : {"RS256", "ES384", "EdDSA"}) {
    std::string token = TokenNamed(alg);
    // Flip a bit of the first signature byte.
    const size_t sig = token.rfind('.') + 1;
    token[sig] = token[sig] == 'A' ? 'B' : 'A';
    EXPECT_EQ(Outcome(authenticate, token), prefix + "JWT verify: invalid signature") << alg;
  }
  // A signature of the wrong size for ES256.
  std::string es = TokenNamed("ES256");
  es += "AAAA";
  EXPECT_EQ(Outcome(authenticate, es), prefix + "JWT verify: invalid signature");

  // The claims as jose wrote them.
  BearerRequest request(TokenNamed("ES256"));
  const Result<AuthContext> context = authenticate(request.request);
  ASSERT_TRUE(context);
  EXPECT_EQ(context->domain, "jwt:https://idp.test");
  EXPECT_EQ(context->claims.at("scope"), R"(["read","write"])");
  EXPECT_EQ(context->claims.at("nested"), R"({"a":1})");
  EXPECT_EQ(context->claims.at("exp"), std::to_string(minted.now + 3600));

  // Past exp plus leeway, by the injected clock.
  clocks.manual.wall_seconds = minted.now + 3600 + 31;
  EXPECT_EQ(Outcome(authenticate, TokenNamed("EdDSA")), prefix + "JWT verify: token expired");
}

TEST(JwtInterop, OffCurvePointsAreRefused) {
  const Minted& minted = Mint();
  ASSERT_TRUE(minted.jwks.is_object());
  Clocks clocks;
  const JwtVerifyFn verify = clocks.verifier();
  for (const Json& key : minted.jwks["keys"]) {
    if (key["kty"] != "EC") continue;
    JwksKey jwk{.kty = "EC",
                .kid = key["kid"].get<std::string>(),
                .crv = key["crv"].get<std::string>(),
                .x = key["x"].get<std::string>(),
                .y = key["y"].get<std::string>()};
    const std::string alg = *jwk.crv == "P-256" ? "ES256" : "ES384";
    EXPECT_TRUE(verify(JwtConfig::New("i"), jwk, TokenNamed(alg))) << alg;
    // x swapped for y: almost surely off the curve.
    std::swap(*jwk.x, *jwk.y);
    const Result<Claims> refused = verify(JwtConfig::New("i"), jwk, TokenNamed(alg));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "EC key: the point is not on the curve");
  }
}

TEST(JwtInterop, JoseAuthTimePassesTheFreshnessCheck) {
  // This test reads the real clock: the grant check has no other.
  Stub stub;
  Serve(stub, Mint().dir / "jwks.json");
  const AuthenticateFn authenticate = jwt_authenticate_with(
      Config(stub).with_leeway(Seconds{3600}), MakeJwksFetcher({}), default_jwt_verify());
  BearerRequest request(TokenNamed("EdDSA"));
  const Result<AuthContext> caller = authenticate(request.request);
  ASSERT_TRUE(caller) << caller.error().ToString();
  // Made in the optional's own storage: GCC's sanitized build takes an
  // assignment there for a swap with a function never made.
  token_identity::IdentityImpl impl;
  impl.grant_issuer.emplace([](std::string_view principal, std::string_view,
                               const std::vector<std::string>&,
                               int64_t) -> Result<token_identity::IssuedGrant> {
    return token_identity::IssuedGrant{"t", std::string(principal), 0};
  });
  const Result<token_identity::IssuedGrant> grant = impl.issue_grant("p", {}, 60, *caller);
  ASSERT_TRUE(grant) << grant.error().ToString();
  EXPECT_EQ(grant->grant_id, "alice");
}

TEST(JwtInterop, FetchCountsAgainstTheStub) {
  const Minted& minted = Mint();
  Stub stub;
  Serve(stub, minted.dir / "jwks.json");
  Clocks clocks;
  const AuthenticateFn authenticate =
      jwt_authenticate_with(Config(stub), MakeJwksFetcher({}), clocks.verifier(), clocks.clocks());
  constexpr int kThreads = 12;
  const std::vector<std::string> outcomes = testing::Burst(
      kThreads, [&](int i) { return Outcome(authenticate, TokenNamed(i % 2 ? "ES256" : "EdDSA")); });
  EXPECT_EQ(outcomes, std::vector<std::string>(kThreads, "ok alice"));
  EXPECT_EQ(Count(stub), 1);

  // A rotation: the new set lacks EdDSA's key and adds nothing.
  Json rotated = minted.jwks;
  Json kept = Json::array();
  for (const Json& key : rotated["keys"]) {
    if (key["kid"] != "kid-EdDSA") kept.push_back(key);
  }
  rotated["keys"] = kept;
  const fs::path rotated_file = minted.dir / "rotated.json";
  std::ofstream(rotated_file) << rotated.dump();
  Serve(stub, rotated_file);

  // Once the set is as old as the interval, a hit refreshes it beside the
  // request, and the withdrawn key is refused.
  clocks.manual.monotonic_seconds += 600;
  EXPECT_EQ(Outcome(authenticate, TokenNamed("EdDSA")), "ok alice");
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       Count(stub) < 2 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const std::string withdrawn = "PermissionError: unknown JWT kid: kid-EdDSA";
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       Outcome(authenticate, TokenNamed("EdDSA")) != withdrawn &&
       std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(Outcome(authenticate, TokenNamed("EdDSA")), withdrawn);
  EXPECT_EQ(Outcome(authenticate, TokenNamed("ES256")), "ok alice");
  EXPECT_EQ(Count(stub), 2);

  // 404 within and after the interval: the set stays as it was, and the
  // failure is not tried again at once.
  EXPECT_EQ(Control(stub, "/control/status?code=404"), "ok");
  const std::string unknown = testing::Token(R"({"alg":"EdDSA","kid":"kid-new"})", "{}");
  EXPECT_EQ(Outcome(authenticate, unknown), "PermissionError: unknown JWT kid: kid-new");
  EXPECT_EQ(Count(stub), 2);
  clocks.manual.monotonic_seconds += 600;
  const std::string not_found = "RuntimeError: jwks GET " + stub.url("/jwks") + " returned 404 Not Found";
  EXPECT_EQ(Outcome(authenticate, unknown), not_found);
  EXPECT_EQ(Outcome(authenticate, unknown), not_found);
  EXPECT_EQ(Count(stub), 3);
  EXPECT_EQ(Outcome(authenticate, TokenNamed("ES256")), "ok alice");
  EXPECT_EQ(Count(stub), 3);
}

TEST(JwtInterop, AStalledKeyServerDoesNotDelayCachedKids) {
  const Minted& minted = Mint();
  Stub stub;
  Serve(stub, minted.dir / "jwks.json");
  Clocks clocks;
  const AuthenticateFn authenticate =
      jwt_authenticate_with(Config(stub), MakeJwksFetcher({}), clocks.verifier(), clocks.clocks());
  ASSERT_EQ(Outcome(authenticate, TokenNamed("ES256")), "ok alice");

  // The stub holds every answer until it is told to let go; the set is due
  // for a refresh, and an unknown kid asks for it.
  EXPECT_EQ(Control(stub, "/control/stall?on=1"), "ok");
  clocks.manual.monotonic_seconds += 600;
  const std::string unknown = testing::Token(R"({"alg":"EdDSA","kid":"kid-new"})", "{}");
  EXPECT_EQ(Outcome(authenticate, unknown), "PermissionError: unknown JWT kid: kid-new");
  EXPECT_EQ(Count(stub), 2);  // the fetch it asked for is held
  for (int i = 0; i < 20; ++i) EXPECT_EQ(Outcome(authenticate, TokenNamed("ES256")), "ok alice");
  EXPECT_EQ(Outcome(authenticate, unknown), "PermissionError: unknown JWT kid: kid-new");
  EXPECT_EQ(Count(stub), 2);  // and it is the only one
  EXPECT_EQ(Control(stub, "/control/stall?on=0"), "ok");
}

TEST(JwtInterop, FetcherRefusals) {
  Stub stub;
  const JwksFetchFn fetch = MakeJwksFetcher({.timeout = std::chrono::milliseconds(2000)});
  auto error = [&](const std::string& url) {
    const Result<Jwks> result = fetch(url);
    return result ? std::string("ok") : result.error().ToString();
  };
  EXPECT_EQ(error(stub.url("/redirect")),
            "RuntimeError: jwks GET " + stub.url("/redirect") + " returned 302 Found");
  for (std::string length : {"0", "1"}) {
    const std::string url = stub.url("/oversend?length=" + length);
    EXPECT_EQ(error(url), "RuntimeError: jwks GET " + url + ": response body exceeds 1048576 bytes");
  }
  // An error page is reported by its status, however large: it is not read.
  const std::string error_page = stub.url("/oversend?length=1&status=404");
  EXPECT_EQ(error(error_page), "RuntimeError: jwks GET " + error_page + " returned 404 Not Found");
  EXPECT_TRUE(error("file:///etc/passwd").starts_with("RuntimeError: jwks GET file:///etc/passwd: "));
  const fs::path bad = Mint().dir / "bad.json";
  std::ofstream(bad) << R"({"keys":[{"kty":"RSA","kid":7}]})";
  Serve(stub, bad);
  EXPECT_EQ(error(stub.url("/jwks")),
            "RuntimeError: jwks JSON " + stub.url("/jwks") + ": keys[0].kid is not a string");
  // A stall longer than the time-out.
  EXPECT_EQ(Control(stub, "/control/stall?on=1"), "ok");
  const JwksFetchFn quick = MakeJwksFetcher({.timeout = std::chrono::milliseconds(200)});
  const Result<Jwks> timed_out = quick(stub.url("/jwks"));
  EXPECT_EQ(Control(stub, "/control/stall?on=0"), "ok");
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(timed_out.error().message.starts_with("jwks GET " + stub.url("/jwks") + ": "));
}

TEST(JwtInterop, HttpsWithAPrivateAuthority) {
  const fs::path dir = Mint().dir / "tls";
  fs::create_directories(dir);
  const std::string d = dir.string();
  RunCommand(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=test-ca "
      "-keyout " +
      d + "/ca.key -out " + d + "/ca.pem");
  RunCommand(
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 "
      "-keyout " +
      d + "/server.key -out " + d + "/server.csr");
  std::ofstream(dir / "ext.cnf") << "subjectAltName=IP:127.0.0.1\n";
  RunCommand("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
             "/ca.key -CAcreateserial -days 2 -extfile " + d + "/ext.cnf -out " + d + "/server.pem");
  Stub stub({"--tls", d + "/server.pem", d + "/server.key"});
  ASSERT_GT(stub.port(), 0);
  const std::string url = stub.url("/jwks", "https");
  const Result<Jwks> system_roots = MakeJwksFetcher({})(url);
  ASSERT_FALSE(system_roots);
  EXPECT_TRUE(system_roots.error().message.starts_with("jwks GET " + url + ": "))
      << system_roots.error().message;
  const Result<Jwks> private_ca = MakeJwksFetcher({.ca_file = d + "/ca.pem"})(url);
  ASSERT_TRUE(private_ca) << private_ca.error().ToString();
  EXPECT_TRUE(private_ca->keys.empty());
}

}  // namespace
}  // namespace tazu_rpc::auth::jwt
