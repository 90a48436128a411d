/*
 * Describes callable methods for the server's method table. unary() and stream() set the fields
 * that a kind needs, and the with_ methods add optional details in a chain. Handlers and decoders
 * sit behind shared pointers to const, so copies of a MethodInfo share one callable.
 */
#include "tazu_rpc/server/method_info.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "tazu_rpc/stream/empty_schema.h"

namespace tazu_rpc::server {

std::string_view MethodTypeText(MethodKind kind) {
  return kind == MethodKind::kUnary ? "unary" : "stream";
}

MethodInfo MethodInfo::unary(std::string name, arrow::SchemaPtr params_schema,
                             arrow::SchemaPtr result_schema, UnaryHandler handler) {
  MethodInfo m;
  m.name = std::move(name);
  m.params_schema = std::move(params_schema);
  // Has to be read before the schema is moved away on the next line. A null schema and one without
  // fields both mean that nothing is returned.
  m.has_return = result_schema && result_schema->num_fields() > 0;
  m.result_schema = std::move(result_schema);
  m.unary_handler = std::make_shared<const UnaryHandler>(std::move(handler));
  m.kind = MethodKind::kUnary;
  return m;
}

MethodInfo MethodInfo::stream(std::string name, MethodKind kind, arrow::SchemaPtr params_schema,
                              StreamHandler handler) {
  // A unary kind here is a programming error, so the process ends at registration rather than at
  // the first call, when no unary handler would be found.
  if (kind == MethodKind::kUnary) {
    std::fputs("stream methods must be Producer / Exchange / Dynamic\n", stderr);
    std::abort();
  }
  MethodInfo m;
  m.name = std::move(name);
  m.params_schema = std::move(params_schema);
  // A stream has no single result, but the schema is set all the same: the serve loop answers
  // mismatched parameters with an error stream of the method's result schema.
  m.result_schema = stream::empty_schema();
  m.stream_handler = std::make_shared<const StreamHandler>(std::move(handler));
  m.has_return = false;
  m.kind = kind;
  return m;
}

// The && lets this be called only on a temporary or a moved value, as in
// MethodInfo::unary(...).with_param_type("a", "int").with_doc("text"). Each call appends one pair
// in call order, whereas the other with_ methods replace what was set.
MethodInfo MethodInfo::with_param_type(std::string param, std::string type) && {
  param_types.emplace_back(std::move(param), std::move(type));
  return std::move(*this);
}

MethodInfo MethodInfo::with_doc(std::string text) && {
  doc = std::move(text);
  return std::move(*this);
}

MethodInfo MethodInfo::with_state_decoder(StateDecoder decoder) && {
  state_decoder = std::make_shared<const StateDecoder>(std::move(decoder));
  return std::move(*this);
}

MethodInfo MethodInfo::with_header_schema(arrow::SchemaPtr schema) && {
  header_schema = std::move(schema);
  return std::move(*this);
}

MethodInfo MethodInfo::with_dynamic_stream_kind(std::string stream_kind) && {
  dynamic_stream_kind = std::move(stream_kind);
  return std::move(*this);
}

// Sorts by the table's keys, so the order does not depend on how the table iterates: "b", "B", "a"
// come out as "B", "a", "b".
std::vector<std::string> SortedMethodNames(const MethodTable& methods) {
  std::vector<std::string> names;
  names.reserve(methods.size());
  for (const auto& [key, info] : methods) names.push_back(key);
  // std::string's operator< compares bytes as unsigned char: byte order.
  std::stable_sort(names.begin(), names.end());
  return names;
}

}  // namespace tazu_rpc::server
