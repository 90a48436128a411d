/*
 * Checks how builder settings turn into a finished, shared HTTP state, and how the answer
 * functions behave when given that state. The tests are mostly tables: each row holds the
 * configuration and the expected headers, budget, error text or body, and a loop builds the state
 * and compares. No network request is made; the functions are called directly with hand-made
 * headers, bodies and errors. Small helpers supply a server, a builder that already has one, and
 * stub callbacks. The log tests also capture events, so where a capture is opened decides which
 * builds or answers are counted.
 */
#include "tazu_rpc/http/state.h"

#include <gtest/gtest.h>

#include "logging/log.h"
#include "rpc_test_util.h"
#include "tazu_rpc/external/external.h"
#include "tazu_rpc/http/answers.h"
#include "tazu_rpc/http/auth_failure.h"
#include "tazu_rpc/server/rpc_server.h"
#include "tazu_rpc/stream/empty_schema.h"

namespace tazu_rpc::http {
namespace {

// The id "srv-1" comes back as `tazu_rpc.server_id` in the refusal envelope checked below, so
// changing it here breaks that assertion. A location config made of two null arguments is enough
// for the state to report externalization as enabled.
std::shared_ptr<server::RpcServer> TestServer(bool external = false) {
  auto builder = server::RpcServerBuilder::New("srv-1");
  if (external) {
    // The call consumes the moved-from builder and its result is assigned back, so `builder` holds
    // a usable value again for the final `build()`.
    builder = std::move(builder).with_external_location(
        external::ExternalLocationConfig::New(nullptr, nullptr));
  }
  return std::move(builder).build();
}

HttpStateBuilder Base() { return HttpStateBuilder().server(TestServer()); }

// Takes the builder by value because building consumes it. A failed build is recorded as a
// non-fatal failure and yields null, so a caller that goes on with the pointer relies on its
// configuration being valid. Tests that expect a refusal call `build()` themselves, since this
// helper would count the refusal as a failure.
std::shared_ptr<const HttpState> Build(HttpStateBuilder builder) {
  auto state = std::move(builder).build();
  EXPECT_TRUE(state.has_value()) << state.error().ToString();
  return state ? *state : nullptr;
}

// Accepts each request as anonymous. The tests here need only its presence, which changes how the
// builder treats a wildcard origin; none of them sends a request through it.
auth::AuthenticateFn Anyone() {
  return [](const auth::AuthRequest&) -> Result<auth::AuthContext> {
    return auth::AuthContext::Anonymous();
  };
}

// Stub whose presence is what counts: with a provider set, the state advertises upload support and
// the upload limit. The empty URL it returns isn't examined.
class NoUploads final : public external::UploadUrlProvider {
 public:
  Result<external::UploadUrl> generate_upload_url() override { return external::UploadUrl{}; }
};

// Comparing the whole vector makes the table strict: a missing, extra or reordered header fails
// the row, not just a wrong value.
std::vector<HeaderField> Fields(const HeaderMap& headers) { return headers.fields(); }

TEST(HttpStateBuilder, CapabilityHeadersInOrder) {
  struct Case {
    const char* name;
    HttpStateBuilder builder;
    std::vector<HeaderField> expected;
    // Expected `advertise_cache_control`. In this table it is true just in the two rows that set a
    // request size limit.
    bool advertise;
  };
  // Pushing the rows one by one moves each temporary builder in; a braced initializer list would
  // copy its elements.
  std::vector<Case> cases;
  cases.push_back({"server only",
                   Base(),
                   {{"tazu-supported-encodings", "zstd, gzip"},
                    {"tazu-accept-max-response-bytes-support", "true"},
                    {"tazu-externalization-enabled", "false"},
                    {"tazu-sticky-enabled", "false"}},
                   false});
  // Turning compression off changes the value of the encodings header but does not remove the
  // header. The externalization flag follows the server's location config, not a setting on this
  // builder.
  cases.push_back({"external, compression off",
                   HttpStateBuilder().server(TestServer(true)).response_compression(false, 1),
                   {{"tazu-supported-encodings", ""},
                    {"tazu-accept-max-response-bytes-support", "true"},
                    {"tazu-externalization-enabled", "true"},
                    {"tazu-sticky-enabled", "false"}},
                   false});
  // The lower request limit wins: min(100, 50) gives 50. The response limit of 70000 is advertised
  // although only the secondary one is set. The externalized limit of 9 appears even while
  // externalization itself is reported as false, so the two headers are independent.
  cases.push_back({"every limit",
                   Base()
                       .max_request_bytes(100)
                       .secondary_max_request_bytes(50)
                       .secondary_max_response_bytes(70000)
                       .max_externalized_response_bytes(9)
                       .upload_url_provider(std::make_shared<NoUploads>())
                       .max_upload_bytes(7)
                       .proxy_proof_required(true),
                   {{"tazu-supported-encodings", "zstd, gzip"},
                    {"tazu-max-request-bytes", "50"},
                    {"tazu-max-response-bytes", "70000"},
                    {"tazu-accept-max-response-bytes-support", "true"},
                    {"tazu-max-externalized-response-bytes", "9"},
                    {"tazu-externalization-enabled", "false"},
                    {"tazu-upload-url-support", "true"},
                    {"tazu-max-upload-bytes", "7"},
                    {"tazu-proxy-proof-required", "true"},
                    {"tazu-sticky-enabled", "false"}},
                   true});
  // With no primary limit to compare against, the secondary one is advertised as it stands, under
  // the same header name.
  cases.push_back({"secondary request limit alone",
                   Base().secondary_max_request_bytes(50),
                   {{"tazu-supported-encodings", "zstd, gzip"},
                    {"tazu-max-request-bytes", "50"},
                    {"tazu-accept-max-response-bytes-support", "true"},
                    {"tazu-externalization-enabled", "false"},
                    {"tazu-sticky-enabled", "false"}},
                   true});
  // The upload limit is never advertised without a provider.
  cases.push_back({"upload limit without provider",
                   Base().max_upload_bytes(7),
                   {{"tazu-supported-encodings", "zstd, gzip"},
                    {"tazu-accept-max-response-bytes-support", "true"},
                    {"tazu-externalization-enabled", "false"},
                    {"tazu-sticky-enabled", "false"}},
                   false});
  // The reference is non-const so that each builder can be moved out. After that only the row's
  // other fields may be read.
  for (Case& c : cases) {
    auto state = Build(std::move(c.builder));
    ASSERT_TRUE(state) << c.name;
    EXPECT_EQ(Fields(state->capability_headers), c.expected) << c.name;
    EXPECT_EQ(state->advertise_cache_control, c.advertise) << c.name;
  }

  auto plain = Build(Base());
  // The capability names at the end of this list are sorted alphabetically, unlike the order in
  // `capability_headers`, where the encodings come first. A new capability header would therefore
  // land in different places in the two.
  EXPECT_EQ(plain->expose_headers_value,
            "Content-Encoding, x-tazu-content-encoding, x-tazu-rpc-error, WWW-Authenticate, "
            "tazu-auth-reason, tazu-auth-proxy-required, x-request-id, "
            "tazu-accept-max-response-bytes-support, tazu-externalization-enabled, "
            "tazu-sticky-enabled, tazu-supported-encodings");
  EXPECT_FALSE(plain->cors_origin_value);
  EXPECT_EQ(plain->cors_max_age, 7200u);
  EXPECT_EQ(plain->request_timeout, std::chrono::seconds(30));
  // The default is 64 MiB (64 * 1024 * 1024) when no request limit is configured.
  EXPECT_EQ(plain->transport_body_limit, 67'108'864u);
  EXPECT_TRUE(plain->serve_health && plain->serve_landing_page && plain->serve_describe_page);
}

TEST(HttpStateBuilder, OriginsKeysOAuthAndProgrammerErrors) {
  // A wildcard origin with an authenticate callback is refused, blanks or
  // not; without a callback it is served verbatim.
  for (const char* origin : {"*", " * ", "\t*\n"}) {
    auto refused = Base().authenticate(Anyone()).cors_origins(origin).build();
    ASSERT_FALSE(refused.has_value()) << origin;
    EXPECT_EQ(refused.error().message,
              "HttpStateBuilder: cors_origins(\"*\") cannot be combined with an authenticate "
              "callback — browsers reject credentialed requests against a wildcard origin. "
              "Configure a specific origin.");
  }
  // The state returned by `Build` is a temporary here. It lives until the end of the full
  // expression, which covers the comparison but would not cover a reference kept for later.
  EXPECT_EQ(Build(Base().cors_origins("*"))->cors_origin_value, "*");
  EXPECT_EQ(Build(Base().authenticate(Anyone()).cors_origins("https://app.example"))->cors_origin_value,
            "https://app.example");
  EXPECT_EQ(Build(Base().cors_origins(""))->cors_origin_value, "");
  // An origin with a control byte does not fail the build; the value is simply left unset. A tab
  // is the exception, as the next line shows.
  EXPECT_FALSE(Build(Base().cors_origins("https://a\x01"))->cors_origin_value);
  EXPECT_EQ(Build(Base().cors_origins("https://a\tb"))->cors_origin_value, "https://a\tb");

  // Starts from a bare builder because `Base()` already supplies the server.
  auto no_server = HttpStateBuilder().build();
  ASSERT_FALSE(no_server.has_value());
  EXPECT_EQ(no_server.error().message, "HttpStateBuilder::server is required");
  // Zero is refused outright, not read as "no limit"; leaving the setter uncalled is how a limit
  // stays off.
  auto zero = Base().max_request_bytes(0).build();
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().message, "max_request_bytes must be positive");

