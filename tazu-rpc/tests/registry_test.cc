// Server builder, method registry, transport reports, call context, access
// sinks and dispatch descriptions.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "rpc_test_util.h"
#include "tazu_rpc/hooks/access_log.h"
#include "tazu_rpc/hooks/access_sink.h"
#include "tazu_rpc/server/call_context.h"
#include "tazu_rpc/hooks/dispatch_hook.h"
#include "tazu_rpc/server/request.h"
#include "tazu_rpc/server/rpc_server.h"

namespace tazu_rpc::server {
namespace {

// Builds servers, requests and contexts in process, with no connection opened, and checks what
// they report. Requests come from RegistryTestRequest, which wraps a metadata map around a batch
// without columns, and both the server tests and the dispatch tests use it. Method descriptions
// come from the small helpers here, whose handler exists to be registered or inspected and is not
// called by a test. A built server is the shared state: registering a method or reporting a
// transport changes what later lookups and later contexts show, so the order of calls within a
// test matters.
UnaryHandler NoResult() {
  // The spelled-out return type turns nullptr into a successful Result holding a null batch, not
  // an error.
  return [](const Request&, const CallContext&) -> Result<arrow::RecordBatchPtr> { return nullptr; };
}

// Both schemas are empty. The empty result schema is what makes has_return false for these
// methods, while a result schema with one field makes it true.
MethodInfo Unary(std::string name) {
  return MethodInfo::unary(std::move(name), arrow::schema({}), arrow::schema({}), NoResult());
}

}  // namespace

Request RegistryTestRequest(std::string protocol = "", std::string method = "m") {
  MetadataMap m{
      {"tazu_rpc.method", method}, {"tazu_rpc.request_version", "1"}, {"tazu_rpc.request_id", "rid"}};
  // An empty protocol leaves the key out of the metadata altogether, so "" stands for a request
  // that names no protocol.
  if (!protocol.empty()) m["tazu_rpc.protocol"] = protocol;
  return *Request::from_read_batch(*arrow::RecordBatch::Make(arrow::schema({}), 0, {}), m);
}

namespace {

TEST(RpcServerBuilder, GeneratedIdsAndDefaults) {
  auto a = RpcServerBuilder().build();
  auto b = RpcServerBuilder().build();
  // Neither builder was given an id, so each server makes its own: 12 lowercase hex characters,
  // different between the two.
  for (const auto& server : {a, b}) {
    ASSERT_EQ(server->server_id().size(), 12u);
    EXPECT_EQ(server->server_id().find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  EXPECT_NE(a->server_id(), b->server_id());
  EXPECT_EQ(a->protocol_name(), "Service");
  EXPECT_EQ(a->server_version(), "");
  EXPECT_EQ(a->protocol_version(), "");

  // The empty id is kept, but an empty protocol name falls back to "Service" just as an unset one
  // does. The server and protocol versions are separate settings.
  auto named =
      RpcServerBuilder::New("").server_version("0.4.3").protocol_name("").protocol_version("0.4.0").build();
  EXPECT_EQ(named->server_id(), "");  // a given id is used as given, even empty
  EXPECT_EQ(named->protocol_name(), "Service");
  EXPECT_EQ(named->server_version(), "0.4.3");
  EXPECT_EQ(named->protocol_version(), "0.4.0");
  auto gateway = RpcServerBuilder::New("gw").protocol_name("org.mirelund.Corvane.v1").build();
  EXPECT_EQ(gateway->protocol_name(), "org.mirelund.Corvane.v1");
}

TEST(RpcServerRegistry, ReplaceLookupSortAndHostedProtocols) {
  auto server = RpcServerBuilder::New("s").protocol_name("P").build();
  EXPECT_TRUE(server->sorted_method_names().empty());
  // Registering a name again replaces the earlier entry: five registrations leave four names, and
  // "b" carries the second doc.
  server->register_method(Unary("b").with_doc("first"));
  server->register_method(Unary("b").with_doc("second"));
  server->register_method(Unary("a"));
  server->register_method(Unary("B"));
  server->register_method(Unary("ab"));
  ASSERT_NE(server->method("b"), nullptr);
  EXPECT_EQ(server->method("b")->doc, "second");
  // Lookup is case-sensitive: "a" and "B" are registered, "A" is not.
  EXPECT_EQ(server->method("A"), nullptr);
  // Names sort by byte value, so uppercase "B" comes before "a", and "a" comes before "ab" because
  // it is a prefix of it.
  EXPECT_EQ(server->sorted_method_names(), (std::vector<std::string>{"B", "a", "ab", "b"}));
  // The server's own protocol comes first; reflection is listed without having been registered.
  EXPECT_EQ(server->hosted_protocol_names(), (std::vector<std::string>{"P", "tazu_rpc.Reflection.v1"}));
}

TEST(MethodInfo, ConstructorsAndSteps) {
  auto result = arrow::schema({arrow::field("r", arrow::int64())});
  // The steps differ on repetition: each with_param_type call with a new name adds an entry,
  // giving two, while a second with_doc overwrites the first.
  MethodInfo m = MethodInfo::unary("f", arrow::schema({}), result, NoResult())
                     .with_param_type("x", "int")
                     .with_param_type("y", "str")
                     .with_doc("one")
                     .with_doc("two");
  EXPECT_EQ(m.kind, MethodKind::kUnary);
  EXPECT_TRUE(m.has_return);
  EXPECT_NE(m.unary_handler, nullptr);
  EXPECT_EQ(m.stream_handler, nullptr);
  EXPECT_EQ(m.doc, "two");
  EXPECT_EQ(m.param_types.size(), 2u);
  EXPECT_FALSE(Unary("g").has_return);
  EXPECT_EQ(MethodTypeText(MethodKind::kUnary), "unary");
  // The text names the call style and not the exact kind, so kDynamic reads "stream".
  EXPECT_EQ(MethodTypeText(MethodKind::kDynamic), "stream");
}

TEST(MethodInfoDeathTest, StreamWithUnaryKindStops) {
  // EXPECT_DEATH runs the statement in a child process and matches the child's error output
  // against the text, so the stop does not end the test program.
  EXPECT_DEATH(MethodInfo::stream("s", MethodKind::kUnary, arrow::schema({}),
                                  [](const Request&, const CallContext&) -> Result<stream::StreamResult> {
                                    return errors::Fail("X", "never called");
                                  }),
               "stream methods must be Producer / Exchange / Dynamic");
}

TEST(NotifyTransport, ListenerSeesOnlyChanges) {
  // Declared before the server because the listener keeps a reference to it.
  std::vector<std::pair<TransportKind, bool>> seen;
  auto server = RpcServerBuilder::New("s")
                    .with_transport_listener([&](TransportKind kind, const TransportCapabilities& c) {
                      seen.emplace_back(kind, c.flag);
                    })
                    .build();
  const Request request = RegistryTestRequest();
  const auth::ConnectionContext connection;
  // 255 is the value a context shows while no transport has been reported.
  EXPECT_EQ(CallContext::for_request_on_connection(*server, request, connection).transport_kind(), 255);
  // The first report counts as a change even with a false flag. The identical second one is
  // dropped, then a new flag alone and a new kind alone each count, so four calls leave three
  // entries.
  server->notify_transport(TransportKind::kHttp, false);
  server->notify_transport(TransportKind::kHttp, false);
  server->notify_transport(TransportKind::kHttp, true);
  server->notify_transport(TransportKind::kTcp, true);
  EXPECT_EQ(seen, (std::vector<std::pair<TransportKind, bool>>{{TransportKind::kHttp, false},
                                                               {TransportKind::kHttp, true},
                                                               {TransportKind::kTcp, true}}));
  // Server, request and connection are the same objects as before, so the move from 255 to 3 comes
  // from the server's latest report.
  EXPECT_EQ(CallContext::for_request_on_connection(*server, request, connection).transport_kind(), 3);
}

TEST(CallContext, CopiesCallAndDrainsLogsOnce) {
  auto server = RpcServerBuilder::New("srv").build();
  const Request request = RegistryTestRequest("P", "meth");
  auth::ConnectionContext connection;
  connection.auth = {"bearer", "alice", {{"k", "v"}}, true};
  const CallContext context = CallContext::for_request_on_connection(*server, request, connection);
  EXPECT_EQ(context.server_id(), "srv");
  EXPECT_EQ(context.method(), "meth");
  EXPECT_EQ(context.request_id(), "rid");
  EXPECT_EQ(context.auth(), connection.auth);
  EXPECT_EQ(context.metadata(), request.metadata);  // shared, not copied
  EXPECT_FALSE(context.response_budget.has_value());
  EXPECT_TRUE(context.auth_cookies().empty());

  context.log(log::LogMessage(log::LogLevel::kInfo, "one"));
  context.log(log::LogMessage(log::LogLevel::kWarn, "two"));
  // Draining hands over the messages in the order they were logged and empties the store, so a
  // second drain finds nothing.
  const auto drained = context.drain_logs();
  ASSERT_EQ(drained.size(), 2u);
  EXPECT_EQ(drained[0].message, "one");
  EXPECT_EQ(drained[1].message, "two");
  EXPECT_TRUE(context.drain_logs().empty());

  // Setting tick metadata replaces the whole map and does not merge: after the second call "a" is
  // gone.
  context.set_tick_metadata({{"a", "1"}});
  context.set_tick_metadata({{"b", "2"}});
  EXPECT_EQ(context.tick_metadata(), (MetadataMap{{"b", "2"}}));

  // This way of building a context takes the caller's identity and the cookies directly instead of
  // a connection.
  const CallContext http = CallContext::with_auth_cookies(
      *server, request, auth::AuthContext::Anonymous(), nullptr, {{"session", "x"}});
  EXPECT_EQ(http.auth_cookies().at("session"), "x");
  EXPECT_FALSE(http.auth().authenticated);
}

TEST(AccessSink, FlushRunsEachActionOnceAndReleaseFlushesTheRest) {
  // Lives outside the block because releasing the sink at the closing brace still runs an action
  // that appends here.
  std::vector<std::string> calls;
  {
    hooks::AccessSink sink = hooks::AccessSink::New();
    EXPECT_TRUE(sink.is_empty());
    sink.flush(7);  // nothing pending: nothing happens
    // A copy shares the pending actions of the original, so what is deferred through handle runs
    // when sink is flushed.
    hooks::AccessSink handle = sink;
    sink.defer([&, handle](std::optional<uint64_t> n) mutable {
      calls.push_back("a:" + std::to_string(n.value_or(0)));
      // Deferred during a flush: waits for the next flush or the release.
      handle.defer([&](std::optional<uint64_t> m) {
        calls.push_back(m ? "late:" + std::to_string(*m) : "late:none");
      });
    });
    EXPECT_FALSE(sink.is_empty());
    // Runs the first action, giving "a:10", which queues another. That one waits for flush(11) and
    // gives "late:11"; the first does not run again.
    sink.flush(10);
    sink.flush(11);
    // No flush follows, so the release runs this action with no value and it records "released"
    // instead of "x".
    sink.defer([&](std::optional<uint64_t> n) { calls.push_back(n ? "x" : "released"); });
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"a:10", "late:11", "released"}));
}

}  // namespace
}  // namespace tazu_rpc::server

