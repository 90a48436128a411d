// Unary calls over real sockets: the route's status table, the reflection
// and identity paths, externalisation with in-memory storage, and the
// dispatch hook's view of each call.
#include "tazu_rpc/http/unary_call.h"

#include <future>

#include <gtest/gtest.h>

#include "arrow/builder.h"
#include "http_test_util.h"
#include "rpc_test_util.h"
#include "tazu_rpc/http/routes.h"
#include "tazu_rpc/http/server.h"
#include "tazu_rpc/http/state.h"
#include "tazu_rpc/server/call_context.h"
#include "tazu_rpc/server/method_info.h"
#include "tazu_rpc/server/rpc_server.h"
#include "tazu_rpc/stream/empty_schema.h"
#include "tazu_rpc/wire/writer.h"

namespace tazu_rpc::http {
namespace {

using namespace std::chrono_literals;
using tazu_rpc::testing::ReadStreams;
using tazu_rpc::testing::Utf8Batch;
using testing::Body;
using testing::Header;
using testing::MemoryStorage;
using testing::Raw;
using testing::RawReply;
using testing::RecordingHook;
using testing::Status;

// The methods that RegisterMethods sets up take this single non-null column. A request whose batch
// has a column "z" instead is refused with a 400, the "parameters do not fit" case.
arrow::SchemaPtr XSchema() { return arrow::schema({arrow::field("x", arrow::utf8(), false)}); }
arrow::SchemaPtr YSchema() { return arrow::schema({arrow::field("y", arrow::utf8(), false)}); }

// Reads row 0 without checking for it, so the request needs a string column x with at least one
// row. The view is copied into a string in the same expression, because it points into an array
// that ends with that expression.
std::string Text(const server::Request& request) {
  return std::string(arrow::StringArray(request.column("x")).GetView(0));
}

// A request body: one batch with the request envelope.
std::string RequestBody(std::string_view method, arrow::RecordBatchPtr batch, std::string protocol = "",
                        std::string version = "1.0", std::string request_id = "rid-1") {
  MetadataMap metadata{{"tazu_rpc.method", std::string(method)}, {"tazu_rpc.request_version", "1"}};
  // An empty argument leaves its key out of the metadata instead of sending an empty value. By
  // default a request therefore names no protocol, and a caller that wants another version must
  // pass "" for the protocol first.
  if (!protocol.empty()) metadata["tazu_rpc.protocol"] = protocol;
  if (!version.empty()) metadata["tazu_rpc.protocol_version"] = version;
  if (!request_id.empty()) metadata["tazu_rpc.request_id"] = request_id;
  wire::VectorSink sink;
  auto writer = wire::IpcStreamWriter::Open(sink, batch->schema());
  EXPECT_TRUE(writer.has_value());
  EXPECT_TRUE((*writer)->WriteBatch(*batch, &metadata).has_value());
  // The stream has to be finished before the bytes are copied out, or the body would lack its end
  // of stream.
  EXPECT_TRUE((*writer)->Finish().has_value());
  const auto& bytes = sink.bytes();
  return std::string(bytes.begin(), bytes.end());
}

// `extra` goes right before the blank line that ends the head, so it must be empty or whole header
// lines that each end in \r\n. Connection: close asks the server to end the connection after its
// answer, which lets Raw return at end of file instead of waiting out its time limit. For the body
// "garbage!" the length sent is 8.
std::string Post(std::string_view path, const std::string& body, std::string extra = "",
                 std::string_view content_type = kArrowStreamContentType) {
  return "POST " + std::string(path) +
         " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: " + std::string(content_type) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
}

// A batch the IPC writer refuses: a list column without its values.
arrow::RecordBatchPtr UnwritableBatch(const arrow::SchemaPtr& schema) {
  // The data claims one row but holds a single null buffer and no child array, so there are no
  // offsets and no values to write. Its type matches the schema, so a handler can return the batch
  // and the failure comes up only when the result is written.
  auto type = schema->field(0)->type();
  auto data = arrow::ArrayData::Make(type, 1, {nullptr});
  return *arrow::RecordBatch::Make(schema, 1, {arrow::MakeArray(data)});
}

// Keeps a running server and stops it when destroyed. The serving task holds a plain pointer to
// this object, so the order matters: cancel the token so that serve can return, wait for the task,
// and only then shut the runtime down. `done` is not valid when Start gave up before spawning the
// task, and waiting on it then would be an error.
struct Served {
  std::shared_ptr<runtime::Runtime> runtime;
  runtime::CancellationToken token;
  std::future<Result<void>> done;
  uint16_t port = 0;
  ~Served() {
    token.cancel();
    if (done.valid()) done.wait();
    if (runtime) runtime->shutdown();
  }
};

// Serves one RPC server per test on a loopback port. A test calls Start before Call, because the
// port lives in `served_`, which is null until then. The hook and the storage exist from
// construction on, so a test can inspect or change them while the server runs.
class HttpUnaryTest : public ::testing::Test {
 protected:
  struct Options {
    // Without a threshold the server gets no external location at all, so a result over the
    // client's budget ends in an error instead of an upload.
    std::optional<uint64_t> threshold = std::nullopt;
    std::optional<uint64_t> max_externalized = std::nullopt;
    std::optional<auth::AuthenticateFn> authenticate = std::nullopt;
  };

