// The connection serve loop over a socketpair: how connections end, request
// streams one after another, the reserved method names and the routing
// errors answered in band, and the peer-to-peer entry's cancellation.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "scripted_peer.h"
#include "tazu_rpc/server/call_context.h"
#include "tazu_rpc/server/serve_loop.h"

namespace tazu_rpc::server {
namespace {

using testing::CallMetadata;
using testing::LoopbackConnection;
using testing::RecordingHook;
using testing::ScriptedClient;

arrow::SchemaPtr NSchema() { return arrow::schema({arrow::field("n", arrow::int64(), false)}); }

arrow::RecordBatchPtr NBatch(std::vector<int64_t> values) {
  arrow::Int64Builder b;
  for (int64_t v : values) EXPECT_TRUE(b.Append(v).has_value());
  return *arrow::RecordBatch::Make(NSchema(), static_cast<int64_t>(values.size()), {*b.Finish()});
}

// "echo" answers its parameter "n" as a one-row result.
std::shared_ptr<RpcServer> BuildServer(std::shared_ptr<hooks::DispatchHook> hook) {
  auto server = RpcServerBuilder::New("srv")
                    .protocol_name("Demo.v1")
                    .protocol_version("1.0")
                    .with_hook(std::move(hook))
                    .build();
  server->register_method(MethodInfo::unary(
      "echo", NSchema(), NSchema(),
      [](const Request& request, const CallContext&) -> Result<arrow::RecordBatchPtr> {
        return NBatch({arrow::Int64Array(request.column("n")).Value(0)});
      }));
  return server;
}

// The bytes of a one-batch stream of `batch` with `metadata`.
std::vector<uint8_t> StreamBytes(const arrow::RecordBatch& batch, const MetadataMap& metadata) {
  wire::VectorSink sink;
  auto out = wire::IpcStreamWriter::Open(sink, batch.schema());
  EXPECT_TRUE(out.has_value());
  EXPECT_TRUE((*out)->WriteBatch(batch, metadata).has_value());
  EXPECT_TRUE((*out)->Finish().has_value());
  return sink.Take();
}

// Up to the end of the schema message of a stream: 8 bytes of prefix and the
// metadata length declared in them.
size_t SchemaMessageLength(const std::vector<uint8_t>& stream) {
  uint32_t length;
  std::memcpy(&length, stream.data() + 4, 4);
  return 8 + length;
}

struct ConnectionScript {
  std::string name;
  std::function<void(ScriptedClient&)> script;
  // The connection ends on an error (the warn event), not quietly.
  bool fails = false;
};

TEST(ServeLoop, ConnectionScripts) {
  const auto echo7 = StreamBytes(*NBatch({7}), CallMetadata("echo", "Demo.v1"));
  const std::vector<ConnectionScript> scripts = {
      {"connect and close: no answer, no event",
       [](ScriptedClient& c) {
         c.CloseWrite();
         EXPECT_EQ(c.NextToken(), "closed");
       }},
      {"a schema and an end marker without a batch end the connection quietly",
       [](ScriptedClient& c) {
         c.OpenInput(NSchema());
         c.EndInput();
         EXPECT_EQ(c.NextToken(), "closed");
       }},
      {"an end marker alone ends the connection quietly",
       [](ScriptedClient& c) {
         c.SendRaw({0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0});
         EXPECT_EQ(c.NextToken(), "closed");
       }},
      {"a cut inside the schema message ends the connection quietly",
       [&](ScriptedClient& c) {
         c.SendRaw({echo7.begin(), echo7.begin() + 20});
         c.CloseWrite();
         EXPECT_EQ(c.NextToken(), "closed");
       }},
      {"a cut inside the request batch fails the connection",
       [&](ScriptedClient& c) {
         c.SendRaw({echo7.begin(), echo7.begin() + SchemaMessageLength(echo7) + 12});
         c.CloseWrite();
         EXPECT_EQ(c.NextToken(), "closed");
       },
       true},
      {"garbage instead of a request fails the connection",
       [](ScriptedClient& c) {
         c.OpenInput(NSchema());
         c.SendGarbageMessage();
         EXPECT_EQ(c.NextToken(), "closed");
       },
       true},
      {"many requests on one connection, sent before any answer is read",
       [&](ScriptedClient& c) {
         for (int i = 0; i < 3; ++i) c.SendRaw(echo7);
         // Three batches in one request stream: the call sees the first.
         c.SendStream({NBatch({1}), NBatch({2}), NBatch({3})},
                      {CallMetadata("echo", "Demo.v1"), {}, {}});
         for (int64_t want : {7, 7, 7, 1}) {
           EXPECT_EQ(c.Read(3), (std::vector<std::string>{"stream", "data:1", "end"}));
           EXPECT_EQ(arrow::Int64Array(c.last_data()->column(0)).Value(0), want);
         }
       }},
  };
  for (const ConnectionScript& s : scripts) {
    SCOPED_TRACE(s.name);
    logging::ScopedCapture capture;
    auto hook = std::make_shared<RecordingHook>();
    {
      LoopbackConnection connection(BuildServer(hook));
      s.script(connection.client());
      connection.Finish();
    }
    const auto warns = capture.sink().WithMessage("serve loop terminating connection on error");
    EXPECT_EQ(warns.size(), s.fails ? 1u : 0u);
    EXPECT_EQ(capture.sink().events().size(), warns.size());
    EXPECT_EQ(hook->starts().size(), hook->ends().size());
  }
}

struct Routed {
  std::string name;
  MetadataMap metadata;
  arrow::RecordBatchPtr params;
  // The answer's batch token; an error names its type and message.
  std::string answer;
  // The request id on the answer.
  std::string request_id = "rq";
  // The schema message of the answer has the result schema (else no fields).
  bool result_schema = false;
};

TEST(ServeLoop, RoutingErrorsAreAnsweredInBandAndTheConnectionGoesOn) {
  auto with = [](MetadataMap m, std::initializer_list<std::pair<std::string, std::string>> set,
                 std::initializer_list<std::string> erase = {}) {
    for (const auto& [k, v] : set) m[k] = v;
    for (const auto& k : erase) m.erase(k);
    return m;
  };
  const MetadataMap echo = CallMetadata("echo", "Demo.v1");
  const auto n1 = NBatch({1});
  const std::vector<Routed> cases = {
      {"undecodable envelope, answered with the fallback request id",
       with(echo, {{"tazu_rpc.request_version", "2"}, {"tazu_rpc.request_id", "fb"}}), n1,
       "error:VersionError: Unsupported request version \"2\"*", "fb"},
      {"__describe__ is retired, also on the reflection protocol",
       with(echo, {{"tazu_rpc.method", "__describe__"}, {"tazu_rpc.protocol", std::string(kReflectionProtocol)}}),
       n1, "error:AttributeError: '__describe__' was retired. Introspection is now the "
           "'tazu_rpc.Reflection.v1' protocol*"},
      {"no protocol", with(echo, {}, {"tazu_rpc.protocol"}), n1,
       "error:ProtocolError: Request carries no 'tazu_rpc.protocol' routing key.*"},
      {"no protocol but another major version: the version error",
       with(echo, {{"tazu_rpc.protocol_version", "2.0"}}, {"tazu_rpc.protocol"}), n1,
       "error:VersionError: *"},
      {"an unknown protocol", with(echo, {{"tazu_rpc.protocol", "Other.v1"}}), n1,
       "error:ProtocolError: This server does not host protocol \"Other.v1\"*"},
      {"an invalid protocol name", with(echo, {{"tazu_rpc.protocol", "has space"}}), n1,
       "error:ProtocolError: This server does not host protocol \"has space\"*"},
      {"the identity protocol without an identity binding",
       with(echo, {{"tazu_rpc.protocol", "tazu_rpc.Identity.v1"}}), n1,
       "error:ProtocolError: This server does not host protocol \"tazu_rpc.Identity.v1\"*"},
      {"an unknown method", with(echo, {{"tazu_rpc.method", "nope"}}), n1,
       "error:AttributeError: Protocol 'Demo.v1' has no method 'nope'. Available: *"},
      {"parameters that do not match, answered with the result schema", echo,
       testing::Utf8Batch("s", "x"), "error:TypeError: *", "rq", true},
  };
  logging::ScopedCapture capture;
  auto hook = std::make_shared<RecordingHook>();
  LoopbackConnection connection(BuildServer(hook));
  ScriptedClient& client = connection.client();
  for (const Routed& c : cases) {
    SCOPED_TRACE(c.name);
    client.SendMetadata(c.metadata, c.params);
    ASSERT_EQ(client.NextToken(), "stream");
    EXPECT_EQ(client.reader()->schema()->num_fields(), c.result_schema ? 1 : 0);
    const std::string answer = client.NextToken();
    const std::string prefix = c.answer.substr(0, c.answer.size() - 1);
    EXPECT_TRUE(c.answer.ends_with('*') ? answer.starts_with(prefix) : answer == c.answer)
        << answer;
    EXPECT_EQ(client.last_metadata().at("tazu_rpc.server_id"), "srv");
    EXPECT_EQ(client.last_metadata().at("tazu_rpc.request_id"), c.request_id);
    EXPECT_EQ(client.NextToken(), "end");
  }

  // __transport_options__ whatever the protocol, outside the hook.
  for (const std::string protocol : {"", "Anything"}) {
    client.SendMetadata(CallMetadata("__transport_options__", protocol));
    EXPECT_EQ(client.Read(3), (std::vector<std::string>{"stream", "data:0", "end"}));
    EXPECT_EQ(client.last_metadata(), (MetadataMap{{"tazu_rpc.transport.shm", "false"},
                                                   {"tazu_rpc.request_version", "1"},
                                                   {"tazu_rpc.server_id", "srv"}}));
  }

  // Reflection goes through the hook as a unary call, then the own protocol.
  client.SendMetadata(CallMetadata("list_protocols", std::string(kReflectionProtocol)));
  EXPECT_EQ(client.Read(3), (std::vector<std::string>{"stream", "data:1", "end"}));
  client.Call("echo", "Demo.v1", n1);
  EXPECT_EQ(client.Read(3), (std::vector<std::string>{"stream", "data:1", "end"}));
  connection.Finish();

  EXPECT_EQ(hook->starts(), (std::vector<std::string>{"list_protocols", "echo"}));
  ASSERT_EQ(hook->ends().size(), 2u);
  EXPECT_EQ(hook->ends()[1].statistics, (hooks::CallStatistics{1, 1, 1, 1, 0, 0}));
  EXPECT_TRUE(capture.sink().events().empty());
}

TEST(ServeLoop, PeerToPeerEntryStopsWhenCancelledAndNeverLogs) {
  logging::ScopedCapture capture;
  auto server = BuildServer(nullptr);
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  ScriptedClient client(fds[1]);
  wire::FdSource source(fds[0]);
  testing::BufferedFdSink sink(fds[0]);

  // Cancelled before the first request: nothing is read.
  client.Call("echo", "Demo.v1", NBatch({4}));
  CancellationFlag flag;
  flag.cancel();
  server->serve_with_cancellation(source, sink, {}, flag);
  // Not cancelled: the waiting request is served, then garbage fails the
  // loop without an event.
  client.OpenInput(NSchema());
  client.SendGarbageMessage();
  CancellationFlag open;
  server->serve_with_cancellation(source, sink, {}, open);
  EXPECT_EQ(client.Read(3), (std::vector<std::string>{"stream", "data:1", "end"}));
  EXPECT_EQ(arrow::Int64Array(client.last_data()->column(0)).Value(0), 4);
  EXPECT_TRUE(capture.sink().events().empty());
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace tazu_rpc::server
