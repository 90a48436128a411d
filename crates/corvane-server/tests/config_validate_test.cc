// Validation of read configurations: each rule at, below and above its
// bounds, the rules of combination, and for each rule a case where an
// earlier failing rule wins. Configurations are built in code from one valid
// base and one change per case.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "corvane_server/config/config.h"

namespace corvane_server::config {
namespace {

using corvane_protocol::JsonOptionValue;
using corvane_protocol::WireOption;

// Passes every rule: authentication required, one static token, one target.
Config Base() {
  // Fields not set here keep their defaults, and many cases lean on those. For example,
  // max_sessions defaults to 1024, which is why a per-principal limit of 1024 passes further down
  // and 1025 is refused. Changing such a default breaks cases that never mention the field.
  Config config;
  config.auth.static_bearer_tokens = {{"token-0123456789", "alice"}};
  // The name matters beyond this function: Iroh() lists "main" as a public target and the
  // permission cases refer to it, so renaming it here would turn those cases into unknown-target
  // errors.
  config.targets["main"] = TargetConfig{.driver = "sqlite"};
  return config;
}

// The text must be an address that parses, because the result is dereferenced without a check. Use
// it for literals in the cases, not for testing the parser's refusals.
ListenAddress Address(std::string_view text) { return *ParseListenAddress(text); }

// The audience here is a single string, while other cases put a list in the same field, so both
// shapes are exercised. The principal claim and refresh interval stay at their defaults, which
// have to be non-blank and positive for the plain "jwt" case to pass.
JwtAuthConfig Jwt() {
  return JwtAuthConfig{.issuer = "https://issuer.example",
                       .audience = {std::string("api")},
                       .jwks_url = "https://issuer.example/jwks"};
}
// Sets just the resource and the client id. The secrets, device-code settings, servers and scopes
// stay unset, and the plain "oauth" case shows that this much is enough.
OAuthConfig OAuth() { return OAuthConfig{.resource = "https://api.example", .client_id = "cli"}; }
// JWT instead of static tokens.
void UseJwt(Config& c) {
  // Base() has a static token, and tokens beside JWT settings are refused with kBoth. Without this
  // clear, the cases built on UseJwt or UseOAuth would stop at that message and never reach the
  // rule they are about.
  c.auth.static_bearer_tokens.clear();
  c.auth.jwt = Jwt();
}
// Goes through UseJwt because auth.oauth without auth.jwt is refused before the OAuth values are
// looked at.
void UseOAuth(Config& c) {
  UseJwt(c);
  c.auth.oauth = OAuth();
}
// The public target alone meets the access rule that applies while authentication is required, so
// a case that wants to break that rule has to clear public_targets. The stream limits stay at
// their defaults; the per-connection one is 64, as the 64 and 63 cases below show.
IrohConfig Iroh() {
  return IrohConfig{.issuer = "iroh", .secret_key_file = "key", .public_targets = {"main"}};
}
// Used by two ordering cases, each of which then blanks one field so that the storage block has a
// fault to compete with another rule.
ExternalStorageConfig Storage() {
  return ExternalStorageConfig{.endpoint = "https://s3.example.com", .bucket = "b"};
}
// The value is the same for each option because the option rules tested here are about keys:
// blank, repeated, or also offered to clients.
WireOption Option(std::string key) {
  return WireOption{std::move(key), JsonOptionValue::String("v")};
}
// Makes a key of the right length for an Iroh endpoint ID, so that a case can break one property
// at a time: Id('a') is valid, Id('g') fails on its digits alone, and cutting or adding one
// character fails on length alone.
std::string Id(char c) { return std::string(64, c); }

// One row of a test table. The change is applied to a fresh Base(), and expected is the complete
// message, not a fragment. A std::function lets a row pass either a lambda or a named helper such
// as UseJwt.
struct Case {
  std::string_view name;
  std::function<void(Config&)> change;
  std::string expected;  // empty: passes
};

// Runs the rows in order, naming the current one in failure output through SCOPED_TRACE. It
// returns void because the ASSERT inside it needs that.
void Check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, so no change carries over into the next one.
    Config config = Base();
    c.change(config);
    auto valid = config.validate();
    if (c.expected.empty()) {
      // The streamed operand is evaluated only when the expectation fails, so error() is not
      // called on a configuration that passed.
      EXPECT_TRUE(valid.has_value()) << valid.error();
    } else {
      // This has to be an ASSERT: the next line reads error(), which exists only on a refusal.
      // When it fires it leaves Check, so the rows after it in the same table do not run.
      ASSERT_FALSE(valid.has_value());
      // Compares the whole text, so rewording a message in the validator means changing it here
      // too. This is also how the ordering cases tell which of two broken rules was reported.
      EXPECT_EQ(valid.error(), c.expected);
    }
  }
}

const std::string kNoTarget = "configuration must define at least one target";
const std::string kTtl = "server.session_ttl_seconds must be positive";
const std::string kBindPositive = "server.max_bind_bytes must be positive";
const std::string kLimits = "all session, statement, and result limits must be positive";
const std::string kPerPrincipal = "max_sessions_per_principal must not exceed max_sessions";
const std::string kOneOrigin = "server.cors_origins must name exactly one origin";
// A lone star is refused with or without authentication; only the message differs. This is the
// text while authentication is required, and kStarUnsupported is the one once it is turned off.
const std::string kStarWithAuth =
    "server.cors_origins = \"*\" cannot be combined with require_authentication; list the allowed "
    "origins explicitly";
const std::string kStarUnsupported =
    "server.cors_origins = \"*\" is not supported: the HTTP listener always authenticates; list the "
    "allowed origins explicitly";