  // An overload and not a default argument: inside the class, `Options{}` as a default argument
  // would need the member initialisers of Options before the enclosing class is complete.
  void Start() { Start(Options{}); }
  void Start(Options options) {
    // The protocol name is the prefix of routes such as /Demo.v1/echo. Version 1.2 accepts the 1.0
    // that RequestBody sends by default, since the major numbers agree, and refuses 2.0.
    auto builder =
        server::RpcServerBuilder::New("srv").protocol_name("Demo.v1").protocol_version("1.2").with_hook(
            hook_);
    if (options.threshold) {
      // The builder's steps are called on an rvalue, so the result has to be assigned back before
      // the next step.
      builder = std::move(builder).with_external_location(
          testing::MemoryLocation(storage_, *options.threshold));
    }
    std::shared_ptr<server::RpcServer> rpc = std::move(builder).build();
    RegisterMethods(*rpc);
    HttpStateBuilder state_builder = HttpStateBuilder().server(rpc).request_timeout(5s);
    if (options.max_externalized)
      state_builder = std::move(state_builder).max_externalized_response_bytes(*options.max_externalized);
    if (options.authenticate)
      state_builder = std::move(state_builder).authenticate(*options.authenticate);
    auto state = std::move(state_builder).build();
    ASSERT_TRUE(state.has_value());
    auto router = build_router(*state);
    served_ = std::make_unique<Served>();
    served_->runtime = *runtime::Runtime::New({.io_threads = 2});
    // Port 0 lets the system pick a free port, so tests running side by side do not collide. The
    // real port is read before the listener is moved into the serving task.
    auto listener = HttpListener::bind(*net::SocketAddress::Parse("127.0.0.1:0"));
    ASSERT_TRUE(listener.has_value());
    served_->port = listener->local_address().port();
    // The task uses the runtime and the token through this pointer. Served sits on the heap behind
    // `served_`, so its address holds for as long as the task runs, and its destructor waits for
    // that task.
    Served* s = served_.get();
    served_->done = s->runtime->spawn_blocking_future(
        [s, router, listener = std::make_shared<HttpListener>(std::move(*listener))]() mutable {
          return serve(*s->runtime, std::move(*listener), router, s->token);
        });
  }

