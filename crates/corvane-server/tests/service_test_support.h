// The gateway's server over a real SQLite target, and a client that calls it
// through the connection serve loop over a socketpair (or, where a test
// needs a response budget, which only HTTP sets, through the handler
// directly).
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "arrow/array.h"
#include "arrow/builder.h"
#include "arrow/record_batch.h"
#include "corvane_protocol/ipc_codec.h"
#include "corvane_protocol/parameter_values.h"
#include "corvane_server/backend/driver_manager_backend.h"
#include "corvane_server/service/server.h"
#include "corvane_server/service/typed_glue.h"
#include "corvane_server/session/manager.h"
#include "driver_paths.h"
#include "tazu_rpc/server/call_context.h"
#include "tazu_rpc/server/envelope_meta.h"
#include "tazu_rpc/server/request.h"
#include "tazu_rpc/server/rpc_server.h"
#include "tazu_rpc/server/serve_loop.h"
#include "tazu_rpc/wire/io.h"
#include "tazu_rpc/wire/reader.h"
#include "tazu_rpc/wire/writer.h"

namespace corvane_server::service::testing {

using namespace std::chrono_literals;

// One parameter column of a named-parameter call.
struct Param {
  std::string name;
  std::variant<std::string, std::vector<uint8_t>, int64_t> value;
};

inline arrow::RecordBatchPtr ParamBatch(const std::vector<Param>& params) {
  std::vector<arrow::FieldPtr> fields;
  std::vector<arrow::ArrayPtr> columns;
  for (const Param& p : params) {
    if (const auto* text = std::get_if<std::string>(&p.value)) {
      arrow::StringBuilder b;
      EXPECT_TRUE(b.Append(*text).has_value());
      fields.push_back(arrow::field(p.name, arrow::utf8(), false));
      columns.push_back(*b.Finish());
    } else if (const auto* bytes = std::get_if<std::vector<uint8_t>>(&p.value)) {
      arrow::BinaryBuilder b;
      EXPECT_TRUE(
          b.Append(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size())).has_value());
      fields.push_back(arrow::field(p.name, arrow::binary(), false));
      columns.push_back(*b.Finish());
    } else {
      arrow::Int64Builder b;
      EXPECT_TRUE(b.Append(std::get<int64_t>(p.value)).has_value());
      fields.push_back(arrow::field(p.name, arrow::int64(), false));
      columns.push_back(*b.Finish());
    }
  }
  return *arrow::RecordBatch::Make(arrow::schema(std::move(fields)), 1, std::move(columns));
}

// The "request" envelope of a typed request record.
template <typename R>
arrow::RecordBatchPtr TypedBatch(R record) {
  auto stream = encode_typed_record(std::move(record), kMaxTypedIpcBytes);
  EXPECT_TRUE(stream.has_value()) << stream.error().ToString();
  arrow::BinaryBuilder b;
  EXPECT_TRUE(
      b.Append(std::string_view(reinterpret_cast<const char*>(stream->data()), stream->size())).has_value());
  return *arrow::RecordBatch::Make(corvane_protocol::requests::TypedRequestSchema(), 1, {*b.Finish()});
}

inline tazu_rpc::MetadataMap CallMetadata(const std::string& method,
                                          std::optional<std::string> version = "0.4.0") {
  tazu_rpc::MetadataMap m{{"tazu_rpc.method", method},
                          {"tazu_rpc.request_version", "1"},
                          {"tazu_rpc.protocol", std::string(kProtocolName)},
                          {"tazu_rpc.request_id", "req-" + method}};
  if (version) m["tazu_rpc.protocol_version"] = *version;
  return m;
}

// The record batch inside an answer's "result" cell.
inline arrow::RecordBatchPtr Inner(const arrow::RecordBatchPtr& answer) {
  auto cell = corvane_protocol::BinaryValue(*answer, "result");
  EXPECT_TRUE(cell.has_value());
  if (!cell) return nullptr;
  auto inner = corvane_protocol::DecodeBatchIpc(*cell, kMaxTypedIpcBytes);
  EXPECT_TRUE(inner.has_value()) << inner.error().ToString();
  return inner.value_or(nullptr);
}

inline std::string InnerText(const arrow::RecordBatchPtr& answer, std::string_view column) {
  auto inner = Inner(answer);
  if (!inner) return "";
  auto value = corvane_protocol::StringValue(*inner, column);
  EXPECT_TRUE(value.has_value()) << column;
  return std::string(value.value_or(""));
}