std::string HttpOutside(std::string_view address) {
  return "refusing plaintext HTTP listener " + std::string(address) +
         " outside loopback; terminate TLS in front of a loopback listener or set "
         "server.allow_insecure_remote=true to acknowledge the risk";
}

// The "beats" cases break two rules at once and expect the message of the earlier one. Together
// they fix this order: targets, session ttl, reap interval; then body before bind, bind before
// external storage, storage before the session limits, limits before the per-principal comparison,
// that before CORS, and CORS before the listen address. Moving a check in the validator across one
// of these steps fails a case here.
TEST(ConfigValidate, ServerRules) {
  Check({
      {"base passes", [](Config&) {}, ""},
      {"no targets", [](Config& c) { c.targets.clear(); }, kNoTarget},
      {"no targets beats a zero ttl",
       [](Config& c) {
         c.targets.clear();
         c.server.session_ttl_seconds = 0;
       },
       kNoTarget},
      {"ttl 0", [](Config& c) { c.server.session_ttl_seconds = 0; }, kTtl},
      {"ttl 1", [](Config& c) { c.server.session_ttl_seconds = 1; }, ""},
      {"reap 0", [](Config& c) { c.server.session_reap_interval_seconds = 0; },
       "server.session_reap_interval_seconds must be positive"},
      {"ttl beats reap",
       [](Config& c) {
         c.server.session_ttl_seconds = 0;
         c.server.session_reap_interval_seconds = 0;
       },
       kTtl},
      {"value bound 0", [](Config& c) { c.server.max_value_bytes = 0; },
       "server.max_value_bytes must be positive"},
      {"request timeout 0", [](Config& c) { c.server.request_timeout_seconds = 0; },
       "server.request_timeout_seconds must be positive"},
      {"driver timeout 0", [](Config& c) { c.server.driver_operation_timeout_seconds = 0; },
       "server.driver_operation_timeout_seconds must be positive"},
      {"grace 0", [](Config& c) { c.server.shutdown_grace_seconds = 0; },
       "server.shutdown_grace_seconds must be positive"},
      {"body 0", [](Config& c) { c.server.max_request_body_bytes = 0; },
       "server.max_request_body_bytes must be positive"},
      {"body 0 beats bind 0",
       [](Config& c) {
         c.server.max_request_body_bytes = 0;
         c.server.max_bind_bytes = 0;
       },
       "server.max_request_body_bytes must be positive"},
      {"bind 0", [](Config& c) { c.server.max_bind_bytes = 0; }, kBindPositive},
      {"request budget below one message",
       [](Config& c) { c.server.max_request_memory_bytes = c.server.max_request_body_bytes - 1; },
       "server.max_request_memory_bytes must be at least server.max_request_body_bytes"},
      {"request budget of one message",
       [](Config& c) { c.server.max_request_memory_bytes = c.server.max_request_body_bytes; }, ""},
      {"disk bound 0", [](Config& c) { c.server.max_disk_bytes = 0; },
       "server.max_disk_bytes must be positive"},
      {"disk bound 1", [](Config& c) { c.server.max_disk_bytes = 1; }, ""},
      {"bind at the signed maximum", [](Config& c) { c.server.max_bind_bytes = INT64_MAX; }, ""},
      {"bind one above", [](Config& c) { c.server.max_bind_bytes = uint64_t{INT64_MAX} + 1; },
       "server.max_bind_bytes must not exceed 9223372036854775807"},
      {"bind at the unsigned maximum", [](Config& c) { c.server.max_bind_bytes = UINT64_MAX; },
       "server.max_bind_bytes must not exceed 9223372036854775807"},
      {"bind beats storage",
       [](Config& c) {
         // The largest accepted value is INT64_MAX, 9223372036854775807; the row for one above it
         // adds 1 in uint64_t, since the sum would overflow a signed type. The blank bucket below
         // is the second fault, which must stay unreported.
         c.server.max_bind_bytes = UINT64_MAX;
         c.external_storage = Storage();
         c.external_storage->bucket = "";
       },
       "server.max_bind_bytes must not exceed 9223372036854775807"},
      {"storage beats limits",
       [](Config& c) {
         c.external_storage = Storage();
         // A single space is refused with the "must not be empty" text, so whitespace alone counts
         // as empty for the region.
         c.external_storage->region = " ";
         c.server.max_sessions = 0;
       },
       "external_storage.region must not be empty"},
      {"max_sessions 0", [](Config& c) { c.server.max_sessions = 0; }, kLimits},
      {"per principal 0", [](Config& c) { c.server.max_sessions_per_principal = 0; }, kLimits},
      {"statements 0", [](Config& c) { c.server.max_statements_per_session = 0; }, kLimits},
      {"results 0", [](Config& c) { c.server.max_results_per_session = 0; }, kLimits},
      {"per principal equal", [](Config& c) { c.server.max_sessions_per_principal = 1024; }, ""},
      {"per principal above", [](Config& c) { c.server.max_sessions_per_principal = 1025; }, kPerPrincipal},
      {"limits beat per principal",
       [](Config& c) {
         // 2000 is above the default max_sessions of 1024, so this breaks the comparison rule,
         // while the zero below breaks the positive-limits rule. The latter is reported.
         c.server.max_sessions_per_principal = 2000;
         c.server.max_results_per_session = 0;
       },
       kLimits},
      {"per principal beats cors",
       [](Config& c) {
         c.server.max_sessions_per_principal = 2000;
         // Set but empty is a fault; Base() leaves the field alone and passes. So the empty string
         // is not a way to say "no origin".
         c.server.cors_origins = "";
       },
       kPerPrincipal},
      {"one origin", [](Config& c) { c.server.cors_origins = "https://app.example"; }, ""},
      {"one origin with spaces",
       [](Config& c) { c.server.cors_origins = "  https://app.example \t"; }, ""},
      {"empty origin", [](Config& c) { c.server.cors_origins = ""; }, kOneOrigin},
      {"blank origin", [](Config& c) { c.server.cors_origins = "\xE3\x80\x80 \xC2\xA0"; }, kOneOrigin},
      {"two origins", [](Config& c) { c.server.cors_origins = "https://a,https://b"; }, kOneOrigin},
      {"trailing comma", [](Config& c) { c.server.cors_origins = "https://a,"; }, kOneOrigin},
      {"star with authentication", [](Config& c) { c.server.cors_origins = "*"; }, kStarWithAuth},
      {"spaced star with authentication", [](Config& c) { c.server.cors_origins = " * "; }, kStarWithAuth},
      {"comma beats star", [](Config& c) { c.server.cors_origins = "*,"; }, kOneOrigin},
      {"star without authentication",
       [](Config& c) {
         // Turning authentication off does not make the star acceptable. It moves the case from
         // kStarWithAuth to the other message, which says that the HTTP listener authenticates
         // regardless.
         c.server.require_authentication = false;
         c.server.cors_origins = "*";
       },
       kStarUnsupported},
      {"spaced star without authentication",
       [](Config& c) {
         c.server.require_authentication = false;
         // A tab stands before the star and a UTF-8 em space after it. The value still counts as a
         // lone star, so trimming covers Unicode whitespace as well as ASCII.
         c.server.cors_origins = "\t*\xE2\x80\x83";
       },
       kStarUnsupported},
      {"star beats the listener",
       [](Config& c) {
         c.server.require_authentication = false;
         c.server.cors_origins = "*";
         // This address would be refused by itself as plaintext outside loopback, which makes the
         // case show that the CORS check comes first.
         c.server.listen = Address("0.0.0.0:80");
       },
       kStarUnsupported},
      {"star inside an origin", [](Config& c) { c.server.cors_origins = "https://*.example"; }, ""},
      {"listen 0.0.0.0", [](Config& c) { c.server.listen = Address("0.0.0.0:8080"); },
       HttpOutside("0.0.0.0:8080")},
      {"listen 0.0.0.0 allowed",
       [](Config& c) {
         c.server.listen = Address("0.0.0.0:8080");
         // The flag is the sole difference from the refused case before it, so it alone lifts the
         // loopback rule for the HTTP listener.
         c.server.allow_insecure_remote = true;
       },
       ""},
      {"listen 127.255.0.1", [](Config& c) { c.server.listen = Address("127.255.0.1:1"); }, ""},
      {"listen [::1]", [](Config& c) { c.server.listen = Address("[::1]:8080"); }, ""},
      {"listen mapped loopback",
       [](Config& c) { c.server.listen = Address("[::ffff:127.0.0.1]:8080"); },
       HttpOutside("[::ffff:127.0.0.1]:8080")},
      {"listen with zone, RFC 5952 form",
       [](Config& c) { c.server.listen = Address("[FE80:0:0::0:1%3]:9"); }, HttpOutside("[fe80::1%3]:9")},
      {"listen [::]", [](Config& c) { c.server.listen = Address("[::]:1"); }, HttpOutside("[::]:1")},
  });
}