  void RegisterMethods(server::RpcServer& rpc) {
    auto unary = [&](std::string name, server::UnaryHandler handler,
                     arrow::SchemaPtr result = YSchema()) {
      rpc.register_method(
          server::MethodInfo::unary(std::move(name), XSchema(), result, std::move(handler)));
    };
    // The answer is x, the principal and the response budget joined by "|", with "-" for no
    // budget. It shows what the handler was given: "hi||-" is an anonymous call without a budget,
    // "hi|alice|-" one with an accepted credential.
    unary("echo",
          [](const server::Request& r, const server::CallContext& c) -> Result<arrow::RecordBatchPtr> {
            c.log(log::LogMessage(log::LogLevel::kInfo, "echoed"));
            return Utf8Batch("y", Text(r) + "|" + c.auth().principal + "|" +
                                      (c.response_budget ? std::to_string(*c.response_budget) : "-"));
          });
    unary("fail",
          [](const server::Request&, const server::CallContext& c) -> Result<arrow::RecordBatchPtr> {
            c.log(log::LogMessage(log::LogLevel::kWarn, "before"));
            return errors::Fail("ValueError", "bad input");
          });
    // The exception leaves the handler, unlike the error value that "fail" returns. The client
    // still gets a 200 with an error batch, but its message is "handler panicked" and not the
    // exception's own text.
    unary("panic",
          [](const server::Request&, const server::CallContext& c) -> Result<arrow::RecordBatchPtr> {
            c.log(log::LogMessage(log::LogLevel::kInfo, "about to throw"));
            throw std::runtime_error("boom");
          });
    // A null batch without an error counts as success: the client receives zero rows in the
    // declared result schema.
    unary("none", [](const server::Request&, const server::CallContext&) -> Result<arrow::RecordBatchPtr> {
      return nullptr;
    });
    // "big" answers one row of x's length in letters.
    unary("big", [](const server::Request& r, const server::CallContext&) -> Result<arrow::RecordBatchPtr> {
      // x must be a decimal number, as std::stoul throws on other text. "70000" gives 70,000
      // letters, so a test sets the size of the answer through the request.
      return Utf8Batch("y", std::string(std::stoul(Text(r)), 'b'));
    });
    auto broken = arrow::schema({arrow::field("s", arrow::list(arrow::int64()), false)});
    unary(
        "unwritable",
        [broken](const server::Request&, const server::CallContext& c) -> Result<arrow::RecordBatchPtr> {
          c.log(log::LogMessage(log::LogLevel::kInfo, "made it"));
          return UnwritableBatch(broken);
        },
        broken);
    // Registered so that the unary route has a stream method to refuse. A request to /produce gets
    // the same "Unknown method" answer as a name that was not registered, and this handler is not
    // reached.
    rpc.register_method(server::MethodInfo::stream(
        "produce", server::MethodKind::kProducer, XSchema(),
        [](const server::Request&, const server::CallContext&) -> Result<stream::StreamResult> {
          return errors::Fail("RuntimeError", "not here");
        }));
  }

  RawReply Call(std::string_view path, const std::string& body, std::string extra = "") {
    return Raw(served_->port, Post(path, body, std::move(extra)), 5);
  }

  // The error batch of an answer: its envelope's message (empty for none).
  static std::string ErrorMessage(const std::string& body) {
    // Three outcomes are kept apart: "<no stream>" when the body holds no stream, "" when the
    // first stream has no exception, and otherwise the exception's message. The level has to be
    // checked because ordinary log batches carry their text under the same message key.
    auto streams = ReadStreams(std::vector<uint8_t>(body.begin(), body.end()));
    if (streams.empty()) return "<no stream>";
    for (const auto& batch : streams[0].batches) {
      auto level = batch.metadata.find("tazu_rpc.log_level");
      if (level != batch.metadata.end() && level->second == "EXCEPTION")
        return batch.metadata.at("tazu_rpc.log_message");
    }
    return "";
  }

