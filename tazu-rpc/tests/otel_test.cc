// The tracing hook: tokens, span attributes under an injected clock, the
// counters, ends without a start, disabled spans, and a call served through
// the serve loop.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "scripted_peer.h"
#include "tazu_rpc/server/call_context.h"
#include "tazu_rpc/hooks/otel.h"

namespace tazu_rpc::otel {
namespace {

using namespace std::chrono_literals;

// A monotonic clock the test moves by hand.
struct FakeClock {
  // Shared with every function that clock() returns, so a hook that already holds one sees later
  // advances, and the count outlives this struct if need be.
  std::shared_ptr<std::atomic<int64_t>> nanos = std::make_shared<std::atomic<int64_t>>(0);
  MonotonicClock clock() const {
    return [n = nanos] {
      return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(n->load()));
    };
  }
  // Coarser durations convert implicitly, so 1500ms adds 1,500,000,000.
  void advance(std::chrono::nanoseconds by) { *nanos += by.count(); }
};

// The fixed identity fields reappear as expected span attributes below. Without a metadata
// argument, request_metadata points to an empty map and is not null.
hooks::DispatchInfo Info(std::string method, MetadataMap metadata = {}) {
  hooks::DispatchInfo info;
  info.method = std::move(method);
  info.protocol = "Demo.v1";
  info.server_id = "srv";
  info.principal = "alice";
  info.auth_domain = "bearer";
  info.authenticated = true;
  info.method_type = "unary";
  info.request_metadata = std::make_shared<const MetadataMap>(std::move(metadata));
  return info;
}

// Keeps the recorded order and any repeats, so comparing the result with a list checks both.
std::vector<std::string> Names(const InMemoryTracer::SpanRecord& span) {
  std::vector<std::string> names;
  for (const Attribute& a : span.attributes) names.push_back(a.name);
  return names;
}

TEST(OtelHook, TokensAreUniqueUnderConcurrency) {
  auto hook = OtelHook::New({"corvane", false}, std::make_shared<InMemoryTracer>());
  // Tokens start at 1. This call is ended before the threads start, so the in-flight count below
  // covers the threads' calls alone.
  EXPECT_EQ(hook->on_dispatch_start(Info("first")), 1u);
  hook->on_dispatch_end(1, Info("first"), nullptr, {});

  constexpr int kThreads = 8;
  constexpr int kCalls = 300;
  // Sized before the threads start, and each thread appends to its own inner list, so the lists
  // need no lock.
  std::vector<std::vector<uint64_t>> tokens(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) tokens[t].push_back(hook->on_dispatch_start(Info("m")));
    });
  }
  for (auto& th : threads) th.join();
  // The set drops duplicates: 8 threads of 300 calls give 2400 entries only if no token was handed
  // out twice.
  std::set<uint64_t> all;
  for (const auto& list : tokens) all.insert(list.begin(), list.end());
  EXPECT_EQ(all.size(), size_t{kThreads * kCalls});
  EXPECT_EQ(hook->inflight_count(), all.size());
  // Joined threads can't be joined again, so they are removed before the second round. That round
  // ends the calls on new threads, which shows that a call need not end on the thread that started
  // it.
  threads.clear();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (uint64_t token : tokens[t]) hook->on_dispatch_end(token, Info("m"), nullptr, {});
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(hook->inflight_count(), 0u);
  // The total is 2401 because it includes the call to "first"; the count for "m" is 2400.
  EXPECT_EQ(hook->metrics().calls.load(), uint64_t{kThreads * kCalls + 1});
  EXPECT_EQ(hook->metrics().calls_of("m"), uint64_t{kThreads * kCalls});
}