// One message stands for two conditions, an empty trust domain list and a zero handshake timeout,
// so each has its own case below.
const std::string kMtls = "TCP mTLS requires at least one trust domain and a positive handshake timeout";
const std::string kTcpAuth = "authenticated raw TCP requires tcp.tls with mandatory client certificates";
std::string TcpOutside(std::string_view address) {
  return "refusing plaintext TCP listener " + std::string(address) +
         " outside loopback; configure tcp.tls or set tcp.allow_insecure=true to acknowledge the risk";
}
// One-letter values are enough: the case that uses this block unchanged passes, so the test needs
// no certificate files. The handshake timeout is left at its default, which must be positive for
// that case to pass.
TcpTlsConfig Tls() {
  return TcpTlsConfig{.server_certificate_chain = "c",
                      .server_private_key = "k",
                      .client_ca = "a",
                      .trust_domains = {"example.org"}};
}

TEST(ConfigValidate, TcpRules) {
  Check({
      {"plaintext loopback with authentication",
       [](Config& c) { c.tcp = TcpConfig{.listen = Address("127.0.0.1:9")}; }, kTcpAuth},
      {"plaintext loopback without authentication",
       [](Config& c) {
         // Needed for the pass: the same loopback listener with authentication still on is refused
         // in the case above with kTcpAuth.
         c.server.require_authentication = false;
         c.tcp = TcpConfig{.listen = Address("127.0.0.1:9")};
       },
       ""},
      {"plaintext 0.0.0.0", [](Config& c) { c.tcp = TcpConfig{.listen = Address("0.0.0.0:9")}; },
       TcpOutside("0.0.0.0:9")},
      {"plaintext mapped loopback",
       [](Config& c) { c.tcp = TcpConfig{.listen = Address("[::ffff:127.0.0.1]:9")}; },
       TcpOutside("[::ffff:127.0.0.1]:9")},
      {"insecure allowed, authentication still applies",
       [](Config& c) { c.tcp = TcpConfig{.listen = Address("0.0.0.0:9"), .allow_insecure = true}; },
       kTcpAuth},
      {"http listener beats tcp",
       [](Config& c) {
         // A private network address is not loopback, so both listeners break their own address
         // rule here, and the HTTP one is reported.
         c.server.listen = Address("10.0.0.1:80");
         c.tcp = TcpConfig{.listen = Address("0.0.0.0:9")};
       },
       HttpOutside("10.0.0.1:80")},
      {"tls with a trust domain on any address",
       [](Config& c) { c.tcp = TcpConfig{.listen = Address("0.0.0.0:9"), .tls = Tls()}; }, ""},
      {"tls without trust domains",
       [](Config& c) {
         c.tcp = TcpConfig{.listen = Address("127.0.0.1:9"), .tls = Tls()};
         c.tcp->tls->trust_domains.clear();
       },
       kMtls},
      {"tls handshake 0",
       [](Config& c) {
         c.tcp = TcpConfig{.listen = Address("127.0.0.1:9"), .tls = Tls()};
         // Zero is refused and the next case accepts 1, which fixes the lower bound. The trust
         // domain from Tls() stays, so the timeout is the one fault.
         c.tcp->tls->handshake_timeout_seconds = 0;
       },
       kMtls},
      {"tls handshake 1",
       [](Config& c) {
         c.tcp = TcpConfig{.listen = Address("127.0.0.1:9"), .tls = Tls()};
         c.tcp->tls->handshake_timeout_seconds = 1;
       },
       ""},
      {"tcp beats iroh",
       [](Config& c) {
         c.tcp = TcpConfig{.listen = Address("127.0.0.1:9")};
         c.iroh = Iroh();
         // The TCP listener is plaintext with authentication on, and the issuer is blank.
         // Reporting kTcpAuth shows that the TCP block is checked before the Iroh block.
         c.iroh->issuer = "";
       },
       kTcpAuth},
  });
}