  // Without a key, each build draws its own and says so.
  logging::ScopedCapture capture;
  // Both builds run after the capture is opened, so they account for exactly the two warnings
  // counted below. The keyless builds earlier in this test happened before it and are not seen.
  auto a = Build(Base());
  auto b = Build(Base());
  EXPECT_NE(a->token_key, b->token_key);
  const auto warnings = capture.sink().WithMessage(
      "no token_key configured; using ephemeral per-process AEAD key — state tokens will not "
      "survive restart or load-balance across workers");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].level, logging::Level::kWarn);
  EXPECT_EQ(warnings[0].target, "tazu_rpc.http");
  std::array<uint8_t, 32> key{};
  key[0] = 7;
  // A configured key must reach the state byte for byte, since tokens can only be shared between
  // processes that hold the same key.
  EXPECT_EQ(Build(Base().token_key(key))->token_key, key);

  auto metadata = auth::oauth::OAuthResourceMetadata::New("https://api.example/");
  // The metadata is passed without a move because the expectations below still read it. They
  // compare with its own rendering, so this test does not pin the text of either string.
  auto with_oauth = Build(Base().oauth_resource_metadata(metadata));
  EXPECT_EQ(with_oauth->oauth_metadata_json, metadata.to_json());
  EXPECT_EQ(with_oauth->oauth_challenge, metadata.www_authenticate());
  EXPECT_FALSE(Build(Base())->oauth_challenge);
}

