// Unary dispatch end to end: over an in-memory sink, over a socketpair with
// a client on the other end, with a failing sink, with the dispatch hook and
// with externalisation to an in-memory storage.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "rpc_test_util.h"
#include "tazu_rpc/crypto/digest.h"
#include "tazu_rpc/server/binding.h"
#include "tazu_rpc/server/call_context.h"
#include "tazu_rpc/stream/empty_schema.h"
#include "tazu_rpc/server/envelope_meta.h"
#include "tazu_rpc/external/external.h"
#include "tazu_rpc/server/rpc_server.h"
#include "tazu_rpc/server/unary_dispatch.h"
#include "tazu_rpc/wire/writer.h"

namespace tazu_rpc::server {
namespace {

using testing::MakeRequest;
using testing::ReadStreams;

// Every method that BuildServer registers declares this schema as its result, so answers are
// expected to carry it even when the handler fails.
arrow::SchemaPtr ResultSchema() {
  return arrow::schema({arrow::field("n", arrow::int64(), false)});
}

// Row i holds i * 10, so Rows(3) is 0, 10, 20 and Rows(0) is an empty batch that still has the
// column. The append is checked with EXPECT because the ASSERT macros return without a value and
// cannot be used in a function that returns one.
arrow::RecordBatchPtr Rows(int64_t count) {
  arrow::Int64Builder b;
  for (int64_t i = 0; i < count; ++i) EXPECT_TRUE(b.Append(i * 10).has_value());
  return *arrow::RecordBatch::Make(ResultSchema(), count, {*b.Finish()});
}

// Methods: "rows" logs twice and answers 3 rows, "none" answers no batch,
// "fails" answers an error, "panics" logs and throws, "count" answers as many
// rows as its "n" parameter asks.
std::shared_ptr<RpcServer> BuildServer(RpcServerBuilder builder) {
  // The protocol name has to match the one the tests put in their requests, and the server id
  // "srv" from the overload below has to match the one in the expected metadata.
  auto server = std::move(builder).protocol_name("Demo.v1").protocol_version("1.0").build();
  // A method added without a parameter schema gets one with no columns, which fits the requests
  // made from EmptyParams.
  auto add = [&](std::string name, UnaryHandler handler, arrow::SchemaPtr params = nullptr) {
    server->register_method(MethodInfo::unary(std::move(name), params ? params : arrow::schema({}),
                                              ResultSchema(), std::move(handler)));
  };
  add("rows", [](const Request&, const CallContext& c) -> Result<arrow::RecordBatchPtr> {
    c.log(log::LogMessage(log::LogLevel::kInfo, "first", {{"step", "1"}}));
    c.log(log::LogMessage(log::LogLevel::kWarn, "second"));
    return Rows(3);
  });
  add("none",
      [](const Request&, const CallContext&) -> Result<arrow::RecordBatchPtr> { return nullptr; });
  // The kind is set apart from type and message so that the tests can see it survive into both the
  // reported error and the answer's metadata.
  add("fails", [](const Request&, const CallContext& c) -> Result<arrow::RecordBatchPtr> {
    c.log(log::LogMessage(log::LogLevel::kDebug, "about to fail"));
    RpcError e("ValueError", "no such thing");
    e.error_kind = "not_found";
    return errors::Fail(std::move(e));
  });
  // The log comes before the throw, so the tests can tell that messages logged up to that point
  // are still sent. The text "boom" is not part of the expected answer, which says only "handler
  // panicked".
  add("panics", [](const Request&, const CallContext& c) -> Result<arrow::RecordBatchPtr> {
    c.log(log::LogMessage(log::LogLevel::kError, "before the fall"));
    throw std::runtime_error("boom");
  });
  // The handler reads row 0 of "n" without looking at the row count, so a request for it must hold
  // that column and at least one row, as CountParams builds it.
  add(
      "count",
      [](const Request& r, const CallContext&) -> Result<arrow::RecordBatchPtr> {
        return Rows(arrow::Int64Array(*r.column("n")).Value(0));
      },
      arrow::schema({arrow::field("n", arrow::int64(), false)}));
  return server;
}

std::shared_ptr<RpcServer> BuildServer() { return BuildServer(RpcServerBuilder::New("srv")); }

arrow::RecordBatchPtr CountParams(int64_t n) {
  arrow::Int64Builder b;
  EXPECT_TRUE(b.Append(n).has_value());
  return *arrow::RecordBatch::Make(arrow::schema({arrow::field("n", arrow::int64(), false)}), 1,
                                   {*b.Finish()});
}

// What one call leaves behind: the returned result, the error slot and the counters as they stand
// after the call, and the written bytes decoded back into streams.
struct Outcome {
  Result<void> result;
  std::optional<RpcError> reported;
  hooks::CallStatistics statistics;
  std::vector<testing::ReadStream> streams;
};

// The reported argument is taken by value and seeds the slot that dispatch_unary receives by
// reference, so a test can start with a stale error and see what becomes of it. The method name
// must be registered, since the lookup is dereferenced unchecked.
Outcome DispatchToMemory(const RpcServer& server, const std::string& method,
                         std::optional<RpcError> reported = std::nullopt) {
  const Request request = MakeRequest(testing::EmptyParams(), method, "Demo.v1", "rq");
  const CallContext context = CallContext::for_request_on_connection(server, request, {});
  // The call starts with one input batch already counted. Dispatch adds only the output side,
  // which is why a successful "rows" call ends at 1, 1, 0, 3: batches in and out, then rows in and
  // out.
  hooks::SharedCallStatistics statistics(hooks::CallStatistics{1, 0, 0, 0, 0, 0});
  wire::VectorSink sink;
  Outcome out{server.dispatch_unary(sink, request, *server.method(method), context, statistics, reported),
              std::nullopt,
              {},
              {}};
  // The slot, the counters and the sink are read only now, after the initialiser of out has run
  // the call that fills them.
  out.reported = std::move(reported);
  out.statistics = statistics.snapshot();
  out.streams = ReadStreams(sink.bytes());
  return out;
}

// The ids repeat those of BuildServer and of the request in DispatchToMemory. Changing one of them
// there without changing it here breaks each metadata comparison.
MetadataMap LogMeta(log::LogMessage m) { return build_log_metadata("srv", "rq", m); }

TEST(UnaryDispatch, LogsThenResultAndStatistics) {
  auto server = BuildServer();
  Outcome out = DispatchToMemory(*server, "rows");
  ASSERT_TRUE(out.result.has_value());
  EXPECT_FALSE(out.reported.has_value());
  ASSERT_EQ(out.streams.size(), 1u);
  EXPECT_TRUE(out.streams[0].schema->Equals(*ResultSchema()));
  const auto& batches = out.streams[0].batches;
  // Two logs and one result make three batches in a single stream. Logs travel as batches without
  // rows, in the order they were logged and ahead of the result.
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0].batch->num_rows(), 0);
  EXPECT_EQ(batches[0].metadata,
            LogMeta(log::LogMessage(log::LogLevel::kInfo, "first", {{"step", "1"}})));
  EXPECT_EQ(batches[1].batch->num_rows(), 0);
  EXPECT_EQ(batches[1].metadata, LogMeta(log::LogMessage(log::LogLevel::kWarn, "second")));
  EXPECT_TRUE(batches[2].batch->Equals(*Rows(3)));
  EXPECT_TRUE(batches[2].metadata.empty());
  // Log batches are not counted as output: three batches were written, yet the counters show one
  // output batch with the three rows of the result.
  EXPECT_EQ(out.statistics, (hooks::CallStatistics{1, 1, 0, 3, 0, 0}));
}

