// Streamed calls over HTTP, driven through the route functions: producer
// and exchange turns with the tokens taken from each answer, the failure
// rows, the response cap, externalised output and the access records.
#include "tazu_rpc/http/stream_call.h"

#include <gtest/gtest.h>

#include "arrow/builder.h"
#include "http_test_util.h"
#include "rpc_test_util.h"
#include "tazu_rpc/http/blocking.h"
#include "tazu_rpc/http/state.h"
#include "tazu_rpc/http/stream_tokens.h"
#include "tazu_rpc/server/call_context.h"
#include "tazu_rpc/server/method_info.h"
#include "tazu_rpc/server/rpc_server.h"
#include "tazu_rpc/stream/empty_schema.h"
#include "tazu_rpc/stream/output_collector.h"
#include "tazu_rpc/wire/writer.h"

namespace tazu_rpc::http {
namespace {

using tazu_rpc::testing::ReadStream;
using tazu_rpc::testing::ReadStreams;
using tazu_rpc::testing::StreamOf;
using tazu_rpc::testing::Utf8Batch;
using testing::MemoryStorage;
using testing::RecordingHook;

arrow::SchemaPtr XSchema() { return arrow::schema({arrow::field("x", arrow::utf8(), false)}); }
arrow::SchemaPtr YSchema() { return arrow::schema({arrow::field("y", arrow::utf8(), false)}); }
// The input schema of the exchange method: its field carries metadata that
// client batches usually lack, so they are cast.
arrow::SchemaPtr VSchema() {
  // Non-nullable, with the unit in the field metadata. The metadata is what Summer logs, which
  // makes the cast visible in the answer.
  return arrow::schema(
      {arrow::field("v", arrow::int64(), false, arrow::key_value_metadata({{"unit", "m"}}))});
}

// with_unit gives the declared field of VSchema and so needs no cast; without it the field is
// plain. An empty `values` makes a batch with zero rows, used for a turn without output and for
// cancelling.
arrow::RecordBatchPtr Int64Batch(std::vector<int64_t> values, bool with_unit = false) {
  arrow::Int64Builder builder;
  for (int64_t v : values) EXPECT_TRUE(builder.Append(v).has_value());
  auto field = with_unit ? VSchema()->field(0) : arrow::field("v", arrow::int64(), false);
  return *arrow::RecordBatch::Make(arrow::schema({field}), static_cast<int64_t>(values.size()),
                                   {*builder.Finish()});
}

log::LogMessage Info(std::string text) {
  return log::LogMessage(log::LogLevel::kInfo, std::move(text));
}

// Returns a copy of row 0, so the text does not depend on the temporary array that read it.
std::string ParamText(const server::Request& r) {
  return std::string(arrow::StringArray(r.column("x")).GetView(0));
}

// "count": turn i emits "i" (or, for "big:N", one value of N letters) and
// the n-th turn finishes the stream. Flavours fail, throw or refuse to
// encode; the state travels as "i/n/flavour".
class Counter final : public stream::ProducerState {
 public:
  // `i` is the turn that runs next and `n` the number of turns in total. A handler starts at 0;
  // Decode resumes at the value found in the token.
  Counter(int i, int n, std::string flavour) : i_(i), n_(n), flavour_(std::move(flavour)) {}

  // The inverse of encode_state, and the two must change together. "1/3/count" has its slashes at
  // 1 and 3, which gives i = 1, n = 3 and the rest as the flavour. Text with fewer than two
  // slashes is a ValueError.
  static Result<stream::StreamStateKind> Decode(std::span<const uint8_t> bytes) {
    std::string text(bytes.begin(), bytes.end());
    const size_t a = text.find('/'), b = text.find('/', a + 1);
    if (a == std::string::npos || b == std::string::npos)
      return errors::Fail("ValueError", "bad counter state");
    return stream::StreamStateKind(std::make_unique<Counter>(
        std::stoi(text.substr(0, a)), std::stoi(text.substr(a + 1, b - a - 1)), text.substr(b + 1)));
  }

