// Stream calls end to end: a scripted client drives producer and exchange
// streams through the serve loop over a socketpair, turn by turn, and reads
// every answer before it sends the next batch (so every flush point is
// exercised). Each scenario then calls a unary method on the same
// connection, or expects the connection to end.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "scripted_peer.h"
#include "tazu_rpc/server/call_context.h"
#include "tazu_rpc/external/external.h"
#include "tazu_rpc/stream/output_collector.h"
#include "tazu_rpc/stream/dispatch.h"

namespace tazu_rpc::server {
namespace {

using stream::ExchangeState;
using stream::OutputCollector;
using stream::ProducerState;
using stream::StreamResult;
using stream::StreamStateKind;
using testing::LoopbackConnection;
using testing::RecordingHook;
using testing::ScriptedClient;

// Builds a fresh schema object per call, so two results are equal in content but are not the same
// pointer; compare them with Equals. The field is non-nullable, and ping, the producers and the
// exchanges all use this schema for their output.
arrow::SchemaPtr NSchema() { return arrow::schema({arrow::field("n", arrow::int64(), false)}); }

// The column holds 0 up to count - 1, so Rows(schema, 3) carries 0, 1, 2. The schema must have
// exactly one Int64 column. The row count is what the scenarios read back as the number in a
// "data:N" token.
arrow::RecordBatchPtr Rows(const arrow::SchemaPtr& schema, int64_t count) {
  arrow::Int64Builder b;
  for (int64_t i = 0; i < count; ++i) EXPECT_TRUE(b.Append(i).has_value());
  return *arrow::RecordBatch::Make(schema, count, {*b.Finish()});
}

// Builder and type must agree, since nothing here derives one from the other. Nullability is left
// at the default of arrow::field, whereas the exchanges declare their "x" with nullable set to
// false.
template <typename Builder, typename T>
arrow::RecordBatchPtr Column(const std::string& name, arrow::DataTypePtr type, std::vector<T> values) {
  Builder b;
  for (const T& v : values) EXPECT_TRUE(b.Append(v).has_value());
  return *arrow::RecordBatch::Make(arrow::schema({arrow::field(name, std::move(type))}),
                                   static_cast<int64_t>(values.size()), {*b.Finish()});
}

// Global because the stream states are owned by the server side, where a test cannot reach them.
// The scenario loop sets it to zero before each scenario and reads it after the connection has
// finished.
std::atomic<int> g_cancels{0};

// Turn k logs "turn k" and emits k rows; finishes on `finish_at` (0: never).
class CountingProducer final : public ProducerState {
 public:
  // A finish_at of 0 never matches, because produce increments turn_ before comparing and the
  // first value compared is 1.
  CountingProducer(arrow::SchemaPtr schema, int finish_at, bool emit)
      : schema_(std::move(schema)), finish_at_(finish_at), emit_(emit) {}
  // Emitting and finishing can happen in the same turn. With finish_at 2, the second call logs
  // "turn 2", emits two rows and finishes, which the client sees as "log:turn 2", "data:2", "end".
  Result<void> produce(OutputCollector& out, const CallContext& context) override {
    ++turn_;
    context.log(log::LogMessage(log::LogLevel::kInfo, "turn " + std::to_string(turn_)));
    // The row count equals the turn number, so a "data:2" token also proves which turn made the
    // batch. A failed emit returns here and skips the finish below.
    if (emit_) TAZU_RETURN_NOT_OK(out.emit(Rows(schema_, turn_)));
    if (turn_ == finish_at_) out.finish();
    return {};
  }
  // Leaves two traces: the counter the scenario loop checks, and a log line that the cancel
  // scenario expects to reach the client before "end".
  void on_cancel(const CallContext& context) override {
    ++g_cancels;
    context.log(log::LogMessage(log::LogLevel::kInfo, "cancelled"));
  }
  // No test here looks at the encoded state, so empty bytes are enough to satisfy the interface.
  Result<std::vector<uint8_t>> encode_state() const override { return std::vector<uint8_t>{}; }

