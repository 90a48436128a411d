// The reflection protocol: method table, builders, answers written by
// RpcServer::dispatch_reflection and read back by our IPC reader.
#include <gtest/gtest.h>

#include "rpc_test_util.h"
#include "tazu_rpc/server/binding.h"
#include "tazu_rpc/server/call_context.h"
#include "tazu_rpc/server/envelope_meta.h"
#include "tazu_rpc/reflection/reflection.h"
#include "tazu_rpc/server/rpc_server.h"

namespace tazu_rpc::reflection {
namespace {

using server::MethodInfo;
using server::MethodKind;
using testing::MakeRequest;
using testing::ReadStreams;

// Dispatches reflection requests to an in-process server and decodes the answers down to single
// cells. An answer is an IPC stream whose one cell holds another IPC stream, so the tests go
// through Dispatch, then InnerBatch, then MethodRows, and use SchemaOf for the schemas stored as
// bytes inside the rows. Columns are read by position, which ties these helpers to the field order
// of the reflection schemas. Other tests call the method table, the argument reader and the
// builders directly, without a dispatch.
std::vector<uint8_t> BinaryValue(const arrow::Array& column, int64_t row) {
  arrow::BinaryArray binary(column);
  const std::string_view v = binary.GetView(row);
  return {v.begin(), v.end()};
}

std::string Text(const arrow::Array& column, int64_t row) {
  return arrow::StringArray(column).GetString(row);
}

// Decodes the IPC stream bytes of a schema alone.
arrow::SchemaPtr SchemaOf(const std::vector<uint8_t>& bytes) {
  // A schema is stored as a stream that ends without a batch, so one stream with no batches is the
  // expected form.
  auto streams = ReadStreams(bytes);
  EXPECT_EQ(streams.size(), 1u);
  if (streams.empty()) return nullptr;
  EXPECT_TRUE(streams[0].batches.empty());
  return streams[0].schema;
}

// The ProtocolList or ServiceDescription batch inside a reflection answer.
arrow::RecordBatchPtr InnerBatch(const std::vector<uint8_t>& answer) {
  auto outer = ReadStreams(answer);
  EXPECT_EQ(outer.size(), 1u);
  // The checks above only record a failure and go on, and a fatal assertion can't be used in a
  // function that returns a value. This guard stops the indexing below and gives the caller null,
  // which the tests assert against.
  if (outer.size() != 1 || outer[0].batches.size() != 1) return nullptr;
  EXPECT_TRUE(outer[0].schema->Equals(*reflection_result_schema()));
  // An error answer carries its error in the batch metadata, so empty metadata marks a normal
  // result.
  EXPECT_TRUE(outer[0].batches[0].metadata.empty());
  const arrow::RecordBatch& batch = *outer[0].batches[0].batch;
  EXPECT_EQ(batch.num_rows(), 1);
  // The single cell is a complete IPC stream of its own and goes through the same reader again.
  auto inner = ReadStreams(BinaryValue(*batch.column(0), 0));
  EXPECT_EQ(inner.size(), 1u);
  if (inner.size() != 1 || inner[0].batches.size() != 1) return nullptr;
  return inner[0].batches[0].batch;
}

// Members follow the order of the struct columns 0 to 10, because MethodRows fills them by
// position; a reordering here has to be matched there. The params, result and header members hold
// serialized schemas, and an empty vector means the method reports none.
struct MethodRow {
  std::string name, method_type;
  bool has_return, has_header;
  std::string stream_kind;
  std::vector<uint8_t> params, result, header;
  std::string idempotency;
  bool deprecated;
  std::string deprecation_message;
};

// A description is a single row whose column 6 lists the methods as structs. Taking the slice for
// row 0 and wrapping it as a struct array gives one element per method, and the columns are then
// read side by side at the same index.
std::vector<MethodRow> MethodRows(const arrow::RecordBatch& description) {
  EXPECT_TRUE(description.schema()->Equals(*service_description_schema()));
  arrow::ListArray list(*description.column(6));
  arrow::StructArray methods(*list.value_slice(0));
  std::vector<MethodRow> rows;
  for (int64_t i = 0; i < methods.length(); ++i) {
    rows.push_back({Text(*methods.field(0), i), Text(*methods.field(1), i),
                    arrow::BooleanArray(*methods.field(2)).Value(i),
                    arrow::BooleanArray(*methods.field(3)).Value(i), Text(*methods.field(4), i),
                    BinaryValue(*methods.field(5), i), BinaryValue(*methods.field(6), i),
                    BinaryValue(*methods.field(7), i), Text(*methods.field(8), i),
                    arrow::BooleanArray(*methods.field(9)).Value(i), Text(*methods.field(10), i)});
  }
  return rows;
}

// The methods are registered as echo, dyn, produce, which is not alphabetical, so the tests that
// expect dyn, echo, produce also check the sorting. The server version 9.9.9 differs from the
// protocol version 1.0, so a mix-up between them would show.
std::shared_ptr<server::RpcServer> TestServer() {
  auto server = server::RpcServerBuilder::New("srv-1")
                    .server_version("9.9.9")
                    .protocol_name("Demo.v1")
                    .protocol_version("1.0")
                    .build();
  server->register_method(MethodInfo::unary(
      "echo", arrow::schema({arrow::field("text", arrow::utf8(), false)}),
      arrow::schema({arrow::field("text", arrow::utf8(), false)}),
      [](const server::Request& r, const server::CallContext&) -> Result<arrow::RecordBatchPtr> {
        return r.batch;
      }));
  // The stream methods exist only to be described, so their shared handler just fails if it is
  // ever called.
  auto stream_handler = [](const server::Request&,
                           const server::CallContext&) -> Result<stream::StreamResult> {
    return errors::Fail("X", "-");
  };
  server->register_method(
      MethodInfo::stream("dyn", MethodKind::kDynamic, arrow::schema({}), stream_handler));
  MethodInfo produce =
      MethodInfo::stream("produce", MethodKind::kProducer, arrow::schema({}), stream_handler)
          .with_header_schema(arrow::schema({arrow::field("h", arrow::int64())}));
  // A stream method reports no result even when its result schema has fields.
  produce.result_schema = arrow::schema({arrow::field("ignored", arrow::int64())});
  server->register_method(std::move(produce));
  return server;
}

// A request that is refused still counts as a successful dispatch, because the error is written to
// the sink as an answer. That is why the error tests can use this helper too.
std::vector<uint8_t> Dispatch(const server::RpcServer& server, const server::Request& request) {
  wire::VectorSink sink;
  auto result = server.dispatch_reflection(sink, request);
  EXPECT_TRUE(result.has_value()) << result.error().ToString();
  return sink.Take();
}

TEST(ReflectionTable, EntriesAndPlaceholder) {
  const server::MethodTable& table = reflection_methods();
  ASSERT_EQ(table.size(), 2u);
  // Equal addresses mean that repeated calls return the same table and not a fresh copy.
  EXPECT_EQ(&table, &reflection_methods());
  EXPECT_EQ(sorted_reflection_method_names(), (std::vector<std::string>{"describe", "list_protocols"}));
  const MethodInfo& describe = table.at("describe");
  EXPECT_EQ(describe.doc, "Return one protocol's full description.");
  EXPECT_EQ(describe.param_types, (decltype(describe.param_types){{"protocol", "str"}}));
  EXPECT_TRUE(describe.params_schema->Equals(*describe_params_schema()));
  const MethodInfo& list = table.at("list_protocols");
  EXPECT_EQ(list.doc, "Return every protocol this server hosts, with versions and hashes.");
  EXPECT_TRUE(list.has_return);
  auto server = TestServer();
  const server::Request request = MakeRequest(testing::EmptyParams(), "anything");
  const server::CallContext context =
      server::CallContext::for_request_on_connection(*server, request, {});
  // Calls the table's handler directly, past the dispatcher. The entry is there to be described
  // and looked up, so its handler does nothing but return this error, whatever method name the
  // request holds.
  auto answer = (*list.unary_handler)(request, context);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), RpcError("ProtocolError",
                                     "'tazu_rpc.Reflection.v1.list_protocols' is served by the framework's own "
                                     "dispatcher, not from a registered handler."));
  EXPECT_EQ(describe_retired(),
            RpcError("AttributeError",
                     "'__describe__' was retired. Introspection is now the "
                     "'tazu_rpc.Reflection.v1' protocol: call 'list_protocols' for what this "
                     "server hosts, then 'describe' for one protocol's methods."));
}