  std::shared_ptr<RecordingHook> hook_ = std::make_shared<RecordingHook>();
  std::shared_ptr<MemoryStorage> storage_ = std::make_shared<MemoryStorage>();
  std::unique_ptr<Served> served_;
};

// Runs the table first, then looks at the layout of single answers, and reads the hook's records
// last, since those cover all the calls made before.
TEST_F(HttpUnaryTest, StatusTable) {
  Start();
  auto x = Utf8Batch("x", "hi");
  // A stream with a schema and an end but no batch. It parses, so the server's complaint is the
  // missing batch and not a malformed body.
  std::string schema_only;
  {
    wire::VectorSink sink;
    auto writer = *wire::IpcStreamWriter::Open(sink, XSchema());
    (void)writer->Finish();
    schema_only.assign(sink.bytes().begin(), sink.bytes().end());
  }
  const std::string version_two = RequestBody("echo", x, "", "2.0");
  // Some inputs are wrong in one small way: the budget "065536" breaks its pattern through the
  // leading zero, and the "bad gzip" body is a good request that is labelled gzip without being
  // compressed.
  struct Case {
    const char* name;
    std::string request;
    int status;
    // "*" accepts any message that is not empty, and "*ResponseTooLarge" asks only for a fixed
    // part of the text.
    std::string message;  // the error batch's message; "" for none
    // Whether the x-tazu-rpc-error header must be "true". In this table that goes with status 200:
    // the call was dispatched and its error travels inside the stream, while refusals show in the
    // status alone.
    bool rpc_error;
  } cases[] = {
      {"ok", Post("/echo", RequestBody("echo", x)), 200, "", false},
      {"ok on the protocol route", Post("/Demo.v1/echo", RequestBody("echo", x)), 200, "", false},
      {"bad budget header",
       Post("/echo", RequestBody("echo", x), "TAZU-Accept-Max-Response-Bytes: 065536\r\n"), 400,
       "TAZU-Accept-Max-Response-Bytes must match [1-9][0-9]*", false},
      {"content type with a parameter",
       Post("/echo", RequestBody("echo", x), "", "application/vnd.apache.arrow.stream; charset=x"),
       415, "<no stream>", false},
      {"bad gzip", Post("/echo", RequestBody("echo", x), "Content-Encoding: gzip\r\n"), 400, "*", false},
      {"not a stream", Post("/echo", "garbage!"), 400, "*", false},
      {"empty stream", Post("/echo", schema_only), 400, "empty IPC stream", false},
      {"method mismatch", Post("/other", RequestBody("echo", x)), 400,
       "Method mismatch: route names 'other', request metadata names 'echo'", false},
      {"protocol mismatch", Post("/Demo.v1/echo", RequestBody("echo", x, "Other.v1")), 400,
       "Protocol mismatch: route names 'Demo.v1', request metadata names 'Other.v1'", false},
      {"retired describe", Post("/__describe__", RequestBody("__describe__", x)), 404, "*", false},
      {"major version", Post("/echo", version_two), 400, "*", false},
      {"unknown method", Post("/nope", RequestBody("nope", x)), 404, "Unknown method: 'nope'", false},
      {"stream method", Post("/produce", RequestBody("produce", x)), 404,
       "Unknown method: 'produce'", false},
      {"parameters do not fit", Post("/echo", RequestBody("echo", Utf8Batch("z", "hi"))), 400, "*", false},
      {"handler error", Post("/fail", RequestBody("fail", x)), 200, "bad input", true},
      {"handler panic", Post("/panic", RequestBody("panic", x)), 200, "handler panicked", true},
      {"no batch", Post("/none", RequestBody("none", x)), 200, "", false},
      {"result not writable", Post("/unwritable", RequestBody("unwritable", x)), 200, "*", true},
      {"over the budget",
       Post("/big", RequestBody("big", Utf8Batch("x", "70000")), "TAZU-Accept-Max-Response-Bytes: 65536\r\n"),
       200, "*ResponseTooLarge", true},
  };
  for (const Case& c : cases) {
    RawReply reply = Raw(served_->port, c.request, 5);
    const std::string body = Body(reply.bytes);
    EXPECT_EQ(Status(reply.bytes), c.status) << c.name << "\n" << reply.bytes.substr(0, 300);
    EXPECT_EQ(Header(reply.bytes, "x-tazu-rpc-error") == "true", c.rpc_error) << c.name;
    // The 415 answer is plain text and not an Arrow stream, so it is compared as it stands and its
    // table message is not used.
    if (c.status == 415) {
      EXPECT_EQ(body, "need arrow content type");
    } else if (c.message == "*") {
      EXPECT_FALSE(ErrorMessage(body).empty()) << c.name;
    } else if (c.message == "*ResponseTooLarge") {
      // 70,000 letters cannot fit the budget of 65,536 bytes.
      EXPECT_NE(ErrorMessage(body).find("max_response_bytes ("), std::string::npos) << c.name;
    } else {
      EXPECT_EQ(ErrorMessage(body), c.message) << c.name;
    }
  }

  // The answers' layout: logs ahead of the result or the error.
  auto read = [&](const std::string& request) {
    const std::string body = Body(Raw(served_->port, request, 5).bytes);
    return ReadStreams(std::vector<uint8_t>(body.begin(), body.end()));
  };
  auto ok = read(Post("/echo", RequestBody("echo", x)));
  ASSERT_EQ(ok.size(), 1u);
  ASSERT_EQ(ok[0].batches.size(), 2u);
  EXPECT_EQ(ok[0].batches[0].metadata.at("tazu_rpc.log_message"), "echoed");
  EXPECT_EQ(ok[0].batches[0].metadata.at("tazu_rpc.request_id"), "rid-1");
  EXPECT_EQ(arrow::StringArray(ok[0].batches[1].batch->column(0)).GetView(0), "hi||-");
  // The result batch carries no metadata, which is how it differs from the log batch ahead of it.
  EXPECT_TRUE(ok[0].batches[1].metadata.empty());
  auto unwritable = read(Post("/unwritable", RequestBody("unwritable", x)));
  ASSERT_EQ(unwritable.size(), 1u);
  EXPECT_TRUE(unwritable[0].schema->Equals(
      *arrow::schema({arrow::field("s", arrow::list(arrow::int64()), false)})));
  // Exactly the log and the error: no part of the failed result reaches the client. The error
  // batch has zero rows and keeps the method's own result schema.
  ASSERT_EQ(unwritable[0].batches.size(), 2u);
  EXPECT_EQ(unwritable[0].batches[0].metadata.at("tazu_rpc.log_message"), "made it");
  EXPECT_EQ(unwritable[0].batches[1].batch->num_rows(), 0);
  auto none = read(Post("/none", RequestBody("none", x)));
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].batches.back().batch->num_rows(), 0);
  EXPECT_TRUE(none[0].schema->Equals(*YSchema()));

