/*
 * Exercises the JWT authenticator in process, with no network: a fetch function, a verify function
 * and clocks are passed in, so each test decides what the key set holds and what time it is. A
 * request's token yields a key id, the id picks a key from the fetched set, the verifier turns
 * token and key into claims, and the authenticator checks those claims and builds the caller's
 * context. Tests first take the pieces singly, then the key cache with a fake verifier, then the
 * real verifier with tokens signed here, and last the HTTP step with its log. Fetches run on
 * another thread, so state shared with them is locked or atomic, and results that no request waits
 * for are polled.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <barrier>
#include <latch>
#include <limits>
#include <mutex>
#include <thread>

#include "jwt_test_util.h"
#include "logging/log.h"
#include "tazu_rpc/auth/jwt/authenticator.h"
#include "tazu_rpc/auth/jwt/jwks.h"
#include "tazu_rpc/auth/bearer.h"
#include "tazu_rpc/auth/jwt/verifier.h"
#include "tazu_rpc/http/authenticate.h"
#include "tazu_rpc/http/state.h"
#include "tazu_rpc/server/rpc_server.h"

// Keys are written with designated initialisers that name only the members
// a case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tazu_rpc::auth::jwt {
namespace {

using testing::Base64Url;
using testing::BearerRequest;
using testing::ManualClocks;
using testing::Token;
using Json = nlohmann::json;

// The fixed wall time, in Unix seconds, that the tests' tokens and clocks are built around. Limits
// can then be checked to the second, such as an exp of kNow - 30 against one of kNow - 31.
constexpr int64_t kNow = 1'800'000'000;

// An empty kid and no readable kid are different answers: "" comes back as a present, empty
// string, while a kid of the wrong type, a repeated kid, a header that is not an object or text
// after the object all give nullopt. The comparison is between optionals, so a reader that folded
// the two together would fail here.
TEST(JwtKeyId, Extraction) {
  struct Case {
    std::string token;
    std::optional<std::string> kid;
  };
  const std::string header = R"({"alg":"RS256","kid":"k1"})";
  std::string standard = Base64Url(R"({"kid":"a?>"})");  // has '-' or '_' in base64url
  const Case cases[] = {
      {Token(header, "{}"), "k1"},
      {Base64Url(header), "k1"},  // no dot at all
      {Base64Url(R"({"kid":""})") + ".x.y", ""},
      {Base64Url(R"(  {"kid":"w"} )") + ".x.y", "w"},
      // The standard alphabet with padding is read too.
      {"eyJraWQiOiJhPz4ifQ==.x.y", "a?>"},
      {"eyJraWQiOiJhPz4ifQ.x.y", "a?>"},
      {standard + ".x.y", "a?>"},
      {Base64Url(R"({"kid":7})") + ".x.y", std::nullopt},
      {Base64Url(R"({"alg":"RS256"})") + ".x.y", std::nullopt},
      {Base64Url(R"(["kid"])") + ".x.y", std::nullopt},
      {Base64Url(R"({"kid":"a","kid":"b"})") + ".x.y", std::nullopt},
      {Base64Url(R"({"kid":"a"} x)") + ".x.y", std::nullopt},
      {"!!!.x.y", std::nullopt},
      {"a.x.y", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ReadKeyId(c.token), c.kid) << c.token;
}

// Numbers and strings follow different rules. A JSON number is cut toward zero, so 1.9 gives 1 and
// -1.9 gives -1, and one outside int64 is clamped to the nearest end. A string counts only when
// the flag allows it, must be a whole decimal integer with at most one sign, and is refused rather
// than clamped when too large.
TEST(JwtTimestamps, ReadingAndSaturation) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    std::string json;
    // Passed as the second argument of ReadTimestamp: whether a decimal string is accepted in
    // place of a number.
    bool strings;
    std::optional<int64_t> value;
  };
  const Case cases[] = {
      {"1700000000", false, 1700000000},
      {"-5", false, -5},
      {"18446744073709551615", false, kMax},
      {"1.9", false, 1},
      {"-1.9", false, -1},
      {"1e300", false, kMax},
      {"-1e300", false, kMin},
      {R"("42")", false, std::nullopt},
      {R"("42")", true, 42},
      {R"("+0042")", true, 42},
      {R"("-7")", true, -7},
      {R"("9223372036854775808")", true, std::nullopt},
      {R"("")", true, std::nullopt},
      {R"("-")", true, std::nullopt},
      {R"("+-1")", true, std::nullopt},
      {R"(" 1")", true, std::nullopt},
      {R"("1.0")", true, std::nullopt},
      {R"("abc")", true, std::nullopt},
      {"true", true, std::nullopt},
      {"null", true, std::nullopt},
      {"[1]", true, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ReadTimestamp(Json::parse(c.json), c.strings), c.value) << c.json;

  // The largest leeway shows why the sums must saturate. In wrapping 64-bit arithmetic kNow plus
  // 2^64 - 1 comes out as kNow - 1, and kNow minus it as kNow + 1, so an unlimited leeway would
  // act like one of minus one second.
  const Seconds u64_max{std::numeric_limits<uint64_t>::max()};
  EXPECT_EQ(SaturatingAdd(kNow, u64_max), kMax);
  EXPECT_EQ(SaturatingSub(kNow, u64_max), kMin);
  EXPECT_EQ(SaturatingAdd(kMax - 1, Seconds{5}), kMax);
  EXPECT_EQ(SaturatingSub(kNow, Seconds{30}), kNow - 30);
  // A clock set before 1970 reads as 0, not as a negative time.
  EXPECT_EQ(UnixSeconds(std::chrono::system_clock::time_point(std::chrono::seconds(-9))), 0);
}

// An authenticator over a fixed key set whose verifier hands back `claims`.
struct Fixture {
  ManualClocks clocks;
  // Guards served and fetch_error, which the fetch function reads on the authenticator's thread
  // while a test may be changing them. The claims are not covered by it, so a test must finish
  // changing them before its first request.
  std::mutex mu;
  Jwks served;
  // While set, it takes precedence over served; Serve clears it, so serving keys also ends an
  // outage.
  std::optional<RpcError> fetch_error;
  // Atomic because tests read it without taking mu, possibly while a fetch is running.
  std::atomic<int> fetches{0};
  Claims claims;

  explicit Fixture() {
    // The kid is the only member of this key that matters to the lookup, and the fake verifier
    // ignores the key, so no key material is needed.
    served.keys.push_back(JwksKey{.kty = "OKP", .kid = "k1"});
    // Claims that pass every check of Config() once the wall clock stands at kNow. The constructor
    // does not move the clock, so a test that expects "ok" has to set clocks.wall_seconds itself.
    claims = {{"exp", kNow + 60}, {"iss", "https://idp"}, {"aud", "db"}, {"sub", "alice"}};
  }

  // What later fetches answer (they run on the authenticator's own thread).
  void Serve(std::vector<JwksKey> keys) {
    std::lock_guard lock(mu);
    served.keys = std::move(keys);
    fetch_error.reset();
  }
  void Fail(RpcError error) {
    std::lock_guard lock(mu);
    fetch_error = std::move(error);
  }

  // The returned function holds a pointer to this fixture, as the one from verify() does, so the
  // fixture must outlive any authenticator made from it. Tests get this by declaring the fixture
  // first. The URL argument is ignored.
  JwksFetchFn fetch() {
    return [this](std::string_view) -> Result<Jwks> {
      std::lock_guard lock(mu);
      // Counted before the error check, so failed fetches are included in the number the tests
      // compare.
      ++fetches;
      if (fetch_error) return errors::Fail(*fetch_error);
      // The set is copied into the result while the lock is held, so a later Serve cannot change
      // what an earlier fetch returned.
      return served;
    };
  }
  // Returns the prepared claims without looking at the key, the signature or the time. Whatever is
  // refused with this verifier is therefore refused by the authenticator's own checks.
  JwtVerifyFn verify() {
    return [this](const JwtConfig&, const JwksKey&, std::string_view) -> Result<Claims> {
      return claims;
    };
  }
  AuthenticateFn make(JwtConfig config) {
    return jwt_authenticate_with(std::move(config), fetch(), verify(), clocks.clocks());
  }
  // Leaves the leeway and the refresh interval at their defaults. The claim cases below rely on a
  // default leeway of 30 seconds. The URL is never contacted, but it does turn up in log fields.
  static JwtConfig Config() {
    return JwtConfig::New("https://idp").with_audience("db").with_jwks_url("http://keys");
  }
};

// The payload is an empty object because the fake verifiers supply the claims; only the kid in the
// header steers the outcome.
std::string TokenFor(std::string_view kid) {
  return Token(Json{{"alg", "EdDSA"}, {"kid", kid}}.dump(), "{}");
}

Result<AuthContext> Call(const AuthenticateFn& authenticate, std::string_view token) {
  BearerRequest request(token);
  return authenticate(request.request);
}

// Folds a result into one string so that a table can hold either outcome: "ok", or the error as
// its type, a colon and its message.
std::string ErrorText(const Result<AuthContext>& result) {
  return result ? "ok" : result.error().ToString();
}

// Each row starts from valid claims and a valid config, alters one thing and states the outcome.
// The time limits are inclusive on both sides: with 30 seconds of leeway an exp of kNow - 30 and
// an nbf of kNow + 30 still pass, and one second further fails. A missing audience setting is
// reported as a RuntimeError, since the server's configuration and not the token is at fault.
TEST(JwtAuthenticator, ClaimChecks) {
  const Seconds u64_max{std::numeric_limits<uint64_t>::max()};
  struct Case {
    std::string name;
    std::function<void(Claims&, JwtConfig&)> change;
    std::string outcome;
  };
  const Case cases[] = {
      {"valid", [](Claims&, JwtConfig&) {}, "ok"},
      {"exp at now minus leeway", [](Claims& c, JwtConfig&) { c["exp"] = kNow - 30; }, "ok"},
      {"exp one second earlier", [](Claims& c, JwtConfig&) { c["exp"] = kNow - 31; },
       "PermissionError: JWT expired"},
      {"exp 1e300", [](Claims& c, JwtConfig&) { c["exp"] = 1e300; }, "ok"},
      {"exp a decimal string", [](Claims& c, JwtConfig&) { c["exp"] = std::to_string(kNow); }, "ok"},
      {"exp letters", [](Claims& c, JwtConfig&) { c["exp"] = "soon"; },
       "PermissionError: JWT missing or invalid 'exp' claim"},
      {"exp absent", [](Claims& c, JwtConfig&) { c.erase("exp"); },
       "PermissionError: JWT missing or invalid 'exp' claim"},
      {"ancient exp, u64-max leeway",
       [&](Claims& c, JwtConfig& k) {
         // A time before 1970. With the largest leeway, the earliest accepted exp saturates at the
         // int64 minimum, and -1'000'000 lies above that.
         c["exp"] = -1'000'000;
         k.leeway = u64_max;
       },
       "ok"},
      {"far nbf, u64-max leeway",
       [&](Claims& c, JwtConfig& k) {
         // Reads as the int64 maximum. The latest accepted nbf, kNow plus the leeway, saturates at
         // the same value, and equality passes.
         c["nbf"] = 1e300;
         k.leeway = u64_max;
       },
       "ok"},
      {"nbf at now plus leeway", [](Claims& c, JwtConfig&) { c["nbf"] = kNow + 30; }, "ok"},
      {"nbf one second later", [](Claims& c, JwtConfig&) { c["nbf"] = kNow + 31; },
       "PermissionError: JWT not yet valid"},
      {"nbf true", [](Claims& c, JwtConfig&) { c["nbf"] = true; },
       "PermissionError: JWT invalid 'nbf' claim"},
      {"iss trailing slash", [](Claims& c, JwtConfig&) { c["iss"] = "https://idp/"; },
       "PermissionError: JWT issuer mismatch"},
      {"iss a number", [](Claims& c, JwtConfig&) { c["iss"] = 5; },
       "PermissionError: JWT missing 'iss' claim"},
      {"aud array with a number",
       [](Claims& c, JwtConfig&) {
         // One matching string in the array is enough; the number beside it is passed over and
         // does not spoil the claim.
         c["aud"] = Json::array({1, "db"});
       },
       "ok"},
      {"aud empty array", [](Claims& c, JwtConfig&) { c["aud"] = Json::array(); },
       "PermissionError: JWT audience mismatch"},
      {"aud a number", [](Claims& c, JwtConfig&) { c["aud"] = 1; },
       "PermissionError: JWT audience mismatch"},
      {"aud absent", [](Claims& c, JwtConfig&) { c.erase("aud"); },
       "PermissionError: JWT missing 'aud' claim"},
      {"aud absent, any audience",
       [](Claims& c, JwtConfig& k) {
         // Allowing any audience also covers a token that names none at all, which the row before
         // shows is otherwise refused.
         c.erase("aud");
         k = std::move(k).with_allow_any_audience();
       },
       "ok"},
      {"no audience configured", [](Claims&, JwtConfig& k) { k.audience.reset(); },
       "RuntimeError: JwtConfig.audience must be set, or call with_allow_any_audience()"},
      {"sub only spaces", [](Claims& c, JwtConfig&) { c["sub"] = " \t\xE3\x80\x80"; },
       "PermissionError: JWT principal claim 'sub' must be a non-blank string"},
      {"sub a number", [](Claims& c, JwtConfig&) { c["sub"] = 3; },
       "PermissionError: JWT principal claim 'sub' must be a non-blank string"},
      {"email claim missing",
       [](Claims&, JwtConfig& k) { k = std::move(k).with_principal_claim("email"); },
       "PermissionError: JWT principal claim 'email' must be a non-blank string"},
  };
  for (const Case& c : cases) {
    // A new fixture for each row, so that claims erased or altered by one case do not reach the
    // next.
    Fixture fixture;
    JwtConfig config = Fixture::Config();
    // Must come before the request below: the config is copied into the authenticator by make, and
    // the claims are read when the verifier runs.
    c.change(fixture.claims, config);
    fixture.clocks.wall_seconds = kNow;
    EXPECT_EQ(ErrorText(Call(fixture.make(config), TokenFor("k1"))), c.outcome) << c.name;
  }
}

TEST(JwtAuthenticator, ContextCarriesPrincipalAndRenderedClaims) {
  Fixture fixture;
  fixture.clocks.wall_seconds = kNow;
  // The surrounding spaces are part of the principal. The check only refuses a value that is blank
  // throughout; it does not trim one that is accepted.
  fixture.claims["sub"] = " alice ";
  fixture.claims["aud"] = Json::array({"db", "other"});
  fixture.claims["email"] = "a@example";
  fixture.claims["ratio"] = 0.5;
  fixture.claims["admin"] = false;
  fixture.claims["none"] = nullptr;
  fixture.claims["obj"] = Json{{"a", Json::array({1, 2})}};
  const Result<AuthContext> context = Call(fixture.make(Fixture::Config()), TokenFor("k1"));
  ASSERT_TRUE(context) << context.error().ToString();
  EXPECT_EQ(context->domain, "jwt:https://idp");
  EXPECT_EQ(context->principal, " alice ");
  EXPECT_TRUE(context->authenticated);
  // A string claim is carried as its bare text, while any other value becomes its JSON text: the
  // array turns into ["db","other"], null into the four letters null. The principal's claim stays
  // in the map as well.
  EXPECT_EQ(context->claims, (std::map<std::string, std::string>{{"admin", "false"},
                                                                 {"aud", R"(["db","other"])"},
                                                                 {"email", "a@example"},
                                                                 {"exp", std::to_string(kNow + 60)},
                                                                 {"iss", "https://idp"},
                                                                 {"none", "null"},
                                                                 {"obj", R"({"a":[1,2]})"},
                                                                 {"ratio", "0.5"},
                                                                 {"sub", " alice "}}));

  // The setting only changes which claim becomes the principal; the same claims are served as
  // before.
  const Result<AuthContext> by_email =
      Call(fixture.make(Fixture::Config().with_principal_claim("email")), TokenFor("k1"));
  ASSERT_TRUE(by_email);
  EXPECT_EQ(by_email->principal, "a@example");
}

TEST(JwtAuthenticator, RequestAndHeaderFaults) {
  Fixture fixture;
  const AuthenticateFn authenticate = fixture.make(Fixture::Config());
  // A request with no credential, or with one of another scheme, is answered as anonymous and not
  // as an error. Whether an anonymous caller is acceptable is left to whoever called the
  // authenticator. The count below shows that neither request touched the key set.
  AuthRequest bare;
  EXPECT_EQ(*authenticate(bare), AuthContext::Anonymous());
  const std::vector<HeaderView> basic = {{"authorization", "Basic abc"}};
  bare.headers = basic;
  EXPECT_EQ(*authenticate(bare), AuthContext::Anonymous());
  EXPECT_EQ(fixture.fetches, 0);
  // Three ways to lack a usable kid: no header that decodes, a header that is an array, and a kid
  // that is a number. They share one message, and the check comes before any key is looked up.
  for (std::string token :
       {std::string("nodots"), Base64Url("[1]") + ".e.s", Token(R"({"kid":2})", "{}")}) {
    EXPECT_EQ(ErrorText(Call(authenticate, token)), "PermissionError: JWT header missing 'kid'");
  }
  // The token never appears in a message.
  const std::string secret_kid = Token(R"({"alg":"EdDSA","kid":"k-unknown"})", "{\"s\":1}");
  const Result<AuthContext> unknown = Call(authenticate, secret_kid);
  EXPECT_EQ(ErrorText(unknown), "PermissionError: unknown JWT kid: k-unknown");

  // A missing URL is not noticed when the authenticator is made; it surfaces as an error on the
  // first request that needs the key set.
  const AuthenticateFn no_url = fixture.make(JwtConfig::New("https://idp").with_audience("db"));
  EXPECT_EQ(ErrorText(Call(no_url, TokenFor("k1"))),
            "RuntimeError: JwtConfig.jwks_url must be set to refresh");

  Fixture failing;
  const AuthenticateFn wrapped = jwt_authenticate_with(
      Fixture::Config(), failing.fetch(),
      [](const JwtConfig&, const JwksKey&, std::string_view) -> Result<Claims> {
        // The authenticator wraps a verifier's error: the type and text of the inner error move
        // into the message of a new PermissionError. The whole errors are compared below, so the
        // error_kind set here must not be carried over.
        RpcError e = RpcError::New("PermissionError", "bad signature");
        e.error_kind = "dropped";
        return errors::Fail(e);
      },
      failing.clocks.clocks());
  const Result<AuthContext> refused = Call(wrapped, TokenFor("k1"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), RpcError::New("PermissionError",
                                           "JWT verification failed: PermissionError: bad signature"));
}

TEST(JwtKeyCache, FetchCountsAndRefreshRule) {
  Fixture fixture;
  // Four entries for two usable ids: k1 twice, one key with no kid at all, and one whose kid is
  // the empty string.
  fixture.Serve({JwksKey{.kty = "OKP", .kid = "k1", .x = "first"}, JwksKey{.kty = "OKP"},
                 JwksKey{.kty = "OKP", .kid = "k1", .x = "second"}, JwksKey{.kty = "OKP", .kid = ""}});
  std::mutex seen_mu;
  JwksKey seen;
  const AuthenticateFn authenticate = jwt_authenticate_with(
      Fixture::Config(), fixture.fetch(),
      [&](const JwtConfig&, const JwksKey& key, std::string_view) -> Result<Claims> {
        std::lock_guard lock(seen_mu);
        seen = key;
        return fixture.claims;
      },
      fixture.clocks.clocks());
  // From here on the monotonic clock drives the cache while the wall clock stands still for the
  // claims.
  fixture.clocks.wall_seconds = kNow;
  EXPECT_EQ(ErrorText(Call(authenticate, TokenFor("k1"))), "ok");
  EXPECT_EQ(fixture.fetches, 1);
  EXPECT_EQ(seen.x, "second");  // the later key of one kid wins
  EXPECT_EQ(ErrorText(Call(authenticate, TokenFor("k1"))), "ok");
  EXPECT_EQ(ErrorText(Call(authenticate, TokenFor(""))), "ok");  // an empty kid is a kid
  EXPECT_EQ(fixture.fetches, 1);

  // Unknown within the cool-down, far shorter than the interval: no fetch.
  fixture.clocks.monotonic_seconds += 29;
  // 29 seconds after the first fetch, one short of the 30 second cool-down. The answer comes from
  // the set already held.
  EXPECT_EQ(ErrorText(Call(authenticate, TokenFor("k2"))), "PermissionError: unknown JWT kid: k2");
  EXPECT_EQ(fixture.fetches, 1);
  // After it: one fetch, which the request waits for and which finds the
  // new key; nothing more within the next cool-down.
  fixture.clocks.monotonic_seconds += 1;
  // Has to precede the request: the cool-down is over, so the next unknown kid triggers the fetch
  // that must find k2.
  fixture.Serve({JwksKey{.kty = "OKP", .kid = "k1"}, JwksKey{.kty = "OKP", .kid = "k2"}});
  EXPECT_EQ(ErrorText(Call(authenticate, TokenFor("k2"))), "ok");
  EXPECT_EQ(fixture.fetches, 2);
  // The clock has not moved since the second fetch, so the kid is judged by the new set alone.
  EXPECT_EQ(ErrorText(Call(authenticate, TokenFor("k3"))), "PermissionError: unknown JWT kid: k3");
  EXPECT_EQ(ErrorText(Call(authenticate, TokenFor("k1"))), "ok");
  EXPECT_EQ(fixture.fetches, 2);

  // Made-up kids, a new one every request over five minutes: one fetch per
  // cool-down, however many kids.
  for (int second = 0; second < 300; ++second) {
    fixture.clocks.monotonic_seconds += 1;
    for (int i = 0; i < 3; ++i) {
      const std::string kid = "random-" + std::to_string(second) + "-" + std::to_string(i);
      EXPECT_EQ(ErrorText(Call(authenticate, TokenFor(kid))), "PermissionError: unknown JWT kid: " + kid);
    }
  }
  // The second fetch happened at 30 seconds and the loop runs on to 330, so fetches fall due at
  // 60, 90 and so on up to 330, which is ten more. Each one also renews the set, so its age never
  // adds a fetch of its own. The 900 made-up kids cost 12 fetches in all.
  EXPECT_EQ(fixture.fetches, 2 + 300 / 30);
}

// Polls `done` until it holds or 20 s pass: for the refresher's work, which
// no request waits for.
bool Eventually(const std::function<bool()>& done) {
  // Measured on the real steady clock, because the work being waited for runs in real time
  // whatever the manual clocks say. The condition may run many times, so it has to tolerate
  // repetition; several callers send a request from it.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last look, so that a condition that came true during the final sleep is not reported as a
  // failure.
  return done();
}

TEST(JwtKeyCache, AWithdrawnKeyIsRefusedOnceTheSetIsRefreshedByAge) {
  Fixture fixture;
  fixture.clocks.wall_seconds = kNow;
  fixture.Serve({JwksKey{.kty = "OKP", .kid = "k1"}, JwksKey{.kty = "OKP", .kid = "k2"}});
  const AuthenticateFn authenticate = fixture.make(Fixture::Config().with_refresh_interval(Seconds{3}));
  ASSERT_EQ(ErrorText(Call(authenticate, TokenFor("k1"))), "ok");
  // Withdraws k1 at the source only. The cached set still has it until the next fetch.
  fixture.Serve({JwksKey{.kty = "OKP", .kid = "k2"}});

  // Younger than the interval: the withdrawn key still serves, unfetched.
  fixture.clocks.monotonic_seconds += 2;
  EXPECT_EQ(ErrorText(Call(authenticate, TokenFor("k1"))), "ok");
  EXPECT_EQ(fixture.fetches, 1);
  // As old as the interval: the hit is served at once, and the set is
  // fetched again beside it; then the key is refused.
  fixture.clocks.monotonic_seconds += 1;
  EXPECT_EQ(ErrorText(Call(authenticate, TokenFor("k1"))), "ok");
  // No request waits for a refresh started by age, so the refusal is polled for. Until the new set
  // is in place these requests may still be answered "ok".
  EXPECT_TRUE(Eventually([&] {
    return ErrorText(Call(authenticate, TokenFor("k1"))) == "PermissionError: unknown JWT kid: k1";
  }));
  EXPECT_EQ(ErrorText(Call(authenticate, TokenFor("k2"))), "ok");
  // The polling added no fetches: the first hit's refresh was already under way, and once k1 was
  // gone the standing clock kept its requests inside the cool-down.
  EXPECT_EQ(fixture.fetches, 2);
}

TEST(JwtKeyCache, AFailedRefreshKeepsTheSetLogsOnceAndBacksOff) {
  // Declared first and so destroyed last: events logged by the authenticator's thread still have a
  // sink until the authenticator is gone.
  logging::ScopedCapture capture;
  Fixture fixture;
  fixture.clocks.wall_seconds = kNow;
  // In monotonic seconds from the start, the fetches of this test fall at 0 (succeeds), 60 (fails,
  // pause of 5), 65 (fails, pause of 10) and 75 (succeeds).
  const AuthenticateFn authenticate = fixture.make(Fixture::Config().with_refresh_interval(Seconds{60}));
  ASSERT_EQ(ErrorText(Call(authenticate, TokenFor("k1"))), "ok");

  const std::string down = "RuntimeError: jwks GET http://keys returned 503 Service Unavailable";
  fixture.Fail(RpcError::New("RuntimeError", "jwks GET http://keys returned 503 Service Unavailable"));
  fixture.clocks.monotonic_seconds += 60;
  // The unknown kid has the set fetched, and gets the failure.
  EXPECT_EQ(ErrorText(Call(authenticate, TokenFor("k2"))), down);
  EXPECT_EQ(fixture.fetches, 2);
  // Within the pause: no fetch, neither for a request nor by age; the old
  // keys serve, and an unknown kid gets the failure again.
  for (int second = 0; second < 5; ++second) {
    EXPECT_EQ(ErrorText(Call(authenticate, TokenFor("k1"))), "ok");
    EXPECT_EQ(ErrorText(Call(authenticate, TokenFor("k2"))), down);
    // The last round leaves the clock alone, so the loop ends at second 64, still one short of the
    // next permitted try.
    if (second < 4) fixture.clocks.monotonic_seconds += 1;
  }
  EXPECT_EQ(fixture.fetches, 2);
  // After 5 s the next try; then 10 s of pause.
  fixture.clocks.monotonic_seconds += 1;
  EXPECT_EQ(ErrorText(Call(authenticate, TokenFor("k2"))), down);
  EXPECT_EQ(fixture.fetches, 3);
  fixture.clocks.monotonic_seconds += 9;
  // Second 74: nine of the ten seconds have passed, so the remembered failure is returned without
  // a fetch.
  EXPECT_EQ(ErrorText(Call(authenticate, TokenFor("k2"))), down);
  EXPECT_EQ(fixture.fetches, 3);

  // Logged once for the burst, with the URL and the reason.
  const std::vector<logging::Event> logged = capture.sink().WithMessage("JWKS fetch failed");
  // Two fetches have failed by now, but only the first one is logged, which is why the pause
  // reported below is 5 seconds and not 10.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(*logged[0].field("url"), "http://keys");
  EXPECT_EQ(*logged[0].field("reason"), "jwks GET http://keys returned 503 Service Unavailable");
  EXPECT_EQ(*logged[0].field("kept_keys"), "1");
  EXPECT_EQ(*logged[0].field("retry_in_seconds"), "5");

  // Back up, with k2 added: the next try finds it.
  fixture.Serve({JwksKey{.kty = "OKP", .kid = "k1"}, JwksKey{.kty = "OKP", .kid = "k2"}});
  fixture.clocks.monotonic_seconds += 1;
  EXPECT_EQ(ErrorText(Call(authenticate, TokenFor("k2"))), "ok");
  EXPECT_EQ(fixture.fetches, 4);
  // The end of the outage is logged once, with what it ends and brings.
  std::vector<logging::Event> recovered;
  // The request can get its answer before the refresher has written its log line, so the event is
  // polled for.
  EXPECT_TRUE(Eventually([&] {
    recovered = capture.sink().WithMessage("JWKS fetch succeeded after failures");
    return !recovered.empty();
  }));
  ASSERT_EQ(recovered.size(), 1u);
  EXPECT_EQ(recovered[0].level, logging::Level::kInfo);
  EXPECT_EQ(*recovered[0].field("url"), "http://keys");
  // The failures at seconds 60 and 65. The requests that were merely given the remembered error do
  // not count.
  EXPECT_EQ(*recovered[0].field("failures"), "2");
  EXPECT_EQ(*recovered[0].field("keys"), "2");
}

TEST(JwtKeyCache, ABurstOfOneNewKidFetchesOnce) {
  Fixture fixture;
  fixture.clocks.wall_seconds = kNow;
  const AuthenticateFn authenticate = fixture.make(Fixture::Config());
  // Nothing is cached yet, so all 16 threads miss at once. One fetch has to serve them all: the
  // others must wait for its result, neither fetching for themselves nor being refused as unknown.
  constexpr int kThreads = 16;
  const std::vector<std::string> outcomes =
      testing::Burst(kThreads, [&](int) { return ErrorText(Call(authenticate, TokenFor("k1"))); });
  EXPECT_EQ(outcomes, std::vector<std::string>(kThreads, "ok"));
  EXPECT_EQ(fixture.fetches, 1);
}

TEST(JwtKeyCache, AStalledFetchHoldsNoRequestPastTheWait) {
  ManualClocks clocks;
  clocks.wall_seconds = kNow;
  // Two one-shot signals between the test and the stalled fetch: fetching tells the test that the
  // second fetch has begun, and release lets that fetch finish.
  std::latch fetching(1);
  std::latch release(1);
  std::atomic<int> fetches{0};
  // The first fetch finds one key; the second, which stalls, finds another.
  const JwksFetchFn fetch = [&](std::string_view) -> Result<Jwks> {
    Jwks served;
    served.keys = {JwksKey{.kty = "OKP", .kid = "cached"}};
    // The increment and the comparison use one atomic result, so exactly one call sees 2 and
    // stalls. The first call, which fills the cache, returns at once.
    if (++fetches == 2) {
      fetching.count_down();
      release.wait();
      served.keys.push_back(JwksKey{.kty = "OKP", .kid = "new"});
    }
    return served;
  };
  const Claims claims = {{"exp", kNow + 60}, {"iss", "https://idp"}, {"aud", "db"}, {"sub", "a"}};
  const AuthenticateFn authenticate = jwt_authenticate_with(
      Fixture::Config(), fetch,
      [&](const JwtConfig&, const JwksKey&, std::string_view) -> Result<Claims> { return claims; },
      clocks.clocks());
  ASSERT_EQ(ErrorText(Call(authenticate, TokenFor("cached"))), "ok");

  // Stale: an unknown kid has the set fetched, and the fetch stalls. The
  // request waits a moment for it, then is refused as unknown.
  clocks.monotonic_seconds += 600;
  EXPECT_EQ(ErrorText(Call(authenticate, TokenFor("new"))), "PermissionError: unknown JWT kid: new");
  // Makes certain that the second fetch is inside its stall before the checks that follow, so that
  // they test the cache during a fetch and not before it.
  fetching.wait();
  // Cached kids are served, and other unknown kids start no second fetch.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(ErrorText(Call(authenticate, TokenFor("cached"))), "ok");
  EXPECT_EQ(ErrorText(Call(authenticate, TokenFor("other"))), "PermissionError: unknown JWT kid: other");
  EXPECT_EQ(fetches.load(), 2);
  // Until this line the fetching thread stays blocked in release.wait(), so the test must reach it
  // to finish.
  release.count_down();
  // The key comes from the fetch that was already running: its result is still taken up although
  // the request that started it has long been answered. The unchanged count below confirms that no
  // third fetch was made.
  EXPECT_TRUE(Eventually([&] { return ErrorText(Call(authenticate, TokenFor("new"))) == "ok"; }));
  EXPECT_EQ(fetches.load(), 2);
}

// Shows the order of the verifier's checks by the message that comes first. The header is read
// before the key, the key's type and alg are matched next, then its members and their sizes, and
// the signature comes last. The keys here are all unfit to verify anything, so a row that names an
// earlier fault also shows that the later check was not reached.
TEST(JwtVerifier, RefusalsBeforeTheSignature) {
  const JwtVerifyFn verify = MakeJwtVerifier(
      [] { return std::chrono::system_clock::time_point(std::chrono::seconds(kNow)); });
  const JwtConfig config = Fixture::Config();
  // The modulus is 65537, only 17 bits long. Rows that keep it and expect another message prove
  // that their fault is found before the key is built.
  const JwksKey rsa{.kty = "RSA", .n = "AQAB", .e = "AQAB"};
  // The coordinates have the right length for P-256 but are plain letters, so the key passes the
  // length check and is then refused because the point is not on the curve.
  const JwksKey ec{
      .kty = "EC", .x = Base64Url(std::string(32, 'x')), .y = Base64Url(std::string(32, 'y'))};
  const JwksKey okp{.kty = "OKP", .x = Base64Url(std::string(32, 'k'))};
  // Makes a token whose header carries the given alg. The signature is made up, so no such token
  // can verify.
  auto header = [](std::string_view alg) {
    return Token(Json{{"alg", alg}, {"kid", "k"}}.dump(), "{}");
  };
  // Takes the key by value, so a row alters its own copy and the shared base keys stay as they are
  // for the rows after it.
  auto with = [](JwksKey key, auto change) {
    change(key);
    return key;
  };
  struct Case {
    JwksKey key;
    std::string token;
    std::string message;
  };
  // The modulus rows sit on both sides of each limit. A first byte of 0x7f has 7 significant bits,
  // and 255 full bytes add 2040, giving 2047; a first byte of 0x01 before 1024 full bytes gives
  // 8193. Lengths are counted from the highest set bit, not from the number of bytes.
  const Case cases[] = {
      {with(rsa, [](JwksKey& k) { k.kty = "oct"; }), header("RS256"), "unsupported JWKS key type: oct"},
      {rsa, header("ES256"), "JWT alg not permitted for this JWKS key"},
      {ec, header("RS256"), "JWT alg not permitted for this JWKS key"},
      {okp, header("ES384"), "JWT alg not permitted for this JWKS key"},
      {rsa, header("PS256"), "JWT alg not permitted for this JWKS key"},
      {ec, header("PS384"), "JWT alg not permitted for this JWKS key"},
      {okp, header("PS512"), "JWT alg not permitted for this JWKS key"},
      {rsa, header("HS256"), "JWT alg not permitted for this JWKS key"},
      {ec, header("HS384"), "JWT alg not permitted for this JWKS key"},
      {okp, header("HS512"), "JWT alg not permitted for this JWKS key"},
      {with(rsa, [](JwksKey& k) { k.alg = "RS512"; }), header("RS256"), "JWT alg mismatches JWKS key alg"},
      {with(rsa, [](JwksKey& k) { k.alg = "rs256"; }), header("RS256"), "unsupported alg rs256"},
      {with(rsa, [](JwksKey& k) { k.n.reset(); }), header("RS256"), "JWKS RSA key missing n"},
      {with(rsa, [](JwksKey& k) { k.e.reset(); }), header("RS256"), "JWKS RSA key missing e"},
      {with(ec, [](JwksKey& k) { k.x.reset(); }), header("ES256"), "JWKS EC key missing x"},
      {with(ec, [](JwksKey& k) { k.y.reset(); }), header("ES256"), "JWKS EC key missing y"},
      {with(okp, [](JwksKey& k) { k.x.reset(); }), header("EdDSA"), "JWKS OKP key missing x"},
      {rsa, header("RS256"), "RSA key: modulus of 17 bits is outside 2048 to 8192"},
      {with(rsa, [](JwksKey& k) { k.n = Base64Url("\x7f" + std::string(255, '\xff')); }),
       header("RS256"), "RSA key: modulus of 2047 bits is outside 2048 to 8192"},
      {with(rsa, [](JwksKey& k) { k.n = Base64Url("\x01" + std::string(1024, '\xff')); }),
       header("RS256"), "RSA key: modulus of 8193 bits is outside 2048 to 8192"},
      // 2048 and 8192 bits build a key; the made-up signature then fails.
      {with(rsa, [](JwksKey& k) { k.n = Base64Url(std::string(256, '\xff')); }), header("RS256"),
       "JWT verify: invalid signature"},
      {with(rsa, [](JwksKey& k) { k.n = Base64Url(std::string(1024, '\xff')); }), header("RS256"),
       "JWT verify: invalid signature"},
      {with(ec, [](JwksKey& k) { k.y = Base64Url(std::string(31, 'y')); }), header("ES256"),
       "EC key: coordinates must be 32 bytes each"},
      {ec, header("ES384"), "EC key: coordinates must be 48 bytes each"},
      {ec, header("ES256"), "EC key: the point is not on the curve"},
      {with(okp, [](JwksKey& k) { k.x = "AAAA"; }), header("EdDSA"), "Ed key: x must be 32 bytes"},
      {rsa, header("RS257"), "JWT header: unknown alg"},
      {rsa, Token(R"({"kid":"k"})", "{}"), "JWT header: missing alg"},
      {rsa, Token(R"({"alg":"RS256","alg":"RS256"})", "{}"), "JWT header: duplicate member name"},
      {rsa, "a.b.c.d", "JWT header: not base64url without padding"},
      {rsa, header("RS256").substr(0, header("RS256").rfind('.')) + "",
       "JWT header: not a compact JWS of three segments"},
      {rsa, Base64Url(R"({"alg":"RS256"})") + "=.e30.c2ln", "JWT header: not base64url without padding"},
      // "crit": no extension is understood, so none may be required.
      {rsa, Token(R"({"alg":"RS256","kid":"k","crit":["exp"],"exp":1})", "{}"),
       "JWT header: crit lists an extension this server does not understand"},
      {rsa, Token(R"({"alg":"RS256","kid":"k","crit":["b64"],"b64":false})", "{}"),
       "JWT header: crit lists an extension this server does not understand"},
      {rsa, Token(R"({"alg":"RS256","kid":"k","crit":[]})", "{}"), "JWT header: crit is empty"},
      {rsa, Token(R"({"alg":"RS256","kid":"k","crit":"exp"})", "{}"),
       "JWT header: crit is not a list of names"},
      {rsa, Token(R"({"alg":"RS256","kid":"k","crit":null})", "{}"),
       "JWT header: crit is not a list of names"},
      {rsa, Token(R"({"alg":"RS256","kid":"k","crit":[1]})", "{}"),
       "JWT header: crit is not a list of names"},
      {rsa, Token(R"({"alg":"RS256","kid":"k","crit":["kid"]})", "{}"),
       "JWT header: crit names a standard header parameter"},
      {rsa, Token(R"({"alg":"RS256","kid":"k","crit":["x5t#S256"]})", "{}"),
       "JWT header: crit names a standard header parameter"},
  };
  for (const Case& c : cases) {
    const Result<Claims> result = verify(config, c.key, c.token);
    ASSERT_FALSE(result) << c.message;
    // Every refusal here has the type PermissionError, whether the token or the key is at fault.
    EXPECT_EQ(result.error().ToString(), "PermissionError: " + c.message);
  }
}

// Ed25519 tokens signed here, so that the verifier's checks after the
// signature see payloads no issuer would mint.
class Ed25519Signer {
 public:
  // Makes a new random key pair for each signer, so two signers never verify each other's tokens
  // even though both use the kid "k".
  Ed25519Signer() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {}
  ~Ed25519Signer() { EVP_PKEY_free(key_); }
  // The object owns key_ and frees it once; a copy would free the same key again.
  Ed25519Signer(const Ed25519Signer&) = delete;

  // Exports the public half only, under the kid that the default headers below carry, so that a
  // lookup by kid finds it.
  JwksKey jwk() const {
    uint8_t raw[32];
    size_t size = sizeof raw;
    EXPECT_EQ(EVP_PKEY_get_raw_public_key(key_, raw, &size), 1);
    return JwksKey{.kty = "OKP", .kid = "k", .x = Base64Url({reinterpret_cast<char*>(raw), size})};
  }
  // A token whose payload segment is `payload_segment` as given.
  std::string SignSegment(const std::string& payload_segment,
                          std::string_view header = R"({"alg":"EdDSA","kid":"k"})") const {
    // What is signed is the encoded text of both segments joined by a dot, not the decoded JSON.
    // This is why a segment that is not valid base64url can still carry a good signature.
    const std::string input = Base64Url(header) + "." + payload_segment;
    uint8_t signature[64];
    size_t size = sizeof signature;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // The digest is left null because Ed25519 hashes the message itself; OpenSSL refuses a
    // separate digest for it.
    EXPECT_EQ(EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_), 1);
    // Ed25519 signs in one call over the whole input. On entry size is the room in the buffer, on
    // return the length of the signature.
    EXPECT_EQ(EVP_DigestSign(ctx, signature, &size, reinterpret_cast<const uint8_t*>(input.data()),
                             input.size()),
              1);
    EVP_MD_CTX_free(ctx);
    return input + "." + Base64Url({reinterpret_cast<char*>(signature), size});
  }
  std::string Sign(std::string_view payload_json,
                   std::string_view header = R"({"alg":"EdDSA","kid":"k"})") const {
    return SignSegment(Base64Url(payload_json), header);
  }

 private:
  EVP_PKEY* key_;
};

// With a good signature in place, the checks behind it can be reached. Compared with the
// authenticator's own claim checks, the verifier is stricter about types: an exp given as a
// decimal string passes there but is refused here, and an nbf of null is refused instead of being
// taken as absent.
TEST(JwtVerifier, WindowAndPayloadAfterTheSignature) {
  const Ed25519Signer signer;
  const JwksKey key = signer.jwk();
  const JwtVerifyFn verify = MakeJwtVerifier(
      [] { return std::chrono::system_clock::time_point(std::chrono::seconds(kNow)); });
  const Seconds leeway{30};
  const Seconds u64_max{std::numeric_limits<uint64_t>::max()};
  const auto at = [](int64_t offset) { return std::to_string(kNow + offset); };
  // Signed for alice, then given another payload while the header and signature stay the same.
  // Only the signature check can tell.
  std::string altered = signer.Sign(R"({"exp":)" + at(60) + R"(,"sub":"alice"})");
  {
    const size_t first = altered.find('.');
    const size_t second = altered.find('.', first + 1);
    // Replaces exactly the text between the two dots. The length leaves out both dots, so the
    // token keeps its three segments.
    altered.replace(first + 1, second - first - 1,
                    Base64Url(R"({"exp":)" + at(60) + R"(,"sub":"admin"})"));
  }
  struct Case {
    std::string name;
    std::string token;
    Seconds leeway;
    std::string outcome;
  };
  // Times outside int64 are clamped as in ReadTimestamp: an exp of 1e300 is simply far ahead, and
  // with the largest leeway an exp of -1e300 meets a limit clamped to the same minimum and passes.
  // The padded payload is properly signed, so its refusal comes from the decoding that follows the
  // signature.
  const Case cases[] = {
      {"exp at now minus leeway", signer.Sign(R"({"exp":)" + at(-30) + "}"), leeway, "ok"},
      {"exp one second earlier", signer.Sign(R"({"exp":)" + at(-31) + "}"), leeway,
       "JWT verify: token expired"},
      {"exp 1e300", signer.Sign(R"({"exp":1e300})"), leeway, "ok"},
      {"ancient exp, u64-max leeway", signer.Sign(R"({"exp":-1e300})"), u64_max, "ok"},
      {"exp absent", signer.Sign(R"({"sub":"alice"})"), leeway, "JWT verify: missing required claim exp"},
      {"exp a decimal string", signer.Sign(R"({"exp":")" + at(60) + R"("})"), leeway,
       "JWT verify: exp is not a number"},
      {"nbf at now plus leeway", signer.Sign(R"({"exp":)" + at(60) + R"(,"nbf":)" + at(30) + "}"),
       leeway, "ok"},
      {"nbf one second later", signer.Sign(R"({"exp":)" + at(60) + R"(,"nbf":)" + at(31) + "}"),
       leeway, "JWT verify: token not yet valid"},
      {"nbf a string", signer.Sign(R"({"exp":)" + at(60) + R"(,"nbf":"1"})"), leeway,
       "JWT verify: nbf is not a number"},
      {"nbf null", signer.Sign(R"({"exp":)" + at(60) + R"(,"nbf":null})"), leeway,
       "JWT verify: nbf is not a number"},
      {"far nbf, u64-max leeway", signer.Sign(R"({"exp":)" + at(60) + R"(,"nbf":1e300})"), u64_max, "ok"},
      {"payload an array", signer.Sign("[1]"), leeway, "JWT verify: payload is not a JSON object"},
      {"payload member twice", signer.Sign(R"({"exp":)" + at(60) + R"(,"exp":)" + at(60) + "}"),
       leeway, "JWT verify: payload: duplicate member name"},
      {"padded payload", signer.SignSegment(Base64Url(R"({"exp":1})") + "="), leeway,
       "JWT verify: payload: not base64url without padding"},
      {"payload altered after signing", altered, leeway, "JWT verify: invalid signature"},
      // A well-signed token that requires an extension is still refused.
      {"crit extension",
       signer.Sign(R"({"exp":)" + at(60) + "}", R"({"alg":"EdDSA","kid":"k","crit":["x"],"x":1})"),
       leeway, "JWT header: crit lists an extension this server does not understand"},
  };
  for (const Case& c : cases) {
    // The leeway is part of the config given to each call, so one verifier serves every row.
    const Result<Claims> result = verify(Fixture::Config().with_leeway(c.leeway), key, c.token);
    EXPECT_EQ(result ? std::string("ok") : result.error().message, c.outcome) << c.name;
    if (!result) {
      EXPECT_EQ(result.error().error_type, "PermissionError") << c.name;
    }
  }

  // Every payload member comes back, as JSON.
  const Result<Claims> claims =
      verify(Fixture::Config(), key, signer.Sign(R"({"exp":)" + at(60) + R"(,"n":[1],"s":"x"})"));
  ASSERT_TRUE(claims) << claims.error().ToString();
  EXPECT_EQ(*claims, (Claims{{"exp", kNow + 60}, {"n", Json::array({1})}, {"s", "x"}}));
}

TEST(JwksDocument, StrictReading) {
  // Members the reader has no use for are skipped, a null alg counts as absent, and a key may lack
  // a kid. The kty is required, as the refused documents below show.
  const std::expected<Jwks, std::string> ok = ReadJwks(
      R"({"extra":1,"keys":[{"kty":"RSA","kid":"a","use":"sig","x5c":["MII"],"n":"AQ","e":"AQAB","alg":null},{"kty":"EC","crv":"P-256","x":"eA","y":"eQ"}]})");
  ASSERT_TRUE(ok) << ok.error();
  ASSERT_EQ(ok->keys.size(), 2u);
  EXPECT_EQ(ok->keys[0], (JwksKey{.kty = "RSA", .kid = "a", .n = "AQ", .e = "AQAB"}));
  EXPECT_EQ(ok->keys[1].crv, "P-256");
  // One faulty key refuses the whole document instead of being dropped from it. Repeated names are
  // refused even in members that are otherwise ignored, such as use.
  for (std::string bad : {R"({"keys":[{"kty":"RSA","kid":7}]})", R"({"keys":[{"kid":"a"}]})",
                          R"({"keys":{}})", R"({"other":[]})", R"([])", R"({"keys":[],"keys":[]})",
                          R"({"keys":[{"kty":"RSA","use":1,"use":2}]})", R"({"keys":[]} x)",
                          R"({"keys":[{"kty":"RSA","n":["AQ"]}]})"}) {
    const std::expected<Jwks, std::string> result = ReadJwks(bad);
    EXPECT_FALSE(result) << bad;
    if (!result) {
      // The error text must not quote the document back: a fragment such as RSA with its closing
      // quotation mark would be raw input.
      EXPECT_EQ(result.error().find("RSA\""), std::string::npos) << result.error();
    }
  }
  // An empty list is a valid key set, unlike a missing one.
  EXPECT_EQ(ReadJwks(R"({"keys":[]})")->keys.size(), 0u);
}

// Each kind of refused credential through the HTTP authentication step:
// the client's answer stays the transport's, the log names the check that
// refused it, and no field of any event holds the token.
TEST(JwtRefusalLog, EachRefusalNamesItsReasonAndNeverTheToken) {
  const Ed25519Signer signer;
  // Uses the same kid as signer but its key is not published, so its token finds a key and then
  // fails on the signature.
  const Ed25519Signer stranger;
  const auto wall = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(kNow)); };
  // The monotonic clock stands still, so the cached set never ages and no cool-down ever ends
  // during the test.
  const JwtClocks clocks{.wall = wall,
                         .monotonic = [] { return std::chrono::steady_clock::time_point{}; }};
  Jwks published;
  published.keys = {signer.jwk()};
  // Builds the HTTP state around the real verifier, leaving only the fetch function to differ. The
  // fetch function below refers to published, which must therefore outlive the state.
  const auto jwt_state = [&](JwksFetchFn fetch) {
    return *http::HttpStateBuilder()
                .server(server::RpcServerBuilder::New("srv").build())
                .authenticate(jwt_authenticate_with(Fixture::Config(), std::move(fetch),
                                                    MakeJwtVerifier(wall), clocks))
                .build();
  };
  const auto jwt = jwt_state([&](std::string_view) -> Result<Jwks> { return published; });
  const auto keys_down = jwt_state([](std::string_view) -> Result<Jwks> {
    return errors::Fail(
        "RuntimeError",
        "jwks GET http://keys: SSL certificate problem: unable to get local issuer certificate");
  });
  std::map<std::string, AuthContext> table;
  table.emplace("the-one-good-token",
                AuthContext{.domain = "bearer", .principal = "a", .authenticated = true});
  const AuthenticateFn static_tokens = bearer::bearer_authenticate_static(std::move(table));
  const auto bearer = *http::HttpStateBuilder()
                           .server(server::RpcServerBuilder::New("srv").build())
                           .authenticate(static_tokens)
                           .build();
  // As a server that requires a credential wraps its authenticator.
  const auto required = *http::HttpStateBuilder()
                             .server(server::RpcServerBuilder::New("srv").build())
                             .authenticate([&](const AuthRequest& request) -> Result<AuthContext> {
                               Result<AuthContext> answer = static_tokens(request);
                               // Errors and authenticated callers pass through unchanged; only an
                               // anonymous answer is turned into a refusal.
                               if (!answer || answer->authenticated) return answer;
                               RpcError refused("PermissionError", "authentication required");
                               refused.auth_reason = AuthFailureReason::kInvalidCredential;
                               return errors::Fail(std::move(refused));
                             })
                             .build();

  const auto claims = [](std::string extra) {
    // The extra text goes in just before the closing brace, so it has to bring its own leading
    // comma.
    return R"({"iss":"https://idp","aud":"db","sub":"alice","exp":)" + std::to_string(kNow + 60) +
           extra + "}";
  };
  const std::string late = std::to_string(kNow - 3600);
  struct Case {
    std::string kind;
    // Not owned: it points into one of the states built above, and is compared with them later to
    // choose the expected body.
    const http::HttpState* state;
    std::string authorization;
    // A refused credential gives 401. A key set that cannot be fetched gives 500, because the
    // token was never judged.
    int status;
    std::string reason;
  };
  const std::string verify = "JWT verification failed: PermissionError: ";
  const Case cases[] = {
      {"expired", jwt.get(),
       signer.Sign(R"({"iss":"https://idp","aud":"db","sub":"a","exp":)" + late + "}"), 401,
       verify + "JWT verify: token expired"},
      {"exp missing", jwt.get(), signer.Sign(R"({"iss":"https://idp","aud":"db","sub":"a"})"), 401,
       verify + "JWT verify: missing required claim exp"},
      {"nbf ahead", jwt.get(), signer.Sign(claims(",\"nbf\":" + std::to_string(kNow + 3600))), 401,
       verify + "JWT verify: token not yet valid"},
      {"wrong audience", jwt.get(),
       signer.Sign(R"({"iss":"https://idp","aud":"other","sub":"a","exp":)" +
                   std::to_string(kNow + 60) + "}"),
       401, "JWT audience mismatch"},
      {"no audience", jwt.get(),
       signer.Sign(R"({"iss":"https://idp","sub":"a","exp":)" + std::to_string(kNow + 60) + "}"),
       401, "JWT missing 'aud' claim"},
      {"wrong issuer", jwt.get(),
       signer.Sign(R"({"iss":"https://evil","aud":"db","sub":"a","exp":)" + std::to_string(kNow + 60) + "}"),
       401, "JWT issuer mismatch"},
      {"no sub", jwt.get(),
       signer.Sign(R"({"iss":"https://idp","aud":"db","exp":)" + std::to_string(kNow + 60) + "}"),
       401, "JWT principal claim 'sub' must be a non-blank string"},
      {"another key's signature", jwt.get(), stranger.Sign(claims("")), 401,
       verify + "JWT verify: invalid signature"},
      {"unknown kid", jwt.get(), signer.Sign(claims(""), R"({"alg":"EdDSA","kid":"k-gone"})"), 401,
       "unknown JWT kid: k-gone"},
      {"alg none", jwt.get(), Token(R"({"alg":"none","kid":"k"})", claims(""), ""), 401,
       verify + "JWT header: unknown alg"},
      {"not a JWT", jwt.get(), "opaque-access-token-0123456789", 401, "JWT header missing 'kid'"},
      {"key set unreachable", keys_down.get(), signer.Sign(claims("")), 500,
       "jwks GET http://keys: SSL certificate problem: unable to get local issuer certificate"},
      {"unknown static token", bearer.get(), "not-the-good-token", 401, "unknown bearer token"},
      {"unknown static token, credential required", required.get(), "not-the-good-token", 401,
       "unknown bearer token"},
  };
  for (const Case& c : cases) {
    // One capture per row, so that the single event expected below can only come from this row's
    // request.
    logging::ScopedCapture capture;
    http::HeaderMap headers;
    headers.append("authorization", "Bearer " + c.authorization);
    const http::AuthenticationOutcome outcome =
        http::authenticate_request_from_peer("192.0.2.7:5", *c.state, "echo", headers);
    const auto* answer = std::get_if<http::HttpResponse>(&outcome);
    ASSERT_NE(answer, nullptr) << c.kind;
    EXPECT_EQ(answer->status, c.status) << c.kind;
    if (c.status == 401) {
      const std::string body(answer->body.begin(), answer->body.end());
      // The client's text depends on which state answered and not on the check that failed: for
      // the JWT state the detail stays empty, while the log holds the precise reason.
      const std::string detail = c.state == bearer.get()
                                     ? "presented application credential was not accepted"
                                 : c.state == required.get() ? "authentication required"
                                                             : "";
      const std::string reason = c.state == jwt.get() ? "insufficient_scope" : "invalid_credential";
      EXPECT_EQ(body, R"({"error":"unauthorized","reason":")" + reason + R"(","detail":")" + detail + R"("})")
          << c.kind;
    }
    // The two statuses are logged under different messages, so a row that took the wrong path
    // finds no event here.
    const std::vector<logging::Event> events = capture.sink().WithMessage(
        c.status == 401 ? "request authentication rejected" : "authentication callback errored");
    ASSERT_EQ(events.size(), 1u) << c.kind;
    ASSERT_NE(events[0].field("reason"), nullptr) << c.kind;
    EXPECT_EQ(*events[0].field("reason"), c.reason) << c.kind;
    // Goes through everything logged during the request, not just the refusal. A kid may appear,
    // as in the unknown kid row, but the full credential may not.
    for (const logging::Event& event : capture.sink().events()) {
      for (const logging::Field& field : event.fields) {
        EXPECT_EQ(field.value.find(c.authorization), std::string::npos) << c.kind << " " << field.name;
      }
    }
  }
}

// A flood of refusals is logged once per reason, and random key ids are
// one reason.
TEST(JwtRefusalLog, AFloodIsLoggedOncePerReason) {
  const auto wall = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(kNow)); };
  const Ed25519Signer signer;
  Jwks published;
  published.keys = {signer.jwk()};
  const auto state =
      *http::HttpStateBuilder()
           .server(server::RpcServerBuilder::New("srv").build())
           .authenticate(jwt_authenticate_with(
               Fixture::Config(), [&](std::string_view) -> Result<Jwks> { return published; },
               MakeJwtVerifier(wall),
               {.wall = wall, .monotonic = [] { return std::chrono::steady_clock::time_point{}; }}))
           .build();
  logging::ScopedCapture capture;
  // Sends one token through the HTTP step and expects a response, which means a refusal, instead
  // of an authenticated caller.
  const auto refuse = [&](const std::string& token) {
    http::HeaderMap headers;
    headers.append("authorization", "Bearer " + token);
    EXPECT_TRUE(std::holds_alternative<http::HttpResponse>(
        http::authenticate_request_from_peer(std::nullopt, *state, "echo", headers)));
  };
  for (int i = 0; i < 200; ++i) {
    // The kid is not in the published set, so the request is refused at the lookup and the empty
    // claims are never checked.
    refuse(signer.Sign("{}", R"({"alg":"EdDSA","kid":"random-)" + std::to_string(i) + R"("})"));
    refuse("not-a-jwt-" + std::to_string(i));
  }
  const std::vector<logging::Event> events =
      capture.sink().WithMessage("request authentication rejected");
  // 400 refusals fall under two reasons and leave two events. The 200 kids differ in their message
  // text, yet only the first is logged, so the grouping cannot rest on the full message.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(*events[0].field("reason"), "unknown JWT kid: random-0");
  EXPECT_EQ(*events[1].field("reason"), "JWT header missing 'kid'");
}

}  // namespace
}  // namespace tazu_rpc::auth::jwt