// A null batch from the handler is a valid answer. The client still receives one batch, with no
// rows and no metadata, and it counts as one output batch.
TEST(UnaryDispatch, NoBatchAnswersAnEmptyResult) {
  auto server = BuildServer();
  Outcome out = DispatchToMemory(*server, "none");
  ASSERT_TRUE(out.result.has_value());
  ASSERT_EQ(out.streams.size(), 1u);
  ASSERT_EQ(out.streams[0].batches.size(), 1u);
  EXPECT_EQ(out.streams[0].batches[0].batch->num_rows(), 0);
  EXPECT_TRUE(out.streams[0].batches[0].metadata.empty());
  EXPECT_EQ(out.statistics.output_batches, 1u);
  EXPECT_EQ(out.statistics.output_rows, 0u);
}

// The returned result and the reported error say different things. The result covers writing the
// answer, so it is a success here, while the handler's failure goes to the slot and, as metadata
// on an empty batch, to the client.
TEST(UnaryDispatch, HandlerErrorsAreAnsweredAndReported) {
  auto server = BuildServer();
  struct Case {
    std::string method;
    log::LogMessage log;
    RpcError error;
  };
  RpcError kinded("ValueError", "no such thing");
  kinded.error_kind = "not_found";
  const std::vector<Case> cases = {
      {"fails", log::LogMessage(log::LogLevel::kDebug, "about to fail"), kinded},
      {"panics", log::LogMessage(log::LogLevel::kError, "before the fall"),
       RpcError("RuntimeError", "handler panicked")},
  };
  for (const Case& c : cases) {
    // Both cases run through the same checks, so the trace names the method whose check failed.
    SCOPED_TRACE(c.method);
    // Whatever the slot held before is replaced.
    Outcome out = DispatchToMemory(*server, c.method, RpcError("Old", "stale"));
    ASSERT_TRUE(out.result.has_value());
    EXPECT_EQ(out.reported, c.error);
    EXPECT_EQ(out.statistics, (hooks::CallStatistics{1, 0, 0, 0, 0, 0}));  // untouched
    ASSERT_EQ(out.streams.size(), 1u);
    EXPECT_TRUE(out.streams[0].schema->Equals(*ResultSchema()));
    const auto& batches = out.streams[0].batches;
    // The log made before the failure comes first and the error last. No result batch is sent
    // between them.
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[0].metadata, LogMeta(c.log));
    EXPECT_EQ(batches[1].batch->num_rows(), 0);
    EXPECT_EQ(batches[1].metadata, build_error_metadata("srv", "rq", c.error));
  }
}