  // A gzip body is decoded; the budget reaches the handler.
  const std::string plain = RequestBody("echo", x);
  auto gz = testing::Filter(
      "gzip -c", std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(plain.data()), plain.size()));
  auto zipped = read(Post("/echo", std::string(gz.begin(), gz.end()),
                          "Content-Encoding: gzip\r\nTAZU-Accept-Max-Response-Bytes: 70000\r\n"));
  ASSERT_EQ(zipped.size(), 1u);
  EXPECT_EQ(arrow::StringArray(zipped[0].batches.back().batch->column(0)).GetView(0), "hi||70000");

  // The hook saw the calls that passed the checks, each ended with the error
  // the client got; refusals never reached it.
  std::map<std::string, std::vector<testing::RecordingHook::Call>> by_method;
  // calls() walks a map ordered by token, and tokens grow with each start, so index 0 below is the
  // oldest recorded call of a method.
  for (auto& call : hook_->calls()) by_method[call.info.method].push_back(call);
  for (const auto& [method, calls] : by_method) {
    for (const auto& call : calls) EXPECT_TRUE(call.ended) << method;
  }
  // Uses count and not [], which would insert an empty entry for the name it looks up.
  EXPECT_EQ(by_method.count("nope") + by_method.count("produce") + by_method.count("other"), 0u);
  // Both the oversized and the unwritable result fail after the handler has returned its batch.
  // The hook must therefore hear the outcome of the whole call, not that of the handler alone.
  ASSERT_FALSE(by_method["big"].empty());
  ASSERT_TRUE(by_method["big"][0].error.has_value());
  EXPECT_EQ(by_method["big"][0].error->error_type, "ResponseTooLargeError");
  ASSERT_FALSE(by_method["unwritable"].empty());
  EXPECT_TRUE(by_method["unwritable"][0].error.has_value());
  EXPECT_EQ(by_method["unwritable"][0].statistics.output_batches, 0u);
  ASSERT_FALSE(by_method["echo"].empty());
  EXPECT_FALSE(by_method["echo"][0].error.has_value());
  EXPECT_EQ(by_method["echo"][0].statistics, (hooks::CallStatistics{1, 1, 1, 1, 0, 0}));
  EXPECT_EQ(by_method["echo"][0].info.method_type, "unary");
}