inline arrow::ArrayPtr InnerColumn(const arrow::RecordBatchPtr& answer, std::string_view column) {
  auto inner = Inner(answer);
  if (!inner) return nullptr;
  for (int i = 0; i < inner->num_columns(); ++i) {
    if (inner->schema()->field(i)->name() == column) return inner->column(i);
  }
  ADD_FAILURE() << "no column " << column;
  return nullptr;
}

// What a client sees of a failed call.
inline tazu_rpc::RpcError ErrorFromMetadata(const tazu_rpc::MetadataMap& metadata) {
  tazu_rpc::RpcError error;
  auto extra = metadata.find("tazu_rpc.log_extra");
  if (extra != metadata.end()) {
    auto json = nlohmann::json::parse(extra->second, nullptr, false);
    if (json.is_object() && json.contains("exception_type")) {
      error.error_type = json["exception_type"].get<std::string>();
    }
  }
  auto message = metadata.find("tazu_rpc.log_message");
  if (message != metadata.end()) error.message = message->second;
  auto kind = metadata.find("tazu_rpc.error_kind");
  if (kind != metadata.end()) error.error_kind = kind->second;
  return error;
}

// The answer batch of one call's answer stream read from `source` (its log
// batches skipped), or the error it carries.
inline tazu_rpc::Result<arrow::RecordBatchPtr> ReadAnswer(tazu_rpc::wire::ByteSource& source) {
  auto reader = tazu_rpc::wire::IpcStreamReader::Open(source);
  if (!reader) return std::unexpected(reader.error());
  std::optional<tazu_rpc::Result<arrow::RecordBatchPtr>> answer;
  while (true) {
    auto next = reader->NextMessage();
    if (!next) return std::unexpected(next.error());
    if (!next->has_value()) break;
    auto& message = **next;
    auto level = message.metadata.find("tazu_rpc.log_level");
    if (level != message.metadata.end() && level->second == "EXCEPTION") {
      answer = std::unexpected(ErrorFromMetadata(message.metadata));
    } else if (level == message.metadata.end()) {
      answer = message.batch;
    }
  }
  if (!answer) return tazu_rpc::errors::Fail("TestError", "no answer batch");
  return *answer;
}

// A SQLite file shared by every connection of the one target "main", and a
// session manager and server over it.
struct Gateway {
  corvane_server::testing::TempDir dir;
  std::string database = (dir.path() / "gateway.db").string();
  std::shared_ptr<session::SessionManager> manager;
  std::shared_ptr<tazu_rpc::server::RpcServer> server;

  explicit Gateway(session::SessionLimits limits = {}, bool require_authentication = false,
                   std::optional<session::TargetAuthorizer> authorizer = std::nullopt) {
    config::TargetConfig target;
    target.driver = corvane_server::testing::SqliteDriverPath();
    target.database_options = {{"uri", corvane_protocol::JsonOptionValue::String(database)}};
    // Server-controlled: clients may never set it.
    target.connection_options = {
        {"adbc.connection.catalog", corvane_protocol::JsonOptionValue::String("main")}};
    target.allowed_client_connection_options = {"adbc.connection.autocommit"};
    auto targets = std::make_shared<session::TargetMap>();
    (*targets)["main"] = target;
    manager = session::SessionManager::with_limits_authorizer_and_timeout(
        std::make_shared<backend::DriverManagerBackend>(), targets, 3600s, require_authentication,
        limits, std::move(authorizer), 30s);
    server = build_server_with_max_bind(manager, "gateway-test", 1 << 20);
  }
};

inline tazu_rpc::auth::AuthContext User(std::string name) {
  tazu_rpc::auth::AuthContext auth;
  auth.domain = "test";
  auth.principal = std::move(name);
  auth.authenticated = true;
  return auth;
}