// Refuses every write, as a socket whose peer has gone.
class BrokenSink final : public wire::ByteSink {
 public:
  // No byte is ever accepted, so the first write of an answer already fails, whether it is a
  // result or an error answer.
  std::expected<size_t, io::IoError> Write(std::span<const uint8_t>) override {
    return std::unexpected(io::IoError::FromErrno(EPIPE));
  }
};

// "rows" would succeed and "fails" would report an error if the sink worked. With a dead sink both
// return the write error and leave the slot empty, even though the second handler did fail.
TEST(UnaryDispatch, WriteFailureIsTheResultAndLeavesTheReportedError) {
  auto server = BuildServer();
  for (const std::string method : {"rows", "fails"}) {
    SCOPED_TRACE(method);
    const Request request = MakeRequest(testing::EmptyParams(), method, "Demo.v1");
    const CallContext context = CallContext::for_request_on_connection(*server, request, {});
    hooks::SharedCallStatistics statistics;
    std::optional<RpcError> reported;
    BrokenSink sink;
    auto result =
        server->dispatch_unary(sink, request, *server->method(method), context, statistics, reported);
    ASSERT_FALSE(result.has_value());
    // The message is searched for a fragment only, because the rest of the text for an errno value
    // depends on the platform.
    EXPECT_NE(result.error().message.find("os error"), std::string::npos) << result.error().ToString();
    EXPECT_FALSE(reported.has_value());
  }
}

TEST(WriteErrorStream, EmptySchemaGivesOneColumnlessBatch) {
  wire::VectorSink sink;
  const RpcError error("ProtocolError", "nope");
  // The request id is empty here, and the expected metadata is built with the same empty id.
  ASSERT_TRUE(write_error_stream(sink, stream::empty_schema(), error, "srv", "").has_value());
  auto streams = ReadStreams(sink.bytes());
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].schema->num_fields(), 0);
  ASSERT_EQ(streams[0].batches.size(), 1u);
  EXPECT_EQ(streams[0].batches[0].batch->num_columns(), 0);
  EXPECT_EQ(streams[0].batches[0].batch->num_rows(), 0);
  EXPECT_EQ(streams[0].batches[0].metadata, build_error_metadata("srv", "", error));

  // The second half checks send_single_batch on its own: the rows and the given metadata come back
  // unchanged, in a stream holding just that batch.
  wire::VectorSink single;
  ASSERT_TRUE(send_single_batch(single, *Rows(2), {{"k", "v"}}).has_value());
  auto one = ReadStreams(single.bytes());
  ASSERT_EQ(one.size(), 1u);
  ASSERT_EQ(one[0].batches.size(), 1u);
  EXPECT_TRUE(one[0].batches[0].batch->Equals(*Rows(2)));
  EXPECT_EQ(one[0].batches[0].metadata, (MetadataMap{{"k", "v"}}));
}