TEST_F(HttpUnaryTest, ReflectionAndAuthentication) {
  Start({.authenticate = [](const auth::AuthRequest& r) -> Result<auth::AuthContext> {
    auto token = auth::extract_bearer(r);
    // No bearer token means an anonymous verdict and not an error. What becomes of that verdict
    // depends on whether the request carried some other credential, as the Basic case below shows.
    if (!token) return auth::AuthContext::Anonymous();
    if (*token == "down") {
      // This error sets no failure reason. Its type leads to a 503 with a retry-after header, so
      // an outage of the authenticator is not reported as a bad credential.
      RpcError e("AuthUnavailableError", "try later");
      return errors::Fail(std::move(e));
    }
    if (*token != "good") {
      RpcError e("PermissionError", "unknown token");
      // The reason reaches the client as the tazu-auth-reason header, here "invalid_credential".
      e.auth_reason = auth::AuthFailureReason::kInvalidCredential;
      return errors::Fail(std::move(e));
    }
    auth::AuthContext context;
    context.domain = "bearer";
    context.principal = "alice";
    context.authenticated = true;
    return context;
  }});
  auto x = Utf8Batch("x", "hi");
  RawReply good = Call("/echo", RequestBody("echo", x), "Authorization: Bearer good\r\n");
  EXPECT_EQ(Status(good.bytes), 200);
  const std::string good_body = Body(good.bytes);
  auto streams = ReadStreams(std::vector<uint8_t>(good_body.begin(), good_body.end()));
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(arrow::StringArray(streams[0].batches.back().batch->column(0)).GetView(0), "hi|alice|-");
  RawReply bad = Call("/echo", RequestBody("echo", x), "Authorization: Bearer bad\r\n");
  EXPECT_EQ(Status(bad.bytes), 401);
  EXPECT_EQ(Header(bad.bytes, "tazu-auth-reason"), "invalid_credential");
  // The callback finds no bearer token here and answers anonymous, yet the request did present a
  // credential. The server refuses it with a 401 instead of quietly running the call as anonymous.
  RawReply basic = Call("/echo", RequestBody("echo", x), "Authorization: Basic YTpi\r\n");
  EXPECT_EQ(Status(basic.bytes), 401);
  EXPECT_NE(Body(basic.bytes).find("presented application credential was not accepted"),
            std::string::npos);
  RawReply down = Call("/echo", RequestBody("echo", x), "Authorization: Bearer down\r\n");
  EXPECT_EQ(Status(down.bytes), 503);
  EXPECT_EQ(Header(down.bytes, "retry-after"), "5");
  // No credential at all: the callback's anonymous verdict stands.
  EXPECT_EQ(Status(Call("/echo", RequestBody("echo", x)).bytes), 200);

  // Reflection: answered without the version check, no rpc-error header even
  // for an error inside the stream.
  RawReply listed = Call("/tazu_rpc.Reflection.v1/list_protocols",
                         RequestBody("list_protocols", tazu_rpc::testing::EmptyParams(), "", "9.9"),
                         "Authorization: Bearer good\r\n");
  EXPECT_EQ(Status(listed.bytes), 200) << listed.bytes.substr(0, 300);
  EXPECT_TRUE(Header(listed.bytes, "x-tazu-rpc-error").empty());
  // A plain search of the body works because Arrow keeps the characters of a string value together
  // in its data buffer.
  EXPECT_NE(Body(listed.bytes).find("Demo.v1"), std::string::npos);
  RawReply unknown = Call("/tazu_rpc.Reflection.v1/nothing",
                          RequestBody("nothing", tazu_rpc::testing::EmptyParams()));
  EXPECT_EQ(Status(unknown.bytes), 200);
  EXPECT_TRUE(Header(unknown.bytes, "x-tazu-rpc-error").empty());
  EXPECT_FALSE(ErrorMessage(Body(unknown.bytes)).empty());
}

