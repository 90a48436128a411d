// Request envelope checks, protocol routing errors, log and error envelopes.
#include <gtest/gtest.h>

#include "arrow/builder.h"
#include "arrow/record_batch.h"
#include "tazu_rpc/server/binding.h"
#include "tazu_rpc/canonical_json.h"
#include "tazu_rpc/server/envelope_meta.h"
#include "tazu_rpc/server/request.h"

namespace tazu_rpc::server {
namespace {

// Builds one non-nullable int64 column holding 0 to rows - 1, so IntBatch(3) holds 0, 1, 2. The
// column being non-nullable matters below: the parameter checks treat a nullable "x" as a
// different field.
arrow::RecordBatchPtr IntBatch(int64_t rows, const std::string& name = "x") {
  arrow::Int64Builder b;
  for (int64_t i = 0; i < rows; ++i) EXPECT_TRUE(b.Append(i).has_value());
  auto schema = arrow::schema({arrow::field(name, arrow::int64(), false)});
  return *arrow::RecordBatch::Make(schema, rows, {*b.Finish()});
}

// With no column to take a length from, the row count lives only in the `rows` argument. That lets
// a batch claim 5 rows while holding no data.
arrow::RecordBatchPtr NoFieldBatch(int64_t rows) {
  return *arrow::RecordBatch::Make(arrow::schema({}), rows, {});
}

// The smallest metadata that the request check accepts: a method and version "1". Tests change or
// add single keys on the returned map, so a refusal comes from that one change.
MetadataMap Envelope(std::string method = "m") {
  return {{"tazu_rpc.method", std::move(method)}, {"tazu_rpc.request_version", "1"}};
}

// Pins which error wins when several apply. The empty map lacks both method and version, yet only
// the method is reported. The UTF-8 marker is reported even before the missing method. An accepted
// case leaves error_type empty, and its message is then not looked at.
TEST(RequestFromReadBatch, FirstErrorOfEachMetadataMap) {
  const std::string marker(kInvalidUtf8MarkerKey);
  struct Case {
    const char* name;
    MetadataMap metadata;
    arrow::RecordBatchPtr batch;
    std::string error_type;  // empty: accepted
    std::string message;
  };
  // The version is matched as exact text: " 1" and "1.0" are refused just like "2", and the
  // message quotes the value as it arrived. The row rule wants exactly one row, but it is waived
  // for a batch without fields and for one that carries a location key. An empty method name is
  // still a present one.
  const std::vector<Case> cases = {
      {"empty map reports the method",
       {},
       IntBatch(1),
       "ProtocolError",
       "Missing 'tazu_rpc.method' in request batch custom_metadata."},
      {"utf8 marker before missing method",
       {{marker, "true"}},
       IntBatch(1),
       "ProtocolError",
       "Invalid UTF-8 in request batch custom_metadata"},
      {"missing method",
       {{"tazu_rpc.request_version", "1"}},
       IntBatch(1),
       "ProtocolError",
       "Missing 'tazu_rpc.method' in request batch custom_metadata."},
      {"missing version",
       {{"tazu_rpc.method", "m"}},
       IntBatch(1),
       "VersionError",
       "Missing 'tazu_rpc.request_version' in request batch custom_metadata. Set it to \"1\"."},
      {"version 2",
       {{"tazu_rpc.method", "m"}, {"tazu_rpc.request_version", "2"}},
       IntBatch(1),
       "VersionError",
       "Unsupported request version \"2\", expected \"1\"."},
      {"version with space",
       {{"tazu_rpc.method", "m"}, {"tazu_rpc.request_version", " 1"}},
       IntBatch(1),
       "VersionError",
       "Unsupported request version \" 1\", expected \"1\"."},
      {"version 1.0",
       {{"tazu_rpc.method", "m"}, {"tazu_rpc.request_version", "1.0"}},
       IntBatch(1),
       "VersionError",
       "Unsupported request version \"1.0\", expected \"1\"."},
      {"three rows", Envelope(), IntBatch(3), "ProtocolError", "Expected 1 row in request batch, got 3"},
      {"zero rows", Envelope(), IntBatch(0), "ProtocolError", "Expected 1 row in request batch, got 0"},
      {"pointer batch defers the row rule",
       [] {
         // Three rows would be refused under the plain envelope, as the "three rows" case shows.
         // The location key alone makes the same batch pass.
         auto m = Envelope();
         m["tazu_rpc.location"] = "https://x/y";
         return m;
       }(),
       IntBatch(3), "", ""},
      {"no fields, no rows", Envelope(), NoFieldBatch(0), "", ""},
      {"no fields, many rows", Envelope(), NoFieldBatch(5), "", ""},
      {"empty method name", Envelope(""), IntBatch(1), "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = Request::from_read_batch(c.batch, c.metadata);
    if (c.error_type.empty()) {
      ASSERT_TRUE(request.has_value()) << request.error().ToString();
    } else {
      ASSERT_FALSE(request.has_value());
      EXPECT_EQ(request.error(), RpcError(c.error_type, c.message));
    }
  }
}

// The ids and the protocol are lifted into their own members, but the metadata keeps every key,
// including the lifted ones and the unknown "custom". Keys that are absent read back as empty
// strings rather than causing an error.
TEST(RequestFromReadBatch, KeepsIdsProtocolAndWholeMetadata) {
  MetadataMap m = Envelope("ping");
  m["tazu_rpc.request_id"] = "r-1";
  m["tazu_rpc.protocol"] = "P";
  m["custom"] = "v";
  auto request = Request::from_read_batch(IntBatch(1), m);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->method, "ping");
  EXPECT_EQ(request->request_id, "r-1");
  EXPECT_EQ(request->protocol, "P");
  EXPECT_EQ(*request->metadata, m);

  auto bare = Request::from_read_batch(IntBatch(1), Envelope());
  EXPECT_EQ(bare->request_id, "");
  EXPECT_EQ(bare->protocol, "");
}

// Two columns share the name "x", holding 1 and 2. The lookup returns the first, so the value read
// is 1, and an unknown name gives null rather than an error. Callers must therefore test for null
// before reading the column.
TEST(RequestColumn, FirstFieldOfTheNameOrNull) {
  arrow::Int64Builder a, b;
  ASSERT_TRUE(a.Append(1).has_value());
  ASSERT_TRUE(b.Append(2).has_value());
  auto schema = arrow::schema({arrow::field("x", arrow::int64()), arrow::field("x", arrow::int64())});
  auto batch = *arrow::RecordBatch::Make(schema, 1, {*a.Finish(), *b.Finish()});
  auto request = Request::from_read_batch(batch, Envelope());
  ASSERT_TRUE(request.has_value());
  ASSERT_NE(request->column("x"), nullptr);
  EXPECT_EQ(arrow::Int64Array(*request->column("x")).Value(0), 1);
  EXPECT_EQ(request->column("y"), nullptr);
}

TEST(ValidateParameterBatch, ComparesFieldsNotSchemaMetadata) {
  const auto expected = arrow::schema({arrow::field("x", arrow::int64(), false)});
  EXPECT_TRUE(validate_parameter_batch(*IntBatch(1), *expected).has_value());
  // Schema-level metadata does not matter.
  const auto with_meta = expected->WithMetadata(arrow::key_value_metadata({{"k", "v"}}));
  EXPECT_TRUE(validate_parameter_batch(*IntBatch(1), *with_meta).has_value());

  struct Case {
    const char* name;
    arrow::SchemaPtr expected;
  };
  // Each entry departs from the batch's single field, a non-nullable int64 "x". Name, type,
  // nullability, field metadata and the number of fields all count, so a matching "x" followed by
  // an extra "z" is still a mismatch.
  const std::vector<Case> mismatches = {
      {"other name", arrow::schema({arrow::field("y", arrow::int64(), false)})},
      {"other type", arrow::schema({arrow::field("x", arrow::int32(), false)})},
      {"nullable", arrow::schema({arrow::field("x", arrow::int64(), true)})},
      {"field metadata", arrow::schema({arrow::field("x", arrow::int64(), false,
                                                     arrow::key_value_metadata({{"a", "b"}}))})},
      {"more fields", arrow::schema({arrow::field("x", arrow::int64(), false),
                                     arrow::field("z", arrow::int64(), false)})},
      {"no fields", arrow::schema({})},
  };
  const auto batch = IntBatch(1);
  for (const Case& c : mismatches) {
    SCOPED_TRACE(c.name);
    auto result = validate_parameter_batch(*batch, *c.expected);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().error_type, "TypeError");
    // Both schemas are rendered with ToString, so the expected text follows the schema printer,
    // and only the words around the two schemas are fixed here.
    EXPECT_EQ(result.error().message, "parameter schema mismatch: expected " + c.expected->ToString() +
                                          ", got " + batch->schema()->ToString());
  }