 private:
  arrow::SchemaPtr schema_;
  int finish_at_;
  bool emit_;
  // Survives between turns because one producer object serves the whole stream; the handler makes
  // a new one per call, so each stream starts again at turn 1.
  int turn_ = 0;
};

// Sums column "x" (Int64 after the cast) and emits {n: sum}; `mode` picks a
// misbehaviour.
class SummingExchange final : public ExchangeState {
 public:
  // The modes differ in how far a turn gets: kThrow stops before the log line, kFail stops after
  // it, and kEmitTwice goes on past a first successful emit.
  enum class Mode { kSum, kEmitTwice, kThrow, kFail };
  explicit SummingExchange(Mode mode) : mode_(mode) {}
  // Relies on the input having been checked and cast to the declared schema beforehand: it reads
  // column 0 as Int64 without looking at its type or name.
  Result<void> exchange(const arrow::RecordBatch& input, OutputCollector& out,
                        const CallContext& context) override {
    // Must stay ahead of the log call: the throwing scenario expects the error token with no
    // "log:meta" token before it.
    if (mode_ == Mode::kThrow) throw std::runtime_error("boom");
    // Echoes the tick's metadata back as a log line, so the client can see that it arrived. A tick
    // sent without "k" gives "meta " with nothing after it, which is why many scenarios expect the
    // token "log:meta " with a trailing space.
    context.log(log::LogMessage(log::LogLevel::kDebug, "meta " + context.tick_metadata()["k"]));
    // Fails after logging, so the scenario can check that a failed turn still delivers its log
    // before the error.
    if (mode_ == Mode::kFail) return errors::Fail("ValueError", "bad turn");
    arrow::Int64Array x(input.column(0));
    int64_t sum = 0;
    // For the inputs used, {5, 6} gives 11, {1, 2, 3} gives 6 and the texts "7" and "8" give 15.
    // Nulls are not looked at, as the declared column is non-nullable.
    for (int64_t i = 0; i < x.length(); ++i) sum += x.Value(i);
    arrow::Int64Builder b;
    EXPECT_TRUE(b.Append(sum).has_value());
    // The output is one row whatever the sum is, so the token is "data:1" for 11 as well as for 6.
    // The schema comes from the collector, which ties the batch to what the handler declared.
    TAZU_RETURN_NOT_OK(out.emit(*arrow::RecordBatch::Make(out.output_schema(), 1, {*b.Finish()})));
    // This second emit is the one that fails, and its error becomes the result of the turn. The
    // scenario then expects no data token and an output count of 0, so the batch accepted first
    // must not be sent either.
    if (mode_ == Mode::kEmitTwice) TAZU_RETURN_NOT_OK(out.emit(Rows(out.output_schema(), 1)));
    return {};
  }
  void on_cancel(const CallContext&) override { ++g_cancels; }
  Result<std::vector<uint8_t>> encode_state() const override { return std::vector<uint8_t>{}; }