// Covers both halves of an entry, a malformed endpoint ID and a blank principal, so the message
// alone does not say which half was wrong.
const std::string kIrohPrincipals =
    "Iroh principal keys must be 64 lowercase hex endpoint IDs and principals must not be blank";
const std::string kIrohLimits =
    "Iroh stream limits must be positive and the per-connection limit must not exceed the global limit";
const std::string kIrohTargets =
    "Iroh public targets must name configured targets; wildcards are not supported";

// The order fixed here: issuer before access; connection idle timeout, stream idle timeout, public
// targets, stream limits, then principals; and the Iroh block before authentication. The lower
// bound for both idle timeouts and both stream limits is 1, since zero is refused.
TEST(ConfigValidate, IrohRules) {
  Check({
      {"iroh with a public target", [](Config& c) { c.iroh = Iroh(); }, ""},
      {"blank issuer",
       [](Config& c) {
         c.iroh = Iroh();
         c.iroh->issuer = " \n";
       },
       "Iroh issuer must not be blank"},
      {"issuer beats access",
       [](Config& c) {
         c.iroh = Iroh();
         c.iroh->issuer = "";
         // With the public target gone and no principals set, nobody has access, which is a fault
         // of its own while authentication is required. The blank issuer is still the one
         // reported.
         c.iroh->public_targets.clear();
       },
       "Iroh issuer must not be blank"},
      {"no access with authentication",
       [](Config& c) {
         c.iroh = Iroh();
         c.iroh->public_targets.clear();
       },
       "authenticated Iroh requires endpoint-to-principal mappings or explicit public targets"},
      {"no access without authentication",
       [](Config& c) {
         // The access rule depends on this flag: without required authentication, an Iroh block
         // with neither principals nor public targets passes.
         c.server.require_authentication = false;
         c.iroh = Iroh();
         c.iroh->public_targets.clear();
       },
       ""},
      {"principals only",
       [](Config& c) {
         c.iroh = Iroh();
         c.iroh->public_targets.clear();
         // Each entry pairs an endpoint ID with the principal it stands for. One valid mapping
         // meets the access rule without a public target.
         c.iroh->principals = {{Id('a'), "peer"}};
       },
       ""},
      {"connection idle 0",
       [](Config& c) {
         c.iroh = Iroh();
         c.iroh->connection_idle_timeout_seconds = 0;
       },
       "iroh.connection_idle_timeout_seconds must be positive"},
      {"connection idle beats stream idle",
       [](Config& c) {
         c.iroh = Iroh();
         c.iroh->connection_idle_timeout_seconds = 0;
         c.iroh->stream_idle_timeout_seconds = 0;
       },
       "iroh.connection_idle_timeout_seconds must be positive"},
      {"stream idle 0",
       [](Config& c) {
         c.iroh = Iroh();
         c.iroh->stream_idle_timeout_seconds = 0;
       },
       "iroh.stream_idle_timeout_seconds must be positive"},
      {"idle timeouts 1",
       [](Config& c) {
         c.iroh = Iroh();
         c.iroh->stream_idle_timeout_seconds = 1;
         c.iroh->connection_idle_timeout_seconds = 1;
       },
       ""},
      {"wildcard public target",
       [](Config& c) {
         c.iroh = Iroh();
         // The star is refused even beside a configured name. Target permissions differ: there "*"
         // is accepted.
         c.iroh->public_targets = {"main", "*"};
       },
       kIrohTargets},
      {"unknown public target",
       [](Config& c) {
         c.iroh = Iroh();
         // Target names are matched exactly, so "Main" does not find the configured "main".
         c.iroh->public_targets = {"Main"};
       },
       kIrohTargets},
      {"stream idle beats targets",
       [](Config& c) {
         c.iroh = Iroh();
         c.iroh->stream_idle_timeout_seconds = 0;
         c.iroh->public_targets = {"*"};
       },
       "iroh.stream_idle_timeout_seconds must be positive"},
      {"streams 0",
       [](Config& c) {
         c.iroh = Iroh();
         // Zero breaks both parts of this rule, since the default per-connection limit of 64 also
         // exceeds it. The next case sets the per-connection limit to zero, which exceeds nothing,
         // and so tests the positive part by itself.
         c.iroh->max_active_streams = 0;
       },
       kIrohLimits},
      {"per connection 0",
       [](Config& c) {
         c.iroh = Iroh();
         c.iroh->max_active_streams_per_connection = 0;
       },
       kIrohLimits},
      {"per connection equal",
       [](Config& c) {
         c.iroh = Iroh();
         // Equal to the default per-connection limit of 64, so the comparison allows equality. The
         // next case goes down to 63, where 64 is above the global limit and is refused.
         c.iroh->max_active_streams = 64;
       },
       ""},
      {"per connection above",
       [](Config& c) {
         c.iroh = Iroh();
         c.iroh->max_active_streams = 63;
       },
       kIrohLimits},
      {"targets beat limits",
       [](Config& c) {
         c.iroh = Iroh();
         c.iroh->public_targets = {"*"};
         c.iroh->max_active_streams = 0;
       },
       kIrohTargets},
      {"principal key upper-case digit",
       [](Config& c) {
         c.iroh = Iroh();
         // Replaces one character at index 10, so the key keeps its 64 characters and stays valid
         // hex apart from letter case. It shows that one upper-case digit is enough for a refusal.
         c.iroh->principals = {{Id('a').replace(10, 1, "A"), "peer"}};
       },
       kIrohPrincipals},
      {"principal key 63",
       [](Config& c) {
         c.iroh = Iroh();
         // Dropping the first character leaves 63; the next case appends one for 65. With '0'
         // repeated, length is the one thing wrong.
         c.iroh->principals = {{Id('0').substr(1), "p"}};
       },
       kIrohPrincipals},
      {"principal key 65",
       [](Config& c) {
         c.iroh = Iroh();
         c.iroh->principals = {{Id('0') + "0", "p"}};
       },
       kIrohPrincipals},
      {"principal key not hex",
       [](Config& c) {
         c.iroh = Iroh();
         c.iroh->principals = {{Id('g'), "p"}};
       },
       kIrohPrincipals},
      {"blank principal",
       [](Config& c) {
         c.iroh = Iroh();
         // The principal is a lone Unicode line separator, which counts as blank although it is
         // not an ASCII space.
         c.iroh->principals = {{Id('f'), "\xE2\x80\xA8"}};
       },
       kIrohPrincipals},
      {"limits beat principals",
       [](Config& c) {
         c.iroh = Iroh();
         c.iroh->max_active_streams = 0;
         c.iroh->principals = {{"x", ""}};
       },
       kIrohLimits},
      {"iroh beats auth",
       [](Config& c) {
         c.iroh = Iroh();
         c.iroh->principals = {{"x", "p"}};
         // Base() still has its static token, so adding JWT would give kBoth; the bad principal
         // key is reported first.
         c.auth.jwt = Jwt();
       },
       kIrohPrincipals},
  });
}

