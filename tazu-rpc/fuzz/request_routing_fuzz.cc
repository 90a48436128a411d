// Fuzz target over request decoding and routing: an untrusted request
// stream is read, its envelope checked (Request::from_read_batch), routed
// to reflection or to a method of a small server, checked against the
// method's parameter schema and protocol version, and dispatched through the
// dispatch hook into memory. Whatever the input, nothing may crash, every
// dispatch writes a complete answer that our reader accepts, and every hook
// start is paired with its end.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "tazu_rpc/server/binding.h"
#include "counting_hook.h"
#include "release_caches.h"
#include "tazu_rpc/server/call_context.h"
#include "tazu_rpc/stream/empty_schema.h"
#include "tazu_rpc/reflection/reflection.h"
#include "tazu_rpc/server/request.h"
#include "tazu_rpc/server/rpc_server.h"
#include "tazu_rpc/server/unary_dispatch.h"
#include "tazu_rpc/wire/io.h"
#include "tazu_rpc/wire/reader.h"

namespace {

using namespace tazu_rpc;

using fuzzing::CountingHook;

// Lives in a static across inputs, so the server is built once. The hook is held here as well as
// given to the server, which lets the target read its open count after a run.
struct Fixture {
  std::shared_ptr<CountingHook> hook = std::make_shared<CountingHook>();
  std::shared_ptr<server::RpcServer> server;
  Fixture() {
    server = server::RpcServerBuilder::New("fuzz")
                 .protocol_name("Fuzz.v1")
                 .protocol_version("1.0")
                 .with_hook(hook)
                 .build();
    // Hands the request batch back unchanged as the result, which works because "echo" is
    // registered with the same schema for parameters and result.
    auto echo = [](const server::Request& r,
                   const server::CallContext& c) -> Result<arrow::RecordBatchPtr> {
      c.log(log::LogMessage(log::LogLevel::kInfo, r.method, {{"id", r.request_id}}));
      return r.batch;
    };
    server->register_method(server::MethodInfo::unary(
        "echo", arrow::schema({arrow::field("text", arrow::utf8(), false)}),
        arrow::schema({arrow::field("text", arrow::utf8(), false)}), echo));
    server->register_method(server::MethodInfo::unary(
        "fail", arrow::schema({}), arrow::schema({}),
        [](const server::Request&, const server::CallContext&) -> Result<arrow::RecordBatchPtr> {
          // An int is not a std::exception, so only a catch-all or a handler for int stops it. The
          // dispatch has to turn it into an answer, since nothing in this target catches it.
          throw 1;
        }));
  }
};

// The answer must be complete streams our reader accepts.
void CheckAnswer(const std::vector<uint8_t>& bytes) {
  wire::MemorySource source(std::span<const uint8_t>(bytes.data(), bytes.size()));
  auto reader = wire::IpcStreamReader::Open(source);
  if (!reader) std::abort();
  // An error aborts, a message keeps the loop going, and an empty optional is the end of the
  // stream.
  while (true) {
    auto next = reader->NextMessage();
    if (!next) std::abort();
    if (!next->has_value()) break;
  }
}

// Writes a refusal that was decided before any dispatch. It passes on the server's id but not its
// hook, and a failed write aborts because the sink is only memory.
void Answer(const Fixture& f, wire::VectorSink& sink, const RpcError& error,
            const arrow::SchemaPtr& schema, const std::string& request_id) {
  if (!server::write_error_stream(sink, schema, error, f.server->server_id(), request_id)) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const tazu_rpc::fuzzing::ReleaseCachesAtEnd release_caches;
  static Fixture fixture;
  wire::MemorySource source(std::span<const uint8_t>(data, size));
  auto reader = wire::IpcStreamReader::Open(source);
  // Input that does not open as a stream, or holds no first message, gives no request to answer,
  // so the run ends before the answer check.
  if (!reader) return 0;
  auto first = reader->NextMessage();
  if (!first || !first->has_value()) return 0;
  // The metadata is moved out of the message here; later code must read it from the request.
  auto request = server::Request::from_read_batch((*first)->batch, std::move((*first)->metadata));
  const server::RpcServer& server = *fixture.server;
  wire::VectorSink sink;
  // Exactly one branch runs, and it writes the answer to the sink. Order matters: reflection comes
  // before the version check, so it is served whatever version the request names, and the method
  // lookup comes only after the protocol matched. A request that failed to decode has no id to
  // echo, hence the empty one.
  if (!request) {
    Answer(fixture, sink, request.error(), stream::empty_schema(), "");
  } else if (request->protocol == server::kReflectionProtocol) {
    const server::CallContext context =
        server::CallContext::for_request_on_connection(server, *request, {});
    if (!server.dispatch_reflection_with_hook(sink, *request, context)) std::abort();
  } else if (auto version =
                 server::validate_protocol_version(server.protocol_version(), *request->metadata);
             !version) {
    Answer(fixture, sink, version.error(), stream::empty_schema(), request->request_id);
  } else if (request->protocol.empty()) {
    Answer(fixture, sink, binding::protocol_not_specified(server.hosted_protocol_names()),
           stream::empty_schema(), request->request_id);
  } else if (!binding::validate_protocol_name(request->protocol) ||
             request->protocol != server.protocol_name()) {
    // A malformed name and a well-formed name of another protocol get the same refusal.
    Answer(fixture, sink,
           binding::protocol_not_supported(request->protocol, server.hosted_protocol_names()),
           stream::empty_schema(), request->request_id);
  } else if (const server::MethodInfo* method = server.method(request->method); !method) {
    Answer(fixture, sink,
           binding::unknown_method(request->protocol, request->method, server.sorted_method_names()),
           stream::empty_schema(), request->request_id);
  } else if (auto params = server::validate_parameter_batch(*request->batch, *method->params_schema);
             !params) {
    // The method is known by now, so the error goes out under its result schema; the earlier
    // refusals have only the empty schema to use.
    Answer(fixture, sink, params.error(), method->result_schema, request->request_id);
  } else {
    const server::CallContext context =
        server::CallContext::for_request_on_connection(server, *request, {});
    // The third figure is the request's row count: a three-row request starts as {1, 0, 3, 0, 0,
    // 0}. The same object goes to the hook wrapper and to the unary dispatch.
    hooks::SharedCallStatistics statistics(
        hooks::CallStatistics{1, 0, static_cast<uint64_t>(request->batch->num_rows()), 0, 0, 0});
    auto dispatched = server.dispatch_with_hook(
        *request, "unary", context, statistics, [&](std::optional<RpcError>& reported) {
          return server.dispatch_unary(sink, *request, *method, context, statistics, reported);
        });
    // A method's own failure must not surface here: a request for "fail" also has to come back as
    // a success, with its error written to the sink.
    if (!dispatched) std::abort();
  }
  // Checked for refusals too, where the count must simply have stayed at zero. As the fixture
  // outlives the input, an unpaired start would otherwise carry into the next run.
  if (fixture.hook->open_ != 0) std::abort();
  CheckAnswer(sink.bytes());
  return 0;
}