 private:
  Mode mode_;
};

// Registers the full set of methods the tests call by name. The hook may be null, as in the helper
// test, and without an external config batches stay inline.
std::shared_ptr<RpcServer> BuildServer(std::shared_ptr<hooks::DispatchHook> hook,
                                       std::optional<external::ExternalLocationConfig> external = std::nullopt) {
  auto builder = RpcServerBuilder::New("srv").protocol_name("Demo.v1").protocol_version("1.0").with_hook(
      std::move(hook));
  // The builder is consumed by the call and replaced by its result, so the chain can be extended
  // conditionally before build.
  if (external) builder = std::move(builder).with_external_location(std::move(*external));
  auto server = std::move(builder).build();
  // The liveness probe: its answer of one row is read as "stream", "data:1", "end" after each
  // scenario that should leave the connection usable.
  server->register_method(
      MethodInfo::unary("ping", arrow::schema({}), NSchema(),
                        [](const Request&, const CallContext&) -> Result<arrow::RecordBatchPtr> {
                          return Rows(NSchema(), 1);
                        }));
  // Capturing by reference is fine for this helper, which runs only inside BuildServer. The
  // handler it registers runs later, on each call, so that inner lambda copies finish_at, emit and
  // header instead.
  auto producer = [&](std::string name, int finish_at, bool emit, bool header) {
    server->register_method(MethodInfo::stream(
        std::move(name), MethodKind::kProducer, arrow::schema({}),
        [=](const Request&, const CallContext& context) -> Result<StreamResult> {
          // Logged by the handler, before any turn. Without a header the client sees it only once
          // the first tick or the end of input has been sent; with a header it arrives inside the
          // header stream.
          context.log(log::LogMessage(log::LogLevel::kInfo, "started"));
          // Fields are positional: the third is the output schema and the fourth the input schema.
          // Producers leave the input schema null, while the exchanges below fill it in.
          StreamResult result{
              StreamStateKind(std::make_unique<CountingProducer>(NSchema(), finish_at, emit)),
              nullptr, NSchema(), nullptr, std::nullopt};
          if (header) {
            result.header = testing::Utf8Batch("h", "hello");
            result.header_metadata = MetadataMap{{"kind", "hdr"}};
          }
          return result;
        }));
  };
  producer("count", 2, true, false);
  // Neither finishes nor emits, so its stream ends only when the client ends the input or cancels.
  producer("quiet", 0, false, false);
  producer("header", 1, true, true);
  auto exchange = [&](std::string name, SummingExchange::Mode mode) {
    server->register_method(MethodInfo::stream(
        std::move(name), MethodKind::kExchange, arrow::schema({}),
        [=](const Request&, const CallContext&) -> Result<StreamResult> {
          // The fourth field is the input contract: one non-nullable Int64 column named "x". The
          // cast, name and null scenarios all test client input against it.
          return StreamResult{StreamStateKind(std::make_unique<SummingExchange>(mode)), nullptr,
                              NSchema(), arrow::schema({arrow::field("x", arrow::int64(), false)}),
                              std::nullopt};
        }));
  };
  exchange("sum", SummingExchange::Mode::kSum);
  exchange("twice", SummingExchange::Mode::kEmitTwice);
  exchange("throws", SummingExchange::Mode::kThrow);
  exchange("fails_turn", SummingExchange::Mode::kFail);
  // Returns an error instead of a stream, after logging. The client gets both in a single answer
  // stream, with the log first.
  server->register_method(
      MethodInfo::stream("fails", MethodKind::kDynamic, arrow::schema({}),
                         [](const Request&, const CallContext& context) -> Result<StreamResult> {
                           context.log(log::LogMessage(log::LogLevel::kWarn, "nope"));
                           return errors::Fail("ValueError", "cannot start");
                         }));
  // Throws instead of returning an error. The client is told only "handler panicked"; the text
  // "boom" is not part of the expected answer.
  server->register_method(MethodInfo::stream("panics", MethodKind::kProducer, arrow::schema({}),
                                             [](const Request&, const CallContext&) -> Result<StreamResult> {
                                               throw std::runtime_error("boom");
                                             }));
  return server;
}

// One step of a client script.
struct Step {
  // kInput opens the input stream and sends no batch; kTick sends one. The order of these steps is
  // the order on the wire, and a kExpect between them makes the client read before it sends more.
  enum class Op { kCall, kInput, kTick, kEndInput, kGarbage, kExpect };
  Op op;
  std::string method;
  arrow::RecordBatchPtr batch;
  MetadataMap metadata;
  std::vector<std::string> expect;
};
Step Call(std::string method) { return {Step::Op::kCall, std::move(method), {}, {}, {}}; }
// Only the schema of the batch is used, so a Tick with the same batch has to follow for its rows
// to be sent.
Step Input(arrow::RecordBatchPtr like) { return {Step::Op::kInput, "", std::move(like), {}, {}}; }
Step Tick(arrow::RecordBatchPtr batch, MetadataMap m = {}) {
  return {Step::Op::kTick, "", std::move(batch), std::move(m), {}};
}
Step EndInput() { return {Step::Op::kEndInput, "", nullptr, {}, {}}; }
Step Garbage() { return {Step::Op::kGarbage, "", nullptr, {}, {}}; }
// The length of the list matters as well as its content, since it sets how many tokens are read.
Step Expect(std::vector<std::string> tokens) {
  return {Step::Op::kExpect, "", nullptr, {}, std::move(tokens)};
}

// The name is more than a label: the loop expects one on_cancel for names that start with "cancel"
// and none for the others.
struct Scenario {
  std::string name;
  std::vector<Step> steps;
  // The reported error's display text ("" when none), prefix-matched.
  std::string reported;
  // The connection stays usable: a unary call is answered afterwards.
  bool survives = true;
  // Input and output batch counters of the stream call, when checked.
  std::optional<std::pair<uint64_t, uint64_t>> batches = std::nullopt;
};

// Expected tokens that end with '*' match by prefix.
void ExpectTokens(const std::vector<std::string>& actual, const std::vector<std::string>& want) {
  // Guards the indexing below. A fatal assertion leaves only this helper, so the calling test
  // carries on after a mismatch.
  ASSERT_EQ(actual.size(), want.size()) << ::testing::PrintToString(actual);
  for (size_t i = 0; i < want.size(); ++i) {
    // The star is removed before comparing, so "error:IPC: *" accepts any token that starts with
    // "error:IPC: ". It is used where the rest of the message comes from a lower layer.
    if (want[i].ends_with('*')) {
      EXPECT_TRUE(actual[i].starts_with(want[i].substr(0, want[i].size() - 1)))
          << actual[i] << " vs " << want[i];
    } else {
      EXPECT_EQ(actual[i], want[i]);
    }
  }
}

TEST(StreamDispatch, ScriptedPeerScenarios) {
  const auto tick = testing::EmptyParams();
  const auto int32_x = Column<arrow::Int32Builder, int32_t>("x", arrow::int32(), {1, 2, 3});
  const auto int64_x = Column<arrow::Int64Builder, int64_t>("x", arrow::int64(), {5, 6});
  const auto text_x = Column<arrow::StringBuilder, std::string>("x", arrow::utf8(), {"7", "8"});
  // The first value would convert and the second cannot, so the turn has to fail as a whole and
  // not yield a partly null column.
  const auto bad_text_x = Column<arrow::StringBuilder, std::string>("x", arrow::utf8(), {"7", "seven"});
  const auto named_y = Column<arrow::Int64Builder, int64_t>("y", arrow::int64(), {1});
  // A Null column holds no buffer: 2^40 rows of it cost its sender nothing.
  const auto null_x = *arrow::RecordBatch::Make(
      arrow::schema({arrow::field("x", arrow::null())}), int64_t{1} << 40,
      {arrow::MakeArray(arrow::ArrayData::Make(arrow::null(), int64_t{1} << 40, {}, int64_t{1} << 40))});
  // The presence of the key asks for the cancel. Its value says "false", and the scenario still
  // expects on_cancel to run once.
  const MetadataMap cancel{{"tazu_rpc.cancel", "false"}};

  // In the batch pairs, the request itself counts as one input batch. The first scenario sends
  // three ticks but expects 3 in: the request plus two ticks, because the third arrives after the
  // producer has finished and is drained uncounted. The cancel tick does count, giving 1 + 1 + 1 =
  // 3 there.
  const std::vector<Scenario> scenarios = {
      {"producer finishes on its second turn; the third tick is drained",
       {Call("count"), Expect({"stream"}), Input(tick), Tick(tick),
        Expect({"log:started", "log:turn 1", "data:1"}), Tick(tick),
        Expect({"log:turn 2", "data:2", "end"}), Tick(tick), EndInput()},
       "",
       true,
       std::pair<uint64_t, uint64_t>{3, 2}},
      {"producer turns that emit nothing wait for the next tick",
       {Call("quiet"), Expect({"stream"}), Input(tick), Tick(tick), Expect({"log:started", "log:turn 1"}),
        Tick(tick), Expect({"log:turn 2"}), EndInput(), Expect({"end"})},
       "",
       true,
       std::pair<uint64_t, uint64_t>{3, 0}},
      {"input ending before any batch ends the output",
       {Call("count"), Expect({"stream"}), Input(tick), EndInput(), Expect({"log:started", "end"})},
       "",
       true,
       std::pair<uint64_t, uint64_t>{1, 0}},
      {"cancel with the value false cancels; on_cancel logs",
       {Call("count"), Expect({"stream"}), Input(tick), Tick(tick),
        Expect({"log:started", "log:turn 1", "data:1"}), Tick(tick, cancel),
        Expect({"log:cancelled", "end"}), EndInput()},
       "",
       true,
       std::pair<uint64_t, uint64_t>{3, 1}},
      {"header stream first, with the handler's logs; output without them",
       {Call("header"), Expect({"stream", "log:started", "data:1", "end", "stream"}), Input(tick),
        Tick(tick), Expect({"log:turn 1", "data:1", "end"}), EndInput()},
       "",
       true,
       std::pair<uint64_t, uint64_t>{2, 1}},
      {"exchange sums Int64 input and sees the tick metadata",
       {Call("sum"), Expect({"stream"}), Input(int64_x), Tick(int64_x, {{"k", "v1"}}),
        Expect({"log:meta v1", "data:1"}), EndInput(), Expect({"end"})},
       "",
       true,
       std::pair<uint64_t, uint64_t>{2, 1}},
      {"Int32 and numeric text input are cast to the declared Int64",
       {Call("sum"), Expect({"stream"}), Input(int32_x), Tick(int32_x),
        Expect({"log:meta ", "data:1"}), EndInput(), Expect({"end"}), Call("sum"), Expect({"stream"}),
        Input(text_x), Tick(text_x), Expect({"log:meta ", "data:1"}), EndInput(), Expect({"end"})},
       "",
       true},
      {"text that is not a number fails the turn instead of becoming null",
       {Call("sum"), Expect({"stream"}), Input(bad_text_x), Tick(bad_text_x),
        Expect({"error:TypeError: cast field x: *", "end"}), EndInput()},
       "TypeError: cast field x: ",
       true},
      {"a Null column of 2^40 rows for a field that is not nullable fails the turn unconverted",
       {Call("sum"), Expect({"stream"}), Input(null_x), Tick(null_x),
        Expect({"error:ArrowError: Invalid argument error: column 0 ('x') is declared as non-nullable but "
                "contains 1099511627776 null values",
                "end"}),
        EndInput()},
       "ArrowError: Invalid argument error: column 0 ('x')",
       true},
      {"a misnamed column fails the turn",
       {Call("sum"), Expect({"stream"}), Input(named_y), Tick(named_y),
        Expect({"error:TypeError: Input schema mismatch: expected field \"x\", got \"y\"", "end"}),
        EndInput()},
       "TypeError: Input schema mismatch",
       true},
      {"emitting twice ends the stream with the protocol error, not the first batch",
       {Call("twice"), Expect({"stream"}), Input(int64_x), Tick(int64_x),
        Expect({"log:meta ",
                "error:ProtocolError: only one data batch may be emitted per "
                "stream turn",
                "end"}),
        Tick(int64_x), EndInput()},
       "ProtocolError: only one data batch",
       true,
       std::pair<uint64_t, uint64_t>{2, 0}},
      {"a failing turn writes its logs, then the error",
       {Call("fails_turn"), Expect({"stream"}), Input(int64_x), Tick(int64_x),
        Expect({"log:meta ", "error:ValueError: bad turn", "end"}), EndInput()},
       "ValueError: bad turn",
       true},
      {"a throwing turn is handler panicked",
       {Call("throws"), Expect({"stream"}), Input(int64_x), Tick(int64_x),
        Expect({"error:RuntimeError: handler panicked", "end"}), EndInput()},
       "RuntimeError: handler panicked",
       true},
      {"a failing handler answers an error stream, then reads the input",
       {Call("fails"), Expect({"stream", "log:nope", "error:ValueError: cannot start", "end"}),
        Input(tick), Tick(tick), EndInput()},
       "ValueError: cannot start",
       true},
      {"a throwing handler is handler panicked",
       {Call("panics"), Expect({"stream", "error:RuntimeError: handler panicked", "end"}),
        Input(tick), EndInput()},
       "RuntimeError: handler panicked",
       true},
      {"broken input mid-stream: error batch, reported, connection ends",
       {Call("count"), Expect({"stream"}), Input(tick), Tick(tick),
        Expect({"log:started", "log:turn 1", "data:1"}), Garbage(),
        Expect({"error:IPC: *", "end", "closed"})},
       "IPC: ",
       false},
      {"an input stream that cannot be opened: error batch, reported, connection ends",
       {Call("count"), Expect({"stream"}), Garbage(), Expect({"error:IPC: *", "end", "closed"})},
       "IPC: ",
       false},
      {"broken input after the last turn: an error stream, reported, connection ends",
       {Call("header"), Expect({"stream", "log:started", "data:1", "end", "stream"}), Input(tick),
        Tick(tick), Expect({"log:turn 1", "data:1", "end"}), Garbage(),
        Expect({"stream", "error:IPC: *", "end", "closed"})},
       "IPC: ",
       false},
      {"broken input after a failed start: an error stream, reported, connection ends",
       {Call("fails"), Expect({"stream", "log:nope", "error:ValueError: cannot start", "end"}),
        Input(tick), Garbage(), Expect({"stream", "error:IPC: *", "end", "closed"})},
       "IPC: ",
       false},
  };

  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    g_cancels = 0;
    logging::ScopedCapture capture;
    auto hook = std::make_shared<RecordingHook>();
    // Each scenario gets its own server, hook and connection, so a scenario that ends its
    // connection cannot affect the next.
    LoopbackConnection connection(BuildServer(hook));
    ScriptedClient& client = connection.client();
    for (const Step& step : s.steps) {
      switch (step.op) {
        case Step::Op::kCall: client.Call(step.method); break;
        case Step::Op::kInput: client.OpenInput(step.batch->schema()); break;
        case Step::Op::kTick: client.Tick(*step.batch, step.metadata); break;
        case Step::Op::kEndInput: client.EndInput(); break;
        case Step::Op::kGarbage: client.SendGarbageMessage(); break;
        // Reads exactly as many tokens as listed. A surplus token is not noticed here but turns up
        // in the next read, at the latest in the ping check when the scenario survives.
        case Step::Op::kExpect: ExpectTokens(client.Read(step.expect.size()), step.expect); break;
      }
    }
    // Shows that the stream left the connection in step: unread input or leftover output would
    // upset this exchange.
    if (s.survives) {
      client.Call("ping");
      ExpectTokens(client.Read(3), {"stream", "data:1", "end"});
    }
    // The hook records, captured log events and cancel count are examined only after this.
    connection.Finish();

    const auto ends = hook->ends();
    // Fatal, because front() and back() below need at least one record.
    ASSERT_FALSE(ends.empty());
    EXPECT_EQ(hook->starts().size(), ends.size());  // every start has its end
    // The first record belongs to the first stream call. In the scenario that calls "sum" twice,
    // the error and counters of the second call are therefore not looked at; its tokens are.
    const auto& call = ends.front();
    EXPECT_EQ(call.method_type, "stream");
    EXPECT_EQ(call.stream_id.size(), 32u);
    // Needs its own branch, since an empty prefix would match any error text. The message after
    // the check is evaluated only if the check fails, which is when the error holds a value.
    if (s.reported.empty()) {
      EXPECT_FALSE(call.error.has_value()) << call.error->ToString();
    } else {
      ASSERT_TRUE(call.error.has_value());
      EXPECT_TRUE(call.error->ToString().starts_with(s.reported)) << call.error->ToString();
    }
    if (s.batches) {
      EXPECT_EQ(call.statistics.input_batches, s.batches->first);
      EXPECT_EQ(call.statistics.output_batches, s.batches->second);
    }
    // A failed turn or handler is reported through the hook alone and logs nothing while the
    // connection lives. Ending the connection logs exactly one warning, with the same error text
    // the hook received.
    if (s.survives) {
      EXPECT_EQ(ends.back().method, "ping");
      EXPECT_TRUE(capture.sink().events().empty());
    } else {
      const auto warns = capture.sink().WithMessage("serve loop terminating connection on error");
      ASSERT_EQ(warns.size(), 1u);
      EXPECT_EQ(*warns[0].field("error"), call.error->ToString());
    }
    // Ending the input, failing a turn and breaking the connection must all leave the count at 0;
    // only the cancel key runs on_cancel.
    EXPECT_EQ(g_cancels.load(), s.name.starts_with("cancel") ? 1 : 0);
  }
}

TEST(StreamDispatch, RowCountsAndHeaderMetadata) {
  auto hook = std::make_shared<RecordingHook>();
  LoopbackConnection connection(BuildServer(hook));
  ScriptedClient& client = connection.client();
  client.Call("header");
  // Stops right after the header batch so that last_metadata still refers to it.
  ExpectTokens(client.Read(3), {"stream", "log:started", "data:1"});
  EXPECT_EQ(client.last_metadata(), (MetadataMap{{"kind", "hdr"}}));
  // The second "stream" token is the turn output being opened, so the reader checked next has the
  // output schema and not that of the header.
  ExpectTokens(client.Read(2), {"end", "stream"});
  EXPECT_TRUE(client.reader()->schema()->Equals(*NSchema()));
  client.OpenInput(arrow::schema({}));
  client.Tick(*testing::EmptyParams());
  ExpectTokens(client.Read(3), {"log:turn 1", "data:1", "end"});
  EXPECT_TRUE(client.last_metadata().empty());  // emitted batches carry no metadata
  client.EndInput();
  connection.Finish();
  const auto ends = hook->ends();
  // No ping is sent in this test, so the stream call is the only record.
  ASSERT_EQ(ends.size(), 1u);
  // The request and the tick in; one row out (the header is not counted).
  EXPECT_EQ(ends[0].statistics, (hooks::CallStatistics{2, 1, 0, 1, 0, 0}));
}

// Keeps nothing: upload discards the bytes and returns a fixed address, or fails on request. That
// suffices because the client checks the location metadata and does not fetch the object.
class MemoryStorage final : public external::ExternalStorage {
 public:
  explicit MemoryStorage(bool fail) : fail_(fail) {}
  Result<std::string> upload(std::span<const uint8_t>, std::optional<int32_t>) override {
    if (fail_) return errors::Fail("IOError", "storage is down");
    return std::string("https://storage.example/object/1");
  }

