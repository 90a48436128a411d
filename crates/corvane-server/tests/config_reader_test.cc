// Reading configuration texts into records: every kind at its bounds, key
// order, array forms, option records, audience forms and free-key tables.
// Expected offsets come from a marker in the text (the first occurrence of a
// quoted substring), never from a written number.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <type_traits>

#include "config/reader.h"
#include "corvane_server/config/config.h"
#include "corvane_server/session/manager.h"

namespace corvane_server::config {
namespace {

using reader::FaultKind;

static_assert(std::is_same_v<TargetMap, session::TargetMap>,
              "the configuration holds the map the session manager takes");

// The section is left open at the end, so a key appended to this text belongs to [targets.main].
// Several rows below rely on that to add option lists or an unknown key.
constexpr std::string_view kTarget = "[targets.main]\ndriver = \"sqlite\"\n";

// One text that must be refused, with its place and kind. The text is an owned string because some
// rows join kTarget or a run of digits to a literal; the views point at literals, which outlive
// the table.
struct FaultCase {
  std::string_view name;
  std::string text;
  // When a row is added, make sure that the marker does not also occur earlier in the text. In the
  // repeated-key row, "listen" alone would find the first, correct line, so the marker runs on to
  // the port digit 2, which the second line alone has.
  std::string_view marker;  // the faulty place starts at its first occurrence
  FaultKind kind;
};

std::string Quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// The rows also fix which place counts as faulty. A wrong or out-of-range value is reported at the
// value, and an unknown key at the key. A missing key is reported at the section's header, or at
// the opening brace of an inline table. Incomplete or mismatched option records are reported at
// the brace of the record, not at the bad field, while an option key that is not a text is
// reported at its own value.
std::vector<FaultCase> FaultCases() {
  // With several faults in one text, the first in sorted key order wins, not the first in the
  // file. With "zeta = 1" and then "auth = 3", the report is about the 3, since auth sorts before
  // zeta; likewise max_sessions = -6 is reported before the earlier line session_ttl_seconds = -5.
  // Faults of keys that are present come before a missing key: [tcp] with only "bogus" reports
  // bogus, not the absent listen.
  return {
      // Kinds at their bounds.
      {"u32 one above", "[server]\ncors_max_age_seconds = 4294967296\n", "4294967296",
       FaultKind::kOutOfRange},
      {"u32 minus one", "[server]\ncors_max_age_seconds = -1\n", "-1", FaultKind::kOutOfRange},
      {"u64 one above", "[server]\nmax_bind_bytes = 18446744073709551616\n", "1844", FaultKind::kOutOfRange},
      {"beyond 128 bits", "[server]\nshutdown_grace_seconds = " + std::string(45, '9') + "\n",
       "999", FaultKind::kOutOfRange},
      {"size minus one", "[server]\nmax_sessions = -1\n", "-1", FaultKind::kOutOfRange},
      {"whole float", "[server]\nsession_ttl_seconds = 3600.0\n", "3600.0", FaultKind::kWrongKind},
      {"digits as text", "[server]\nsession_ttl_seconds = \"3600\"\n", "\"3600\"", FaultKind::kWrongKind},
      {"boolean for integer", "[server]\nsession_ttl_seconds = true\n", "true", FaultKind::kWrongKind},
      {"text spelling false", "[server]\nrequire_authentication = \"false\"\n", "\"false\"",
       FaultKind::kWrongKind},
      {"integer for boolean", "[server]\nrequire_authentication = 0\n", "0\n", FaultKind::kWrongKind},
      {"local time for integer", "[server]\nsession_ttl_seconds = 07:32:00\n", "07:32",
       FaultKind::kWrongKind},
      {"local date as a table of texts", "[auth]\nstatic_bearer_tokens = 1979-05-27\n", "1979",
       FaultKind::kWrongKind},
      {"offset date-time for text", "[iroh]\nissuer = 1979-05-27T07:32:00Z\nsecret_key_file = \"k\"\n",
       "1979", FaultKind::kWrongKind},
      {"text for a list",
       "[tcp]\nlisten = \"127.0.0.1:1\"\n[tcp.tls]\nserver_certificate_chain = \"c\"\n"
       "server_private_key = \"k\"\nclient_ca = \"a\"\ntrust_domains = \"example.org\"\n",
       "\"example.org\"", FaultKind::kWrongKind},
      {"number inside a list",
       "[iroh]\nissuer = \"i\"\nsecret_key_file = \"k\"\npublic_targets = [\"a\", 7]\n", "7]",
       FaultKind::kWrongKind},
      {"text for a section", "server = \"x\"\n", "\"x\"", FaultKind::kWrongKind},
      {"integer for a section", "server = 5\n", "5", FaultKind::kWrongKind},
      {"array for targets", "targets = []\n", "[]", FaultKind::kWrongKind},
      {"text for a target", "targets = { main = \"x\" }\n", "\"x\"", FaultKind::kWrongKind},
      // Keys.
      {"unknown root key first", "zeta = 1\n", "zeta", FaultKind::kUnknownKey},
      {"misspelt key", "[server]\nlistn = \"127.0.0.1:1\"\n", "listn", FaultKind::kUnknownKey},
      {"capitalised key", "[server]\nListen = \"127.0.0.1:1\"\n", "Listen", FaultKind::kUnknownKey},
      {"singular cors_origin", "[server]\ncors_origin = \"https://a\"\n", "cors_origin",
       FaultKind::kUnknownKey},
      {"auth sorts before zeta", "zeta = 1\nauth = 3\n", "3", FaultKind::kWrongKind},
      {"auth before server before zeta", "zeta = 1\n[server]\nlistn = 1\n[auth]\njwt = 5\n", "5\n",
       FaultKind::kWrongKind},
      {"server before zeta", "zeta = 1\n[server]\nlistn = 1\n", "listn", FaultKind::kUnknownKey},
      {"max_sessions before session_ttl_seconds",
       "[server]\nsession_ttl_seconds = -5\nmax_sessions = -6\n", "-6", FaultKind::kOutOfRange},
      {"two-byte character before the fault", "# caf\xC3\xA9\nzeta = 1\n", "zeta", FaultKind::kUnknownKey},
      {"present-key fault before missing key", "[tcp]\nbogus = 1\n", "bogus", FaultKind::kUnknownKey},
      {"tcp without listen", "[tcp]\nallow_insecure = true\n", "[tcp]", FaultKind::kMissingKey},
      {"inline tcp without listen", "tcp = { allow_insecure = true }\n", "{", FaultKind::kMissingKey},
      {"tls without client_ca",
       "[tcp]\nlisten = \"127.0.0.1:1\"\n[tcp.tls]\n"
       "server_certificate_chain = \"c\"\nserver_private_key = \"k\"\ntrust_domains = []\n",
       "[tcp.tls]", FaultKind::kMissingKey},
      {"tls extra key",
       "[tcp]\nlisten = \"127.0.0.1:1\"\n[tcp.tls]\nserver_certificate_chain = \"c\"\n"
       "server_private_key = \"k\"\nclient_ca = \"a\"\ntrust_domains = []\nciphers = 1\n",
       "ciphers", FaultKind::kUnknownKey},
      {"empty iroh", "[iroh]\n", "[iroh]", FaultKind::kMissingKey},
      {"iroh misspelt limit", "[iroh]\nissuer = \"i\"\nsecret_key_file = \"k\"\nmax_streams = 3\n",
       "max_streams", FaultKind::kUnknownKey},
      {"iroh negative limit", "[iroh]\nissuer = \"i\"\nsecret_key_file = \"k\"\nmax_active_streams = -1\n",
       "-1", FaultKind::kOutOfRange},
      {"jwt without audience", "[auth.jwt]\nissuer = \"https://i\"\njwks_url = \"https://j\"\n",
       "[auth.jwt]", FaultKind::kMissingKey},
      {"jwt fractional refresh",
       "[auth.jwt]\nissuer = \"i\"\naudience = \"a\"\njwks_url = \"j\"\n"
       "refresh_interval_seconds = 1.5\n",
       "1.5", FaultKind::kWrongKind},
      {"jwks_uri spelling", "[auth.jwt]\nissuer = \"i\"\naudience = \"a\"\njwks_uri = \"j\"\n",
       "jwks_uri", FaultKind::kUnknownKey},
      {"oauth without client_id", "[auth.oauth]\nresource = \"https://r\"\n", "[auth.oauth]",
       FaultKind::kMissingKey},
      {"target without driver", "[targets.main]\nentrypoint = \"e\"\n", "[targets.main]",
       FaultKind::kMissingKey},
      {"target singular init_statement", std::string(kTarget) + "init_statement = \"x\"\n",
       "init_statement", FaultKind::kUnknownKey},
      {"storage without endpoint or bucket", "[external_storage]\n", "[external_storage]",
       FaultKind::kMissingKey},
      {"syntax: repeated key", "[server]\nlisten = \"127.0.0.1:1\"\nlisten = \"127.0.0.1:2\"\n",
       "listen = \"127.0.0.1:2", FaultKind::kSyntax},
      // Free-key tables.
      {"principal value an integer",
       "[iroh]\nissuer = \"i\"\nsecret_key_file = \"k\"\n"
       "[iroh.principals]\nabc = 12\n",
       "12", FaultKind::kWrongKind},
      {"dotted key in principals",
       "[iroh]\nissuer = \"i\"\nsecret_key_file = \"k\"\n"
       "[iroh.principals]\nab.cd = \"x\"\n",
       "ab.cd", FaultKind::kWrongKind},
      {"permission list holding a table", "[auth.target_permissions]\nalice = [{}]\n", "{}",
       FaultKind::kWrongKind},
      // Array forms.
      {"tcp array of one", "tcp = [\"127.0.0.1:9000\"]\n", "[", FaultKind::kArrayTooShort},
      {"tls array of three", "tcp = [\"127.0.0.1:9000\", false, [\"c\", \"k\", \"a\"]]\n", "[\"c\"",
       FaultKind::kArrayTooShort},
      {"jwt array of two", "[auth]\njwt = [\"https://i\", \"a\"]\n", "[\"https", FaultKind::kArrayTooShort},
      {"oauth array of eight", "[auth]\noauth = [\"r\", \"c\", [], [], \"n\", false, \"s\", \"d\"]\n",
       "[\"r\"", FaultKind::kArrayTooShort},
      {"iroh array of nine", "iroh = [\"i\", \"k\", \"e\", {}, [], false, 1, 1, 1]\n", "[",
       FaultKind::kArrayTooShort},
      {"target array of one", "[targets]\nmain = [\"sqlite\"]\n", "[\"sqlite", FaultKind::kArrayTooShort},
      {"storage array of five", "external_storage = [\"e\", \"b\", \"r\", \"p\", \"a\"]\n", "[",
       FaultKind::kArrayTooShort},
      {"array element of the wrong kind", "server = [5]\n", "5", FaultKind::kWrongKind},
      {"second element of the wrong kind", "server = [\"127.0.0.1:1\", \"60\"]\n", "\"60\"",
       FaultKind::kWrongKind},
      // Option records.
      {"option without key",
       std::string(kTarget) + "database_options = [{ type = \"string\", value = \"x\" }]\n",
       "{ type", FaultKind::kOptionValue},
      {"option without type", std::string(kTarget) + "database_options = [{ key = \"k\", value = \"x\" }]\n",
       "{ key", FaultKind::kOptionValue},
      {"option without value",
       std::string(kTarget) + "database_options = [{ key = \"k\", type = \"string\" }]\n", "{ key",
       FaultKind::kOptionValue},
      {"option kind capitalised",
       std::string(kTarget) + "database_options = [{ key = \"k\", type = \"String\", value = \"x\" }]\n",
       "{ key", FaultKind::kOptionValue},
      {"option kind integer",
       std::string(kTarget) + "database_options = [{ key = \"k\", type = \"integer\", value = 1 }]\n",
       "{ key", FaultKind::kOptionValue},
      {"option type table of two kinds",
       std::string(kTarget) +
           "database_options = [{ key = \"k\", type = { int = {}, double = {} }, value = 1 }]\n",
       "{ key", FaultKind::kOptionValue},
      {"option type table with a value",
       std::string(kTarget) + "database_options = [{ key = \"k\", type = { int = 1 }, value = 1 }]\n",
       "{ key", FaultKind::kOptionValue},
      {"option type empty table",
       std::string(kTarget) + "database_options = [{ key = \"k\", type = {}, value = 1 }]\n",
       "{ key", FaultKind::kOptionValue},
      {"int from a float",
       std::string(kTarget) + "connection_options = [{ key = \"k\", type = \"int\", value = 5.0 }]\n",
       "{ key", FaultKind::kOptionValue},
      {"int beyond 64 bits",
       std::string(kTarget) +
           "connection_options = [{ key = \"k\", type = \"int\", value = 9223372036854775808 }]\n",
       "{ key", FaultKind::kOptionValue},
      {"string from an integer",
       std::string(kTarget) + "database_options = [{ key = \"k\", type = \"string\", value = 5 }]\n",
       "{ key", FaultKind::kOptionValue},
      {"double from a text",
       std::string(kTarget) + "database_options = [{ key = \"k\", type = \"double\", value = \"5\" }]\n",
       "{ key", FaultKind::kOptionValue},
      {"option that is a text", std::string(kTarget) + "database_options = [\"k=v\"]\n", "\"k=v\"",
       FaultKind::kWrongKind},
      {"option key an integer",
       std::string(kTarget) + "database_options = [{ key = 5, type = \"string\", value = \"x\" }]\n",
       "5,", FaultKind::kWrongKind},
      {"second option of a list faulty",
       std::string(kTarget) + "database_options = [{ key = \"a\", type = \"int\", value = 1 }, { key = \"b\" }]\n",
       "{ key = \"b", FaultKind::kOptionValue},
      // Audience.
      {"audience integer", "[auth.jwt]\nissuer = \"i\"\naudience = 5\njwks_url = \"j\"\n", "5",
       FaultKind::kAudience},
      {"audience boolean", "[auth.jwt]\nissuer = \"i\"\naudience = true\njwks_url = \"j\"\n",
       "true", FaultKind::kAudience},
      {"audience date-time", "[auth.jwt]\nissuer = \"i\"\naudience = 1979-05-27\njwks_url = \"j\"\n",
       "1979", FaultKind::kAudience},
      {"audience inline table", "[auth.jwt]\nissuer = \"i\"\naudience = { a = \"b\" }\njwks_url = \"j\"\n",
       "{", FaultKind::kAudience},
      {"audience text and number", "[auth.jwt]\nissuer = \"i\"\naudience = [\"a\", 1]\njwks_url = \"j\"\n",
       "[\"a\"", FaultKind::kAudience},
      {"audience beyond 64 bits",
       "[auth.jwt]\nissuer = \"i\"\naudience = 18446744073709551616\n"
       "jwks_url = \"j\"\n",
       "1844", FaultKind::kOutOfRange},
  };
}

// Runs each row through both entry points: the reader, which gives kind and offset, and
// Config::from_toml, which gives the public message. Both must agree on the byte.
TEST(ConfigReader, FaultsAreReportedAtTheirPlace) {
  for (const FaultCase& c : FaultCases()) {
    // The trace carries the whole text, so a failure in this loop shows which row and which input
    // it belongs to.
    SCOPED_TRACE(std::string(c.name) + "\n" + c.text);
    const size_t offset = c.text.find(c.marker);
    // A marker that is not in its text is a mistake in the row. Stopping here keeps npos from
    // being compared as if it were an expected offset.
    ASSERT_NE(offset, std::string::npos) << "marker " << c.marker;
    auto read = reader::ParseConfig(c.text);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind, c.kind) << read.error().description;
    // The reader's offset is optional. Comparing it with a plain number also fails when no offset
    // was recorded, so no separate check is needed.
    EXPECT_EQ(read.error().offset, offset) << read.error().description;

    auto loaded = Config::from_toml(c.text);
    ASSERT_FALSE(loaded.has_value());
    // The message is reached through a pointer that can be null, so it is checked before the next
    // statement dereferences it.
    ASSERT_NE(loaded.error().message(), nullptr);
    // The public text is the same for every fault kind in the table and differs only in the
    // offset. A misspelt key and a negative limit therefore read alike to the user.
    EXPECT_EQ(*loaded.error().message(),
              "invalid configuration syntax or field type at byte " + std::to_string(offset));
  }
}

// Offsets count bytes, not characters. In the plain text zeta starts at byte 7; in the accented
// one it starts at 10, because "# caf" takes 5 bytes, the two accented letters take 4 and the
// newline takes 1.
TEST(ConfigReader, TwoByteCharacterMovesThePositionByTwo) {
  auto plain = reader::ParseConfig("# cafe\nzeta = 1\n");
  auto accented = reader::ParseConfig("# caf\xC3\xA9\xC3\xA9\nzeta = 1\n");
  ASSERT_FALSE(plain.has_value());
  ASSERT_FALSE(accented.has_value());
  EXPECT_EQ(*accented.error().offset, *plain.error().offset + 3);  // é (2) + é (2) - e (1)
}

// One text that must be accepted, with a function that inspects the resulting configuration. A row
// needs to check just the fields it is about.
struct ReadCase {
  std::string_view name;
  std::string text;
  // Returns void because the ASSERT macros need that. A failed ASSERT inside leaves this function
  // alone, and the loop in the test goes on with the next row.
  std::function<void(const Config&)> check;
};

// Array forms follow their own minimum lengths, which can exceed the number of required keys in
// the table form. An iroh table needs two keys, yet its array needs ten elements: nine are refused
// among the fault rows and ten are accepted here. A jwt array needs three and a storage array six;
// elements beyond the minimum take their defaults when left out. A server array is accepted with
// two elements.
std::vector<ReadCase> ReadCases() {
  return {
      {"empty file: every default", "",
       [](const Config& c) {
         // Compares the whole record first, then pins the numbers one by one. Without the literal
         // values below, a changed default would alter both sides of this comparison and pass
         // unnoticed.
         EXPECT_EQ(c.server, ServerConfig::Default());
         EXPECT_EQ(c.server.listen.ToString(), "127.0.0.1:8080");
         EXPECT_TRUE(c.server.require_authentication);
         EXPECT_EQ(c.server.session_ttl_seconds, 3600u);
         EXPECT_EQ(c.server.session_reap_interval_seconds, 30u);
         EXPECT_EQ(c.server.request_timeout_seconds, 300u);
         // By default the driver gets 270 seconds, 30 fewer than the whole request's 300.
         EXPECT_EQ(c.server.driver_operation_timeout_seconds, 270u);
         EXPECT_EQ(c.server.shutdown_grace_seconds, 30u);
         // This is 65 MiB, one MiB more than the 64 MiB default of max_bind_bytes on the next
         // line.
         EXPECT_EQ(c.server.max_request_body_bytes, 68157440u);
         EXPECT_EQ(c.server.max_bind_bytes, 67108864u);
         EXPECT_EQ(c.server.max_sessions, 1024u);
         EXPECT_EQ(c.server.max_sessions_per_principal, 32u);
         EXPECT_EQ(c.server.max_statements_per_session, 64u);
         EXPECT_EQ(c.server.max_results_per_session, 64u);
         EXPECT_EQ(c.server.max_read_ahead_bytes, 536870912u);
         EXPECT_EQ(c.server.max_value_bytes, 67108864u);
         // Eight messages of the largest size; the disk bound follows the
         // free space at start-up.
         EXPECT_EQ(RequestMemoryBytes(c.server), 8 * 68157440u);
         EXPECT_FALSE(c.server.max_disk_bytes);
         EXPECT_FALSE(c.server.cors_origins);
         EXPECT_FALSE(c.server.cors_max_age_seconds);
         EXPECT_EQ(c.auth, AuthConfig{});
         // The three sections are optional records. The joined condition is false only when none
         // of them is present.
         EXPECT_FALSE(c.tcp || c.iroh || c.external_storage);
         EXPECT_TRUE(c.targets.empty());
       }},
      {"empty sections are the defaults", "[server]\n[auth]\n[targets]\n",
       [](const Config& c) { EXPECT_EQ(c, Config{}); }},
      {"integer bounds and notations",
       "[server]\ncors_max_age_seconds = 4294967295\nmax_bind_bytes = 18446744073709551615\n"
       "session_ttl_seconds = 0xE10\nrequest_timeout_seconds = 0o7020\n"
       "shutdown_grace_seconds = 0b111000010000\ndriver_operation_timeout_seconds = 3_600\n"
       "session_reap_interval_seconds = -0\nmax_sessions = 0\n",
       [](const Config& c) {
         // The largest 32-bit value. One more, 4294967296, is among the fault rows, so the two
         // tables together hold the bound from both sides.
         EXPECT_EQ(c.server.cors_max_age_seconds, 4294967295u);
         EXPECT_EQ(c.server.max_bind_bytes, UINT64_MAX);
         // The four notations in the text all spell 3600: 0xE10 is 14*256 + 16, 0o7020 is 7*512 +
         // 2*8, 0b111000010000 is 2048 + 1024 + 512 + 16, and 3_600 has a digit separator.
         EXPECT_EQ(c.server.session_ttl_seconds, 3600u);
         EXPECT_EQ(c.server.request_timeout_seconds, 3600u);
         EXPECT_EQ(c.server.shutdown_grace_seconds, 3600u);
         EXPECT_EQ(c.server.driver_operation_timeout_seconds, 3600u);
         // The text says -0. The sign alone does not make a value negative, so an unsigned field
         // takes it as zero, whereas -1 is out of range.
         EXPECT_EQ(c.server.session_reap_interval_seconds, 0u);
         // A written zero is kept and is not taken to mean "use the default", which would be 1024.
         EXPECT_EQ(c.server.max_sessions, 0u);
       }},
      {"server array of two", "server = [\"127.0.0.1:9000\", 60]\n",
       [](const Config& c) {
         // Starts from the defaults and changes the two fields that the array gives by position.
         // Comparing whole records then also shows that the fields after the second element kept
         // their defaults.
         ServerConfig expected;
         expected.listen = *ParseListenAddress("127.0.0.1:9000");
         expected.session_ttl_seconds = 60;
         EXPECT_EQ(c.server, expected);
       }},
      {"server array: the read-ahead budget seventeenth, the value bound eighteenth, the request budget "
       "and the disk bound after it, a twenty-first element of any kind ignored",
       "server = [\"127.0.0.1:1\", 1, 2, false, true, 3, 4, 5, 6, 7, 8, 9, 10, 11, \"o\", 12, 13, "
       "14, 15, 16, 1979-05-27]\n",
       [](const Config& c) {
         // The fourteenth element. Array elements are matched by position, so a field inserted in
         // the middle of the record would shift all later ones. The integers in the text rise by
         // one along the array, which makes such a shift visible: this field would hold 10 or 12
         // instead of 11.
         EXPECT_EQ(c.server.max_results_per_session, 11u);
         EXPECT_EQ(c.server.cors_origins, "o");
         EXPECT_EQ(c.server.cors_max_age_seconds, 12u);
         EXPECT_EQ(c.server.max_read_ahead_bytes, 13u);
         EXPECT_EQ(c.server.max_value_bytes, 14u);
         EXPECT_EQ(c.server.max_request_memory_bytes, 15u);
         EXPECT_EQ(c.server.max_disk_bytes, 16u);
       }},
      {"read-ahead budget, zero included", "[server]\nmax_read_ahead_bytes = 0\n",
       [](const Config& c) { EXPECT_EQ(c.server.max_read_ahead_bytes, 0u); }},
      {"tcp and tls as arrays; handshake defaults",
       "tcp = [\"127.0.0.1:9000\", true, [\"c\", \"k\", \"a\", [\"example.org\"]]]\n",
       [](const Config& c) {
         // Both levels are optional and are dereferenced below, so the check must end this row's
         // function if either is absent.
         ASSERT_TRUE(c.tcp && c.tcp->tls);
         EXPECT_TRUE(c.tcp->allow_insecure);
         EXPECT_EQ(c.tcp->tls->client_ca, "a");
         EXPECT_EQ(c.tcp->tls->trust_domains, std::vector<std::string>{"example.org"});
         // The tls array in the text has four elements. The timeout is the fifth, so it falls back
         // to its default here; the next row supplies it as 9.
         EXPECT_EQ(c.tcp->tls->handshake_timeout_seconds, 5u);
       }},
      {"tls array: extras of any kind ignored",
       "tcp = [\"127.0.0.1:1\", false, [\"c\", \"k\", \"a\", [], 9, 1979-05-27, {x = 1}]]\n",
       [](const Config& c) { EXPECT_EQ(c.tcp->tls->handshake_timeout_seconds, 9u); }},
      {"tcp table",
       "[tcp]\nlisten = \"[::1]:7000\"\n[tcp.tls]\nserver_certificate_chain = \"\"\n"
       "server_private_key = \"k\"\nclient_ca = \"a\"\ntrust_domains = []\n"
       "handshake_timeout_seconds = 0\n",
       [](const Config& c) {
         EXPECT_EQ(c.tcp->listen.ToString(), "[::1]:7000");
         EXPECT_FALSE(c.tcp->allow_insecure);
         // An empty text is accepted and kept. The reader checks the kind of this value, not
         // whether it names a usable file.
         EXPECT_EQ(c.tcp->tls->server_certificate_chain, "");
         EXPECT_TRUE(c.tcp->tls->trust_domains.empty());
         // Zero is stored as written, in place of the default 5.
         EXPECT_EQ(c.tcp->tls->handshake_timeout_seconds, 0u);
       }},
      {"iroh with only its required keys", "[iroh]\nissuer = \"i\"\nsecret_key_file = \"k\"\n",
       [](const Config& c) {
         // Fields not named here take their defaults, so the comparison covers every other iroh
         // setting at once.
         IrohConfig expected{.issuer = "i", .secret_key_file = "k"};
         EXPECT_EQ(*c.iroh, expected);
         EXPECT_EQ(c.iroh->max_active_streams, 1024u);
         EXPECT_EQ(c.iroh->max_active_streams_per_connection, 64u);
       }},
      {"iroh array of ten", "iroh = [\"i\", \"k\", \"e\", { \"\" = \"p\" }, [\"main\"], true, 2, 1, 0, 7]\n",
       [](const Config& c) {
         EXPECT_EQ(c.iroh->endpoint_info_file, std::filesystem::path("e"));
         // An empty quoted key is a valid TOML key, and free-key tables keep it as an ordinary
         // entry.
         EXPECT_EQ(c.iroh->principals.at(""), "p");
         EXPECT_TRUE(c.iroh->disable_relays);
         // The last two elements of the array are 0 and 7. Since they differ, swapping the two
         // idle timeouts would fail here.
         EXPECT_EQ(c.iroh->stream_idle_timeout_seconds, 0u);
         EXPECT_EQ(c.iroh->connection_idle_timeout_seconds, 7u);
       }},
      {"auth tables and jwt defaults",
       "[auth.static_bearer_tokens]\n\"\" = \"nobody\"\n\" tok \" = \"alice\"\n"
       "[auth.target_permissions]\nalice = [\"main\", \"main\", \"*\"]\nbob = []\n"
       "[auth.jwt]\nissuer = \"https://i\"\naudience = \"api\"\njwks_url = \"https://j\"\n"
       "leeway_seconds = 0\n",
       [](const Config& c) {
         EXPECT_EQ(c.auth.static_bearer_tokens.at(""), "nobody");
         // Keys are kept byte for byte. The spaces around the token are part of it, so a lookup of
         // "tok" without them would find nothing.
         EXPECT_EQ(c.auth.static_bearer_tokens.at(" tok "), "alice");
         // The list keeps its order and its repeats, and "*" is stored as plain text at this
         // stage.
         EXPECT_EQ(c.auth.target_permissions.at("alice"),
                   (std::vector<std::string>{"main", "main", "*"}));
         EXPECT_TRUE(c.auth.target_permissions.at("bob").empty());
         const JwtAuthConfig& jwt = *c.auth.jwt;
         // A single text and a list are both read through values(), so code using the audience
         // need not know which form was written. The views have to be used while the configuration
         // that holds the texts is alive.
         EXPECT_EQ(jwt.audience.values(), std::vector<std::string_view>{"api"});
         EXPECT_EQ(jwt.principal_claim, "sub");
         EXPECT_EQ(jwt.refresh_interval_seconds, 600u);
         // The text sets 0, which replaces the default of 30 seen in the row with a three-element
         // jwt array.
         EXPECT_EQ(jwt.leeway_seconds, 0u);
         EXPECT_FALSE(c.auth.oauth);
       }},
      {"audience list keeps repeats; largest refresh",
       "[auth.jwt]\nissuer = \"i\"\naudience = [\"a\", \"b\", \"a\"]\njwks_url = \"j\"\n"
       "refresh_interval_seconds = 18446744073709551615\n",
       [](const Config& c) {
         // Repeated entries are neither merged nor sorted.
         EXPECT_EQ(c.auth.jwt->audience.values(), (std::vector<std::string_view>{"a", "b", "a"}));
         EXPECT_EQ(c.auth.jwt->refresh_interval_seconds, UINT64_MAX);
       }},
      {"audience empty list", "[auth.jwt]\nissuer = \"i\"\naudience = []\njwks_url = \"j\"\n",
       [](const Config& c) { EXPECT_TRUE(c.auth.jwt->audience.values().empty()); }},
      {"jwt array of three", "[auth]\njwt = [\"i\", [\"a\", \"b\"], \"j\"]\n",
       [](const Config& c) {
         // By position the array holds issuer, audience and jwks_url. The audience may itself be a
         // list inside it, and the three later fields take the defaults checked below.
         EXPECT_EQ(c.auth.jwt->audience.values(), (std::vector<std::string_view>{"a", "b"}));
         EXPECT_EQ(c.auth.jwt->principal_claim, "sub");
         EXPECT_EQ(c.auth.jwt->refresh_interval_seconds, 600u);
         EXPECT_EQ(c.auth.jwt->leeway_seconds, 30u);
       }},
      {"oauth minimal and effective servers",
       "[auth.jwt]\nissuer = \"https://issuer\"\naudience = \"a\"\njwks_url = \"j\"\n"
       "[auth.oauth]\nresource = \"r\"\nclient_id = \"c\"\n",
       [](const Config& c) {
         const OAuthConfig& oauth = *c.auth.oauth;
         EXPECT_TRUE(oauth.authorization_servers.empty() && oauth.scopes.empty());
         EXPECT_FALSE(oauth.use_id_token_as_bearer);
         EXPECT_FALSE(oauth.resource_name || oauth.client_secret || oauth.device_code_client_id ||
                      oauth.device_code_client_secret);
         // With no authorization_servers configured, the issuer of the jwt section stands in as
         // the only server. This is why the method needs the jwt record as its argument.
         EXPECT_EQ(oauth.effective_authorization_servers(*c.auth.jwt),
                   std::vector<std::string_view>{"https://issuer"});
       }},
      {"oauth array of nine: optional texts present",
       "[auth]\njwt = [\"https://issuer\", \"a\", \"j\"]\n"
       "oauth = [\"r\", \"c\", [\"https://s1\", \"https://s2\"], [\"x\"], \"n\", true, \"\", \"d\", \"e\"]\n",
       [](const Config& c) {
         const OAuthConfig& oauth = *c.auth.oauth;
         // An optional text that is written as "" is present and empty. The comparison would fail
         // for an absent value, so it separates the two states.
         EXPECT_EQ(oauth.client_secret, "");
         EXPECT_EQ(oauth.device_code_client_secret, "e");
         EXPECT_TRUE(oauth.use_id_token_as_bearer);
         EXPECT_EQ(oauth.effective_authorization_servers(*c.auth.jwt),
                   (std::vector<std::string_view>{"https://s1", "https://s2"}));
       }},
      {"target with only driver", std::string(kTarget),
       [](const Config& c) {
         ASSERT_EQ(c.targets.size(), 1u);
         EXPECT_EQ(c.targets.at("main"), TargetConfig{.driver = "sqlite"});
       }},
      {"target array of two, inline targets and an empty name",
       "targets = { \"\" = [\"d\", \"init\"], b = { driver = \"x\", init_statements = [\"s\"] } }\n",
       [](const Config& c) {
         // The second element of a target array is the entrypoint. The target's name is the empty
         // text, which the map accepts like any other key.
         EXPECT_EQ(c.targets.at("").entrypoint, "init");
         EXPECT_EQ(c.targets.at("b").init_statements, std::vector<std::string>{"s"});
       }},
      {"option records",
       std::string(kTarget) +
           "database_options = [\n"
           "  { key = \"a\", type = \"string\", value = \"x\", note = [1, {}] },\n"
           "  { value = \"%%%\", type = \"bytes\", key = \"b\" },\n"
           "  { key = \"c\", type = { double = {} }, value = 5 },\n"
           "  { key = \"a\", type = \"int\", value = -9223372036854775808 },\n"
           "  { key = \"d\", type = \"double\", value = 18446744073709551615 },\n"
           "  { key = \"e\", type = \"double\", value = -9223372036854775809 },\n"
           "]\n"
           "[[targets.main.connection_options]]\nkey = \"\"\ntype = \"double\"\nvalue = 2.5\n",
       [](const Config& c) {
         using corvane_protocol::JsonOptionValue;
         const TargetConfig& t = c.targets.at("main");
         // The key "a" occurs twice in the text and both records are counted: options form a list,
         // so a later one does not overwrite an earlier one.
         ASSERT_EQ(t.database_options.size(), 6u);
         // This record also holds an extra field, "note", which is ignored. That differs from the
         // sections, where an unknown key is a fault.
         EXPECT_EQ(t.database_options[0].value, JsonOptionValue::String("x"));
         // The three fields stand in a different order here, so the value comes before the type
         // that decides how it is read. The text "%%%" is accepted at this stage as the bytes
         // option's value.
         EXPECT_EQ(t.database_options[1].value, JsonOptionValue::Bytes("%%%"));
         // The type is written as a table with one empty table inside, { double = {} }, which
         // means the same as the text "double". The integer 5 is widened to 5.0; the opposite
         // direction, an int from 5.0, is refused among the fault rows.
         EXPECT_EQ(t.database_options[2].value, JsonOptionValue::Double(5.0));
         // The lowest signed 64-bit value still fits. The fault rows hold the other end, where
         // 9223372036854775808 is one too many for an int.
         EXPECT_EQ(t.database_options[3].value, JsonOptionValue::Int(INT64_MIN));
         // Integers beyond 64 signed bits become the nearest double too.
         EXPECT_EQ(t.database_options[4].value, JsonOptionValue::Double(18446744073709551616.0));
         // The text is one below the 64-bit minimum, and a double cannot tell the two apart: near
         // 2^63 its neighbouring values lie more than one apart, so the result is exactly -2^63.
         EXPECT_EQ(t.database_options[5].value, JsonOptionValue::Double(-9223372036854775808.0));
         // These options come from a [[...]] header instead of an inline list. Both TOML spellings
         // must give the same records.
         ASSERT_EQ(t.connection_options.size(), 1u);
         EXPECT_EQ(t.connection_options[0].key, "");
         EXPECT_EQ(t.connection_options[0].value, JsonOptionValue::Double(2.5));
       }},
      {"external storage defaults", "[external_storage]\nendpoint = \"e\"\nbucket = \"b\"\n",
       [](const Config& c) {
         const ExternalStorageConfig& s = *c.external_storage;
         EXPECT_EQ(s.region, "auto");
         EXPECT_EQ(s.prefix, "");
         // The keys are optional, so a storage section without credentials is still read.
         EXPECT_FALSE(s.access_key_id || s.secret_access_key);
         EXPECT_FALSE(s.virtual_hosted_style);
         EXPECT_EQ(s.url_ttl_seconds, 900u);
         EXPECT_EQ(s.threshold_bytes, 1048576u);
         EXPECT_EQ(s.max_upload_bytes, 268435456u);
       }},
      {"external storage array of six", "external_storage = [\"e\", \"b\", \" \", \"p/\", \"id\", \"\"]\n",
       [](const Config& c) {
         // A region of one space is kept as written: it is neither trimmed nor replaced by the
         // default "auto".
         EXPECT_EQ(c.external_storage->region, " ");
         // As with the other optional texts, "" counts as given.
         EXPECT_EQ(c.external_storage->secret_access_key, "");
         EXPECT_EQ(c.external_storage->url_ttl_seconds, 900u);
       }},
  };
}

TEST(ConfigReader, RecordsReadWithTheirDefaults) {
  for (const ReadCase& c : ReadCases()) {
    SCOPED_TRACE(std::string(c.name) + "\n" + c.text);
    auto read = reader::ParseConfig(c.text);
    // The streamed part is evaluated only when the assertion fails, so error() is not called on a
    // successful result. SIZE_MAX is printed when the fault has no offset.
    ASSERT_TRUE(read.has_value()) << read.error().description << " at "
                                  << read.error().offset.value_or(SIZE_MAX);
    c.check(*read);
  }
}

// Each text goes through the complete reader rather than the address parser alone, so the fault
// kind and its offset are checked as well.
TEST(ConfigReader, SocketAddressTexts) {
  struct Row {
    std::string_view text;
    // The address in its normal form, which can differ from the input: a port of 0080 becomes 80,
    // and 2001:DB8:0:0:0:0:0:1 is shortened and put in lower case.
    std::optional<std::string_view> shown;  // nullopt: refused
  };
  const Row rows[] = {
      {"127.0.0.1:8080", "127.0.0.1:8080"},
      {"[::1]:8080", "[::1]:8080"},
      {"[fe80::1%2]:9000", "[fe80::1%2]:9000"},
      {"[fe80::1%0]:9000", "[fe80::1]:9000"},
      {"[fe80::1%4294967295]:1", "[fe80::1%4294967295]:1"},
      {"0.0.0.0:80", "0.0.0.0:80"},
      {"127.0.0.1:0080", "127.0.0.1:80"},
      {"255.255.255.255:65535", "255.255.255.255:65535"},
      {"[::ffff:127.0.0.1]:1", "[::ffff:127.0.0.1]:1"},
      {"[2001:DB8:0:0:0:0:0:1]:1", "[2001:db8::1]:1"},
      {"localhost:8080", std::nullopt},
      {"127.0.0.1", std::nullopt},
      {"::1:8080", std::nullopt},
      {"[::1]", std::nullopt},
      {"[::1]:", std::nullopt},
      {"[::1]8080", std::nullopt},
      {"127.0.0.01:80", std::nullopt},
      {"127.1:80", std::nullopt},
      {"0x7f.0.0.1:80", std::nullopt},
      {"256.0.0.1:80", std::nullopt},
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.1:99999999999999999999999", std::nullopt},
      {"127.0.0.1:+80", std::nullopt},
      {" 127.0.0.1:8080", std::nullopt},
      {"127.0.0.1:8080 ", std::nullopt},
      {"http://127.0.0.1:8080", std::nullopt},
      {"127.0.0.1:80/x", std::nullopt},
      {"[fe80::1%]:1", std::nullopt},
      {"[fe80::1%eth0]:1", std::nullopt},
      {"[fe80::1%4294967296]:1", std::nullopt},
      {"[fe80::1%1%2]:1", std::nullopt},
      {"127.0.0.1%1:80", std::nullopt},
      {"[127.0.0.1]:80", std::nullopt},
      // A NUL (a TOML escape) ends the C library's reading of the address;
      // what follows it must not be ignored.
      {"127.0.0.1\\u0000x:80", std::nullopt},
      {"[::1\\u0000x]:80", std::nullopt},
      {"", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    const std::string text = "[server]\nlisten = " + Quoted(row.text) + "\n";
    auto read = reader::ParseConfig(text);
    if (row.shown) {
      ASSERT_TRUE(read.has_value()) << read.error().description;
      EXPECT_EQ(read->server.listen.ToString(), *row.shown);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().kind, FaultKind::kNotSocketAddress);
      // The first quote in the text opens the address, because nothing before it is quoted. Every
      // refused address is reported there, wherever in the address the bad character stands.
      EXPECT_EQ(read.error().offset, text.find('"'));
    }
  }
}

TEST(ConfigReader, LoopbackAddresses) {
  for (auto [text, loopback] :
       std::initializer_list<std::pair<std::string_view, bool>>{{"127.0.0.1:1", true},
                                                                {"127.255.0.1:1", true},
                                                                {"[::1]:1", true},
                                                                {"126.0.0.1:1", false},
                                                                {"0.0.0.0:1", false},
                                                                {"[::]:1", false},
                                                                {"[::ffff:127.0.0.1]:1", false},
                                                                {"[::2]:1", false}}) {
    // The result is dereferenced without a check, so every text in this list has to be a valid
    // address.
    EXPECT_EQ(ParseListenAddress(text)->IsLoopback(), loopback) << text;
  }
}

TEST(ConfigReader, RecordDescriptionsNameTheRecord) {
  auto shortjwt = reader::ParseConfig("[auth]\njwt = [\"i\", \"a\"]\n");
  // The description names the full field count, 6, although three elements would have been enough.
  // The 2 is the length found in the text.
  EXPECT_EQ(shortjwt.error().description,
            "invalid length 2, expected struct JwtAuthConfig with 6 elements");
  auto audience = reader::ParseConfig("[auth.jwt]\nissuer = \"i\"\naudience = 1\njwks_url = \"j\"\n");
  // An audience that is neither a text nor a list of texts gets one fixed description, which does
  // not name the value found.
  EXPECT_EQ(audience.error().description, "data did not match any variant of untagged enum Audience");
}

}  // namespace
}  // namespace corvane_server::config

