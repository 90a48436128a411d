// A small RPC server for the transport's tests: "echo" answers its parameter
// "n"; "hold" (when given a gate) says it has started and answers only once
// the test opens the gate.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>

#include "arrow/builder.h"
#include "tazu_rpc/server/call_context.h"
#include "tazu_rpc/server/method_info.h"
#include "tazu_rpc/server/request.h"
#include "tazu_rpc/server/rpc_server.h"
#include "tazu_rpc/wire/writer.h"

namespace tazu_rpc_iroh::testing {

inline arrow::SchemaPtr NSchema() {
  return arrow::schema({arrow::field("n", arrow::int64(), false)});
}

inline arrow::RecordBatchPtr NBatch(int64_t value) {
  arrow::Int64Builder b;
  EXPECT_TRUE(b.Append(value).has_value());
  return *arrow::RecordBatch::Make(NSchema(), 1, {*b.Finish()});
}

// Opened by the test; "hold" reports that it runs and waits for it.
struct Gate {
  std::promise<void> started;
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
};

inline std::shared_ptr<tazu_rpc::server::RpcServer> EchoServer(std::shared_ptr<Gate> gate = nullptr) {
  using namespace tazu_rpc::server;
  auto server = RpcServerBuilder::New("srv").protocol_name("Demo.v1").protocol_version("1.0").build();
  auto echo = [](const Request& request, const CallContext&) -> tazu_rpc::Result<arrow::RecordBatchPtr> {
    return NBatch(arrow::Int64Array(request.column("n")).Value(0));
  };
  server->register_method(MethodInfo::unary("echo", NSchema(), NSchema(), echo));
  if (gate) {
    server->register_method(MethodInfo::unary(
        "hold", NSchema(), NSchema(),
        [gate, echo](const Request& request,
                     const CallContext& context) -> tazu_rpc::Result<arrow::RecordBatchPtr> {
          gate->started.set_value();
          gate->opened.wait();
          return echo(request, context);
        }));
  }
  return server;
}

inline std::vector<uint8_t> EchoRequest(int64_t n, const std::string& method = "echo") {
  tazu_rpc::wire::VectorSink sink;
  auto out = tazu_rpc::wire::IpcStreamWriter::Open(sink, NSchema());
  EXPECT_TRUE(out.has_value());
  tazu_rpc::MetadataMap metadata{{"tazu_rpc.method", method},
                                 {"tazu_rpc.request_version", "1"},
                                 {"tazu_rpc.protocol", "Demo.v1"},
                                 {"tazu_rpc.request_id", "rq"}};
  EXPECT_TRUE((*out)->WriteBatch(*NBatch(n), metadata).has_value());
  EXPECT_TRUE((*out)->Finish().has_value());
  return sink.Take();
}

}  // namespace tazu_rpc_iroh::testing