// Records every hook call.
class RecordingHook final : public hooks::DispatchHook {
 public:
  // One finished call as the hook saw it. Values are copied out of the callback's arguments, and
  // an empty error stands for the null pointer that marks success. Of the request data only the
  // size is kept.
  struct End {
    uint64_t token;
    std::string method;
    std::optional<RpcError> error;
    hooks::CallStatistics statistics;
    uint64_t externalized_bytes;
    std::string stream_id;
    size_t request_data_size;
  };
  explicit RecordingHook(bool reads_request_data = true)
      : reads_request_data_(reads_request_data) {}
  bool reads_request_data() const override { return reads_request_data_; }
  // Tokens count up from 1, so a token also tells which start it belongs to, and an end can be
  // matched with its start.
  uint64_t on_dispatch_start(const hooks::DispatchInfo&) override {
    std::lock_guard lock(mu_);
    return ++starts_;
  }
  void on_dispatch_end(uint64_t token, const hooks::DispatchInfo& info, const RpcError* error,
                       const hooks::CallStatistics& statistics) override {
    std::lock_guard lock(mu_);
    ends_.push_back({token, info.method, error ? std::optional<RpcError>(*error) : std::nullopt,
                     statistics, info.externalized_bytes, info.stream_id, info.request_data.size()});
  }
  uint64_t starts() const {
    std::lock_guard lock(mu_);
    return starts_;
  }
  // The list is returned as a copy made under the lock, so a caller can go through it while other
  // calls are still being recorded.
  std::vector<End> ends() const {
    std::lock_guard lock(mu_);
    return ends_;
  }

 private:
  const bool reads_request_data_;
  mutable std::mutex mu_;
  uint64_t starts_ = 0;
  std::vector<End> ends_;
};

// Runs a call the way a transport would, with the hook around it. The same statistics object goes
// to the hook wrapper and to dispatch_unary, so what the dispatch counts is visible to the hook
// when the call ends.
Result<void> DispatchThroughHook(const RpcServer& server, wire::ByteSink& sink, const Request& request) {
  const CallContext context = CallContext::for_request_on_connection(server, request, {});
  // The input side is filled in before the call from the request itself: one batch, and one row
  // for CountParams or none for EmptyParams.
  hooks::SharedCallStatistics statistics(
      hooks::CallStatistics{1, 0, static_cast<uint64_t>(request.batch->num_rows()), 0, 0, 0});
  const MethodInfo& method = *server.method(request.method);
  return server.dispatch_with_hook(
      request, MethodTypeText(method.kind), context, statistics, [&](std::optional<RpcError>& reported) {
        // The wrapper supplies the error slot and passes it on here, which is how a handler's
        // error reaches the hook although the dispatch itself returns success.
        return server.dispatch_unary(sink, request, method, context, statistics, reported);
      });
}

TEST(DispatchWithHook, EveryStartGetsItsEnd) {
  auto hook = std::make_shared<RecordingHook>();
  auto server = BuildServer(RpcServerBuilder::New("srv").with_hook(hook));
  wire::VectorSink sink;
  ASSERT_TRUE(DispatchThroughHook(*server, sink, MakeRequest(CountParams(2), "count", "Demo.v1")));
  ASSERT_TRUE(
      DispatchThroughHook(*server, sink, MakeRequest(testing::EmptyParams(), "panics", "Demo.v1")));
  // The client went away: the answer cannot be written. The hook still
  // hears the end of the call, with the write error.
  BrokenSink broken;
  auto failed =
      DispatchThroughHook(*server, broken, MakeRequest(testing::EmptyParams(), "rows", "Demo.v1"));
  ASSERT_FALSE(failed.has_value());

  // The three calls ran one after another, so the recorded ends are in call order and can be
  // checked by index.
  EXPECT_EQ(hook->starts(), 3u);
  const auto ends = hook->ends();
  ASSERT_EQ(ends.size(), 3u);
  EXPECT_EQ(ends[0].token, 1u);
  EXPECT_EQ(ends[0].method, "count");
  EXPECT_FALSE(ends[0].error.has_value());
  // One batch with one parameter row went in, and one batch with the two requested rows came out.
  EXPECT_EQ(ends[0].statistics, (hooks::CallStatistics{1, 1, 1, 2, 0, 0}));
  EXPECT_EQ(ends[0].stream_id, "");
  EXPECT_GT(ends[0].request_data_size, 0u);
  // The dispatch of this call returned success, since the error answer could be written, but the
  // hook is still told of the handler's error.
  EXPECT_EQ(ends[1].error, RpcError("RuntimeError", "handler panicked"));
  EXPECT_EQ(ends[1].statistics.output_batches, 0u);
  EXPECT_EQ(ends[2].token, 3u);
  ASSERT_TRUE(ends[2].error.has_value());
  // The handler of this call had no error of its own, so the one the hook receives is the very
  // error returned to the caller.
  EXPECT_EQ(*ends[2].error, failed.error());
}

