// The connection serve loop over a socketpair: how connections end, request
// streams one after another, the reserved method names and the routing
// errors answered in band, hostile requests, and the peer-to-peer entry's
// cancellation.
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include "arrow/ipc/writer.h"
#include "scripted_peer.h"
#include "wire_test_util.h"
#include "tazu_rpc/server/call_context.h"
#include "tazu_rpc/runtime.h"
#include "tazu_rpc/server/serve_loop.h"
#include "tazu_rpc/wire/held_flush.h"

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
       with(echo, {{"tazu_rpc.method", "__describe__"},
                   {"tazu_rpc.protocol", std::string(kReflectionProtocol)}}),
       n1,
       "error:AttributeError: '__describe__' was retired. Introspection is now the "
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
    EXPECT_TRUE(c.answer.ends_with('*') ? answer.starts_with(prefix) : answer == c.answer) << answer;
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

// The schema message of a one-column stream, framed.
std::vector<uint8_t> SchemaMessage(const arrow::FieldPtr& field) {
  const auto stream = StreamBytes(*arrow::RecordBatch::MakeEmpty(arrow::schema({field})).value(), {});
  return {stream.begin(), stream.begin() + SchemaMessageLength(stream)};
}

// A request stream of one `type` column whose batch and field node declare
// `rows` rows over `body`, described by `buffers`.
std::vector<uint8_t> DeclaredRows(const arrow::DataTypePtr& type, int64_t rows,
                                  std::vector<arrow::ipc::fb::Buffer> buffers,
                                  std::vector<uint8_t> body) {
  namespace fb = arrow::ipc::fb;
  flatbuffers::FlatBufferBuilder fbb;
  const std::vector<fb::FieldNode> nodes{fb::FieldNode(rows, 0)};
  auto batch = fb::CreateRecordBatch(fbb, rows, fbb.CreateVectorOfStructs(nodes),
                                     fbb.CreateVectorOfStructs(buffers));
  fbb.Finish(fb::CreateMessage(fbb, fb::MetadataVersion::V5, fb::MessageHeader::RecordBatch,
                               batch.Union(), static_cast<int64_t>(body.size())));
  return wire::testing::Concat({SchemaMessage(arrow::field("n", type)),
                                wire::testing::Frame(wire::testing::Finished(fbb), body),
                                wire::testing::kEndOfStream});
}

// Requests a hostile client may send with the bytes of a few hundred, that
// once crashed, spun or hoarded memory: each ends promptly with an answer
// or a closed connection, and the server goes on serving.
struct Hostile {
  std::string name;
  std::vector<uint8_t> bytes;
  // The answer's tokens; "closed" when the connection ends.
  std::vector<std::string> answer;
  // The warn event's error, when the connection ends.
  std::string error = "";
};

TEST(ServeLoop, HostileRequestsEndPromptlyAndOtherConnectionsGoOn) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const auto echo = CallMetadata("echo", "Demo.v1");
  const auto null_rows = [](const arrow::DataTypePtr& type, int64_t rows) {
    const auto schema = arrow::schema({arrow::field("n", type)});
    const bool null = type->id() == arrow::TypeId::kNull;
    auto column = arrow::ArrayData::Make(
        type, rows, null ? std::vector<arrow::BufferPtr>{} : std::vector<arrow::BufferPtr>{nullptr},
        null ? rows : 0);
    return *arrow::RecordBatch::Make(schema, rows, {arrow::MakeArray(std::move(column))});
  };
  MetadataMap invalid_text = echo;
  for (int i = 0; i < 16000; ++i) invalid_text["k" + std::to_string(i)] = "\xff";
  const std::vector<Hostile> cases = {
      {"a Boolean column of 2^63-1 rows over 8 bytes",
       DeclaredRows(arrow::boolean(), kMax, {{0, 0}, {0, 8}}, std::vector<uint8_t>(8, 0xff)),
       {"closed"},
       "ArrowError: Ipc error: field node of 9223372036854775807 rows for a Boolean "
       "column in a message body of 8 bytes"},
      {"a Utf8 column of 2^63-1 rows over 16 bytes",
       DeclaredRows(arrow::utf8(), kMax, {{0, 0}, {0, 8}, {8, 8}},
                    {0, 0, 0, 0, 1, 0, 0, 0, 'a', 0, 0, 0, 0, 0, 0, 0}),
       {"closed"},
       "ArrowError: Ipc error: field node of 9223372036854775807 rows for a Utf8 "
       "column in a message body of 16 bytes"},
      {"a Null parameter column of 2^40 rows",
       StreamBytes(*null_rows(arrow::null(), int64_t{1} << 40), echo),
       {"stream", "error:ProtocolError: Expected 1 row in request batch, got 1099511627776", "end"}},
      {"an empty struct parameter of 2^62 rows",
       StreamBytes(*null_rows(arrow::struct_({}), int64_t{1} << 62), echo),
       {"stream", "error:ProtocolError: Expected 1 row in request batch, got 4611686018427387904", "end"}},
      {"16,000 metadata values that are not UTF-8",
       StreamBytes(*NBatch({1}), invalid_text),
       {"stream", "error:ProtocolError: Invalid UTF-8 in request batch custom_metadata", "end"}},
  };
  auto server = BuildServer(nullptr);
  testing::LoopbackConnection bystander(server);
  for (const Hostile& c : cases) {
    SCOPED_TRACE(c.name);
    logging::ScopedCapture capture;
    {
      testing::LoopbackConnection connection(server);
      ScriptedClient& client = connection.client();
      client.SendRaw(c.bytes);
      const auto answer = client.Read(c.answer.size());
      ASSERT_EQ(answer.size(), c.answer.size()) << ::testing::PrintToString(answer);
      for (size_t i = 0; i < answer.size(); ++i) {
        const std::string& want = c.answer[i];
        EXPECT_EQ(answer[i], want);
      }
      if (c.error.empty()) {
        client.Call("echo", "Demo.v1", NBatch({3}));
        EXPECT_EQ(client.Read(3), (std::vector<std::string>{"stream", "data:1", "end"}));
      }
      connection.Finish();
    }
    const auto warns = capture.sink().WithMessage(kServeLoopFailedMessage);
    ASSERT_EQ(warns.size(), c.error.empty() ? 0u : 1u);
    if (!c.error.empty()) {
      EXPECT_EQ(*warns[0].field("error"), c.error);
    }
    bystander.client().Call("echo", "Demo.v1", NBatch({5}));
    EXPECT_EQ(bystander.client().Read(3), (std::vector<std::string>{"stream", "data:1", "end"}));
  }
}