TEST_F(HttpUnaryTest, TheCredentialIsCheckedBeforeTheBody) {
  // Atomic because the callback runs on the server's threads while the test thread reads the
  // count.
  std::atomic<int> checks{0};
  Start({.authenticate = [&checks](const auth::AuthRequest& r) -> Result<auth::AuthContext> {
    checks++;
    auto token = auth::extract_bearer(r);
    if (!token) return auth::AuthContext::Anonymous();
    if (*token != "good") {
      RpcError e("PermissionError", "unknown token");
      e.auth_reason = auth::AuthFailureReason::kInvalidCredential;
      return errors::Fail(std::move(e));
    }
    auth::AuthContext context;
    context.domain = "bearer";
    context.principal = "alice";
    context.authenticated = true;
    return context;
  }});
  // Heads that declare 60 MB and send none of it.
  auto head = [](std::string_view path, std::string extra) {
    // The head leaves out Connection: close, so when the connection closes in the cases below,
    // that is the server's own decision. A server that read the body before checking the
    // credential would have nothing to answer with and would keep waiting for the 60 MB.
    return "POST " + std::string(path) + " HTTP/1.1\r\nHost: x\r\nContent-Type: " +
           std::string(kArrowStreamContentType) + "\r\nContent-Length: 60000000\r\n" + extra + "\r\n";
  };
  // The reference answer, from a request whose body is complete.
  const RawReply full = Call("/echo", RequestBody("echo", Utf8Batch("x", "hi")), "Authorization: Bearer bad\r\n");
  ASSERT_EQ(Status(full.bytes), 401);
  // Covers the unary route with and without the protocol prefix and both stream routes, since the
  // early check has to hold for all four.
  for (const char* path : {"/echo", "/Demo.v1/echo", "/produce/init", "/produce/exchange"}) {
    for (const char* extra : {"Authorization: Bearer bad\r\n",
                              "Authorization: Bearer bad\r\nExpect: 100-continue\r\n"}) {
      RawReply refused = Raw(served_->port, head(path, extra), 5);
      EXPECT_EQ(Status(refused.bytes), 401) << path << " " << extra << refused.bytes.substr(0, 200);
      // A 100 Continue would invite the client to send the body that the server is about to
      // refuse.
      EXPECT_EQ(refused.bytes.find("100 Continue"), std::string::npos) << path;
      EXPECT_TRUE(refused.closed) << path << " " << extra;
      // The same answer as when the body came with the head.
      EXPECT_EQ(Header(refused.bytes, "tazu-auth-reason"), "invalid_credential") << path;
      // The reference was taken on /echo, so bodies are compared for that path only.
      if (std::string_view(path) == "/echo") {
        EXPECT_EQ(Body(refused.bytes), Body(full.bytes));
      }
    }
  }
  // An accepted credential, and no credential where anonymous callers are
  // allowed: the body is waited for, after the 100 for a client that asked.
  RawReply continued =
      Raw(served_->port, head("/echo", "Authorization: Bearer good\r\nExpect: 100-continue\r\n"), 1);
  // rfind with position 0 tests for a prefix. The client listens for one second, well below the
  // request timeout of five seconds set in Start, so the connection is still open when it stops.
  EXPECT_EQ(continued.bytes.rfind("HTTP/1.1 100 Continue\r\n", 0), 0u) << continued.bytes;
  EXPECT_FALSE(continued.closed);
  RawReply anonymous = Raw(served_->port, head("/echo", ""), 1);
  // Without an Expect header the server has nothing to say yet, so silence on an open connection
  // shows that it is waiting for the body.
  EXPECT_TRUE(anonymous.bytes.empty()) << anonymous.bytes;
  EXPECT_FALSE(anonymous.closed);
  // A call the head step accepted is not authenticated again by its route.
  const int before = checks.load();
  RawReply good = Call("/echo", RequestBody("echo", Utf8Batch("x", "hi")), "Authorization: Bearer good\r\n");
  EXPECT_EQ(Status(good.bytes), 200);
  EXPECT_EQ(checks.load() - before, 1);
}