TEST(OtelHook, SpanAttributesWithAnInjectedClock) {
  struct Case {
    std::string name;
    // Decides whether the error's text reaches the span. The error type is recorded either way.
    bool record_messages;
    std::optional<RpcError> error;
    std::string status, error_type, error_message;
  };
  const std::vector<Case> cases = {
      {"success", true, std::nullopt, "ok", "", ""},
      {"failure without messages", false, RpcError("ValueError", "secret detail"), "error",
       "ValueError", ""},
      {"failure with messages", true, RpcError("ValueError", "secret detail"), "error",
       "ValueError", "secret detail"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto tracer = std::make_shared<InMemoryTracer>();
    FakeClock clock;
    auto hook = OtelHook::New({"corvane", c.record_messages}, tracer, clock.clock());
    // The mixed-case key must still fill traceparent. "other" yields no attribute, and the missing
    // tracestate is recorded as empty text.
    const auto info = Info("execute", {{"TraceParent", "00-abc-def-01"}, {"other", "x"}});
    const uint64_t token = hook->on_dispatch_start(info);
    // The span is opened by the start call, not built at the end. Its status attribute already
    // exists then but holds no value.
    ASSERT_EQ(tracer->spans().size(), 1u);
    EXPECT_FALSE(tracer->spans()[0].ended);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(*tracer->spans()[0].attribute("status")));
    clock.advance(1500ms);
    // A null error pointer means success. The first four numbers are input batches, output
    // batches, input rows and output rows, as the checks below show.
    hook->on_dispatch_end(token, info, c.error ? &*c.error : nullptr, {3, 2, 5, 7, 0, 0});

    const auto span = tracer->spans()[0];
    EXPECT_TRUE(span.ended);
    EXPECT_EQ(span.name, "rpc.call");
    EXPECT_EQ(span.target, "tazu_rpc.otel");
    EXPECT_EQ(span.level, logging::Level::kInfo);
    // The whole list is compared in order, the same for success and failure: error_type and
    // error_message are present even when empty.
    EXPECT_EQ(Names(span),
              (std::vector<std::string>{
                  "service",     "rpc.system",    "rpc.service",    "rpc.method",  "method",
                  "method_type", "server_id",     "principal",      "auth_domain", "authenticated",
                  "traceparent", "tracestate",    "status",         "error_type",  "error_message",
                  "duration_ms", "input_batches", "output_batches", "input_rows",  "output_rows"}));
    // std::get throws if the attribute holds another type, so these helpers check the stored type
    // as well as the value.
    auto text = [&](const char* name) { return std::get<std::string>(*span.attribute(name)); };
    auto count = [&](const char* name) { return std::get<uint64_t>(*span.attribute(name)); };
    EXPECT_EQ(text("service"), "corvane");
    EXPECT_EQ(text("rpc.system"), "tazu_rpc");
    EXPECT_EQ(text("rpc.service"), "Demo.v1");
    EXPECT_EQ(text("rpc.method"), "execute");
    EXPECT_EQ(text("method"), "execute");
    EXPECT_EQ(text("method_type"), "unary");
    EXPECT_EQ(text("server_id"), "srv");
    EXPECT_EQ(text("principal"), "alice");
    EXPECT_EQ(text("auth_domain"), "bearer");
    EXPECT_TRUE(std::get<bool>(*span.attribute("authenticated")));
    EXPECT_EQ(text("traceparent"), "00-abc-def-01");
    EXPECT_EQ(text("tracestate"), "");
    EXPECT_EQ(text("status"), c.status);
    EXPECT_EQ(text("error_type"), c.error_type);
    EXPECT_EQ(text("error_message"), c.error_message);
    // The span gives milliseconds as a double and the counter whole nanoseconds. Both come from
    // the 1.5 s advance, and 1500.0 is exact in a double, so plain equality works.
    EXPECT_EQ(std::get<double>(*span.attribute("duration_ms")), 1500.0);
    EXPECT_EQ(count("input_batches"), 3u);
    EXPECT_EQ(count("output_batches"), 2u);
    EXPECT_EQ(count("input_rows"), 5u);
    EXPECT_EQ(count("output_rows"), 7u);
    EXPECT_EQ(hook->metrics().total_duration_nanos.load(), 1500000000u);
    EXPECT_EQ(hook->metrics().errors.load(), c.error ? 1u : 0u);
  }
}