TEST(HttpResponseBudget, HeaderTable) {
  // A null `message` marks a row that must parse. Success with an empty `expected` means the
  // header was absent, which is not an error. The rows also fix the order of the checks: "6553é"
  // is reported as non-ASCII before the digit pattern is tried, and "065536" fails the pattern
  // although its number is in range. 9007199254740992 fits 64 bits and gets the range message,
  // while 18446744073709551616 (2^64) overflows and gets its own.
  struct Case {
    std::vector<const char*> values;
    std::optional<uint64_t> expected;
    const char* message;
  } cases[] = {
      {{}, std::nullopt, nullptr},
      {{"65536"}, 65536, nullptr},
      {{"9007199254740991"}, 9007199254740991ull, nullptr},
      {{"65535"}, std::nullopt, "TAZU-Accept-Max-Response-Bytes must be between 65536 and 9007199254740991"},
      {{"9007199254740992"},
       std::nullopt,
       "TAZU-Accept-Max-Response-Bytes must be between 65536 and 9007199254740991"},
      {{"065536"}, std::nullopt, "TAZU-Accept-Max-Response-Bytes must match [1-9][0-9]*"},
      {{"+65536"}, std::nullopt, "TAZU-Accept-Max-Response-Bytes must match [1-9][0-9]*"},
      {{"65 536"}, std::nullopt, "TAZU-Accept-Max-Response-Bytes must match [1-9][0-9]*"},
      {{""}, std::nullopt, "TAZU-Accept-Max-Response-Bytes must match [1-9][0-9]*"},
      {{"6553\xC3\xA9"}, std::nullopt, "TAZU-Accept-Max-Response-Bytes must be ASCII decimal"},
      {{"18446744073709551616"}, std::nullopt, "TAZU-Accept-Max-Response-Bytes is outside the supported range"},
      {{"70000", "70000"}, std::nullopt, "TAZU-Accept-Max-Response-Bytes must occur exactly once"},
  };
  for (const Case& c : cases) {
    HeaderMap headers;
    // `append` keeps earlier values, which the duplicate row depends on: two fields are refused
    // even when their values are equal. The row with no values leaves the map empty.
    for (const char* v : c.values) headers.append("TAZU-Accept-Max-Response-Bytes", v);
    auto parsed = parse_accepted_max_response_bytes(headers);
    if (c.message) {
      // Indexing the first value is valid because each row with a message has at least one.
      ASSERT_FALSE(parsed.has_value()) << c.values[0];
      EXPECT_EQ(parsed.error().error_type, "ValueError");
      EXPECT_EQ(parsed.error().message, c.message);
    } else {
      ASSERT_TRUE(parsed.has_value()) << parsed.error().ToString();
      EXPECT_EQ(*parsed, c.expected);
    }
  }
}