TEST_F(HttpUnaryTest, ExternalisedResults) {
  // Results of 100, 20,000 and 2,000,000 letters fall below the threshold, between threshold and
  // cap, and above the cap.
  Start({.threshold = 10'000, .max_externalized = 1'000'000});
  auto location_of = [](const RawReply& reply) -> std::string {
    const std::string body = Body(reply.bytes);
    auto streams = ReadStreams(std::vector<uint8_t>(body.begin(), body.end()));
    if (streams.empty() || streams[0].batches.empty()) return "<none>";
    auto it = streams[0].batches.back().metadata.find("tazu_rpc.location");
    return it == streams[0].batches.back().metadata.end() ? "" : it->second;
  };
  auto big = [&](size_t n, std::string extra = "") {
    return Call("/big", RequestBody("big", Utf8Batch("x", std::to_string(n))), std::move(extra));
  };
  // Below the threshold: inline. Above: a pointer. Zero rows: inline.
  EXPECT_EQ(location_of(big(100)), "");
  // MemoryStorage numbers its uploads from 1, so this address also shows that the small result
  // before it was not uploaded.
  EXPECT_EQ(location_of(big(20'000)), "https://storage.example/o/1");
  EXPECT_EQ(location_of(Call("/none", RequestBody("none", Utf8Batch("x", "")))), "");
  // Over the externalised-bytes cap: nothing uploaded, the call fails.
  const size_t uploads = storage_->payloads.size();
  RawReply capped = big(2'000'000);
  EXPECT_EQ(Status(capped.bytes), 200);
  EXPECT_EQ(Header(capped.bytes, "x-tazu-rpc-error"), "true");
  const std::string message = ErrorMessage(Body(capped.bytes));
  // The message is checked in two pieces around the actual size, which includes the encoding on
  // top of the letters and is not fixed here.
  EXPECT_EQ(message.rfind("Externalised payload exceeds max_externalized_response_bytes (", 0), 0u)
      << message;
  EXPECT_NE(message.find(" > 1000000) for method big"), std::string::npos) << message;
  EXPECT_EQ(storage_->payloads.size(), uploads);
  // A storage that throws ends in the panic layer.
  storage_->explode = true;
  // Compare the "panic" method: an exception in a handler becomes an error batch under a 200,
  // while one from the storage ends the request with a 500 and a plain text body.
  RawReply exploded = big(20'000);
  EXPECT_EQ(Status(exploded.bytes), 500);
  EXPECT_EQ(Body(exploded.bytes), "Service panicked");
  // The hook counted the bytes moved for the pointer answer.
  bool counted = false;
  // RecordingHook replaces the stored info when a call ends, so this reads the value at the end of
  // the call. The size exceeds 20,000 because the encoded payload holds more than the letters.
  for (const auto& call : hook_->calls())
    counted = counted || call.info.externalized_bytes > 20'000;
  EXPECT_TRUE(counted);
}

TEST_F(HttpUnaryTest, BudgetForcesExternalisationBelowTheThreshold) {
  Start({.threshold = 1'000'000});
  // The result of 70,000 letters is far below the threshold of 1,000,000 but over the client's
  // 65,536. With a storage at hand it is uploaded and the call succeeds, where the same request
  // fails in StatusTable.
  RawReply forced = Call("/big", RequestBody("big", Utf8Batch("x", "70000")),
                         "TAZU-Accept-Max-Response-Bytes: 65536\r\n");
  EXPECT_EQ(Status(forced.bytes), 200);
  EXPECT_TRUE(Header(forced.bytes, "x-tazu-rpc-error").empty()) << ErrorMessage(Body(forced.bytes));
  ASSERT_EQ(storage_->payloads.size(), 1u);
  // 1,000 letters fit both limits, so the answer stays inline and the upload count remains 1. The
  // budget header alone does not force an upload.
  RawReply small = Call("/big", RequestBody("big", Utf8Batch("x", "1000")),
                        "TAZU-Accept-Max-Response-Bytes: 65536\r\n");
  EXPECT_EQ(storage_->payloads.size(), 1u);
  EXPECT_EQ(Status(small.bytes), 200);
}

}  // namespace
}  // namespace tazu_rpc::http