TEST(OtelHook, EndsWithoutAStartCountWithZeroTimeAndRecordNothing) {
  auto tracer = std::make_shared<InMemoryTracer>();
  FakeClock clock;
  auto hook = OtelHook::New({"corvane", false}, tracer, clock.clock());
  // Token 999 was never handed out. The call is still counted, also under its method, but with no
  // start time it adds no duration.
  hook->on_dispatch_end(999, Info("ghost"), nullptr, {});
  const uint64_t token = hook->on_dispatch_start(Info("m"));
  clock.advance(2s);
  hook->on_dispatch_end(token, Info("m"), nullptr, {});
  const RpcError error("ValueError", "late");
  hook->on_dispatch_end(token, Info("m"), &error, {});  // the same token again
  // Three ends were reported: the unknown token, the real one and its repeat. Only the real one
  // adds time, 2 s, and only the repeat carries an error.
  EXPECT_EQ(hook->metrics().calls.load(), 3u);
  EXPECT_EQ(hook->metrics().errors.load(), 1u);
  EXPECT_EQ(hook->metrics().total_duration_nanos.load(), 2000000000u);
  EXPECT_EQ(hook->metrics().calls_of("ghost"), 1u);
  ASSERT_EQ(tracer->spans().size(), 1u);
  // The repeated end raised the error counter but left the finished span as the first end wrote
  // it.
  EXPECT_EQ(std::get<std::string>(*tracer->spans()[0].attribute("status")), "ok");
}

TEST(OtelHook, DisabledSpansKeepTokensAndCounters) {
  // Spans are made at info level, below this tracer's threshold of warn, so none is recorded while
  // the hook goes on issuing tokens and counting.
  auto tracer = std::make_shared<InMemoryTracer>(logging::Level::kWarn);
  auto hook = OtelHook::New({"corvane", false}, tracer);
  const uint64_t a = hook->on_dispatch_start(Info("m"));
  const uint64_t b = hook->on_dispatch_start(Info("m"));
  EXPECT_EQ(a, 1u);
  EXPECT_EQ(b, 2u);
  EXPECT_EQ(hook->inflight_count(), 2u);
  hook->on_dispatch_end(a, Info("m"), nullptr, {});
  // The second call is left open on purpose, to show that ending one token removes just that one.
  EXPECT_EQ(hook->inflight_count(), 1u);
  EXPECT_EQ(hook->metrics().calls.load(), 1u);
  EXPECT_TRUE(tracer->spans().empty());
}

TEST(OtelHook, TraceContextKeysIgnoreCase) {
  auto [parent, state] = OtelHook::extract_w3c_context({{"TRACESTATE", "k=v"}, {"x", "y"}});
  // A missing header comes back as no value here; it becomes empty text only as a span attribute.
  EXPECT_FALSE(parent.has_value());
  EXPECT_EQ(state, "k=v");
}

TEST(OtelHook, TracesCallsServedByTheServeLoop) {
  auto tracer = std::make_shared<InMemoryTracer>();
  auto hook = OtelHook::New({"corvane", true}, tracer);
  // The hook is attached to the server, so the serve loop makes the start and end calls that the
  // other tests make by hand.
  auto server = server::RpcServerBuilder::New("srv").protocol_name("Demo.v1").with_hook(hook).build();
  server->register_method(server::MethodInfo::unary(
      "fails", arrow::schema({}), arrow::schema({}),
      [](const server::Request&, const server::CallContext&) -> Result<arrow::RecordBatchPtr> {
        return errors::Fail("ValueError", "no");
      }));
  {
    // The inner scope destroys the connection before the tracer is examined.
    testing::LoopbackConnection connection(server);
    MetadataMap call = testing::CallMetadata("fails", "Demo.v1");
    call["traceparent"] = "00-t-s-01";
    connection.client().SendMetadata(call);
    // The handler's failure reaches the client as an error inside a stream that still ends
    // normally, and the same message is expected in the span.
    EXPECT_EQ(connection.client().Read(3),
              (std::vector<std::string>{"stream", "error:ValueError: no", "end"}));
  }
  ASSERT_EQ(tracer->spans().size(), 1u);
  const auto span = tracer->spans()[0];
  EXPECT_TRUE(span.ended);
  EXPECT_EQ(std::get<std::string>(*span.attribute("traceparent")), "00-t-s-01");
  EXPECT_EQ(std::get<std::string>(*span.attribute("error_message")), "no");
  // The single request counts as one input batch even though its handler failed.
  EXPECT_EQ(std::get<uint64_t>(*span.attribute("input_batches")), 1u);
}

}  // namespace
}  // namespace tazu_rpc::otel