  // The schema matches here, so the row count alone is at fault, and the error type changes from
  // TypeError to ProtocolError.
  auto rows = validate_parameter_batch(*IntBatch(2), *expected);
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ(rows.error(), RpcError("ProtocolError", "Expected 1 row in request batch, got 2"));
  // A method without parameters takes any number of rows.
  EXPECT_TRUE(validate_parameter_batch(*NoFieldBatch(0), *arrow::schema({})).has_value());
  EXPECT_TRUE(validate_parameter_batch(*NoFieldBatch(4), *arrow::schema({})).has_value());
}

// Only the text before the first dot is compared. "0.9" and "0.4.0" both give "0" and pass, while
// "01" differs from "1" although the numbers are equal, and " 0.4" fails because of its leading
// space. An empty server version accepts the client's "7.0", but an empty client version is
// refused by "0.4.0".
TEST(ValidateProtocolVersion, ComparesMajorPartsAsBytes) {
  struct Case {
    std::string server;
    std::optional<std::string> client;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"0.4.0", "0.9", true},   {"0.4.0", "0", true}, {"0.4.0", "1.2", false},
      {"1", "01", false},       {"", "7.0", true},    {"0.4.0", std::nullopt, true},
      {"0.4.0", "0.4.0", true}, {"2.0", "2", true},   {"0.4.0", "", false},
      {"0.4.0", " 0.4", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server + " vs " + c.client.value_or("<none>"));
    MetadataMap m = Envelope();
    // The key is set only when the case has a client version. An absent key is accepted, whereas a
    // key that is present but empty is refused, so the two must not be merged.
    if (c.client) m["tazu_rpc.protocol_version"] = *c.client;
    auto result = validate_protocol_version(c.server, m);
    EXPECT_EQ(result.has_value(), c.ok);
    // The expected message dereferences c.client, so a case marked as failing must carry a client
    // version.
    if (!c.ok) {
      EXPECT_EQ(result.error(),
                RpcError("VersionError", "protocol_version mismatch: client \"" + *c.client +
                                             "\" is incompatible with server \"" + c.server + "\""));
    }
  }
  // The metadata here has neither method nor request version, which shows that this check does not
  // depend on the envelope keys.
  EXPECT_TRUE(validate_protocol_version("0.4.0", {}).has_value());
}