// A hook that never reads the request's bytes is spared their encoding, on
// the own protocol's calls and on reflection's.
TEST(DispatchWithHook, AHookThatReadsNoRequestDataGetsNone) {
  auto hook = std::make_shared<RecordingHook>(/*reads_request_data=*/false);
  auto server = BuildServer(RpcServerBuilder::New("srv").with_hook(hook));
  wire::VectorSink sink;
  ASSERT_TRUE(DispatchThroughHook(*server, sink, MakeRequest(CountParams(2), "count", "Demo.v1")));
  const Request reflection = MakeRequest(testing::EmptyParams(), "ping", "tazu_rpc.Reflection.v1");
  // The reflection protocol has its own entry point. Its method needs no registration in
  // BuildServer, and the caller passes no statistics or error slot.
  ASSERT_TRUE(server
                  ->dispatch_reflection_with_hook(
                      sink, reflection, CallContext::for_request_on_connection(*server, reflection, {}))
                  .has_value());
  const auto ends = hook->ends();
  ASSERT_EQ(ends.size(), 2u);
  // Declining the request bytes changes nothing else: the counters equal those of the same call
  // with a hook that does read them.
  EXPECT_EQ(ends[0].statistics, (hooks::CallStatistics{1, 1, 1, 2, 0, 0}));
  EXPECT_EQ(ends[0].request_data_size, 0u);
  EXPECT_EQ(ends[1].request_data_size, 0u);
}

TEST(DispatchWithHook, ReflectionCallsThroughTheHook) {
  auto hook = std::make_shared<RecordingHook>();
  auto server = BuildServer(RpcServerBuilder::New("srv").with_hook(hook));
  const Request request = MakeRequest(testing::EmptyParams(), "ping", "tazu_rpc.Reflection.v1");
  const CallContext context = CallContext::for_request_on_connection(*server, request, {});
  wire::VectorSink sink;
  ASSERT_TRUE(server->dispatch_reflection_with_hook(sink, request, context).has_value());
  const auto ends = hook->ends();
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_FALSE(ends[0].error.has_value());  // an error answer it wrote itself is a success
  // Here the counters are kept by the server, as the test hands in none: one batch in without
  // rows, and one batch out with a single row.
  EXPECT_EQ(ends[0].statistics, (hooks::CallStatistics{1, 1, 0, 1, 0, 0}));
}

// Keeps uploads in memory; can be told to fail.
class MemoryStorage final : public external::ExternalStorage {
 public:
  // The payload is only a view, so its bytes are copied to outlive the call. A simulated failure
  // returns before anything is stored, leaving the payload count as it was. Addresses are numbered
  // by the count after storing, so the first object ends in /1.
  Result<std::string> upload(std::span<const uint8_t> payload, std::optional<int32_t> compression) override {
    std::lock_guard lock(mu_);
    if (fail) return errors::Fail("IOError", "storage is down");
    payloads.emplace_back(payload.begin(), payload.end());
    compressed.push_back(compression.has_value());
    return "https://storage.example/object/" + std::to_string(payloads.size());
  }
  std::mutex mu_;
  bool fail = false;
  std::vector<std::vector<uint8_t>> payloads;
  std::vector<bool> compressed;
};

// The threshold is in bytes of the serialised stream, not in rows, so a test that wants an exact
// limit has to measure a stream first.
external::ExternalLocationConfig ConfigOver(std::shared_ptr<MemoryStorage> storage, uint64_t threshold) {
  auto config = external::ExternalLocationConfig::New(storage, nullptr);
  config.externalize_threshold_bytes = threshold;
  // The storage's answers are trusted as they are: nothing is looked up.
  config.url_validator = [](std::string_view) -> Result<external::VettedAddresses> { return {}; };
  return config;
}