// Wrong column name, wrong type, null and no rows all give the empty string instead of an error.
// Dispatch then reports the empty name as an unsupported protocol, as the error tests below show.
TEST(ReflectionDescribeArgument, OnlyAValidUtf8Row0Counts) {
  arrow::Int64Builder ints;
  ASSERT_TRUE(ints.Append(1).has_value());
  // The column name is right and only the type is wrong, so a reader that matched on the name
  // alone would fail here.
  auto int_batch = *arrow::RecordBatch::Make(
      arrow::schema({arrow::field("protocol", arrow::int64())}), 1, {*ints.Finish()});
  arrow::StringBuilder with_null;
  ASSERT_TRUE(with_null.AppendNull().has_value());
  auto null_batch = *arrow::RecordBatch::Make(
      arrow::schema({arrow::field("protocol", arrow::utf8())}), 1, {*with_null.Finish()});
  arrow::StringBuilder two;
  ASSERT_TRUE(two.Append("first").has_value());
  ASSERT_TRUE(two.Append("second").has_value());
  auto two_rows = *arrow::RecordBatch::Make(
      arrow::schema({arrow::field("protocol", arrow::utf8())}), 2, {*two.Finish()});
  auto empty = *arrow::RecordBatch::MakeEmpty(arrow::schema({arrow::field("protocol", arrow::utf8())}));

  EXPECT_EQ(reflection_describe_argument(*testing::Utf8Batch("protocol", "P")), "P");
  EXPECT_EQ(reflection_describe_argument(*testing::Utf8Batch("other", "P")), "");
  EXPECT_EQ(reflection_describe_argument(*int_batch), "");
  EXPECT_EQ(reflection_describe_argument(*null_batch), "");
  EXPECT_EQ(reflection_describe_argument(*empty), "");
  // Extra rows are not an error; row 0 decides.
  EXPECT_EQ(reflection_describe_argument(*two_rows), "first");
}

