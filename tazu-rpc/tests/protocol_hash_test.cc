// Canonical description and protocol hash: the worked example, and which
// changes must and must not move the hash.
#include <gtest/gtest.h>

#include "tazu_rpc/reflection/protocol_hash.h"
#include "tazu_rpc/reflection/reflection.h"
#include "tazu_rpc/server/rpc_server.h"

namespace tazu_rpc::protocol_hash {
namespace {

using server::MethodInfo;
using server::MethodKind;
using server::MethodTable;

// Pins the JSON text and hash that describe a protocol, then edits a small method table to see
// which edits move the hash. Views turns a table into the input for canonical_description and
// compute_protocol_hash, while HashOf goes through reflection::binding_hash, so both routes are
// held to the same values. The handlers are placeholders, because these tests look at names, kinds
// and schemas and do not call a method. The last two tests also ask a built server for its hash.
constexpr std::string_view kReflectionDescription =
    R"({"methods":[{"has_header":false,"has_return":true,"name":"describe","params":[{"name":"protocol","nullable":false,"type":"utf8"}],"result":[{"name":"result","nullable":false,"type":"binary"}],"type":"unary"},{"has_header":false,"has_return":true,"name":"list_protocols","params":[],"result":[{"name":"result","nullable":false,"type":"binary"}],"type":"unary"}],"protocol":"tazu_rpc.Reflection.v1"})";
// sha256("tazu_rpc.protocol_hash.v1|" + the description above), computed
// independently with sha256sum.
constexpr std::string_view kReflectionHash =
    "1eaf959f620b9557121f9ce47dd1ecc878a79745a09895d77d7cea24054c6538";

// HashMethod::From gets the MethodInfo and not the map key, so the name in the description comes
// from the info itself. The put helpers below use that name as the key to keep the two equal.
std::vector<HashMethod> Views(const MethodTable& table) {
  std::vector<HashMethod> views;
  for (const auto& [name, info] : table) views.push_back(HashMethod::From(info));
  return views;
}

// Fills the handler slot that MethodInfo::unary asks for; the tests do not call it.
server::UnaryHandler Nothing() {
  return [](const server::Request&, const server::CallContext&) -> Result<arrow::RecordBatchPtr> {
    return nullptr;
  };
}

MethodInfo UnaryOf(std::string name, arrow::SchemaPtr params, arrow::SchemaPtr result) {
  return MethodInfo::unary(std::move(name), std::move(params), std::move(result), Nothing());
}

MethodInfo StreamOf(std::string name, MethodKind kind, arrow::SchemaPtr params) {
  return MethodInfo::stream(
      std::move(name), kind, std::move(params),
      [](const server::Request&, const server::CallContext&) -> Result<stream::StreamResult> {
        // A placeholder as well: calling it would give an error rather than a stream.
        return errors::Fail("X", "-");
      });
}

// A small protocol: a unary method with parameters and result, a producer
// stream with a header.
MethodTable Sample() {
  MethodTable t;
  // The key is copied from m.name before m is moved from: std::move is just a cast, and the stored
  // pair builds its key first.
  auto put = [&](MethodInfo m) { t.emplace(m.name, std::move(m)); };
  // "id" is declared non-nullable, while "value" relies on Arrow's default, which is nullable. The
  // pinned text shows both forms.
  put(UnaryOf("get", arrow::schema({arrow::field("id", arrow::int64(), false)}),
              arrow::schema({arrow::field("value", arrow::utf8())})));
  put(StreamOf("scan", MethodKind::kProducer, arrow::schema({arrow::field("q", arrow::utf8())}))
          .with_header_schema(arrow::schema({arrow::field("h", arrow::int32())})));
  return t;
}

// The check inside matters to tests that expect a different hash: a failure yields empty text,
// which also differs from the base, and would otherwise pass for a real change.
std::string HashOf(const MethodTable& table, std::string_view protocol = "P") {
  auto hash = reflection::binding_hash(protocol, table);
  EXPECT_TRUE(hash.has_value());
  return hash.value_or("");
}

TEST(CanonicalDescription, WorkedExampleAndItsHash) {
  const auto views = Views(reflection::reflection_methods());
  EXPECT_EQ(canonical_description("tazu_rpc.Reflection.v1", views).value(), kReflectionDescription);
  EXPECT_EQ(compute_protocol_hash("tazu_rpc.Reflection.v1", views).value(), kReflectionHash);
  EXPECT_EQ(HashOf(reflection::reflection_methods(), "tazu_rpc.Reflection.v1"), kReflectionHash);
  // A protocol without methods still has a description, with an empty list, and so a hash of its
  // own.
  EXPECT_EQ(canonical_description("Empty", {}).value(), R"({"methods":[],"protocol":"Empty"})");
  EXPECT_EQ(compute_protocol_hash("Empty", {}).value(),
            "ae1116ce2a76c6c4b59e7c352d43efc7c6b6a5d578077a977efc986e1a2f8526");
}

TEST(CanonicalDescription, MembersOrderAndEscapes) {
  MethodTable t;
  auto put = [&](MethodInfo m) { t.emplace(m.name, std::move(m)); };
  // The methods go in as ab, a, B and must come out in byte order: "B" (0x42) before "a" (0x61),
  // and "a" before the longer "ab". Their result schemas have no fields, which gives has_return
  // false and no "result" member.
  put(UnaryOf("ab", arrow::schema({}), arrow::schema({})));
  put(UnaryOf("a", arrow::schema({}), arrow::schema({})));
  put(StreamOf("B", MethodKind::kExchange,
               arrow::schema({arrow::field("q\"\\\t\x01\xC3\xA9", arrow::int8())}))
          .with_header_schema(arrow::schema({})));
  // The DEL byte in the protocol name is written as it is, and the exchange kind appears simply as
  // "stream".
  EXPECT_EQ(canonical_description("p/\x7f", Views(t)).value(),
            "{\"methods\":["
            "{\"has_header\":true,\"has_return\":false,\"header\":[],\"name\":\"B\",\"params\":"
            "[{\"name\":\"q\\\"\\\\\\t\\u0001\xC3\xA9\",\"nullable\":true,\"type\":\"int8\"}],"
            "\"type\":\"stream\"},"
            "{\"has_header\":false,\"has_return\":false,\"name\":\"a\",\"params\":[],\"type\":\"unary\"},"
            "{\"has_header\":false,\"has_return\":false,\"name\":\"ab\",\"params\":[],\"type\":\"unary\"}"
            "],\"protocol\":\"p/\x7f\"}");
}

// Covers what the reflection example lacks: a stream method, a header and nullable fields.
TEST(ProtocolHash, PinnedForASampleWithAStreamHeader) {
  // Fixed texts: a change here changes every deployed client's view of the
  // protocol, so it must be deliberate. The hash was computed with sha256sum.
  EXPECT_EQ(canonical_description("P", Views(Sample())).value(),
            R"({"methods":[{"has_header":false,"has_return":true,"name":"get","params":[{"name":"id","nullable":false,"type":"int64"}],"result":[{"name":"value","nullable":true,"type":"utf8"}],"type":"unary"},{"has_header":true,"has_return":false,"header":[{"name":"h","nullable":true,"type":"int32"}],"name":"scan","params":[{"name":"q","nullable":true,"type":"utf8"}],"type":"stream"}],"protocol":"P"})");
  EXPECT_EQ(HashOf(Sample()), "c0f50882e4d1319ce7246dd39cd8646946ad70b3ca6fc80c3293a8f7c2ac4f52");
}

TEST(ProtocolHash, ChangesThatMoveIt) {
  const std::string base = HashOf(Sample());
  EXPECT_EQ(base.size(), 64u);
  EXPECT_EQ(base.find_first_not_of("0123456789abcdef"), std::string::npos);

  struct Case {
    const char* name;
    std::function<void(MethodTable&)> change;
  };
  // The header row sets a schema without fields, which is enough to move the hash because
  // has_header turns true.
  const std::vector<Case> moves = {
      {"rename a parameter",
       [](MethodTable& t) {
         t.at("get").params_schema = arrow::schema({arrow::field("key", arrow::int64(), false)});
       }},
      {"flip nullability",
       [](MethodTable& t) {
         t.at("get").params_schema = arrow::schema({arrow::field("id", arrow::int64(), true)});
       }},
      {"change a type",
       [](MethodTable& t) {
         t.at("get").params_schema = arrow::schema({arrow::field("id", arrow::int32(), false)});
       }},
      {"add a header", [](MethodTable& t) { t.at("get").header_schema = arrow::schema({}); }},
      {"change the unary result",
       [](MethodTable& t) {
         // large_utf8 holds the same kind of text as utf8 but with 64-bit offsets, so it is a
         // different Arrow type and has to count as one.
         t.at("get").result_schema = arrow::schema({arrow::field("value", arrow::large_utf8())});
       }},
      {"add a method",
       [](MethodTable& t) { t.emplace("z", UnaryOf("z", arrow::schema({}), arrow::schema({}))); }},
  };
  for (const Case& c : moves) {
    SCOPED_TRACE(c.name);
    // A fresh table for each row, so that edits do not add up and a moved hash can be traced to
    // one change.
    MethodTable t = Sample();
    c.change(t);
    EXPECT_NE(HashOf(t), base);
  }
  // The protocol name is part of the hashed text, so equal methods under another name give another
  // hash.
  EXPECT_NE(HashOf(Sample(), "Q"), base);
}

TEST(ProtocolHash, ChangesThatKeepIt) {
  const std::string base = HashOf(Sample());
  struct Case {
    const char* name;
    std::function<void(MethodTable&)> change;
  };
  // These rows edit parts of a method that the description does not write, so the text and
  // therefore the hash stay the same.
  const std::vector<Case> keeps = {
      {"documentation and parameter types",
       [](MethodTable& t) {
         t.at("get").doc = "new words";
         t.at("get").param_types = {{"id", "int"}};
       }},
      {"producer to exchange", [](MethodTable& t) { t.at("scan").kind = MethodKind::kExchange; }},
      {"dynamic stream kind",
       [](MethodTable& t) {
         // Producer, exchange and dynamic methods are all described as "stream", so neither the
         // kind nor its dynamic detail shows.
         t.at("scan").kind = MethodKind::kDynamic;
         t.at("scan").dynamic_stream_kind = "exchange";
       }},
      {"schema and field metadata",
       [](MethodTable& t) {
         // Same name, type and nullability as in Sample, with metadata added to both the field and
         // the schema.
         t.at("get").params_schema = arrow::schema(
             {arrow::field("id", arrow::int64(), false, arrow::key_value_metadata({{"k", "v"}}))},
             arrow::key_value_metadata({{"s", "t"}}));
       }},
      {"result schema of a stream method",
       [](MethodTable& t) {
         // A result is described for unary methods; on a stream, a result schema set here has no
         // effect.
         t.at("scan").result_schema = arrow::schema({arrow::field("x", arrow::int64())});
       }},
  };
  for (const Case& c : keeps) {
    SCOPED_TRACE(c.name);
    MethodTable t = Sample();
    c.change(t);
    EXPECT_EQ(HashOf(t), base);
  }
  // Registration order does not matter.
  auto a = server::RpcServerBuilder::New("a").protocol_name("P").build();
  // Differs from the first server in name and protocol version as well, so equal hashes show that
  // neither counts.
  auto b = server::RpcServerBuilder::New("b").protocol_name("P").protocol_version("9").build();
  MethodTable sample = Sample();
  a->register_method(sample.at("get"));
  a->register_method(sample.at("scan"));
  b->register_method(sample.at("scan"));
  b->register_method(sample.at("get"));
  EXPECT_EQ(a->protocol_hash(), base);
  EXPECT_EQ(b->protocol_hash(), base);
}

TEST(ProtocolHash, TypeWithoutTokenFailsWholeAndCachesEmpty) {
  // A map whose entries are not a two-field struct has no canonical token.
  auto odd_map = arrow::map(
      arrow::field("entries", arrow::struct_({arrow::field("k", arrow::utf8(), false)}), false));
  MethodTable t = Sample();
  // The map sits inside a list, so the failure has to travel up from a nested type. The other
  // method is still describable, yet no partial hash may come out.
  t.at("get").result_schema = arrow::schema({arrow::field("bad", arrow::list(odd_map))});
  auto hash = reflection::binding_hash("P", t);
  ASSERT_FALSE(hash.has_value());
  EXPECT_EQ(hash.error().error_type, "ProtocolError");
  // Asks for the token error directly, so the test can check that the cause is passed on behind
  // the prefix without fixing its wording.
  auto token = type_tokens::type_token(*odd_map);
  ASSERT_FALSE(token.has_value());
  EXPECT_EQ(hash.error().message, "computing protocol hash for P: " + token.error().ToString());

  // The server accepts the method all the same, and reports the failed hash as empty text instead
  // of an error.
  auto server = server::RpcServerBuilder::New("s").protocol_name("P").build();
  server->register_method(t.at("get"));
  EXPECT_EQ(server->protocol_hash(), "");
}

}  // namespace
}  // namespace tazu_rpc::protocol_hash