// A threshold of 1 byte lets any result with rows qualify by size. Whatever stays inline in the
// later steps therefore does so for another reason. The steps share the storage and the hook, so
// their order matters.
TEST(UnaryDispatchExternal, LargeResultsBecomePointersSmallAndFailedOnesStayInline) {
  auto storage = std::make_shared<MemoryStorage>();
  auto hook = std::make_shared<RecordingHook>();
  auto server = BuildServer(
      RpcServerBuilder::New("srv").with_hook(hook).with_external_location(ConfigOver(storage, 1)));

  // 1. A result with rows is moved out and answered with a pointer.
  wire::VectorSink moved;
  ASSERT_TRUE(DispatchThroughHook(*server, moved, MakeRequest(CountParams(5), "count", "Demo.v1")));
  ASSERT_EQ(storage->payloads.size(), 1u);
  auto streams = ReadStreams(moved.bytes());
  ASSERT_EQ(streams.size(), 1u);
  ASSERT_EQ(streams[0].batches.size(), 1u);
  // The pointer batch has no rows of its own. The address and the digest travel in its metadata.
  EXPECT_EQ(streams[0].batches[0].batch->num_rows(), 0);
  const std::vector<uint8_t>& stored = storage->payloads[0];
  EXPECT_EQ(streams[0].batches[0].metadata,
            (MetadataMap{{"tazu_rpc.location", "https://storage.example/object/1"},
                         {"tazu_rpc.location.sha256",
                          crypto::Sha256Hex({std::string_view(
                              reinterpret_cast<const char*>(stored.data()), stored.size())})}}));
  // The uploaded object is a complete stream by itself, so it can be read back with the same
  // reader as an ordinary answer.
  auto inside = ReadStreams(stored);
  ASSERT_EQ(inside.size(), 1u);
  ASSERT_EQ(inside[0].batches.size(), 1u);
  EXPECT_TRUE(inside[0].batches[0].batch->Equals(*Rows(5)));
  EXPECT_EQ(hook->ends().back().externalized_bytes, stored.size());
  // The counters describe the logical result: five rows, although the batch on the wire has none.
  EXPECT_EQ(hook->ends().back().statistics.output_rows, 5u);

  // 2. A result without rows always goes inline.
  wire::VectorSink empty;
  ASSERT_TRUE(DispatchThroughHook(*server, empty, MakeRequest(CountParams(0), "count", "Demo.v1")));
  // The count is still the 1 from the first step, which shows that nothing was uploaded.
  EXPECT_EQ(storage->payloads.size(), 1u);
  EXPECT_TRUE(ReadStreams(empty.bytes())[0].batches[0].metadata.empty());

  // 3. A failing upload leaves the batch inline and the call successful.
  storage->fail = true;
  wire::VectorSink inline_sink;
  ASSERT_TRUE(DispatchThroughHook(*server, inline_sink, MakeRequest(CountParams(4), "count", "Demo.v1")));
  auto kept = ReadStreams(inline_sink.bytes());
  ASSERT_EQ(kept[0].batches.size(), 1u);
  EXPECT_TRUE(kept[0].batches[0].batch->Equals(*Rows(4)));
  EXPECT_TRUE(kept[0].batches[0].metadata.empty());
  // The failed upload is not reported as an error of the call, since the client did get its rows.
  EXPECT_FALSE(hook->ends().back().error.has_value());
}