TEST(ReflectionDispatch, DescribeReflectionItself) {
  auto server = TestServer();
  auto description =
      InnerBatch(Dispatch(*server, MakeRequest(testing::Utf8Batch("protocol", "tazu_rpc.Reflection.v1"),
                                               "describe", "tazu_rpc.Reflection.v1")));
  ASSERT_NE(description, nullptr);
  EXPECT_EQ(Text(*description->column(0), 0), "tazu_rpc.Reflection.v1");
  // The reflection protocol has no version of its own to report, so the field is empty even though
  // the server has one set.
  EXPECT_EQ(Text(*description->column(1), 0), "");
  EXPECT_EQ(Text(*description->column(2), 0), server->reflection_hash());
  const auto rows = MethodRows(*description);
  // Has to be fatal, since the lines below index the rows.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].name, "describe");
  EXPECT_EQ(rows[1].name, "list_protocols");
  for (const MethodRow& row : rows) {
    EXPECT_EQ(row.method_type, "unary");
    EXPECT_TRUE(row.has_return);
    EXPECT_FALSE(row.has_header);
    EXPECT_EQ(row.stream_kind, "");
    // The table entries state no idempotency, and that is reported as "unknown" rather than left
    // empty.
    EXPECT_EQ(row.idempotency, "unknown");
    EXPECT_FALSE(row.deprecated);
    EXPECT_EQ(row.deprecation_message, "");
    EXPECT_TRUE(row.header.empty());
    EXPECT_TRUE(SchemaOf(row.result)->Equals(*reflection_result_schema()));
  }
  EXPECT_TRUE(SchemaOf(rows[0].params)->Equals(*describe_params_schema()));
  // list_protocols takes no arguments, yet its params are still a decodable schema with zero
  // fields, not an empty byte string.
  EXPECT_EQ(SchemaOf(rows[1].params)->num_fields(), 0);
}