TEST(ProtocolNames, ValidityRule) {
  struct Case {
    std::string name;
    bool valid;
  };
  // The longest accepted name is 255 bytes. A name may start with a letter or an underscore, but
  // not with a digit or a dot. Later dots are free, even doubled or at the end, as "_x.1..y."
  // shows. Dashes, spaces and non-ASCII bytes are refused.
  const std::vector<Case> cases = {
      {std::string(255, 'a'), true},
      {std::string(256, 'a'), false},
      {"", false},
      {"1abc", false},
      {"a-b", false},
      {"a b", false},
      {"_x.1..y.", true},
      {"org.mirelund.Corvane.v1", true},
      {"caf\xC3\xA9", false},
      {".a", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(binding::validate_protocol_name(c.name), c.valid) << c.name;
  }
}

// The texts are compared in full, so any change of wording shows up here. Hosted names appear as a
// bracketed list in the order given. A requested protocol is quoted with escapes, so a"b becomes
// "a\"b", while the unknown-method text puts plain single quotes around its names.
TEST(ProtocolErrors, Texts) {
  const std::vector<std::string> hosted = {"org.mirelund.Corvane.v1", "tazu_rpc.Reflection.v1"};
  EXPECT_EQ(binding::protocol_not_specified(hosted),
            RpcError("ProtocolError",
                     "Request carries no 'tazu_rpc.protocol' routing key. Every request must name "
                     "the protocol it addresses. This server hosts: [\"org.mirelund.Corvane.v1\", "
                     "\"tazu_rpc.Reflection.v1\"]."));
  EXPECT_EQ(binding::protocol_not_supported("a\"b", hosted),
            RpcError("ProtocolError",
                     "This server does not host protocol \"a\\\"b\". Hosted: "
                     "[\"org.mirelund.Corvane.v1\", \"tazu_rpc.Reflection.v1\"]."));
  EXPECT_EQ(binding::unknown_method("tazu_rpc.Reflection.v1", "ping", {"describe", "list_protocols"}),
            RpcError("AttributeError",
                     "Protocol 'tazu_rpc.Reflection.v1' has no method 'ping'. Available: "
                     "[\"describe\", \"list_protocols\"]"));
}

TEST(CanonicalJson, Escapes) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"plain", "\"plain\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {std::string("\x01\x1f\0", 3), "\"\\u0001\\u001f\\u0000\""},
      {"/\x7f", "\"/\x7f\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
  };
  for (const Case& c : cases) EXPECT_EQ(json::Quote(c.in), c.out);
}

