// MethodInfo: one entry of a server's method table.
//
// A method is either unary (one request batch in, one result batch out) or a
// stream method (Producer, Exchange or Dynamic) that runs in turns after its
// start. The entry holds the method's parameter and result schemas, its
// handler, and what reflection and the protocol hash describe of it. Entries
// are built by value with the constructors and the with_* steps below, then
// registered on a server (RpcServer::register_method), after which they are
// read-only and shared between all serving threads.
//
// Handlers are shared, thread-safe callables: the server may call one handler
// from several threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "arrow/record_batch.h"
#include "arrow/schema.h"
#include "tazu_rpc/errors.h"
#include "tazu_rpc/stream/state.h"

namespace tazu_rpc::server {

struct Request;
class CallContext;

// Stored in one byte; the values are fixed.
enum class MethodKind : uint8_t {
  kUnary = 0,
  kProducer = 1,
  kExchange = 2,
  kDynamic = 3,
};

// "unary" for kUnary, "stream" for every other kind: how reflection, the
// protocol hash and dispatch descriptions name the method type.
std::string_view MethodTypeText(MethodKind kind);

// Runs one unary call. A null batch on success means "no result batch": the
// dispatch answers an empty batch of the result schema. A handler must answer
// batches of its method's result schema; nothing compares them.
using UnaryHandler = std::function<Result<arrow::RecordBatchPtr>(const Request&, const CallContext&)>;
// Starts one stream call.
using StreamHandler = std::function<Result<stream::StreamResult>(const Request&, const CallContext&)>;
// Rebuilds a stream state from the bytes of a state token (HTTP exchanges).
using StateDecoder = std::function<Result<stream::StreamStateKind>(std::span<const uint8_t>)>;

struct MethodInfo {
  // The method name; also the key under which it is registered.
  std::string name;
  // Declared parameter types, e.g. ("protocol", "str"); documentation only.
  std::vector<std::pair<std::string, std::string>> param_types;
  // The declared stream kind of a Dynamic method; empty otherwise.
  std::string dynamic_stream_kind;
  // One-line description of the method.
  std::optional<std::string> doc;
  // Schema of the one-row parameter batch.
  arrow::SchemaPtr params_schema;
  // Unary: schema of the result batch. Stream methods: the empty schema.
  arrow::SchemaPtr result_schema;
  // Header schema of a stream method, when it has one.
  arrow::SchemaPtr header_schema;
  // Present exactly for kUnary methods.
  std::shared_ptr<const UnaryHandler> unary_handler;
  // Present exactly for stream methods.
  std::shared_ptr<const StreamHandler> stream_handler;
  std::shared_ptr<const StateDecoder> state_decoder;
  // kUnary: the result schema has at least one field. Stream methods: false.
  bool has_return = false;
  MethodKind kind = MethodKind::kUnary;

  static MethodInfo unary(std::string name, arrow::SchemaPtr params_schema,
                          arrow::SchemaPtr result_schema, UnaryHandler handler);
  // `kind` must be kProducer, kExchange or kDynamic; kUnary is a programming
  // error and aborts with "stream methods must be Producer / Exchange / Dynamic".
  static MethodInfo stream(std::string name, MethodKind kind, arrow::SchemaPtr params_schema,
                           StreamHandler handler);

  MethodInfo with_param_type(std::string param, std::string type) &&;
  MethodInfo with_doc(std::string text) &&;
  MethodInfo with_state_decoder(StateDecoder decoder) &&;
  MethodInfo with_header_schema(arrow::SchemaPtr schema) &&;
  MethodInfo with_dynamic_stream_kind(std::string stream_kind) &&;
};

// A method table: method name to MethodInfo.
using MethodTable = std::unordered_map<std::string, MethodInfo>;

// The keys of `methods` in ascending byte order.
std::vector<std::string> SortedMethodNames(const MethodTable& methods);

}  // namespace tazu_rpc::server