const std::string kBoth = "configure either static bearer tokens or JWT authentication, not both";
const std::string kNoAuth =
    "authentication is required but no static bearer tokens or JWT provider are configured";
const std::string kBlankToken = "static bearer tokens and principals must not be blank";
const std::string kOAuthNeedsJwt = "auth.oauth requires auth.jwt to validate the tokens it advertises";
const std::string kJwtBlank = "JWT issuer, audience, JWKS URL, and principal claim must not be blank";
const std::string kJwtHttps = "JWT issuer and JWKS URL must use HTTPS";
const std::string kResource = "auth.oauth.resource must be an absolute http(s) URL";
const std::string kServersHttps = "auth.oauth authorization servers must use HTTPS";
const std::string kChallenge =
    "auth.oauth values must not contain quotes, backslashes or control characters";
const std::string kDeviceBlank = "auth.oauth device-code client settings must not be blank when set";

// Order fixed by the cases: tokens together with JWT, blank tokens, OAuth without JWT; then within
// JWT the blank check, HTTPS and refresh interval; then within OAuth the resource, client id,
// authorization servers, client secret, blank device settings, device secret without id, and the
// character check; permissions come last. A row that breaks a late rule must satisfy the earlier
// ones, or it gets their message.
TEST(ConfigValidate, AuthenticationRules) {
  Check({
      {"tokens and jwt", [](Config& c) { c.auth.jwt = Jwt(); }, kBoth},
      {"blank tokens and jwt",
       [](Config& c) {
         // An entry with blank halves still counts as static tokens being configured, so adding
         // JWT gives kBoth and not kBlankToken.
         c.auth.static_bearer_tokens = {{"", ""}};
         c.auth.jwt = Jwt();
       },
       kBoth},
      {"nothing with authentication", [](Config& c) { c.auth.static_bearer_tokens.clear(); }, kNoAuth},
      {"nothing without authentication",
       [](Config& c) {
         c.auth.static_bearer_tokens.clear();
         c.server.require_authentication = false;
       },
       ""},
      {"blank token",
       [](Config& c) {
         c.auth.static_bearer_tokens = {{" ", "alice"}};
       },
       kBlankToken},
      {"blank principal",
       [](Config& c) {
         c.auth.static_bearer_tokens = {{"tok", "\t"}};
       },
       kBlankToken},
      {"both beats blank",
       [](Config& c) {
         c.auth.static_bearer_tokens = {{" ", "alice"}};
         c.auth.jwt = Jwt();
       },
       kBoth},
      {"oauth without jwt", [](Config& c) { c.auth.oauth = OAuth(); }, kOAuthNeedsJwt},
      {"blank token beats oauth without jwt",
       [](Config& c) {
         c.auth.static_bearer_tokens = {{"", "x"}};
         c.auth.oauth = OAuth();
       },
       kBlankToken},
      {"oauth without jwt skips the oauth rules",
       [](Config& c) { c.auth.oauth = OAuthConfig{.resource = "ftp://x", .client_id = ""}; }, kOAuthNeedsJwt},
      {"jwt", UseJwt, ""},
      {"jwt blank issuer",
       [](Config& c) {
         UseJwt(c);
         c.auth.jwt->issuer = " ";
       },
       kJwtBlank},
      {"jwt empty audience list",
       [](Config& c) {
         UseJwt(c);
         // An empty audience list is treated like a blank one, with the same message.
         c.auth.jwt->audience = {std::vector<std::string>{}};
       },
       kJwtBlank},
      {"jwt blank audience value",
       [](Config& c) {
         UseJwt(c);
         // One blank value spoils the list even beside a good one. The blank here is U+0085, a
         // control character that counts as whitespace.
         c.auth.jwt->audience = {std::vector<std::string>{"api", "\xC2\x85"}};
       },
       kJwtBlank},
      {"jwt blank jwks",
       [](Config& c) {
         UseJwt(c);
         c.auth.jwt->jwks_url = "";
       },
       kJwtBlank},
      {"jwt blank claim",
       [](Config& c) {
         UseJwt(c);
         c.auth.jwt->principal_claim = " ";
       },
       kJwtBlank},
      {"jwt upper-case prefix",
       [](Config& c) {
         UseJwt(c);
         c.auth.jwt->issuer = "HTTPS://issuer.example";
       },
       kJwtHttps},
      {"jwt leading space",
       [](Config& c) {
         UseJwt(c);
         // Surrounding whitespace is not trimmed before the prefix check; with the space in front,
         // the value no longer starts with https.
         c.auth.jwt->issuer = " https://issuer.example";
       },
       kJwtHttps},
      {"jwt http jwks",
       [](Config& c) {
         UseJwt(c);
         c.auth.jwt->jwks_url = "http://issuer.example/jwks";
       },
       kJwtHttps},
      {"blank beats https",
       [](Config& c) {
         UseJwt(c);
         c.auth.jwt->issuer = "http://i";
         c.auth.jwt->principal_claim = "";
       },
       kJwtBlank},
      {"jwt refresh 0",
       [](Config& c) {
         UseJwt(c);
         c.auth.jwt->refresh_interval_seconds = 0;
       },
       "JWT refresh interval must be positive"},
      {"https beats refresh",
       [](Config& c) {
         UseJwt(c);
         c.auth.jwt->jwks_url = "j";
         c.auth.jwt->refresh_interval_seconds = 0;
       },
       kJwtHttps},
      {"oauth", UseOAuth, ""},
      {"oauth upper-case http resource",
       [](Config& c) {
         UseOAuth(c);
         // Plain http is accepted for the resource, and in upper case, unlike the JWT URLs and the
         // authorization servers, which need https.
         c.auth.oauth->resource = "HTTP://api.example/x";
       },
       ""},
      {"oauth resource without host",
       [](Config& c) {
         UseOAuth(c);
         // The scheme is right, but there is no host after it, so the value is not an absolute URL
         // for this rule. The cases after it cover another scheme, a relative path and mailto.
         c.auth.oauth->resource = "https://";
       },
       kResource},
      {"oauth ftp resource",
       [](Config& c) {
         UseOAuth(c);
         c.auth.oauth->resource = "ftp://api.example";
       },
       kResource},
      {"oauth relative resource",
       [](Config& c) {
         UseOAuth(c);
         c.auth.oauth->resource = "/api";
       },
       kResource},
      {"oauth mailto resource",
       [](Config& c) {
         UseOAuth(c);
         c.auth.oauth->resource = "mailto:a@b";
       },
       kResource},
      {"refresh beats resource",
       [](Config& c) {
         UseOAuth(c);
         c.auth.jwt->refresh_interval_seconds = 0;
         c.auth.oauth->resource = "x";
       },
       "JWT refresh interval must be positive"},
      {"oauth blank client",
       [](Config& c) {
         UseOAuth(c);
         c.auth.oauth->client_id = " ";
       },
       "auth.oauth.client_id must not be blank"},
      {"resource beats client",
       [](Config& c) {
         UseOAuth(c);
         c.auth.oauth->resource = "x";
         c.auth.oauth->client_id = "";
       },
       kResource},
      {"oauth http server",
       [](Config& c) {
         UseOAuth(c);
         // One http entry is enough to refuse the list, whatever its position relative to good
         // ones.
         c.auth.oauth->authorization_servers = {"https://a", "http://b"};
       },
       kServersHttps},
      {"oauth https servers",
       [](Config& c) {
         UseOAuth(c);
         c.auth.oauth->authorization_servers = {"https://a", "https://b"};
       },
       ""},
      {"client beats servers",
       [](Config& c) {
         UseOAuth(c);
         c.auth.oauth->client_id = "";
         c.auth.oauth->authorization_servers = {"http://b"};
       },
       "auth.oauth.client_id must not be blank"},
      {"oauth blank secret",
       [](Config& c) {
         UseOAuth(c);
         // Set to an empty string is not the same as unset: OAuth() leaves the secret unset and
         // passes, while this is refused.
         c.auth.oauth->client_secret = "";
       },
       "auth.oauth.client_secret must not be blank when set"},
      {"servers beat secret",
       [](Config& c) {
         UseOAuth(c);
         c.auth.oauth->authorization_servers = {"b"};
         c.auth.oauth->client_secret = "";
       },
       kServersHttps},
      {"oauth blank device id",
       [](Config& c) {
         UseOAuth(c);
         c.auth.oauth->device_code_client_id = " ";
       },
       kDeviceBlank},
      {"oauth device secret without id",
       [](Config& c) {
         UseOAuth(c);
         c.auth.oauth->device_code_client_secret = "s";
       },
       "auth.oauth.device_code_client_secret requires device_code_client_id"},
      {"oauth blank device secret without id",
       [](Config& c) {
         UseOAuth(c);
         // Both device rules are broken: the secret is blank and has no id beside it. The blank
         // check answers first, whereas the non-blank secret above reaches the pairing rule.
         c.auth.oauth->device_code_client_secret = "";
       },
       kDeviceBlank},
      {"secret beats device id",
       [](Config& c) {
         UseOAuth(c);
         c.auth.oauth->client_secret = " ";
         c.auth.oauth->device_code_client_id = " ";
       },
       "auth.oauth.client_secret must not be blank when set"},
      {"quote in the resource",
       [](Config& c) {
         UseOAuth(c);
         c.auth.oauth->resource = "https://api.example/\"x";
       },
       kChallenge},
      {"backslash in a scope",
       [](Config& c) {
         UseOAuth(c);
         c.auth.oauth->scopes = {"read", "a\\b"};
       },
       kChallenge},
      {"CR LF in the client id",
       [](Config& c) {
         UseOAuth(c);
         // The value is not blank, so it gets past the client id rule and is refused later for its
         // carriage return and line feed.
         c.auth.oauth->client_id = "cli\r\nX-Injected: 1";
       },
       kChallenge},
      {"quote in the client secret",
       [](Config& c) {
         UseOAuth(c);
         c.auth.oauth->client_secret = "s\"ecret";
       },
       kChallenge},
      {"control in the device id",
       [](Config& c) {
         UseOAuth(c);
         // DEL, 0x7F, counts as a control character. The id stands without a device secret and
         // still reaches this check, so the pairing rule works one way: a secret needs an id, but
         // an id needs no secret.
         c.auth.oauth->device_code_client_id = "d\x7F";
       },
       kChallenge},
      {"C1 control in the device secret",
       [](Config& c) {
         UseOAuth(c);
         // The id is there to satisfy the pairing rule. Without it the case would stop at the
         // "requires device_code_client_id" message before the secret's characters are examined.
         c.auth.oauth->device_code_client_id = "d";
         c.auth.oauth->device_code_client_secret = "s\xC2\x85";
       },
       kChallenge},
      {"device pairing beats the challenge check",
       [](Config& c) {
         UseOAuth(c);
         c.auth.oauth->device_code_client_secret = "s\"";
       },
       "auth.oauth.device_code_client_secret requires device_code_client_id"},
      {"challenge check beats permissions",
       [](Config& c) {
         UseOAuth(c);
         c.auth.oauth->scopes = {"\t"};
         c.auth.target_permissions = {{"", {}}};
       },
       kChallenge},
      {"values outside the challenge are not checked",
       [](Config& c) {
         UseOAuth(c);
         // Quotes are accepted here, so resource_name is left out of the character check. The
         // scopes below show that the check itself permits spaces and accented letters and refuses
         // quotes, backslashes and controls.
         c.auth.oauth->resource_name = "The \"API\"";
         c.auth.oauth->scopes = {"read write", "caf\xC3\xA9"};
       },
       ""},
      {"oauth device pair",
       [](Config& c) {
         UseOAuth(c);
         c.auth.oauth->device_code_client_id = "d";
         c.auth.oauth->device_code_client_secret = "s";
         c.auth.oauth->client_secret = "c";
       },
       ""},
  });
}

