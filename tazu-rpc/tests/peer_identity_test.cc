// Peer resolution contexts and peer identities: builders, the header and
// JSON limits at and one past each limit, canonical principals.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tazu_rpc/auth/identity/peer_identity.h"
#include "tazu_rpc/auth/identity/resolution_context.h"
#include "tazu_rpc/canonical_json.h"

namespace tazu_rpc::auth::identity {
namespace {

using Headers = std::vector<std::pair<std::string, std::vector<std::string>>>;
using nlohmann::json;

// Checks the values that carry peer evidence: contexts built by chained with_ calls, identities,
// and provider results. The tests are mainly tables that pair an input with the exact error
// expected, or with none, and their rows start from a fresh Tcp() or Identity() value so that no
// state passes between them. Metadata and identity attributes share one set of JSON rules, told
// apart by the label in the message. The compact JSON writer has its own test for key order,
// escapes and values it refuses.
PeerResolutionContext Tcp() { return *PeerResolutionContext::New("tcp"); }

// Headers "h0", "h1", ... each with one value of `value_bytes` bytes.
Headers ManyHeaders(size_t count, size_t value_bytes = 1) {
  Headers headers;
  // The number keeps the names distinct, so the duplicate check stays out of the way. 128 headers
  // with one-byte values come to 402 name bytes and 128 value bytes, 530 in total, far below the
  // size limit, so the count is what a test reaches.
  for (size_t i = 0; i < count; ++i) {
    headers.push_back({"h" + std::to_string(i), {std::string(value_bytes, 'v')}});
  }
  return headers;
}

TEST(PeerResolutionContext, NewNeedsATransportAndStartsEmpty) {
  auto empty = PeerResolutionContext::New("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), RpcError("ValueError", "peer transport must not be empty"));

  const PeerResolutionContext context = Tcp();
  EXPECT_EQ(context.transport(), "tcp");
  // Reads six optionals as booleans in one chain, so one that is set is enough to fail the check.
  EXPECT_FALSE(context.immediate_peer() || context.asserted_peer() || context.source_endpoint() ||
               context.destination_address() || context.authority() || context.service_name());
  EXPECT_TRUE(context.headers().empty());
  EXPECT_TRUE(context.metadata().empty());
  EXPECT_FALSE(context.deadline());

  // with_peer_addresses is called twice on purpose. The second call passes no asserted peer, and
  // this must clear the address from the first call rather than leave it standing.
  const PeerResolutionContext built = Tcp()
                                          .with_peer_addresses("192.0.2.1:5", "198.51.100.7:9")
                                          .with_source_endpoint("192.0.2.1:5")
                                          .with_destination_and_service("10.0.0.1:443", "db")
                                          .with_host("db.example")
                                          .with_peer_addresses("192.0.2.1:5", std::nullopt);
  EXPECT_EQ(built.immediate_peer(), "192.0.2.1:5");
  EXPECT_FALSE(built.asserted_peer());
  EXPECT_EQ(built.destination_address(), "10.0.0.1:443");
  EXPECT_EQ(built.service_name(), "db");
  EXPECT_EQ(built.authority(), "db.example");
}

TEST(PeerResolutionContext, HeaderIntakeLimits) {
  // Mixed case, so that the row with 17 values shows the error quoting the name as the caller
  // wrote it and not in its stored lower-case form.
  const std::string sixteen_values_name = "X-Many";
  // Name and value bytes count towards the size, separators do not: 1 + 65,535 is 65,536 and
  // passes, while the next value makes 65,537 and fails.
  Headers exact_bytes = {{"a", {std::string(65535, 'v')}}};  // 1 + 65,535
  Headers one_byte_over = {{"a", {std::string(65536, 'v')}}};
  struct Case {
    const char* what;
    Headers headers;
    std::optional<RpcError> error;
  };
  // Too many headers, values or bytes and a repeated name give a PermissionError; malformed names
  // and values give a ValueError. Names are compared without regard to case, so X-Id and x-id
  // clash. The message for a bad value includes the header name, while the one for a bad name
  // leaves it out.
  const Case cases[] = {
      {"128 headers", ManyHeaders(128), std::nullopt},
      {"129 headers", ManyHeaders(129), RpcError("PermissionError", "too many peer identity headers")},
      {"16 values", {{sixteen_values_name, std::vector<std::string>(16, "v")}}, std::nullopt},
      {"17 values",
       {{sixteen_values_name, std::vector<std::string>(17, "v")}},
       RpcError("PermissionError", "too many values for peer identity header: X-Many")},
      {"case-varied duplicate",
       {{"X-Id", {"a"}}, {"x-id", {"b"}}},
       RpcError("PermissionError", "case-varied duplicate peer identity header")},
      {"tab in value",
       {{"x-id", {"a\tb"}}},
       RpcError("ValueError", "invalid peer-resolution header value: x-id")},
      {"DEL in value",
       {{"X-Id", {"a\x7f"}}},
       RpcError("ValueError", "invalid peer-resolution header value: X-Id")},
      {"space in name", {{"x id", {"a"}}}, RpcError("ValueError", "invalid peer-resolution header name")},
      {"colon in name", {{"x:id", {"a"}}}, RpcError("ValueError", "invalid peer-resolution header name")},
      {"empty name", {{"", {"a"}}}, RpcError("ValueError", "invalid peer-resolution header name")},
      {"65,536 bytes", exact_bytes, std::nullopt},
      {"65,537 bytes", one_byte_over, RpcError("PermissionError", "peer identity headers are too large")},
  };
  for (const Case& c : cases) {
    auto result = Tcp().with_headers(c.headers);
    if (c.error) {
      ASSERT_FALSE(result) << c.what;
      EXPECT_EQ(result.error(), *c.error) << c.what;
    } else {
      // The streamed text is evaluated when the check fails, so error() is not read on a
      // successful result.
      EXPECT_TRUE(result) << c.what << ": " << result.error().ToString();
    }
  }

  auto stored = Tcp().with_headers({{"X-Forwarded-User", {"alice", "bob"}}});
  ASSERT_TRUE(stored);
  // Names are stored in lower case, and the values keep their order.
  EXPECT_EQ(stored->headers(), (PeerHeaderMap{{"x-forwarded-user", {"alice", "bob"}}}));
}

// Wraps the number 1 in levels - 1 arrays: Nested(1) is 1 and Nested(3) is [[1]]. The scalar
// therefore counts as a level of its own. json::array makes the wrapping explicit, since braces
// around a single json value can be taken as a copy of it.
json Nested(int levels) {
  json value = 1;
  for (int i = 1; i < levels; ++i) value = json::array({value});
  return value;
}

TEST(PeerResolutionContext, MetadataJsonLimits) {
  JsonMap many_scalars, too_many_scalars;
  // 4,095 members pass and one more fails, which fits a limit of 4,096 that also counts the outer
  // object. Written out, they take about 51,000 bytes, so the byte limit does not interfere.
  for (int i = 0; i < 4095; ++i) many_scalars["k" + std::to_string(i)] = i;
  too_many_scalars = many_scalars;
  too_many_scalars["overflow"] = true;
  // Written as {"k":"..."}: 8 bytes around the value.
  const JsonMap exact_bytes = {{"k", std::string(65528, 'x')}};
  const JsonMap bytes_over = {{"k", std::string(65529, 'x')}};
  // Within the byte budget of keys and strings, over it once escaped.
  const JsonMap written_over = {{"k", std::string(40000, '"')}};
  // The byte 0xff cannot occur in UTF-8, and the 0xc3 in the key below starts a two-byte sequence
  // that is cut short. Both must come back as errors, for values and keys alike.
  const JsonMap not_utf8 = {{"k", "\xff"}};
  const JsonMap key_not_utf8 = {{"\xc3", 1}};

  struct Case {
    const char* what;
    JsonMap map;
    std::optional<std::string> error;
  };
  // In the escape row 40,000 quotes become 80,000 bytes plus 8 around them, over the limit of
  // 65,536. The nested key row puts its bulk in a key one level down, so counting values or
  // top-level keys alone would miss it.
  const Case cases[] = {
      {"16 levels", {{"k", Nested(16)}}, std::nullopt},
      {"17 levels", {{"k", Nested(17)}}, "peer metadata exceeds maximum JSON depth"},
      {"4095 values", many_scalars, std::nullopt},
      {"4096 values", too_many_scalars, "peer metadata exceeds maximum JSON value count"},
      {"65,536 bytes written", exact_bytes, std::nullopt},
      {"65,537 bytes written", bytes_over, "peer metadata exceeds maximum JSON byte size"},
      {"escapes written over", written_over, "peer metadata exceeds maximum JSON byte size"},
      {"nested object keys count",
       {{"k", {{std::string(65536, 'o'), nullptr}}}},
       "peer metadata exceeds maximum JSON byte size"},
      {"string not UTF-8", not_utf8, "peer metadata is not valid JSON"},
      {"key not UTF-8", key_not_utf8, "peer metadata is not valid JSON"},
  };
  for (const Case& c : cases) {
    auto result = Tcp().with_metadata(c.map);
    if (c.error) {
      ASSERT_FALSE(result) << c.what;
      EXPECT_EQ(result.error(), RpcError("ValueError", *c.error)) << c.what;
    } else {
      ASSERT_TRUE(result) << c.what << ": " << result.error().ToString();
      // Accepted metadata must read back unchanged.
      EXPECT_EQ(result->metadata(), c.map);
    }
  }
  // Identities check their attributes with the same rules under their label.
  auto identity = PeerIdentity::New("spiffe", "direct_tls", PeerAssurance::kCryptographicPeer,
                                    "spiffe://td", "tcp");
  auto deep = std::move(*identity).with_attributes({{"k", Nested(17)}});
  ASSERT_FALSE(deep);
  // The same 17 levels fail as for metadata; the message differs in its label.
  EXPECT_EQ(deep.error().message, "peer attributes exceeds maximum JSON depth");
}

TEST(CompactJson, SortsKeysAtEveryLevelAndEscapesLikeTheCoreWriter) {
  const json value =
      json::parse(R"({"b":[1,2.5,{"z":null,"a":true}],"a":"q\"\\\u0001/é","":{"y":-3,"x":[]}})");
  EXPECT_EQ(tazu_rpc::json::ToCompactJson(value),
            R"({"":{"x":[],"y":-3},"a":"q\"\\\u0001/é","b":[1,2.5,{"a":true,"z":null}]})");
  EXPECT_EQ(tazu_rpc::json::ToCompactJson(JsonMap{}), "{}");
  EXPECT_FALSE(tazu_rpc::json::ToCompactJson(json::array({"ok", "\xed\xa0\x80"})));  // a surrogate
  // Binary values are an extension of the JSON library with no form in JSON text, so the writer
  // refuses them.
  EXPECT_FALSE(tazu_rpc::json::ToCompactJson(json::binary({1, 2})));
}

// Leaves the identity without a subject, so that a test can add one or check what happens when
// there is none.
PeerIdentity Identity(std::string_view provider, std::string_view issuer) {
  return *PeerIdentity::New(provider, "direct_tls", PeerAssurance::kCryptographicPeer, issuer, "tcp");
}

// The four required texts share one message, so they are emptied one at a time to show that each
// is checked.
TEST(PeerIdentity, BuildersRefuseEmptyTexts) {
  const RpcError required("ValueError", "provider, evidence_source, issuer, and transport are required");
  EXPECT_EQ(PeerIdentity::New("", "s", PeerAssurance::kLocalDaemon, "i", "t").error(), required);
  EXPECT_EQ(PeerIdentity::New("p", "", PeerAssurance::kLocalDaemon, "i", "t").error(), required);
  EXPECT_EQ(PeerIdentity::New("p", "s", PeerAssurance::kLocalDaemon, "", "t").error(), required);
  EXPECT_EQ(PeerIdentity::New("p", "s", PeerAssurance::kLocalDaemon, "i", "").error(), required);

  // New sets no subject. Until one is added, the kind is unknown, the stability is none and the
  // verified flag is false.
  const PeerIdentity fresh = Identity("p", "i");
  EXPECT_FALSE(fresh.subject_key());
  EXPECT_EQ(fresh.subject_kind(), PeerSubjectKind::kUnknown);
  EXPECT_EQ(fresh.subject_stability(), SubjectStability::kNone);
  EXPECT_FALSE(fresh.subject_verified());
  EXPECT_TRUE(fresh.attributes().empty());
  EXPECT_EQ(
      Identity("p", "i").with_subject(PeerSubjectKind::kUser, "", SubjectStability::kLogin, true).error(),
      RpcError("ValueError", "peer subject key must not be empty"));

  // with_verified_subject takes neither a stability nor a flag: it sets stable and verified
  // itself.
  auto verified = Identity("p", "i").with_verified_subject(PeerSubjectKind::kWorkload, "w");
  ASSERT_TRUE(verified);
  EXPECT_EQ(verified->subject_stability(), SubjectStability::kStable);
  EXPECT_TRUE(verified->subject_verified());
  const PeerIdentity detailed = std::move(*verified).with_peer_details("src", std::nullopt);
  EXPECT_EQ(detailed.source_address(), "src");
  EXPECT_FALSE(detailed.proxy_address());
}

TEST(PeerIdentity, CanonicalPrincipalPercentEncodesEveryOtherByte) {
  struct Case {
    std::string provider, issuer, subject, principal;
  };
  // Issuer and subject are encoded byte by byte with upper-case hex, so é becomes %C3%A9. A slash
  // inside them becomes %2F and cannot be taken for a separator, and a percent sign becomes %25,
  // so text that already looks encoded stays distinct.
  const Case cases[] = {
      {"spiffe", "spiffe://td", "spiffe://td/a", "peer/spiffe/spiffe%3A%2F%2Ftd/spiffe%3A%2F%2Ftd%2Fa"},
      {"p", "i", "a b/c", "peer/p/i/a%20b%2Fc"},
      {"p", "i", "A-z.0_9~", "peer/p/i/A-z.0_9~"},
      {"p", "i%", "\xc3\xa9", "peer/p/i%25/%C3%A9"},
      {"p", "i", "\x7f\x01", "peer/p/i/%7F%01"},
  };
  for (const Case& c : cases) {
    // Login stability and an unverified subject are enough here: a canonical principal needs a
    // subject, not proof of it.
    auto identity = Identity(c.provider, c.issuer)
                        .with_subject(PeerSubjectKind::kUser, c.subject, SubjectStability::kLogin, false);
    EXPECT_EQ(identity->canonical_principal(), c.principal) << c.subject;
  }
  EXPECT_EQ(Identity("p", "i").canonical_principal().error(),
            RpcError("ValueError", "subjectless evidence has no canonical principal"));
}

TEST(PeerIdentityResult, NewChecksAvailabilityBeforeTheName) {
  // This input breaks two rules at once, the unsafe name and the missing identity, so the message
  // shows which check runs first.
  EXPECT_EQ(PeerIdentityResult::New("bad name", PeerIdentityStatus::kAvailable).error(),
            RpcError("ValueError", "available peer identity result requires an identity"));
  const RpcError unsafe("ValueError", "peer identity provider must be a non-empty safe identifier");
  for (const char* name : {"bad name", "", "a/b", "\xc3\xa9"}) {
    EXPECT_EQ(PeerIdentityResult::New(name, PeerIdentityStatus::kOff).error(), unsafe) << name;
  }
  auto fine = PeerIdentityResult::New("Tail-scale.v1_x", PeerIdentityStatus::kNoMatch);
  ASSERT_TRUE(fine);
  // The list pointer is set even without identities, so it can be dereferenced for a result made
  // by New.
  EXPECT_TRUE(fine->identities->empty());

  // Available takes the provider name from the identity, so the two agree.
  const PeerIdentityResult available = PeerIdentityResult::Available(Identity("spiffe", "i"));
  EXPECT_EQ(available.provider, "spiffe");
  EXPECT_EQ(available.status, PeerIdentityStatus::kAvailable);
  EXPECT_EQ(available.identities->size(), 1u);
}

TEST(PeerIdentity, WordsHexAndFieldNames) {
  EXPECT_EQ(WireWord(PeerSubjectKind::kTaggedNode), "tagged_node");
  EXPECT_EQ(WireWord(PeerAssurance::kConfiguredProxy), "configured_proxy");
  EXPECT_EQ(WireWord(SubjectStability::kLogin), "login");
  EXPECT_EQ(WireWord(PeerIdentityStatus::kUntrustedProxy), "untrusted_proxy");
  EXPECT_EQ(WireWord(PeerIdentityStatus::kNotApplicable), "not_applicable");

  EXPECT_EQ(endpoint_id_hex({}), std::string(64, '0'));
  std::array<uint8_t, 32> id{};
  id[0] = 0xAB;
  // A last byte below 0x10 shows that its leading zero is kept: "ab", 60 zeros for the 30 bytes
  // between, then "0f" make 64 digits.
  id[31] = 0x0F;
  EXPECT_EQ(endpoint_id_hex(id), "ab" + std::string(60, '0') + "0f");

  EXPECT_TRUE(is_http_field_name("X-Forwarded-For"));
  // The punctuation is the set that HTTP allows in a field name, next to letters and digits.
  EXPECT_TRUE(is_http_field_name("!#$%&'*+-.^_`|~09azAZ"));
  for (const char* bad : {"", "a b", "a:b", "a\"b", "a(b", "a/b", "\xc3\xa9"}) {
    EXPECT_FALSE(is_http_field_name(bad)) << bad;
  }
}

}  // namespace
}  // namespace tazu_rpc::auth::identity
