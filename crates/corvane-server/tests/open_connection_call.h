// The body of one open_connection call over the HTTP unary route, built
// with the gateway's own record encoder: for the process tests and the
// benchmarks that call the built executable.
#pragma once

#include <string>
#include <string_view>

#include "arrow/builder.h"
#include "corvane_protocol/envelope.h"
#include "corvane_protocol/requests.h"
#include "corvane_server/service/server.h"
#include "corvane_server/service/typed_glue.h"
#include "tazu_rpc/wire/io.h"
#include "tazu_rpc/wire/writer.h"

namespace corvane_server::testing {

// The route of the call: "/org.mirelund.Corvane.v1/open_connection".
inline std::string OpenConnectionPath() {
  return "/" + std::string(service::kProtocolName) + "/open_connection";
}

// The Arrow IPC request stream opening a session on `target`.
inline std::string OpenConnectionBody(const std::string& target) {
  corvane_protocol::requests::OpenConnectionRequest open{target, {}, {}};
  auto stream = service::encode_typed_record(std::move(open), service::kMaxTypedIpcBytes).value();
  arrow::BinaryBuilder cell;
  (void)cell.Append(std::string_view(reinterpret_cast<const char*>(stream.data()), stream.size()));
  auto request = *arrow::RecordBatch::Make(corvane_protocol::requests::TypedRequestSchema(), 1,
                                           {*cell.Finish()});
  tazu_rpc::MetadataMap metadata{{"tazu_rpc.method", "open_connection"},
                                 {"tazu_rpc.request_version", "1"},
                                 {"tazu_rpc.protocol", std::string(service::kProtocolName)},
                                 {"tazu_rpc.protocol_version", "0.4.0"},
                                 {"tazu_rpc.request_id", "open-connection-call"}};
  tazu_rpc::wire::VectorSink sink;
  auto writer = *tazu_rpc::wire::IpcStreamWriter::Open(sink, request->schema());
  (void)writer->WriteBatch(*request, &metadata);
  (void)writer->Finish();
  return std::string(sink.bytes().begin(), sink.bytes().end());
}

// The whole HTTP/1.1 request of that call with a bearer token.
inline std::string OpenConnectionHttpRequest(const std::string& target, const std::string& token) {
  const std::string body = OpenConnectionBody(target);
  return "POST " + OpenConnectionPath() + " HTTP/1.1\r\nHost: gateway\r\nAuthorization: Bearer " +
         token + "\r\nContent-Type: application/vnd.apache.arrow.stream\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace corvane_server::testing