// One client connection, served by the server's serve loop on its own
// thread. Calls are answered in order, one IPC stream each.
class Connection {
 public:
  Connection(std::shared_ptr<tazu_rpc::server::RpcServer> server, tazu_rpc::auth::AuthContext auth)
      : server_(std::move(server)) {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
    serving_ = std::thread([this, auth = std::move(auth)] {
      tazu_rpc::wire::SocketSource source(fds_[0]);
      tazu_rpc::wire::SocketSink sink(fds_[0]);
      server_->serve_with_context(source, sink, tazu_rpc::auth::ConnectionContext{auth, nullptr});
    });
  }
  ~Connection() {
    ::shutdown(fds_[1], SHUT_WR);  // ends the loop between requests
    serving_.join();
    ::close(fds_[0]);
    ::close(fds_[1]);
  }

  // A stream method (`stream`) also gets an empty input stream, which the
  // server reads to its end even when the call fails at its start.
  tazu_rpc::Result<arrow::RecordBatchPtr> Call(const std::string& method,
                                               const arrow::RecordBatchPtr& params,
                                               const tazu_rpc::MetadataMap& metadata,
                                               bool stream = false) {
    tazu_rpc::wire::FdSink sink(fds_[1]);
    auto writer = tazu_rpc::wire::IpcStreamWriter::Open(sink, params->schema());
    EXPECT_TRUE(writer.has_value());
    EXPECT_TRUE((*writer)->WriteBatch(*params, metadata).has_value());
    EXPECT_TRUE((*writer)->Finish().has_value());
    if (stream) {
      auto input = tazu_rpc::wire::IpcStreamWriter::Open(sink, arrow::schema({}));
      EXPECT_TRUE(input.has_value());
      EXPECT_TRUE((*input)->Finish().has_value());
    }

    tazu_rpc::wire::FdSource source(fds_[1]);
    return ReadAnswer(source);
  }
  tazu_rpc::Result<arrow::RecordBatchPtr> Call(const std::string& method,
                                               const std::vector<Param>& params) {
    return Call(method, ParamBatch(params), CallMetadata(method));
  }
  template <typename R>
  tazu_rpc::Result<arrow::RecordBatchPtr> CallTyped(const std::string& method, R record) {
    return Call(method, TypedBatch(std::move(record)), CallMetadata(method));
  }

 protected:
  // The client's end of the socket pair, for callers that drive streams.
  int client_fd() const { return fds_[1]; }

 private:
  std::shared_ptr<tazu_rpc::server::RpcServer> server_;
  int fds_[2] = {-1, -1};
  std::thread serving_;
};

// A call straight into the method's handler, with an optional response
// budget on its context.
inline tazu_rpc::Result<arrow::RecordBatchPtr> CallHandler(
    const tazu_rpc::server::RpcServer& server, const std::string& method,
    arrow::RecordBatchPtr params, tazu_rpc::auth::AuthContext auth,
    std::optional<uint64_t> budget = std::nullopt, std::optional<std::string> version = "0.4.0") {
  auto request = tazu_rpc::server::Request::from_read_batch(
      std::move(params), CallMetadata(method, std::move(version)));
  EXPECT_TRUE(request.has_value());
  auto context = tazu_rpc::server::CallContext::for_request_on_connection(
      server, *request, tazu_rpc::auth::ConnectionContext{std::move(auth), nullptr});
  context.response_budget = budget;
  const auto* info = server.method(method);
  EXPECT_NE(info, nullptr);
  return (*info->unary_handler)(*request, context);
}

inline corvane_protocol::requests::OpenConnectionRequest OpenMain() {
  return corvane_protocol::requests::OpenConnectionRequest{"main", {}, {}};
}

// Opens a session and answers its id ("" on failure, which the test reports).
inline std::string OpenSession(Connection& client) {
  auto answer = client.CallTyped("open_connection", OpenMain());
  EXPECT_TRUE(answer.has_value()) << answer.error().ToString();
  return answer ? InnerText(*answer, "session_id") : "";
}

inline std::string NewStatement(Connection& client, const std::string& session_id) {
  auto answer = client.Call("new_statement", {{"session_id", session_id}});
  EXPECT_TRUE(answer.has_value()) << answer.error().ToString();
  return answer ? InnerText(*answer, "statement_id") : "";
}

// The message of an "AdbcError" answer: its JSON record's "message".
inline std::string AdbcMessage(const tazu_rpc::RpcError& error) {
  const std::string text = error.ToString();
  const std::string key = "\"message\":\"";
  const size_t at = text.find(key);
  if (at == std::string::npos) return text;
  return text.substr(at + key.size(), text.find('"', at + key.size()) - at - key.size());
}

}  // namespace corvane_server::service::testing