// The first half of the budget is the smallest of the server's limits and the client's header; the
// second half is the ceiling, itself held down to the first half. Limits 90000 and 80000 with a
// header of 100000 give 80000. A ceiling of 70000 leaves the first half at 100000, while a ceiling
// of 900000 is cut to 100000.
TEST(HttpResponseBudget, PairsFromLimitsHeaderAndCeiling) {
  struct Case {
    HttpStateBuilder builder;
    // Empty means the client did not send the header at all.
    std::optional<const char*> header;
    ResponseBudget expected;
  };
  std::vector<Case> cases;
  cases.push_back({Base(), std::nullopt, {std::nullopt, std::nullopt}});
  cases.push_back({Base(), "100000", {100000, std::nullopt}});
  cases.push_back({Base().max_response_bytes(90000).secondary_max_response_bytes(80000),
                   "100000",
                   {80000, std::nullopt}});
  cases.push_back({Base().max_response_bytes(200000), "100000", {100000, std::nullopt}});
  cases.push_back({Base().client_response_ceiling(70000), std::nullopt, {std::nullopt, 70000}});
  cases.push_back({Base().client_response_ceiling(70000), "100000", {100000, 70000}});
  cases.push_back({Base().client_response_ceiling(900000), "100000", {100000, 100000}});
  for (Case& c : cases) {
    auto state = Build(std::move(c.builder));
    HeaderMap headers;
    // The name is lower case here and mixed case in the parsing test, so together the two tests
    // require a lookup that ignores case.
    if (c.header) headers.append("tazu-accept-max-response-bytes", *c.header);
    auto budget = effective_response_budget(*state, headers);
    ASSERT_TRUE(budget.has_value());
    EXPECT_EQ(*budget, c.expected);
  }
}

TEST(HttpErrorAnswers, StatusesHeadersAndEnvelopes) {
  auto state = Build(Base());
  const arrow::SchemaPtr schema = arrow::schema({arrow::field("x", arrow::int64(), true)});

  // A body exactly as long as the budget passes; one byte more is replaced.
  HttpResponse exact =
      enforce_response_body_cap(10, schema, std::vector<uint8_t>(10, 1), "m", "srv-1", "r");
  EXPECT_EQ(exact.status, 200);
  EXPECT_EQ(exact.body.size(), 10u);
  EXPECT_FALSE(exact.headers.contains("x-tazu-rpc-error"));
  HttpResponse over =
      enforce_response_body_cap(10, schema, std::vector<uint8_t>(11, 1), "m", "srv-1", "r");
  // The status stays 200 even though the body was replaced; the client learns of the error from
  // the header and from the envelope's metadata.
  EXPECT_EQ(over.status, 200);
  EXPECT_EQ(over.headers.first("x-tazu-rpc-error"), "true");
  EXPECT_EQ(over.headers.first("content-type"), "application/vnd.apache.arrow.stream");
  auto streams = tazu_rpc::testing::ReadStreams(over.body);
  ASSERT_EQ(streams.size(), 1u);
  // The replacement keeps the method's own schema, so a reader expecting column `x` can still open
  // the stream and find the error in the metadata of its single batch.
  EXPECT_TRUE(streams[0].schema->Equals(*schema));
  ASSERT_EQ(streams[0].batches.size(), 1u);
  const MetadataMap& meta = streams[0].batches[0].metadata;
  EXPECT_EQ(meta.at("tazu_rpc.log_message"), "max_response_bytes (11 > 10) for method m");
  EXPECT_EQ(meta.at("tazu_rpc.request_id"), "r");
  EXPECT_NE(meta.at("tazu_rpc.log_extra").find("ResponseTooLargeError"), std::string::npos);

  // Refusals before decoding carry no request id; the size text picks 413.
  HttpResponse big = request_decode_error(
      *state, RpcError("RuntimeError", "Request body exceeds max size (2 bytes > 1)"));
  // Both errors in this pair have the type RuntimeError, so only the message separates 413 from
  // 400. Rewording the size message where it is raised would change the status clients see.
  EXPECT_EQ(big.status, 413);
  HttpResponse bad = request_decode_error(*state, RpcError("RuntimeError", "gzip decode: x"));
  EXPECT_EQ(bad.status, 400);
  EXPECT_FALSE(bad.headers.contains("x-tazu-rpc-error"));
  auto bad_streams = tazu_rpc::testing::ReadStreams(bad.body);
  ASSERT_EQ(bad_streams.size(), 1u);
  // `request_decode_error` receives no method schema, so its envelope is written with a schema of
  // zero fields.
  EXPECT_EQ(bad_streams[0].schema->num_fields(), 0);
  EXPECT_FALSE(bad_streams[0].batches[0].metadata.contains("tazu_rpc.request_id"));
  EXPECT_EQ(bad_streams[0].batches[0].metadata.at("tazu_rpc.server_id"), "srv-1");

  auto limited = Build(Base().max_externalized_response_bytes(100));
  // The result is an optional error, empty when the total is acceptable. The limit is inclusive:
  // 100 of 100 passes and 101 does not.
  EXPECT_FALSE(externalised_total_check(*limited, 100, "m"));
  EXPECT_EQ(externalised_total_check(*limited, 101, "m")->message,
            "Externalised payload exceeds max_externalized_response_bytes (101 > 100) for method m");
  // No limit is configured on this state, so even 1073741824 bytes pass.
  EXPECT_FALSE(externalised_total_check(*state, 1 << 30, "m"));
}