 private:
  bool fail_;
};

// Runs the same call against working and failing storage. When the upload works, the client gets
// an empty batch with a location in its metadata; when it fails, it gets the original row inline.
TEST(StreamDispatch, DataBatchesAreExternalisedOrSentInline) {
  for (const bool storage_fails : {false, true}) {
    SCOPED_TRACE(storage_fails ? "storage fails" : "storage works");
    auto config = external::ExternalLocationConfig::New(
        std::make_shared<MemoryStorage>(storage_fails), nullptr);
    // Low enough for the single-row output batch to qualify for upload.
    config.externalize_threshold_bytes = 1;
    config.url_validator = [](std::string_view) -> Result<external::VettedAddresses> { return {}; };
    auto hook = std::make_shared<RecordingHook>();
    LoopbackConnection connection(BuildServer(hook, std::move(config)));
    ScriptedClient& client = connection.client();
    client.Call("header");
    // The header reads "data:1" in both runs, so it is sent inline even when storage works; only
    // the turn output is moved.
    ExpectTokens(client.Read(5), {"stream", "log:started", "data:1", "end", "stream"});
    client.OpenInput(arrow::schema({}));
    client.Tick(*testing::EmptyParams());
    // A batch that cannot be moved still reaches the client, without an
    // error batch; the hook learns the failure as the call's error.
    ExpectTokens(client.Read(3), {"log:turn 1", storage_fails ? "data:1" : "data:0", "end"});
    EXPECT_EQ(client.last_metadata().contains("tazu_rpc.location"), !storage_fails);
    client.EndInput();
    connection.Finish();
    ASSERT_EQ(hook->ends().size(), 1u);
    // The client saw a normal stream in both runs, so the hook is the only place here where the
    // upload failure shows.
    if (storage_fails) {
      ASSERT_TRUE(hook->ends()[0].error.has_value());
      EXPECT_EQ(*hook->ends()[0].error, RpcError("IOError", "storage is down"));
    } else {
      EXPECT_FALSE(hook->ends()[0].error.has_value());
    }
  }
}

TEST(StreamHelpers, CancelKeyAndGuards) {
  // The exact key decides. The next line checks that a longer key with the same beginning does not
  // count.
  EXPECT_TRUE(stream::cancel_requested({{"tazu_rpc.cancel", ""}}));
  EXPECT_FALSE(stream::cancel_requested({{"tazu_rpc.cancelled", "true"}}));

  auto server = BuildServer(nullptr);
  // The method name does not select the behaviour here: the state below is built by hand in kThrow
  // mode, while the registered "sum" would use kSum.
  const Request request = testing::MakeRequest(testing::EmptyParams(), "sum", "Demo.v1");
  const CallContext context = CallContext::for_request_on_connection(*server, request, {});
  StreamStateKind throwing(std::make_unique<SummingExchange>(SummingExchange::Mode::kThrow));
  OutputCollector out(NSchema());
  // Calls the guard without a serve loop. The exception must come back as an error result, the
  // same one the throwing scenario sees on the wire. The empty input has no column 0, which does
  // not matter because kThrow throws before reading it.
  auto step = stream::guarded_stream_step(throwing, out, context, *testing::EmptyParams());
  ASSERT_FALSE(step.has_value());
  EXPECT_EQ(step.error(), RpcError("RuntimeError", "handler panicked"));
  // A state whose step has thrown can still be cancelled. This raises g_cancels too, which is
  // harmless to the scenarios because they reset it first.
  EXPECT_TRUE(stream::guarded_stream_cancel(throwing, context).has_value());
}

}  // namespace
}  // namespace tazu_rpc::server