  Result<void> produce(stream::OutputCollector& out, const server::CallContext& context) override {
    // Logged before any of the failures below, so a failing turn still shows its log ahead of its
    // error.
    context.log(Info("turn " + std::to_string(i_)));
    // Fails at turn 1 and not at turn 0, so /init succeeds and hands out a token, and the failure
    // falls into the exchange request.
    if (flavour_ == "fail" && i_ == 1) return errors::Fail("ValueError", "turn failed");
    if (flavour_ == "throw" && i_ == 1) throw std::runtime_error("boom");
    // Neither emits nor finishes. The producer test expects the stream to end there, without a
    // state token.
    if (flavour_ == "silent") return {};
    // "big:60000" yields 60000 letters. Otherwise the value shows the turn and the request's "app"
    // metadata, as in "1|tick1"; a missing "app" gives "1|".
    const std::string value = flavour_.starts_with("big:")
                                  ? std::string(std::stoul(flavour_.substr(4)), 'b')
                                  : std::to_string(i_) + "|" + context.tick_metadata()["app"];
    TAZU_RETURN_NOT_OK(out.emit(Utf8Batch("y", value)));
    // The counter moves on before the state is encoded, so a token names the turn to come: after
    // turn 0 of 3 the state is "1/3/count". With n = 3, turn 2 raises it to 3 and finishes.
    if (++i_ == n_) out.finish();
    return {};
  }
  void on_cancel(const server::CallContext& context) override { context.log(Info("cancelled")); }
  Result<std::vector<uint8_t>> encode_state() const override {
    // Fails after the turn has run and emitted, so the failure falls into the step that makes the
    // token.
    if (flavour_ == "noencode") return errors::Fail("RuntimeError", "cannot encode");
    const std::string text = std::to_string(i_) + "/" + std::to_string(n_) + "/" + flavour_;
    return std::vector<uint8_t>(text.begin(), text.end());
  }

 private:
  int i_, n_;
  std::string flavour_;
};

// "sum": adds the rows of each input batch (cast to VSchema) to a running
// total and emits it; an empty batch emits nothing; -1 throws, -2 fails.
class Summer final : public stream::ExchangeState {
 public:
  // The total so far: 0 from the handler at /init, the decoded value on later turns. The object
  // lives for one request, and the sum travels in the token.
  explicit Summer(int64_t total) : total_(total) {}
  Result<void> exchange(const arrow::RecordBatch& input, stream::OutputCollector& out,
                        const server::CallContext& context) override {
    // The tests' batches usually come without field metadata, so "unit m" in the logs shows that
    // the input had the declared schema by the time it got here.
    context.log(Info("unit " + input.schema()->field(0)->metadata()->Get("unit").value_or("?")));
    const arrow::Int64Array values(input.column(0));
    for (int64_t i = 0; i < input.num_rows(); ++i) {
      // The special values are tested before the addition, row by row, so neither is ever added to
      // the total.
      if (values.Value(i) == -1) throw std::runtime_error("boom");
      if (values.Value(i) == -2) return errors::Fail("ValueError", "refused");
      total_ += values.Value(i);
    }
    // The total is unchanged and still goes into the next token, so an empty batch keeps the
    // stream alive.
    if (input.num_rows() == 0) return {};
    // Sum, "app" and the number of metadata entries, as in "5|a|3". The count shows which keys
    // reach the handler: "15||1" means that there was no "app" and a single entry, the request id.
    return out.emit(Utf8Batch("y", std::to_string(total_) + "|" + context.tick_metadata()["app"] +
                                       "|" + std::to_string(context.tick_metadata().size())));
  }
  void on_cancel(const server::CallContext& context) override {
    context.log(Info("cancelled at " + std::to_string(total_)));
  }
  // The total as decimal text, which the decoder registered for "sum" reads back with stoll.
  Result<std::vector<uint8_t>> encode_state() const override {
    const std::string text = std::to_string(total_);
    return std::vector<uint8_t>(text.begin(), text.end());
  }

 private:
  int64_t total_;
};

// A parsed response. Read leaves at least one entry in `streams`, so output() is valid even for an
// answer that is not an Arrow stream.
struct Answer {
  uint16_t status = 0;
  bool error_header = false;
  std::string content_type;
  std::vector<ReadStream> streams;

  // The output stream: the last one.
  const ReadStream& output() const { return streams.back(); }
  // Skips batches without rows, which is how logs, errors and token batches are kept out of the
  // values. Takes the first row of the others.
  std::vector<std::string> values() const {
    std::vector<std::string> out;
    for (const auto& b : output().batches) {
      if (b.batch->num_rows() > 0)
        out.emplace_back(arrow::StringArray(b.batch->column(0)).GetView(0));
    }
    return out;
  }
  // Log batches and the error batch share the level key; the level EXCEPTION marks the error,
  // which is left to error().
  std::vector<std::string> logs() const {
    std::vector<std::string> out;
    for (const auto& b : output().batches) {
      auto level = b.metadata.find("tazu_rpc.log_level");
      if (level != b.metadata.end() && level->second != "EXCEPTION")
        out.push_back(b.metadata.at("tazu_rpc.log_message"));
    }
    return out;
  }
  // The first error message, or "" for none. An error with an empty message would look like no
  // error.
  std::string error() const {
    for (const auto& b : output().batches) {
      auto level = b.metadata.find("tazu_rpc.log_level");
      if (level != b.metadata.end() && level->second == "EXCEPTION")
        return b.metadata.at("tazu_rpc.log_message");
    }
    return "";
  }
  // The value of `key` on any batch of the output, empty when absent.
  std::string token(std::string_view key) const {
    for (const auto& b : output().batches) {
      auto it = b.metadata.find(std::string(key));
      if (it != b.metadata.end()) return it->second;
    }
    return "";
  }
  // Counts state tokens on batches without rows. An exchange turn with output puts its token on
  // the data batch, which token() finds and this does not count.
  size_t token_batches() const {
    size_t n = 0;
    for (const auto& b : output().batches)
      n += b.batch->num_rows() == 0 && b.metadata.contains(std::string(kStateTokenKey));
    return n;
  }
};

class HttpStreamTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(); }