// Resident memory of this process in bytes.
uint64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

TEST(ServeLoop, StalledPeersDeclaringHugeMessagesHoldOnlyWhatTheySent) {
  // Each peer sends a request's schema, then 8 bytes declaring a message of
  // 64 MiB (within what a request may hold) and one byte of it, and stalls.
  // The reader reserves 64 KiB at first, so 32 such peers hold a few MiB,
  // not 32 times the declared size or a large reserve each.
  constexpr int kPeers = 32;
  auto server = BuildServer(nullptr);
  const auto request = StreamBytes(*NBatch({1}), CallMetadata("echo", "Demo.v1"));
  std::vector<uint8_t> stall(request.begin(), request.begin() + SchemaMessageLength(request));
  stall.insert(stall.end(), {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x04, 0x10});
  const uint64_t before = ResidentBytes();
  std::vector<std::unique_ptr<testing::LoopbackConnection>> peers;
  for (int i = 0; i < kPeers; ++i) {
    peers.push_back(std::make_unique<testing::LoopbackConnection>(server));
    peers.back()->client().SendRaw(stall);
  }
  // Every peer's bytes have been read by its server side once nothing is
  // left unread in the socket, so the reserve behind the last byte is made.
  for (const auto& peer : peers) {
    int unread = 1;
    while (::ioctl(peer->client_fd(), SIOCOUTQ, &unread) == 0 && unread > 0)
      std::this_thread::yield();
  }
  const uint64_t growth = ResidentBytes() - std::min(before, ResidentBytes());
  EXPECT_LT(growth, uint64_t{kPeers} << 20) << "resident memory grew by " << growth << " bytes";
  // The server still answers a new connection meanwhile.
  {
    testing::LoopbackConnection other(server);
    other.client().Call("echo", "Demo.v1", NBatch({2}));
    EXPECT_EQ(other.client().Read(3), (std::vector<std::string>{"stream", "data:1", "end"}));
  }
  // A stalled peer that gives up ends its connection with the read error.
  logging::ScopedCapture capture;
  peers.clear();
  const auto warns = capture.sink().WithMessage(kServeLoopFailedMessage);
  ASSERT_EQ(warns.size(), static_cast<size_t>(kPeers));
  EXPECT_EQ(*warns[0].field("error"), "IOError: unexpected EOF in IPC message");
}

// A request declaring more than a request may hold is refused in band,
// naming the bound, before its body is read; its connection then ends
// whatever follows (the rest of its bytes cannot be trusted as framing),
// and a request within the bound is served as ever.
TEST(ServeLoop, ARequestPastTheBoundIsRefusedInBandAndEndsItsConnection) {
  auto server = BuildServer(nullptr);
  const auto echo = CallMetadata("echo", "Demo.v1");
  const auto big = StreamBytes(*NBatch(std::vector<int64_t>(1000, 1)), echo);
  const auto small = StreamBytes(*NBatch({2}), echo);
  const wire::RequestLimits limits{.max_request_bytes = 4096};
  {
    logging::ScopedCapture capture;
    testing::LoopbackConnection connection(server, {}, limits);
    ScriptedClient& client = connection.client();
    // The declared body, 8,000 bytes, is never sent; a whole request
    // follows in its place, and is not served.
    std::vector<uint8_t> bytes(big.begin(), big.end() - 8000 - 8);
    bytes.insert(bytes.end(), small.begin(), small.end());
    client.SendRaw(bytes);
    const auto answer = client.Read(3);
    ASSERT_EQ(answer.size(), 3u);
    EXPECT_EQ(answer[0], "stream");
    EXPECT_TRUE(answer[1].starts_with("error:ValueError: request message of ") &&
                answer[1].ends_with(" bytes refused: a request may hold at most 4096 bytes"))
        << answer[1];
    EXPECT_EQ(answer[2], "end");
    EXPECT_EQ(client.NextToken(), "closed");
    connection.Finish();
    const auto warns = capture.sink().WithMessage(kServeLoopFailedMessage);
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_TRUE(warns[0].field("error")->ends_with("a request may hold at most 4096 bytes"));
  }
  testing::LoopbackConnection connection(server, {}, limits);
  connection.client().SendRaw(small);
  EXPECT_EQ(connection.client().Read(3), (std::vector<std::string>{"stream", "data:1", "end"}));
}