TEST(Externalization, ThresholdCompressionAndScopes) {
  auto storage = std::make_shared<MemoryStorage>();
  // The same batch written plainly gives the reference bytes. Their length sets the thresholds
  // below, one exactly at the size and one a byte above it.
  auto stream = wire::WriteOneBatchAs(*Rows(3), ResultSchema());
  ASSERT_TRUE(stream.has_value());
  const uint64_t length = stream->size();

  auto exact = ConfigOver(storage, length);
  auto prepared = external::prepare_externalized_batch(Rows(3), ResultSchema(), nullptr, exact, false);
  ASSERT_TRUE(prepared.has_value());
  ASSERT_TRUE(prepared->has_value());  // exactly the threshold is moved
  EXPECT_EQ((*prepared)->ipc_length, length);
  EXPECT_EQ((*prepared)->payload.Join(), *stream);

  auto above = ConfigOver(storage, length + 1);
  // The same batch and threshold give different answers depending on the last argument: false
  // respects the size limit, true moves the batch although it is one byte too small. Even true
  // does not move a batch without rows, as the third check shows.
  EXPECT_FALSE(
      external::prepare_externalized_batch(Rows(3), ResultSchema(), nullptr, above, false)->has_value());
  EXPECT_TRUE(
      external::prepare_externalized_batch(Rows(3), ResultSchema(), nullptr, above, true)->has_value());
  EXPECT_FALSE(
      external::prepare_externalized_batch(Rows(0), ResultSchema(), nullptr, above, true)->has_value());

  // Location keys of the given metadata never travel.
  const MetadataMap given{{"tazu_rpc.location", "x"}, {"tazu_rpc.location.source", "y"}, {"keep", "1"}};
  auto with_meta = external::prepare_externalized_batch(Rows(3), ResultSchema(), &given, exact, true);
  ASSERT_TRUE(with_meta.has_value() && with_meta->has_value());
  EXPECT_EQ((*with_meta)->metadata, (MetadataMap{{"keep", "1"}}));
  // The metadata is checked in both places it is kept, beside the payload and inside the
  // serialised stream, because filtering only one of them would still let the location keys out.
  EXPECT_EQ(ReadStreams((*with_meta)->payload.Join())[0].batches[0].metadata,
            (MetadataMap{{"keep", "1"}}));

  auto compressed = exact;
  compressed.compression = 3;
  auto zipped = external::prepare_externalized_batch(Rows(3), ResultSchema(), nullptr, compressed, true);
  ASSERT_TRUE(zipped.has_value() && zipped->has_value());
  EXPECT_NE((*zipped)->payload.Join(), *stream);
  // Both prepared values are still whole at this point. The uploads below move them away, so this
  // comparison has to come first.
  EXPECT_EQ((*zipped)->sha256_hex, (*prepared)->sha256_hex);  // digest of the plain stream

  // Nested scopes do not add up; a failed upload is still counted.
  external::ExternalizedScope outer = external::ExternalizedScope::New();
  // Only the outer scope is open during this upload, so it alone counts the plain stream, which
  // gives exactly length at the end.
  ASSERT_TRUE(external::upload_prepared(std::move(**prepared), exact).has_value());
  external::ExternalizedScope inner = external::ExternalizedScope::New();
  storage->fail = true;
  EXPECT_FALSE(external::upload_prepared(std::move(**zipped), compressed).has_value());
  // The inner scope is finished first, as it was opened last. Its bytes come from the failed
  // upload and are missing from the outer total, which stays at length.
  EXPECT_GT(inner.finish(), 0u);
  EXPECT_EQ(outer.finish(), length);
}