// "b" is given twice, first as 2 and then as 3. The output has it once, with 3, and places it
// after "a" although it was given first.
TEST(LogEnvelope, ExtrasJsonSortedLastValueWins) {
  log::LogMessage m(log::LogLevel::kWarn, "hi", {{"b", "2"}, {"a", "1"}, {"b", "3"}});
  EXPECT_EQ(m.extras_json(), "{\"a\":\"1\",\"b\":\"3\"}");
  EXPECT_EQ(log::LogMessage(log::LogLevel::kInfo, "x", {{"k", "t\"\n\x01"}}).extras_json(),
            "{\"k\":\"t\\\"\\n\\u0001\"}");
}

// Both calls go through the same EnvelopeMeta, so an extra key left over from the first would show
// in the second. The results are held by value, which keeps the first map from changing with the
// later call.
TEST(LogEnvelope, LogThenLogWithoutExtrasDropsExtraKey) {
  EnvelopeMeta meta("srv", "req");
  MetadataMap first = meta.log(log::LogMessage(log::LogLevel::kDebug, "one", {{"k", "v"}}));
  EXPECT_EQ(first, (MetadataMap{{"tazu_rpc.server_id", "srv"},
                                {"tazu_rpc.request_id", "req"},
                                {"tazu_rpc.log_level", "DEBUG"},
                                {"tazu_rpc.log_message", "one"},
                                {"tazu_rpc.log_extra", "{\"k\":\"v\"}"}}));
  MetadataMap second = meta.log(log::LogMessage(log::LogLevel::kTrace, "two"));
  EXPECT_EQ(second, (MetadataMap{{"tazu_rpc.server_id", "srv"},
                                 {"tazu_rpc.request_id", "req"},
                                 {"tazu_rpc.log_level", "TRACE"},
                                 {"tazu_rpc.log_message", "two"}}));
  const std::vector<std::pair<log::LogLevel, std::string>> names = {
      {log::LogLevel::kTrace, "TRACE"}, {log::LogLevel::kDebug, "DEBUG"},
      {log::LogLevel::kInfo, "INFO"},   {log::LogLevel::kWarn, "WARN"},
      {log::LogLevel::kError, "ERROR"}, {log::LogLevel::kException, "EXCEPTION"}};
  for (const auto& [level, name] : names) EXPECT_EQ(log::LevelName(level), name);
}

// Empty server and request ids leave their keys out altogether instead of writing empty values.
// The extra JSON has its keys in sorted order and always carries the traceback, even when empty.
TEST(ErrorEnvelope, MembersAndErrorKind) {
  RpcError plain("TypeError", "bad");
  EXPECT_EQ(build_error_metadata("", "", plain),
            (MetadataMap{{"tazu_rpc.log_level", "EXCEPTION"},
                         {"tazu_rpc.log_message", "bad"},
                         {"tazu_rpc.log_extra",
                          "{\"exception_message\":\"bad\",\"exception_type\":\"TypeError\","
                          "\"traceback\":\"\"}"}}));

  // Fields are set that must not reach the envelope: the request id comes from the EnvelopeMeta,
  // which has an empty one, so the key stays absent. The retry delay does not appear in the extra
  // JSON, while the error kind is written both there and under its own key.
  RpcError kinded("PermissionError", "no");
  kinded.error_kind = "stale_auth";
  kinded.traceback = "at x";
  kinded.request_id = "not written";
  kinded.retry_after_seconds = 5;
  EnvelopeMeta meta("s", "");
  MetadataMap with_kind = meta.error(kinded);
  EXPECT_EQ(with_kind.at("tazu_rpc.error_kind"), "stale_auth");
  EXPECT_EQ(with_kind.at("tazu_rpc.log_extra"),
            "{\"error_kind\":\"stale_auth\",\"exception_message\":\"no\",\"exception_type\":"
            "\"PermissionError\",\"traceback\":\"at x\"}");
  EXPECT_EQ(with_kind.at("tazu_rpc.server_id"), "s");
  EXPECT_FALSE(with_kind.contains("tazu_rpc.request_id"));
  // A later error without a kind removes the kind key again.
  EXPECT_FALSE(meta.error(plain).contains("tazu_rpc.error_kind"));
  EXPECT_TRUE(build_envelope_metadata().empty());
}

}  // namespace
}  // namespace tazu_rpc::server
