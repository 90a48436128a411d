// Fuzz target over a whole connection: the input is everything a client
// sends on one connection (request streams, stream-call input streams, casts,
// cancels, garbage), served by serve_with_context into memory. Whatever the
// input, nothing may crash, every answer on the connection must be a
// complete stream our reader accepts, and every hook start must be paired
// with its end.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "arrow/builder.h"
#include "counting_hook.h"
#include "release_caches.h"
#include "tazu_rpc/server/call_context.h"
#include "tazu_rpc/stream/output_collector.h"
#include "tazu_rpc/server/request.h"
#include "tazu_rpc/server/rpc_server.h"
#include "tazu_rpc/stream/state.h"
#include "tazu_rpc/wire/io.h"
#include "tazu_rpc/wire/reader.h"

namespace {

using namespace tazu_rpc;

using fuzzing::CountingHook;

arrow::SchemaPtr NSchema() { return arrow::schema({arrow::field("n", arrow::int64(), false)}); }

Result<arrow::RecordBatchPtr> OneRow(int64_t value) {
  arrow::Int64Builder b;
  TAZU_RETURN_NOT_OK(b.Append(value));
  TAZU_ASSIGN_OR_RETURN(arrow::ArrayPtr column, b.Finish());
  TAZU_ASSIGN_OR_RETURN(arrow::RecordBatchPtr batch, arrow::RecordBatch::Make(NSchema(), 1, {column}));
  return batch;
}

// Emits one row per turn and finishes on the second.
class Counter final : public stream::ProducerState {
 public:
  Result<void> produce(stream::OutputCollector& out, const server::CallContext& c) override {
    c.log(log::LogMessage(log::LogLevel::kInfo, "turn"));
    TAZU_ASSIGN_OR_RETURN(arrow::RecordBatchPtr batch, OneRow(++turn_));
    TAZU_RETURN_NOT_OK(out.emit(std::move(batch)));
    if (turn_ == 2) out.finish();
    return {};
  }
  void on_cancel(const server::CallContext&) override {}
  Result<std::vector<uint8_t>> encode_state() const override { return std::vector<uint8_t>{}; }

 private:
  int64_t turn_ = 0;
};

// Sums the Int64 column "x" of each input batch (cast from whatever came).
class Summer final : public stream::ExchangeState {
 public:
  Result<void> exchange(const arrow::RecordBatch& input, stream::OutputCollector& out,
                        const server::CallContext&) override {
    arrow::Int64Array x(input.column(0));
    int64_t sum = 0;
    for (int64_t i = 0; i < x.length(); ++i) sum += x.IsNull(i) ? 0 : x.Value(i);
    TAZU_ASSIGN_OR_RETURN(arrow::RecordBatchPtr batch, OneRow(sum));
    return out.emit(std::move(batch));
  }
  void on_cancel(const server::CallContext&) override {}
  Result<std::vector<uint8_t>> encode_state() const override { return std::vector<uint8_t>{}; }
};

struct Fixture {
  std::shared_ptr<CountingHook> hook = std::make_shared<CountingHook>();
  std::shared_ptr<server::RpcServer> server;
  Fixture() {
    server = server::RpcServerBuilder::New("fuzz")
                 .protocol_name("Fuzz.v1")
                 .protocol_version("1.0")
                 .with_hook(hook)
                 .build();
    server->register_method(server::MethodInfo::unary(
        "echo", NSchema(), NSchema(),
        [](const server::Request& r, const server::CallContext&) -> Result<arrow::RecordBatchPtr> {
          return r.batch;
        }));
    server->register_method(server::MethodInfo::stream(
        "count", server::MethodKind::kProducer, arrow::schema({}),
        [](const server::Request&, const server::CallContext&) -> Result<stream::StreamResult> {
          return stream::StreamResult{stream::StreamStateKind(std::make_unique<Counter>()), nullptr,
                                      NSchema(), nullptr, std::nullopt};
        }));
    server->register_method(server::MethodInfo::stream(
        "sum", server::MethodKind::kExchange, arrow::schema({}),
        [](const server::Request&, const server::CallContext&) -> Result<stream::StreamResult> {
          return stream::StreamResult{stream::StreamStateKind(std::make_unique<Summer>()), nullptr,
                                      NSchema(), arrow::schema({arrow::field("x", arrow::int64())}),
                                      std::nullopt};
        }));
  }
};

// Every answer is a complete stream.
void CheckAnswers(const std::vector<uint8_t>& bytes) {
  wire::MemorySource source(std::span<const uint8_t>(bytes.data(), bytes.size()));
  while (!source.remaining().empty()) {
    auto reader = wire::IpcStreamReader::Open(source);
    if (!reader) std::abort();
    while (true) {
      auto next = reader->NextMessage();
      if (!next) std::abort();
      if (!next->has_value()) break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const tazu_rpc::fuzzing::ReleaseCachesAtEnd release_caches;
  static Fixture fixture;
  wire::MemorySource source(std::span<const uint8_t>(data, size));
  wire::VectorSink sink;
  fixture.server->serve_with_context(source, sink, {});
  if (fixture.hook->open_ != 0) std::abort();
  CheckAnswers(sink.bytes());
  return 0;
}