  // May be called again within a test to replace state_ with other limits. hook_ and storage_
  // belong to the fixture and are kept, so earlier records and payloads remain unless the test
  // clears them.
  void Start(std::optional<uint64_t> threshold = std::nullopt,
             std::optional<uint64_t> max_externalized = std::nullopt) {
    auto builder =
        server::RpcServerBuilder::New("srv").protocol_name("Demo.v1").protocol_version("1.2").with_hook(
            hook_);
    // Without a threshold no external storage is configured and large batches stay in the answer.
    if (threshold)
      builder = std::move(builder).with_external_location(testing::MemoryLocation(storage_, *threshold));
    std::shared_ptr<server::RpcServer> rpc = std::move(builder).build();
    // Makes a handler for one flavour. The flavour is captured by value because the handler
    // outlives this call of Start.
    auto producer = [](std::string flavour) {
      return [flavour](const server::Request& r,
                       const server::CallContext& c) -> Result<stream::StreamResult> {
        c.log(Info("started"));
        const std::string text = ParamText(r);
        // A "big:N" parameter takes the place of the flavour and sets one turn: "big:100000"
        // becomes Counter(0, 1, "big:100000"). Any other text must be a number, so "3" becomes
        // Counter(0, 3, flavour).
        const bool big = text.starts_with("big:");
        stream::StreamResult result{.state = stream::StreamStateKind(std::make_unique<Counter>(
                                        0, big ? 1 : std::stoi(text), big ? text : flavour)),
                                    .header = nullptr,
                                    .output_schema = YSchema(),
                                    .input_schema = nullptr,
                                    .header_metadata = std::nullopt};
        // With a header the handler's logs go into the header's stream, so the output starts with
        // the log of turn 0.
        if (flavour == "header") {
          result.header = Utf8Batch("h", "head");
          result.header_metadata = MetadataMap{{"h", "1"}};
        }
        return result;
      };
    };
    // Each name doubles as the flavour. They share one decoder because the flavour is part of the
    // encoded state.
    for (std::string flavour : {"count", "silent", "fail", "throw", "noencode", "header"}) {
      rpc->register_method(server::MethodInfo::stream(flavour, server::MethodKind::kProducer,
                                                      XSchema(), producer(flavour))
                               .with_state_decoder(Counter::Decode));
    }
    // No decoder: /init does not need one, since the handler supplies the state, but a request
    // that continues the stream does, and is answered 500.
    rpc->register_method(server::MethodInfo::stream("nodecoder", server::MethodKind::kProducer,
                                                    XSchema(), producer("count")));
    // The decoder refuses whatever it is given, so the failure does not depend on the token's
    // content.
    rpc->register_method(
        server::MethodInfo::stream("baddecoder", server::MethodKind::kProducer, XSchema(), producer("count"))
            .with_state_decoder([](std::span<const uint8_t>) -> Result<stream::StreamStateKind> {
              return errors::Fail("ValueError", "state refused");
            }));
    rpc->register_method(server::MethodInfo::stream(
        "refuse", server::MethodKind::kProducer, XSchema(),
        [](const server::Request&, const server::CallContext& c) -> Result<stream::StreamResult> {
          // The log comes before the failure on purpose: the test checks that an answer to a
          // failed handler holds the error alone.
          c.log(Info("not sent"));
          return errors::Fail("ValueError", "no start");
        }));
    rpc->register_method(server::MethodInfo::stream(
        "explode", server::MethodKind::kProducer, XSchema(),
        [](const server::Request&, const server::CallContext&) -> Result<stream::StreamResult> {
          // Thrown and not returned; the answer must still be a normal one, with the error
          // "handler panicked".
          throw std::runtime_error("x");
        }));
    rpc->register_method(
        server::MethodInfo::stream(
            "sum", server::MethodKind::kExchange, XSchema(),
            [](const server::Request&, const server::CallContext& c) -> Result<stream::StreamResult> {
              c.log(Info("ready"));
              // Starts at 0. /init runs no exchange turn, since there is no input yet, so its
              // answer holds the handler's log and the tokens.
              return stream::StreamResult{.state = stream::StreamStateKind(std::make_unique<Summer>(0)),
                                          .header = nullptr,
                                          .output_schema = YSchema(),
                                          .input_schema = VSchema(),
                                          .header_metadata = std::nullopt};
            })
            .with_state_decoder([](std::span<const uint8_t> bytes) -> Result<stream::StreamStateKind> {
              return stream::StreamStateKind(
                  std::make_unique<Summer>(std::stoll(std::string(bytes.begin(), bytes.end()))));
            }));
    // Registered so that the stream routes have a known name to turn away: it is answered 404 like
    // an unknown one, and the tests here never reach its handler.
    rpc->register_method(server::MethodInfo::unary(
        "plain", XSchema(), YSchema(),
        [](const server::Request&, const server::CallContext&) -> Result<arrow::RecordBatchPtr> {
          return nullptr;
        }));
    // A constant wall clock, so nothing that depends on it can change between two turns.
    HttpStateBuilder state =
        HttpStateBuilder().server(rpc).wall_clock([] { return uint64_t{1'700'000'000}; });
    if (max_externalized)
      state = std::move(state).max_externalized_response_bytes(*max_externalized);
    state_ = *std::move(state).build();
  }

  // Builds the request in memory; the route functions are called directly, with no socket or
  // router in between. The extra header is set only when it has a name.
  static HttpRequest Post(std::vector<uint8_t> body,
                          std::string content_type = std::string(kArrowStreamContentType),
                          std::string extra_header = "", std::string extra_value = "") {
    HttpRequest request;
    request.method = "POST";
    request.headers.set("content-type", content_type);
    if (!extra_header.empty()) request.headers.set(extra_header, extra_value);
    request.body = std::move(body);
    return request;
  }

  // `extra` is applied last, so a test can override a default. The default protocol version "1.0"
  // is accepted by the server's "1.2", while the failure row with "2.0" is refused.
  static std::vector<uint8_t> InitBody(std::string_view method, const std::string& x,
                                       MetadataMap extra = {}) {
    MetadataMap metadata{{"tazu_rpc.method", std::string(method)},
                         {"tazu_rpc.request_version", "1"},
                         {"tazu_rpc.protocol_version", "1.0"},
                         {"tazu_rpc.request_id", "rid-init"}};
    for (auto& [k, v] : extra) metadata[k] = v;
    return StreamOf(*Utf8Batch("x", x), metadata);
  }

  static Answer Read(HttpResponse response) {
    Answer answer;
    answer.status = response.status;
    answer.error_header = response.headers.first(kRpcErrorHeader) == "true";
    answer.content_type = std::string(response.headers.first("content-type").value_or(""));
    // The body is parsed only when the content type is exactly the Arrow one; another answer may
    // hold anything.
    if (answer.content_type == kArrowStreamContentType) answer.streams = ReadStreams(response.body);
    // A placeholder, so that output() and the accessors built on it work and report nothing.
    if (answer.streams.empty()) answer.streams.emplace_back();
    return answer;
  }

  // Uses one name for the route and for the metadata. Tests that need the two to differ build the
  // request themselves.
  Answer Init(std::string_view method, const std::string& x, MetadataMap extra = {}) {
    HttpRequest request = Post(InitBody(method, x, std::move(extra)));
    return Read(stream_init(*state_, request, method, std::nullopt));
  }

  // One exchange turn with the tokens of `last` (the call token only when
  // asked for) and `batch` as input.
  Answer Exchange(std::string_view method, const Answer& last, arrow::RecordBatchPtr batch = nullptr,
                  MetadataMap extra = {}, bool with_call_token = false) {
    // The state token is taken from `last`, so passing an older answer goes back to that point of
    // the stream.
    MetadataMap metadata{{std::string(kStateTokenKey), last.token(kStateTokenKey)},
                         {"tazu_rpc.request_id", "rid-ex"}};
    // The call token comes from call_token_, which the test saves from /init; the answers to later
    // turns do not repeat it.
    if (with_call_token) metadata[std::string(kCallTokenKey)] = call_token_;
    for (auto& [k, v] : extra) metadata[k] = v;
    // A producer needs no input, so its request is a batch without parameters that carries the
    // metadata.
    if (!batch) batch = tazu_rpc::testing::EmptyParams();
    HttpRequest request = Post(StreamOf(*batch, metadata));
    return Read(stream_exchange(*state_, request, method, std::nullopt));
  }

  // Shared across restarts of the server, so calls() lists the requests of the whole test in
  // order.
  std::shared_ptr<RecordingHook> hook_ = std::make_shared<RecordingHook>();
  std::shared_ptr<MemoryStorage> storage_ = std::make_shared<MemoryStorage>();
  std::shared_ptr<const HttpState> state_;
  std::string call_token_;
};

TEST_F(HttpStreamTest, ProducerTurnsCarryTheStateTokenToTheEnd) {
  // /init runs the first turn and hands out both tokens on a token batch.
  Answer init = Init("count", "3", {{"app", "tick0"}});
  ASSERT_EQ(init.status, 200);
  EXPECT_FALSE(init.error_header);
  EXPECT_EQ(init.output().schema->ToString(), YSchema()->ToString());
  // The handler's log and that of the first turn share the output stream, in the order in which
  // they ran.
  EXPECT_EQ(init.logs(), (std::vector<std::string>{"started", "turn 0"}));
  EXPECT_EQ(init.values(), (std::vector<std::string>{"0|tick0"}));
  EXPECT_EQ(init.token_batches(), 1u);
  call_token_ = init.token(kCallTokenKey);
  EXPECT_FALSE(call_token_.empty());

  // Cached: the state token alone goes on; framework keys stay out of the
  // tick metadata.
  Answer second = Exchange("count", init, nullptr, {{"app", "tick1"}, {"tazu_rpc.cancel_not", "x"}});
  ASSERT_EQ(second.status, 200) << second.error();
  EXPECT_EQ(second.values(), (std::vector<std::string>{"1|tick1"}));
  EXPECT_EQ(second.logs(), (std::vector<std::string>{"turn 1"}));
  EXPECT_EQ(second.token(kCallTokenKey), "");
  // An old state token replays its turn.
  EXPECT_EQ(Exchange("count", init).values(), (std::vector<std::string>{"1|"}));
  // The last turn finishes: data, no token.
  Answer last = Exchange("count", second, nullptr, {}, true);
  EXPECT_EQ(last.values(), (std::vector<std::string>{"2|"}));
  EXPECT_EQ(last.token(kStateTokenKey), "");

  // A producer done in its first turn, and one that emits nothing, end at /init.
  Answer once = Init("count", "1");
  EXPECT_EQ(once.values(), (std::vector<std::string>{"0|"}));
  EXPECT_EQ(once.token(kStateTokenKey), "");
  Answer silent = Init("silent", "5");
  EXPECT_TRUE(silent.values().empty());
  // No token although 5 turns were asked for and none finished the stream: a producer turn without
  // output ends it.
  EXPECT_EQ(silent.token(kStateTokenKey), "");
  EXPECT_FALSE(silent.error_header);

  // A header: a stream of its own with the handler's logs, then the output.
  Answer headed = Init("header", "2");
  ASSERT_EQ(headed.streams.size(), 2u);
  ASSERT_EQ(headed.streams[0].batches.size(), 2u);
  EXPECT_EQ(headed.streams[0].batches[0].metadata.at("tazu_rpc.log_message"), "started");
  EXPECT_EQ(headed.streams[0].batches[1].metadata.at("h"), "1");
  EXPECT_EQ(headed.logs(), (std::vector<std::string>{"turn 0"}));

  // Records: one stream id for the stream's requests, a new one per stream.
  auto calls = hook_->calls();
  // In order: /init, the second turn, its replay, the last turn, then the streams "once", "silent"
  // and "header". The first four belong to one stream, which the loop below relies on.
  ASSERT_EQ(calls.size(), 7u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_TRUE(calls[i].ended);
    EXPECT_EQ(calls[i].info.method_type, "stream");
    EXPECT_EQ(calls[i].info.stream_id, calls[0].info.stream_id);
    EXPECT_EQ(calls[i].statistics.input_batches, 1u);
    // One output batch per turn, although the answers also hold logs and mostly a token batch: the
    // statistics count data.
    EXPECT_EQ(calls[i].statistics.output_batches, 1u);
  }
  EXPECT_EQ(calls[0].info.stream_id.size(), 32u);
  // The request's data is recorded at /init and left out for the later turns.
  EXPECT_FALSE(calls[0].info.request_data.empty());
  EXPECT_TRUE(calls[1].info.request_data.empty());
  EXPECT_EQ(calls[1].info.request_id, "rid-ex");
  // The recorded state is the one after the turn, the same that the token carries: turn 0 leaves
  // 1. The last turn finishes the stream and has no state to record.
  EXPECT_EQ(std::string(calls[0].info.state_bytes.begin(), calls[0].info.state_bytes.end()), "1/3/count");
  EXPECT_EQ(std::string(calls[1].info.state_bytes.begin(), calls[1].info.state_bytes.end()), "2/3/count");
  EXPECT_TRUE(calls[3].info.state_bytes.empty());
  EXPECT_NE(calls[4].info.stream_id, calls[0].info.stream_id);
  // calls[5] is "silent", which emitted nothing.
  EXPECT_EQ(calls[5].statistics.output_batches, 0u);
}

TEST_F(HttpStreamTest, ExchangeTurnsCastTheirInputAndCarryTheTokenOnData) {
  // /init of an exchange stream: the handler's logs and the token batch.
  Answer init = Init("sum", "");
  ASSERT_EQ(init.status, 200);
  EXPECT_EQ(init.logs(), (std::vector<std::string>{"ready"}));
  EXPECT_TRUE(init.values().empty());
  EXPECT_EQ(init.token_batches(), 1u);
  EXPECT_FALSE(init.token(kCallTokenKey).empty());
  call_token_ = init.token(kCallTokenKey);

  // The input lacks the field metadata of the declared input schema: cast.
  // The data batch carries the new state token; no token batch.
  Answer first = Exchange("sum", init, Int64Batch({2, 3}), {{"app", "a"}, {"tazu_rpc.cancel_typo", ""}});
  ASSERT_EQ(first.status, 200) << first.error();
  EXPECT_EQ(first.logs(), (std::vector<std::string>{"unit m"}));
  // Tick metadata: "app", the request id and the stray key; no token.
  EXPECT_EQ(first.values(), (std::vector<std::string>{"5|a|3"}));
  EXPECT_EQ(first.token_batches(), 0u);
  EXPECT_FALSE(first.token(kStateTokenKey).empty());
  // A turn without output answers a token batch.
  Answer quiet = Exchange("sum", first, Int64Batch({}, true));
  EXPECT_TRUE(quiet.values().empty());
  EXPECT_EQ(quiet.token_batches(), 1u);
  // 5 from the quiet turn's token plus 10 makes 15. The call token is sent but taken out before
  // the handler sees the metadata, so the request id is the single entry.
  EXPECT_EQ(Exchange("sum", quiet, Int64Batch({10}), {}, true).values()[0], "15||1");

  // Cancel with an empty value: on_cancel's logs, no token.
  Answer cancelled = Exchange("sum", first, Int64Batch({}), {{"tazu_rpc.cancel", ""}});
  EXPECT_EQ(cancelled.status, 200);
  EXPECT_FALSE(cancelled.error_header);
  EXPECT_EQ(cancelled.logs(), (std::vector<std::string>{"cancelled at 5"}));
  EXPECT_EQ(cancelled.token(kStateTokenKey), "");

  auto calls = hook_->calls();
  ASSERT_EQ(calls.size(), 5u);
  // /init of an exchange stream emits no data; its token batch is not counted as output.
  EXPECT_EQ(calls[0].statistics.output_batches, 0u);
  EXPECT_EQ(calls[1].statistics.input_rows, 2u);
  EXPECT_EQ(calls[1].statistics.output_rows, 1u);
  EXPECT_EQ(std::string(calls[1].info.state_bytes.begin(), calls[1].info.state_bytes.end()), "5");
  EXPECT_FALSE(calls[1].info.cancelled);
  EXPECT_TRUE(calls[4].info.cancelled);
  EXPECT_EQ(calls[4].statistics.output_batches, 0u);
  // A cancelled stream cannot be continued, so no state is recorded and no token sent.
  EXPECT_TRUE(calls[4].info.state_bytes.empty());
  for (const auto& c : calls) EXPECT_EQ(c.info.stream_id, calls[0].info.stream_id);
}

TEST_F(HttpStreamTest, FailureRows) {
  // These two streams supply valid state tokens for the rows below, so that each row fails for its
  // own reason and not for a bad token.
  Answer counting = Init("count", "3");
  Answer summing = Init("sum", "");
  // A well-formed stream that ends right after its schema: readable, but without the batch that
  // would carry the token.
  const auto schema_only = [] {
    wire::VectorSink sink;
    auto writer = *wire::IpcStreamWriter::Open(sink, XSchema());
    (void)writer->Finish();
    return sink.Take();
  }();
  // `extra` is applied after the token, so a row can replace the token with a malformed one.
  const auto exchange_body = [&](const Answer& last, arrow::RecordBatchPtr batch,
                                 MetadataMap extra = {}) {
    MetadataMap metadata{{std::string(kStateTokenKey), last.token(kStateTokenKey)}};
    for (auto& [k, v] : extra) metadata[k] = v;
    return StreamOf(*batch, metadata);
  };
  const auto empty = tazu_rpc::testing::EmptyParams();

  // `method` is the name in the route; the body has its own copy, which lets a row make the two
  // disagree. An `error` of "*" accepts any message that is not empty.
  struct Case {
    std::string name;
    bool init;
    std::string method;
    std::vector<uint8_t> body;
    uint16_t status;
    std::string error;  // the error batch's message; "" for none
    bool error_header = false;
    std::string content_type = std::string(kArrowStreamContentType);
  };
  // Two kinds of rows. What is refused before a handler or turn runs gets an HTTP status of 4xx or
  // 5xx and no error header. What fails from there on, the input cast and the token step included,
  // gets 200 with the error header. The decoder rows reuse the token of "count", as they fail on
  // the method's decoder and not on the state.
  const std::vector<Case> cases = {
      {"charset parameter", true, "count", InitBody("count", "1"), 415, "", false,
       std::string(kArrowStreamContentType) + "; charset=utf-8"},
      {"unary method", true, "plain", InitBody("plain", "1"), 404, "Unknown stream method: 'plain'"},
      {"unknown method", true, "nope", InitBody("nope", "1"), 404, "Unknown stream method: 'nope'"},
      {"method mismatch", true, "count", InitBody("silent", "1"), 400,
       "Method mismatch: route names 'count', request metadata names 'silent'"},
      {"protocol version", true, "count",
       InitBody("count", "1", {{"tazu_rpc.protocol_version", "2.0"}}), 400, "*"},
      {"parameter batch", true, "sum",
       StreamOf(*Int64Batch({1}), {{"tazu_rpc.method", "sum"}, {"tazu_rpc.request_version", "1"}}),
       400, "*"},
      {"handler fails, its logs unsent", true, "refuse", InitBody("refuse", "1"), 200, "no start", true},
      {"handler throws", true, "explode", InitBody("explode", "1"), 200, "handler panicked", true},
      {"token step fails", true, "noencode", InitBody("noencode", "3"), 200, "cannot encode", true},
      {"no batch", false, "count", schema_only, 400, "no batch in exchange request"},
      {"no state token", false, "count", StreamOf(*empty, {{"a", "b"}}), 400,
       "Missing state token in exchange request"},
      {"bad state token", false, "count",
       exchange_body(counting, empty, {{std::string(kStateTokenKey), "AAA"}}), 400,
       "Malformed state token"},
      {"no state decoder", false, "nodecoder", exchange_body(counting, empty), 500,
       "Stream method 'nodecoder' is registered without a state decoder; it cannot serve HTTP continuation requests"},
      {"state decoder fails", false, "baddecoder", exchange_body(counting, empty), 400, "state refused"},
      {"unknown method on exchange", false, "plain", exchange_body(counting, empty), 404,
       "Unknown stream method: 'plain'"},
      {"exchange fails", false, "sum", exchange_body(summing, Int64Batch({-2})), 200, "refused", true},
      {"exchange throws", false, "sum", exchange_body(summing, Int64Batch({-1})), 200,
       "handler panicked", true},
      {"input cannot be cast", false, "sum", exchange_body(summing, Utf8Batch("v", "abc")), 200, "*", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest request = Post(c.body, c.content_type);
    // A row picks its route function here; both take the same request and method, so one loop
    // serves both kinds.
    Answer got = Read(c.init ? stream_init(*state_, request, c.method, std::nullopt)
                             : stream_exchange(*state_, request, c.method, std::nullopt));
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.error_header, c.error_header);
    // For an unsupported content type the status and the error header are enough; the form of its
    // body is not checked.
    if (c.status == 415) continue;
    if (c.error == "*") {
      EXPECT_NE(got.error(), "");
    } else {
      EXPECT_EQ(got.error(), c.error);
    }
    // No answer that failed hands out a state token.
    if (!c.error.empty()) {
      EXPECT_EQ(got.token(kStateTokenKey), "");
    }
  }

  // A turn that fails on exchange: its log, then its error in band.
  Answer failing = Init("fail", "3");
  Answer failed = Exchange("fail", failing);
  EXPECT_TRUE(failed.error_header);
  EXPECT_EQ(failed.logs(), (std::vector<std::string>{"turn 1"}));
  EXPECT_EQ(failed.error(), "turn failed");
  EXPECT_EQ(failed.token(kStateTokenKey), "");
  // The handler's failure answers the empty schema and only its error.
  HttpRequest refused = Post(InitBody("refuse", "1"));
  Answer refusal = Read(stream_init(*state_, refused, "refuse", std::nullopt));
  // Zero fields, because the handler failed before it could say what its output schema is.
  EXPECT_EQ(refusal.output().schema->num_fields(), 0);
  // The single batch is the error. The handler's "not sent" log would have made it two.
  EXPECT_EQ(refusal.output().batches.size(), 1u);
}

TEST_F(HttpStreamTest, OverBudgetAnswersAreReplacedAndReportedAsSo) {
  // One value of 100000 letters against the 65536 bytes that the client accepts. It is a
  // single-turn stream, so nothing would be left for a later answer.
  HttpRequest request = Post(InitBody("count", "big:100000"), std::string(kArrowStreamContentType),
                             "tazu-accept-max-response-bytes", "65536");
  Answer got = Read(stream_init(*state_, request, "count", std::nullopt));
  EXPECT_EQ(got.status, 200);
  EXPECT_TRUE(got.error_header);
  EXPECT_NE(got.error().find("65536"), std::string::npos) << got.error();
  // The data is replaced and not cut short: the error is what remains, and it names the limit.
  EXPECT_TRUE(got.values().empty());
  auto calls = hook_->calls();
  ASSERT_EQ(calls.size(), 1u);
  // The turn itself succeeded, but the record must show what the client got, so the hook reports
  // the size error.
  ASSERT_TRUE(calls[0].error.has_value());
  EXPECT_EQ(calls[0].error->error_type, "ResponseTooLargeError");
}

TEST_F(HttpStreamTest, ExternalisedOutput) {
  // Replaces the server from SetUp with one that moves large batches to storage.
  Start(/*threshold=*/50'000, /*max_externalized=*/5'000'000);
  // A turn's large batch becomes a pointer with its metadata.
  Answer init = Init("count", "big:60000");
  ASSERT_EQ(init.status, 200) << init.error();
  ASSERT_EQ(storage_->payloads.size(), 1u);
  bool pointer = false;
  for (const auto& b : init.output().batches) pointer |= b.metadata.contains("tazu_rpc.location");
  EXPECT_TRUE(pointer);
  // The recorded figure is the size of the stored payload, not the length of the text.
  EXPECT_EQ(hook_->calls()[0].info.externalized_bytes, storage_->payloads[0].size());

  // Three batches of about 2,000,000 bytes against 2.5 times their size:
  // two move, the third is refused with the sum.
  auto batch = Utf8Batch("y", std::string(2'000'000, 'z'));
  // The limit is counted in serialised bytes, so the size is measured by writing the batch with
  // the same schema instead of being guessed from the text.
  const uint64_t size = (*wire::WriteOneBatchAs(*batch, YSchema())).size();
  // Room for 2.5 payloads: two sizes fit and three do not, whatever the exact size is. The restart
  // also resets nothing in storage_, hence the clearing below.
  Start(/*threshold=*/50'000, /*max_externalized=*/size * 5 / 2);
  storage_->payloads.clear();
  uint64_t total = 0;
  std::vector<Result<std::optional<external::PointerBatch>>> moved;
  for (int i = 0; i < 3; ++i) {
    // Called directly, without a route. `total` is passed along from call to call and is what the
    // limit is compared with.
    moved.push_back(
        externalize_stream_batch(*state_, batch, YSchema(), nullptr, std::nullopt, total, "count"));
  }
  EXPECT_TRUE(moved[0].has_value() && moved[0]->has_value());
  EXPECT_TRUE(moved[1].has_value() && moved[1]->has_value());
  ASSERT_FALSE(moved[2].has_value());
  // The message names the sum that the third batch would have reached, 3 * size, and not the 2 *
  // size moved so far.
  EXPECT_EQ(moved[2].error().message, "Externalised payload exceeds max_externalized_response_bytes (" +
                                          std::to_string(3 * size) + " > " +
                                          std::to_string(size * 5 / 2) + ") for method count");
  // The limit is checked before storing: the refused batch is neither uploaded nor added to the
  // total.
  EXPECT_EQ(storage_->payloads.size(), 2u);
  EXPECT_EQ(total, 2 * size);
}

TEST_F(HttpStreamTest, TickMetadataLosesOnlyTheFrameworkKeys) {
  // Keys are matched whole and with their case, so "Tazu_rpc.cancel" stays. Matching by prefix
  // would also drop the request id, which the exchange test counts among the handler's metadata.
  const MetadataMap stripped = strip_framework_tick_metadata({{"tazu_rpc.cancel", ""},
                                                              {std::string(kCallTokenKey), "c"},
                                                              {std::string(kStateTokenKey), "s"},
                                                              {"app", "1"},
                                                              {"Tazu_rpc.cancel", "kept"}});
  EXPECT_EQ(stripped, (MetadataMap{{"app", "1"}, {"Tazu_rpc.cancel", "kept"}}));
}

}  // namespace
}  // namespace tazu_rpc::http