TEST(HttpAuthFailure, AnswersAndLogEvents) {
  auto proxied = Build(Base().proxy_proof_required(true).credential_headers({"x-forwarded-user"}));
  auto metadata = auth::oauth::OAuthResourceMetadata::New("https://api.example");
  auto oauth = Build(Base().oauth_resource_metadata(metadata));
  auto plain = Build(Base());
  // Attaches a reason to an error. Rows that skip this helper exercise the fallback, where the
  // reason is derived from the error type.
  auto with_reason = [](const char* type, const char* message, auth::AuthFailureReason reason) {
    RpcError e(type, message);
    e.auth_reason = reason;
    return e;
  };
  RpcError unavailable_12("AuthUnavailableError", "down");
  unavailable_12.retry_after_seconds = 12;

  struct Case {
    const char* name;
    // Not owned: the shared pointers above keep the states alive for the whole test. The address
    // also serves as identity, telling the assertions which configuration a row uses.
    const HttpState* state;
    RpcError error;
    uint16_t status;
    const char* body;
    const char* level_message;
    const char* failure_class;
  };
  // The header list in the hint joins the proof header, required by this state, with the
  // configured credential header, in that order.
  const std::string hint =
      "This service only accepts requests that arrive through its configured reverse proxy, which "
      "must set the tazu-proxy-proof, x-forwarded-user header(s). A rejection here is at least as "
      "likely to be a proxy misconfiguration as a bad credential — check that the proxy is "
      "forwarding them before re-issuing credentials.";
  // Must outlive the table, since its row stores only the `c_str()` pointer.
  const std::string proxied_body =
      "{\"error\":\"unauthorized\",\"reason\":\"insufficient_scope\",\"detail\":\"\",\"proxy_hint\":\"" +
      hint + "\"}";
  // An error's message reaches the client only when it carries a reason. "no", "down" and "boom"
  // never appear in an expected body. Without a reason, PermissionError maps to
  // `insufficient_scope` and ValueError to the general `unauthorized`, both with a blank detail.
  std::vector<Case> cases = {
      {"rejected with reason", plain.get(),
       with_reason("PermissionError", "presented application credential was not accepted",
                   auth::AuthFailureReason::kInvalidCredential),
       401,
       "{\"error\":\"unauthorized\",\"reason\":\"invalid_credential\",\"detail\":\"presented "
       "application credential was not accepted\"}",
       "request authentication rejected", "rejected"},
      {"permission without reason", plain.get(), RpcError("PermissionError", "no"), 401,
       "{\"error\":\"unauthorized\",\"reason\":\"insufficient_scope\",\"detail\":\"\"}",
       "request authentication rejected", "rejected"},
      {"value without reason", oauth.get(), RpcError("ValueError", "no"), 401,
       "{\"error\":\"unauthorized\",\"reason\":\"unauthorized\",\"detail\":\"\"}",
       "request authentication rejected", "rejected"},
      {"expired", plain.get(),
       with_reason("PermissionError", "token expired", auth::AuthFailureReason::kExpiredCredential), 401,
       "{\"error\":\"unauthorized\",\"reason\":\"expired_credential\",\"detail\":\"token expired\"}",
       "request authentication rejected", "rejected"},
      {"proxied", proxied.get(), RpcError("PermissionError", "no"), 401, proxied_body.c_str(),
       "request authentication rejected", "rejected"},
      {"unavailable", oauth.get(), RpcError("AuthUnavailableError", "down"), 503,
       "authentication service unavailable", "authentication unavailable", "unavailable"},
      {"unavailable 12", plain.get(), unavailable_12, 503, "authentication service unavailable",
       "authentication unavailable", "unavailable"},
      {"failed", oauth.get(), RpcError("RuntimeError", "boom"), 500,
       "internal error during authentication", "authentication callback errored", "failed"},
  };
  for (const Case& c : cases) {
    // Opened anew for each row, so the count of one below covers this answer alone.
    logging::ScopedCapture capture;
    HttpResponse response = auth_failure_response(*c.state, c.error);
    EXPECT_EQ(response.status, c.status) << c.name;
    EXPECT_EQ(std::string(response.body.begin(), response.body.end()), c.body) << c.name;
    const auto events = capture.sink().WithMessage(c.level_message);
    ASSERT_EQ(events.size(), 1u) << c.name;
    EXPECT_EQ(events[0].target, "tazu_rpc.http");
    EXPECT_EQ(*events[0].field("failure_class"), c.failure_class) << c.name;
    EXPECT_EQ(*events[0].field("message"), c.level_message);
    // The level follows who has to act on it: a refused credential is routine information, an
    // unavailable service a warning, and a failing callback an error.
    const logging::Level level = c.status == 503   ? logging::Level::kWarn
                                 : c.status == 500 ? logging::Level::kError
                                                   : logging::Level::kInfo;
    EXPECT_EQ(events[0].level, level) << c.name;
    // The challenge needs both OAuth metadata and a 401. The 503 and 500 rows that use the OAuth
    // state check that it is not sent with other failures.
    const bool has_challenge = c.state == oauth.get() && c.status == 401;
    EXPECT_EQ(response.headers.first("www-authenticate"),
              has_challenge ? std::optional<std::string_view>(*oauth->oauth_challenge) : std::nullopt)
        << c.name;
    if (c.status == 401) {
      EXPECT_EQ(response.headers.first("cache-control"), "no-store");
      EXPECT_EQ(response.headers.first("content-type"), "application/json");
      EXPECT_EQ(response.headers.contains("tazu-auth-proxy-required"), c.state == proxied.get());
      EXPECT_TRUE(response.headers.contains("tazu-auth-reason"));
    } else {
      EXPECT_FALSE(response.headers.contains("tazu-auth-reason"));
      EXPECT_EQ(response.headers.first("content-type"), "text/plain; charset=utf-8");
    }
    if (c.status == 503) {
      // The error's own delay is used when it has one, here 12; otherwise the answer falls back to
      // 5 seconds.
      EXPECT_EQ(response.headers.first("retry-after"), c.error.retry_after_seconds ? "12" : "5");
    } else {
      EXPECT_FALSE(response.headers.contains("retry-after"));
    }
  }
}

TEST(HttpAuthFailure, JsonStringLiteral) {
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {"a\"b\\c\x01", "\"a\\\"b\\\\c\\u0001\""},
      {"\b\f\t\n\r\x1f\x7f", "\"\\u0008\\u000c\\t\\n\\r\\u001f\x7f\""},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"", "\"\""},
      // Invalid UTF-8: one U+FFFD per ill-formed sequence.
      {"a\xFFz", "\"a\xEF\xBF\xBDz\""},
      {"\xC3", "\"\xEF\xBF\xBD\""},
      {"\xE2\x82z", "\"\xEF\xBF\xBDz\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // a surrogate
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                  // overlong
  };
  for (const Case& c : cases) EXPECT_EQ(json_string_literal(c.text), c.expected) << c.text;
  // The detail goes through the same repair of invalid bytes, so the body stays valid JSON. With
  // no proxy hint the key is left out altogether, not written as null.
  EXPECT_EQ(unauthorized_body(auth::AuthFailureReason::kMissingCredential, "d\xFF", std::nullopt),
            "{\"error\":\"unauthorized\",\"reason\":\"missing_credential\",\"detail\":\"d\xEF\xBF\xBD\"}");
}

}  // namespace
}  // namespace tazu_rpc::http