namespace tazu_rpc::hooks {
namespace {

using server::RegistryTestRequest;
using server::RpcServerBuilder;

TEST(DispatchInfo, ProtocolFieldsByRequestProtocol) {
  auto server = RpcServerBuilder::New("srv").protocol_name("Own").protocol_version("1.2").build();
  const auth::AuthContext caller{"bearer", "bob", {{"c", "d"}}, true};
  struct Case {
    std::string protocol;
    std::string expected_protocol;
    std::string expected_hash;
    std::string expected_version;
  };
  // A protocol the server does not host falls back to the server's own name, hash and version, as
  // a missing one does. Reflection brings its own hash and an empty version, not the server's
  // "1.2".
  const std::vector<Case> cases = {
      {"", "Own", server->protocol_hash(), "1.2"},
      {"Unknown", "Own", server->protocol_hash(), "1.2"},
      {"tazu_rpc.Identity.v1", "Own", server->protocol_hash(), "1.2"},  // no binding here
      {"tazu_rpc.Reflection.v1", "tazu_rpc.Reflection.v1", server->reflection_hash(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.protocol);
    const server::Request request = RegistryTestRequest(c.protocol);
    const DispatchInfo info = DispatchInfo::from_request(*server, request, "unary", caller);
    EXPECT_EQ(info.protocol, c.expected_protocol);
    EXPECT_EQ(info.protocol_hash, c.expected_hash);
    EXPECT_EQ(info.protocol_version, c.expected_version);
    EXPECT_EQ(info.server_id, "srv");
    EXPECT_EQ(info.request_id, "rid");
    EXPECT_EQ(info.principal, "bob");
    EXPECT_EQ(info.auth_domain, "bearer");
    EXPECT_TRUE(info.authenticated);
    EXPECT_EQ(info.claims, caller.claims);
    EXPECT_EQ(info.request_metadata, request.metadata);
    EXPECT_EQ(info.method_type, "unary");
    // from_request leaves the request bytes empty; prepare_dispatch_info is the call that fills
    // them.
    EXPECT_TRUE(info.request_data.empty());
    EXPECT_EQ(info.externalized_bytes, 0u);
  }
  EXPECT_EQ(server->protocol_hash().size(), 64u);
  // Pinned to a fixed value, so any change to what goes into the reflection hash fails here. The
  // server's own hash is checked for length only.
  EXPECT_EQ(server->reflection_hash(), "1eaf959f620b9557121f9ce47dd1ecc878a79745a09895d77d7cea24054c6538");
}

TEST(DispatchInfo, IdentityProtocolUsesTheBindingHash) {
  auto impl = std::make_shared<token_identity::IdentityImpl>();
  // Setting the resolver is enough to get a binding, and introspect_token is then its one method.
  // The test checks the binding without calling the resolver.
  impl->resolver = [](std::string_view) -> Result<std::optional<token_identity::TokenIdentity>> {
    return std::nullopt;
  };
  auto server = RpcServerBuilder::New("srv").with_identity_impl(impl).build();
  ASSERT_NE(server->identity_binding(), nullptr);
  EXPECT_EQ(server->identity_binding()->sorted_method_names(),
            std::vector<std::string>{"introspect_token"});
  EXPECT_EQ(server->hosted_protocol_names().back(), "tazu_rpc.Identity.v1");
  const DispatchInfo info = DispatchInfo::from_request(
      *server, RegistryTestRequest("tazu_rpc.Identity.v1"), "unary", auth::AuthContext::Anonymous());
  EXPECT_EQ(info.protocol, "tazu_rpc.Identity.v1");
  // The hash must come from the identity binding, not from the server's own protocol.
  EXPECT_EQ(info.protocol_hash, server->identity_binding()->protocol_hash());
  EXPECT_EQ(info.protocol_hash.size(), 64u);
  EXPECT_EQ(info.protocol_version, "");

  // Neither operation: no binding, no identity protocol.
  auto none = RpcServerBuilder::New("s")
                  .with_identity_impl(std::make_shared<token_identity::IdentityImpl>())
                  .build();
  EXPECT_EQ(none->identity_binding(), nullptr);
  // The two left are the server's own protocol and reflection.
  EXPECT_EQ(none->hosted_protocol_names().size(), 2u);
}

TEST(PrepareDispatchInfo, RequestBytesAndStreamIds) {
  auto server = RpcServerBuilder::New("srv").build();
  const server::Request request = RegistryTestRequest();
  const DispatchInfo unary =
      server::prepare_dispatch_info(*server, request, "unary", auth::AuthContext::Anonymous());
  EXPECT_EQ(unary.stream_id, "");
  // A batch without columns and rows: schema message, one empty batch, end.
  const auto streams = testing::ReadStreams(unary.request_data);
  // Asserted, not just expected, because the lines below index into the result.
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].schema->num_fields(), 0);
  ASSERT_EQ(streams[0].batches.size(), 1u);
  EXPECT_EQ(streams[0].batches[0].batch->num_rows(), 0);
  EXPECT_TRUE(streams[0].batches[0].metadata.empty());  // the envelope is not repeated
  // The same request is prepared twice and gets two different ids, so a stream id belongs to the
  // call and is not derived from the request. Unary calls get an empty one.
  const DispatchInfo a =
      server::prepare_dispatch_info(*server, request, "stream", auth::AuthContext::Anonymous());
  const DispatchInfo b =
      server::prepare_dispatch_info(*server, request, "stream", auth::AuthContext::Anonymous());
  EXPECT_EQ(a.method_type, "stream");
  EXPECT_EQ(a.stream_id.size(), 32u);
  EXPECT_NE(a.stream_id, b.stream_id);
}

TEST(RandomStreamId, HexAndDistinct) {
  std::set<std::string> ids;
  for (int i = 0; i < 100; ++i) {
    const std::string id = access_log::random_stream_id();
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    ids.insert(id);
  }
  // The set drops duplicates, so a size of 100 means no two of the 100 ids were equal.
  EXPECT_EQ(ids.size(), 100u);
}

}  // namespace
}  // namespace tazu_rpc::hooks