// Permissions are checked before targets. Within a target the order is database options,
// connection options, init statements, the client database allowlist, then the client connection
// allowlist. Messages name the target, and for a repeat also the key.
TEST(ConfigValidate, PermissionAndTargetRules) {
  Check({
      {"star only",
       [](Config& c) {
         c.auth.target_permissions = {{"alice", {"*"}}};
       },
       ""},
      {"known and star",
       [](Config& c) {
         // Repeated names and a star beside explicit names are accepted in permissions, unlike the
         // option lists, where a repeat is refused.
         c.auth.target_permissions = {{"alice", {"main", "*", "main"}}};
       },
       ""},
      {"blank principal",
       [](Config& c) {
         c.auth.target_permissions = {{" ", {"main"}}};
       },
       "target permission principals must not be blank"},
      {"empty list",
       [](Config& c) {
         // The leading space does not make the principal blank, and it is not trimmed. The message
         // prints the name as given, hence the two spaces before "alice" in the expected text.
         c.auth.target_permissions = {{" alice", {}}};
       },
       "target permission for  alice must not be empty"},
      {"unknown target",
       [](Config& c) {
         // Two names are unknown, and the first in list order, Main, is the one reported.
         c.auth.target_permissions = {{"alice", {"main", "Main", "x"}}};
       },
       "target permission for alice references unknown target Main"},
      {"jwt rules beat permissions",
       [](Config& c) {
         UseJwt(c);
         c.auth.jwt->refresh_interval_seconds = 0;
         c.auth.target_permissions = {{"", {}}};
       },
       "JWT refresh interval must be positive"},
      {"permissions beat targets",
       [](Config& c) {
         c.auth.target_permissions = {{"alice", {}}};
         c.targets["main"].driver = "";
       },
       "target permission for alice must not be empty"},
      {"blank target name", [](Config& c) { c.targets[" "] = TargetConfig{.driver = "d"}; },
       "target names and driver names must not be blank"},
      {"blank driver", [](Config& c) { c.targets["main"].driver = "\xE3\x80\x80"; },
       "target names and driver names must not be blank"},
      {"blank database key",
       [](Config& c) {
         c.targets["main"].database_options = {Option("a"), Option(" ")};
       },
       "target main has a blank database option key"},
      {"repeated database key",
       [](Config& c) {
         c.targets["main"].database_options = {Option("uri"), Option("x"), Option("uri")};
       },
       "target main repeats database option uri"},
      {"repeat checked before a later blank",
       [](Config& c) {
         // Blank and repeat are checked together, entry by entry. Here the second "a" is reached
         // before the empty key, so the repeat is reported; the next case swaps the order and gets
         // the blank message. Two separate passes over the list would fail one of the two.
         c.targets["main"].database_options = {Option("a"), Option("a"), Option("")};
       },
       "target main repeats database option a"},
      {"blank checked before a later repeat",
       [](Config& c) {
         c.targets["main"].database_options = {Option("a"), Option(""), Option("a")};
       },
       "target main has a blank database option key"},
      {"repeat is exact",
       [](Config& c) {
         // Keys are compared as written: neither letter case nor a trailing space is folded away,
         // so these are three distinct keys.
         c.targets["main"].database_options = {Option("a"), Option("A"), Option("a ")};
       },
       ""},
      {"same key in both lists",
       [](Config& c) {
         c.targets["main"].database_options = {Option("k")};
         // Repeats are sought within one list, so the same key may be set once for the database
         // and once for the connection.
         c.targets["main"].connection_options = {Option("k")};
       },
       ""},
      {"repeated connection key",
       [](Config& c) {
         c.targets["main"].connection_options = {Option("k"), Option("k")};
       },
       "target main repeats connection option k"},
      {"database beats connection",
       [](Config& c) {
         c.targets["main"].database_options = {Option("")};
         c.targets["main"].connection_options = {Option("k"), Option("k")};
       },
       "target main has a blank database option key"},
      {"blank init statement",
       [](Config& c) {
         c.targets["main"].init_statements = {"SELECT 1", "\n"};
       },
       "target main has a blank init statement"},
      {"connection key beats init",
       [](Config& c) {
         c.targets["main"].connection_options = {Option(" ")};
         c.targets["main"].init_statements = {""};
       },
       "target main has a blank connection option key"},
      {"all and allowlist",
       [](Config& c) {
         c.targets["main"].allow_client_database_options = true;
         // Allowing all options and listing some contradict each other, so the pair is refused
         // even though the list by itself would be valid.
         c.targets["main"].allowed_client_database_options = {"x"};
       },
       "target main enables all client database options and also defines an allowlist"},
      {"init beats allowlist",
       [](Config& c) {
         c.targets["main"].init_statements = {""};
         c.targets["main"].allow_client_database_options = true;
         c.targets["main"].allowed_client_database_options = {"x"};
       },
       "target main has a blank init statement"},
      {"blank allowed",
       [](Config& c) {
         c.targets["main"].allowed_client_database_options = {"a", " "};
       },
       "target main has a blank allowed client database option"},
      {"repeated allowed",
       [](Config& c) {
         c.targets["main"].allowed_client_database_options = {"a", "b", "a"};
       },
       "target main repeats allowed client database option a"},
      {"allowed server-controlled",
       [](Config& c) {
         c.targets["main"].database_options = {Option("uri")};
         // An option that the server sets itself may not also be left to clients. "x" is fine and
         // "uri" collides with the configured option, so the message names "uri".
         c.targets["main"].allowed_client_database_options = {"x", "uri"};
       },
       "target main marks server-controlled database option uri as client-settable"},
      {"allowed own connection key",
       [](Config& c) {
         c.targets["main"].connection_options = {Option("adbc.connection.autocommit")};
         c.targets["main"].allowed_client_connection_options = {"adbc.connection.autocommit"};
       },
       "target main marks server-controlled connection option adbc.connection.autocommit as client-settable"},
      {"allowed database key of the other kind",
       [](Config& c) {
         c.targets["main"].connection_options = {Option("k")};
         // The collision is looked for within the same kind of option: "k" is set for the
         // connection, so clients may still be allowed to set "k" for the database.
         c.targets["main"].allowed_client_database_options = {"k"};
       },
       ""},
      {"connection all and allowlist",
       [](Config& c) {
         c.targets["main"].allow_client_connection_options = true;
         c.targets["main"].allowed_client_connection_options = {"x"};
       },
       "target main enables all client connection options and also defines an allowlist"},
      {"database allowlist beats connection",
       [](Config& c) {
         c.targets["main"].allowed_client_database_options = {""};
         c.targets["main"].allowed_client_connection_options = {"", ""};
       },
       "target main has a blank allowed client database option"},
      {"repeated allowed connection",
       [](Config& c) {
         c.targets["main"].allowed_client_connection_options = {"x", "x"};
       },
       "target main repeats allowed client connection option x"},
  });
}

// The other tests call validate() directly. This one goes through from_toml, to show that loading
// applies the same rules and passes on their message.
TEST(ConfigValidate, LoadingValidates) {
  auto empty = Config::from_toml("");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(*empty.error().message(), kNoTarget);
  auto empty_targets = Config::from_toml("[targets]\n");
  // A targets table that is present but empty gives the same message as one that is absent.
  EXPECT_EQ(*empty_targets.error().message(), kNoTarget);
  // The document defines no tokens and no JWT, so authentication has to be turned off for it to
  // load. A target needs no more than its driver.
  auto ok = Config::from_toml(
      "[server]\nrequire_authentication = false\n[targets.main]\ndriver = \"sqlite\"\n");
  EXPECT_TRUE(ok.has_value());
}

}  // namespace
}  // namespace corvane_server::config