TEST(ReflectionDispatch, DescribeOwnProtocolWithStreamMethods) {
  auto server = TestServer();
  // No version check applies to reflection calls.
  server::Request request =
      MakeRequest(testing::Utf8Batch("protocol", "Demo.v1"), "describe", "tazu_rpc.Reflection.v1");
  auto description = InnerBatch(Dispatch(*server, request));
  ASSERT_NE(description, nullptr);
  EXPECT_EQ(Text(*description->column(1), 0), "1.0");
  EXPECT_EQ(Text(*description->column(2), 0), server->protocol_hash());
  const auto rows = MethodRows(*description);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].name, "dyn");
  EXPECT_EQ(rows[0].method_type, "stream");
  // A dynamic method has no fixed direction to report, so its kind reads "unknown", whereas the
  // producer below is named as such.
  EXPECT_EQ(rows[0].stream_kind, "unknown");
  EXPECT_FALSE(rows[0].has_return);
  EXPECT_EQ(rows[1].name, "echo");
  EXPECT_TRUE(rows[1].has_return);
  EXPECT_TRUE(SchemaOf(rows[1].result)->Equals(*server->method("echo")->result_schema));
  EXPECT_EQ(rows[2].name, "produce");
  EXPECT_EQ(rows[2].stream_kind, "producer");
  EXPECT_FALSE(rows[2].has_return);
  // The result schema of produce has a field, so empty bytes show that the method's kind decides
  // here and not the schema it was given.
  EXPECT_TRUE(rows[2].result.empty());
  EXPECT_TRUE(rows[2].has_header);
  EXPECT_TRUE(SchemaOf(rows[2].header)->Equals(*server->method("produce")->header_schema));
}

TEST(ReflectionDispatch, ListProtocols) {
  auto server = TestServer();
  auto list = InnerBatch(Dispatch(
      *server, MakeRequest(testing::EmptyParams(), "list_protocols", "tazu_rpc.Reflection.v1")));
  ASSERT_NE(list, nullptr);
  EXPECT_TRUE(list->schema()->Equals(*protocol_list_schema()));
  EXPECT_EQ(Text(*list->column(0), 0), "srv-1");
  EXPECT_EQ(Text(*list->column(1), 0), "");  // not the configured 9.9.9
  EXPECT_EQ(Text(*list->column(2), 0), "1");
  // The entries are a list of structs inside the single row: the server's own protocol comes first
  // and the reflection protocol second.
  arrow::StructArray entries(*arrow::ListArray(*list->column(3)).value_slice(0));
  ASSERT_EQ(entries.length(), 2);
  EXPECT_EQ(Text(*entries.field(0), 0), "Demo.v1");
  EXPECT_EQ(Text(*entries.field(1), 0), "1.0");
  EXPECT_EQ(Text(*entries.field(2), 0), server->protocol_hash());
  EXPECT_EQ(Text(*entries.field(0), 1), "tazu_rpc.Reflection.v1");
  EXPECT_EQ(Text(*entries.field(1), 1), "");
  EXPECT_EQ(Text(*entries.field(2), 1), server->reflection_hash());
  EXPECT_FALSE(arrow::BooleanArray(*entries.field(3)).Value(0));
  EXPECT_EQ(arrow::ListArray(*entries.field(5)).value_length(0), 0);
}