namespace corvane_server::config {
namespace {

// Writes the table's texts as fuzz seeds when CORVANE_WRITE_CONFIG_SEEDS names
// a folder; otherwise does nothing.
TEST(ConfigReader, SeedsForTheFuzzTarget) {
  const char* dir = std::getenv("CORVANE_WRITE_CONFIG_SEEDS");
  // Without the variable the test passes without touching the disk, so ordinary runs leave no
  // files behind.
  if (dir == nullptr) return;
  // Shared by both loops through the lambda, so the numbering continues from the refused texts
  // into the accepted ones and no name is used twice.
  int n = 0;
  auto write = [&](const std::string& text) {
    char name[32];
    // The number is padded to three digits, as in "/000.toml". Even the largest int needs 17 bytes
    // with the ending zero, so the buffer of 32 is enough.
    std::snprintf(name, sizeof name, "/%03d.toml", n++);
    // A file stream does not create folders, so the named folder must exist beforehand. Binary
    // mode keeps the seed identical to the text that the tests read.
    std::ofstream(std::string(dir) + name, std::ios::binary) << text;
  };
  // File numbers follow row order. A row inserted in the middle therefore renames all later seeds.
  for (const FaultCase& c : FaultCases()) write(c.text);
  for (const ReadCase& c : ReadCases()) write(c.text);
}

}  // namespace
}  // namespace corvane_server::config