// A socket sink that counts the flushes which send bytes.
class CountingSocketSink final : public wire::ByteSink {
 public:
  CountingSocketSink(int fd, std::atomic<int>& sends) : inner_(fd), sends_(sends) {}
  std::expected<size_t, io::IoError> Write(std::span<const uint8_t> bytes) override {
    pending_ = true;
    return inner_.Write(bytes);
  }
  std::expected<void, io::IoError> Flush() override {
    if (std::exchange(pending_, false)) sends_.fetch_add(1);
    return inner_.Flush();
  }

 private:
  testing::BufferedFdSink inner_;
  std::atomic<int>& sends_;
  bool pending_ = false;
};

// A server on one end of a socketpair, read through a socket source that
// knows what it holds. The requests are on the socket before it starts, so
// the first read takes them all.
class PipelinedConnection {
 public:
  PipelinedConnection(std::shared_ptr<RpcServer> server, const std::vector<std::vector<uint8_t>>& calls) {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
    std::vector<uint8_t> all;
    for (const auto& call : calls) all.insert(all.end(), call.begin(), call.end());
    wire::FdSink client(fds_[1]);
    EXPECT_TRUE(wire::WriteAll(client, all).has_value());
    client_.emplace(fds_[1]);
    serving_ = std::thread([this, server = std::move(server)] {
      wire::SocketSource source(fds_[0]);
      CountingSocketSink sink(fds_[0], sends_);
      server->serve_with_context(source, sink, {});
      ::shutdown(fds_[0], SHUT_RDWR);
    });
  }
  ~PipelinedConnection() {
    ::shutdown(fds_[1], SHUT_WR);
    serving_.join();
    ::close(fds_[0]);
    ::close(fds_[1]);
  }

  ScriptedClient& client() { return *client_; }
  int sends() const { return sends_.load(); }
  void ExpectEcho(int64_t n) {
    ASSERT_EQ(client_->Read(3), (std::vector<std::string>{"stream", "data:1", "end"}));
    EXPECT_EQ(arrow::Int64Array(client_->last_data()->column(0)).Value(0), n);
  }

 private:
  int fds_[2];
  std::atomic<int> sends_{0};
  std::optional<ScriptedClient> client_;
  std::thread serving_;
};

std::vector<uint8_t> EchoCall(int64_t n) {
  return StreamBytes(*NBatch({n}), CallMetadata("echo", "Demo.v1"));
}

TEST(ServeLoop, AnswersToRequestsAlreadyReadLeaveInOneSend) {
  PipelinedConnection connection(BuildServer(nullptr), {EchoCall(1), EchoCall(2), EchoCall(3)});
  for (int64_t n : {1, 2, 3}) connection.ExpectEcho(n);
  EXPECT_EQ(connection.sends(), 1);
}

// A handler that waits for something other than the client gets its
// connection's earlier answers out first, whatever it waits on: the client
// here must read the first answer before the wait can end.
TEST(ServeLoop, AHandlerThatWaitsHasTheAnswersBeforeItDelivered) {
  struct Blocker {
    std::string name;
    // Blocks until release() runs on another thread.
    std::function<void()> wait;
    std::function<void()> release;
  };
  runtime::CancellationToken token;
  runtime::CancellationToken timed;
  std::mutex held;
  std::unique_lock<std::mutex> holding(held);
  const std::vector<Blocker> blockers = {
      {"a cancellation token", [&] { token.wait(); }, [&] { token.cancel(); }},
      {"a timed wait", [&] { (void)timed.wait_for(std::chrono::hours(1)); }, [&] { timed.cancel(); }},
      {"a lock another thread holds",
       [&] { std::unique_lock<std::mutex> lock = wire::lock_releasing(held); },
       [&] { holding.unlock(); }},
  };
  for (const Blocker& blocker : blockers) {
    SCOPED_TRACE(blocker.name);
    auto server = BuildServer(nullptr);
    server->register_method(MethodInfo::unary(
        "wait", NSchema(), NSchema(),
        [&blocker](const Request&, const CallContext&) -> Result<arrow::RecordBatchPtr> {
          blocker.wait();
          return NBatch({0});
        }));
    PipelinedConnection connection(
        server, {EchoCall(4), StreamBytes(*NBatch({0}), CallMetadata("wait", "Demo.v1"))});
    connection.ExpectEcho(4);
    blocker.release();
    connection.ExpectEcho(0);
  }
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