TEST(ReflectionDispatch, ErrorAnswers) {
  auto server = TestServer();
  struct Case {
    const char* name;
    server::Request request;
    RpcError expected;
  };
  // The order matters, because the expected errors are built from this list and the whole metadata
  // is compared; it is the order in which list_protocols reports them.
  const std::vector<std::string> hosted = {"Demo.v1", "tazu_rpc.Reflection.v1"};
  std::vector<Case> cases;
  cases.push_back({"unknown method",
                   MakeRequest(testing::EmptyParams(), "ping", "tazu_rpc.Reflection.v1", "r-9"),
                   RpcError("AttributeError",
                            "Protocol 'tazu_rpc.Reflection.v1' has no method 'ping'. Available: "
                            "[\"describe\", \"list_protocols\"]")});
  // With no protocol column the argument reads as the empty string, so the refusal names an empty
  // protocol.
  cases.push_back({"describe without argument",
                   MakeRequest(testing::EmptyParams(), "describe", "tazu_rpc.Reflection.v1", "r-9"),
                   binding::protocol_not_supported("", hosted)});
  // The identity protocol can be described only on a server that has an identity implementation,
  // and TestServer sets none. The last test covers the opposite case.
  cases.push_back({"identity without binding",
                   MakeRequest(testing::Utf8Batch("protocol", "tazu_rpc.Identity.v1"), "describe",
                               "tazu_rpc.Reflection.v1", "r-9"),
                   binding::protocol_not_supported("tazu_rpc.Identity.v1", hosted)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto streams = ReadStreams(Dispatch(*server, c.request));
    ASSERT_EQ(streams.size(), 1u);
    // An error answer is a stream with no fields and one batch of zero rows, so everything it says
    // is in that batch's metadata.
    EXPECT_EQ(streams[0].schema->num_fields(), 0);
    ASSERT_EQ(streams[0].batches.size(), 1u);
    EXPECT_EQ(streams[0].batches[0].batch->num_rows(), 0);
    // Comparing the complete metadata also checks that the server id and the request id r-9 are
    // passed through.
    EXPECT_EQ(streams[0].batches[0].metadata, server::build_error_metadata("srv-1", "r-9", c.expected));
  }
}

TEST(ReflectionDispatch, BuildersOnEmptyTablesAndIdentityBinding) {
  auto empty = build_service_description("E", "", "", {});
  ASSERT_TRUE(empty.has_value());
  // With no methods the description still has its one row, holding a list of length 0, so readers
  // can take row 0 without a special case.
  EXPECT_EQ(arrow::ListArray(*(*empty)->column(6)).value_length(0), 0);
  auto no_entries = build_protocol_list("s", "", "1", {});
  ASSERT_TRUE(no_entries.has_value());
  EXPECT_EQ(arrow::ListArray(*(*no_entries)->column(3)).value_length(0), 0);

  auto impl = std::make_shared<token_identity::IdentityImpl>();
  // Setting this callback is what gives the implementation a method to host. It is never called
  // here, so an empty grant will do.
  impl->grant_issuer = [](std::string_view, std::string_view, const std::vector<std::string>&,
                          int64_t) -> Result<token_identity::IssuedGrant> { return {}; };
  auto server = server::RpcServerBuilder::New("s").with_identity_impl(impl).build();
  auto list = InnerBatch(Dispatch(
      *server, MakeRequest(testing::EmptyParams(), "list_protocols", "tazu_rpc.Reflection.v1")));
  ASSERT_NE(list, nullptr);
  arrow::StructArray entries(*arrow::ListArray(*list->column(3)).value_slice(0));
  // The identity protocol is added after the other two, so it sits at index 2.
  ASSERT_EQ(entries.length(), 3);
  EXPECT_EQ(Text(*entries.field(0), 2), "tazu_rpc.Identity.v1");
  EXPECT_EQ(Text(*entries.field(2), 2), server->identity_binding()->protocol_hash());
  auto description =
      InnerBatch(Dispatch(*server, MakeRequest(testing::Utf8Batch("protocol", "tazu_rpc.Identity.v1"),
                                               "describe", "tazu_rpc.Reflection.v1")));
  ASSERT_NE(description, nullptr);
  const auto rows = MethodRows(*description);
  // Only the grant callback was set, and only issue_grant is described.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].name, "issue_grant");
}

}  // namespace
}  // namespace tazu_rpc::reflection