// Eight threads make 20 calls each on one server. Request, context, sink, counters and error slot
// are local to each call, so the server is the only object of the dispatch they share.
TEST(UnaryDispatch, ConcurrentCallsShareOneServer) {
  auto server = BuildServer();
  std::vector<std::thread> threads;
  // Each thread writes only its own element, and the vectors are never resized while threads run,
  // so no lock is needed. The tallies are int because a vector of bool packs neighbours into
  // shared words, which would make such writes race.
  std::vector<std::string> hashes(8);
  std::vector<int> good(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      hashes[t] = server->protocol_hash();  // concurrent first readers see one value
      for (int i = 0; i < 20; ++i) {
        const Request request = MakeRequest(CountParams(t), "count", "Demo.v1");
        const CallContext context = CallContext::for_request_on_connection(*server, request, {});
        hooks::SharedCallStatistics statistics;
        std::optional<RpcError> reported;
        wire::VectorSink sink;
        if (!server->dispatch_unary(sink, request, *server->method("count"), context, statistics,
                                    reported)) {
          // A failed call is only skipped. It shows up after the join as a tally below 20, which
          // keeps the checks on the main thread.
          continue;
        }
        auto streams = ReadStreams(sink.bytes());
        // Thread t asks for t rows, so an answer that leaked from another thread would have the
        // wrong length. Thread 0 covers the empty result.
        if (streams.size() == 1 && streams[0].batches.size() == 1 &&
            streams[0].batches[0].batch->Equals(*Rows(t))) {
          ++good[t];
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < 8; ++t) {
    EXPECT_EQ(good[t], 20);
    EXPECT_EQ(hashes[t], hashes[0]);
  }
  // A SHA-256 digest in hexadecimal has 64 digits, two for each of its 32 bytes.
  EXPECT_EQ(hashes[0].size(), 64u);
}

// A client on one end of a socketpair, the server answering on the other:
// the request stream is read with the IPC reader, decoded, checked and
// dispatched; the answer is read back by the client.
TEST(UnaryDispatchSocket, CallsAnsweredOverASocketpair) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  auto server = BuildServer();
  auto serve = [&] {
    // A stream socket carries both directions on one descriptor, so reading requests and writing
    // answers can share it.
    wire::FdSource source(fds[1]);
    wire::FdSink sink(fds[1]);
    while (true) {
      auto reader = wire::IpcStreamReader::Open(source);
      if (!reader) break;  // the client closed its end
      auto first = reader->NextMessage();
      ASSERT_TRUE(first.has_value() && first->has_value());
      // The rest of the request stream, including its end marker, is consumed before answering.
      // Bytes left behind would be taken for the start of the next request when the loop opens a
      // new reader.
      ASSERT_TRUE(reader->DrainToEnd().has_value());
      auto request = Request::from_read_batch((*first)->batch, (*first)->metadata);
      ASSERT_TRUE(request.has_value());
      const MethodInfo* method = server->method(request->method);
      ASSERT_NE(method, nullptr);
      // The parameters are checked before the dispatch because handlers such as "count" read their
      // columns without checking them.
      ASSERT_TRUE(validate_parameter_batch(*request->batch, *method->params_schema).has_value());
      const CallContext context = CallContext::for_request_on_connection(*server, *request, {});
      hooks::SharedCallStatistics statistics;
      std::optional<RpcError> reported;
      // The call that panics passes this check too, since its error answer is written normally.
      // The loop therefore goes on to serve whatever comes next on the connection.
      ASSERT_TRUE(server->dispatch_unary(sink, *request, *method, context, statistics, reported));
    }
  };
  // The server end is closed however serving ends, so a failed check there
  // cannot leave the client blocked.
  std::thread serving([&] {
    // A failed ASSERT inside serve returns from that lambda only, so control still reaches the
    // close below.
    serve();
    ::close(fds[1]);
  });

  wire::FdSink client_out(fds[0]);
  wire::FdSource client_in(fds[0]);
  // One round trip: the whole request is written before the answer is read, and the answer is read
  // up to its end so that the next call starts on a fresh stream. EXPECT is used since the lambda
  // returns a value.
  auto call = [&](const arrow::RecordBatchPtr& params, const std::string& method) {
    const MetadataMap envelope{{"tazu_rpc.method", method},
                               {"tazu_rpc.request_version", "1"},
                               {"tazu_rpc.protocol", "Demo.v1"},
                               {"tazu_rpc.request_id", "sock-" + method}};
    auto bytes = wire::WriteOneBatchAs(*params, params->schema(), &envelope);
    EXPECT_TRUE(bytes.has_value());
    EXPECT_TRUE(wire::WriteAll(client_out, *bytes).has_value());
    auto reader = wire::IpcStreamReader::Open(client_in);
    EXPECT_TRUE(reader.has_value());
    std::vector<wire::BatchWithMetadata> batches;
    // An error ends the loop through its condition, and the regular end of the stream, an empty
    // value, through the break. Both return the batches read so far, so the callers check the
    // count.
    while (auto next = reader->NextMessage()) {
      if (!next->has_value()) break;
      batches.push_back(std::move(**next));
    }
    return batches;
  };

  auto counted = call(CountParams(7), "count");
  ASSERT_EQ(counted.size(), 1u);
  EXPECT_TRUE(counted[0].batch->Equals(*Rows(7)));
  auto logged = call(testing::EmptyParams(), "rows");
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[1].metadata.at("tazu_rpc.log_message"), "second");
  // The request id is built from the method name, so this also shows that the answer belongs to
  // this call and not to the one before it.
  EXPECT_EQ(logged[1].metadata.at("tazu_rpc.request_id"), "sock-rows");
  auto panicked = call(testing::EmptyParams(), "panics");
  ASSERT_EQ(panicked.size(), 2u);
  EXPECT_EQ(panicked[1].metadata,
            build_error_metadata("srv", "sock-panics", RpcError("RuntimeError", "handler panicked")));
  ::shutdown(fds[0], SHUT_WR);
  // The half-close just above gives the serving thread its end of input: opening the next reader
  // fails and the loop ends. Without it the thread would keep waiting for a request and this join
  // would never return.
  serving.join();
  ::close(fds[0]);
}

}  // namespace
}  // namespace tazu_rpc::server
