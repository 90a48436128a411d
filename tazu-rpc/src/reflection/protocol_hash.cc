/*
 * Computes a SHA-256 fingerprint of a protocol from its name and its methods' signatures. Each
 * registered method is reduced to a HashMethod view, the views are sorted by name and written as
 * compact JSON, and that text is hashed after a domain prefix. The JSON must come out byte for
 * byte the same for the same protocol, so key order, spacing and method order all form part of the
 * hash.
 */
#include "tazu_rpc/reflection/protocol_hash.h"

#include <algorithm>
#include <vector>

#include "tazu_rpc/crypto/digest.h"
#include "tazu_rpc/canonical_json.h"

namespace tazu_rpc::protocol_hash {
namespace {

// Appends the field list of `schema` as [{"name":..,"nullable":..,"type":..},..].
std::expected<void, type_tokens::UnsupportedArrowType> AppendFields(std::string& out,
                                                                    const arrow::Schema& schema) {
  // Fields keep their schema order, so reordering parameters changes the hash. On an unsupported
  // type `out` is left partly written, and the callers drop it.
  out += '[';
  for (int i = 0; i < schema.num_fields(); ++i) {
    const arrow::Field& field = *schema.field(i);
    auto token = type_tokens::type_token(*field.type());
    if (!token) return std::unexpected(std::move(token).error());
    if (i > 0) out += ',';
    out += "{\"name\":";
    json::AppendString(out, field.name());
    out += ",\"nullable\":";
    out += field.nullable() ? "true" : "false";
    out += ",\"type\":";
    json::AppendString(out, *token);
    out += '}';
  }
  out += ']';
  return {};
}

}  // namespace

// The schema pointers are borrowed, so `method` must keep its schemas alive while the view is in
// use.
HashMethod HashMethod::From(const server::MethodInfo& method) {
  HashMethod view;
  view.name = method.name;
  view.method_type = server::MethodTypeText(method.kind);
  view.params = method.params_schema.get();
  view.result = method.result_schema.get();
  view.header = method.header_schema.get();
  // A unary method whose result schema has no fields counts as returning nothing, and its "result"
  // key is then left out.
  view.has_return = method.kind == server::MethodKind::kUnary && method.result_schema &&
                    method.result_schema->num_fields() > 0;
  view.has_header = method.header_schema != nullptr;
  return view;
}

DescriptionResult canonical_description(std::string_view protocol, std::span<const HashMethod> methods) {
  // Sorting pointers leaves the caller's span untouched. The stable sort keeps methods with equal
  // names in their given order.
  std::vector<const HashMethod*> sorted;
  sorted.reserve(methods.size());
  for (const HashMethod& m : methods) sorted.push_back(&m);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const HashMethod* a, const HashMethod* b) { return a->name < b->name; });

  std::string array = "[";
  for (size_t k = 0; k < sorted.size(); ++k) {
    const HashMethod& m = *sorted[k];
    // Keys are written in alphabetical order, optional ones included; moving one would change
    // existing hashes.
    std::string entry = "{\"has_header\":";
    entry += m.has_header ? "true" : "false";
    entry += ",\"has_return\":";
    entry += m.has_return ? "true" : "false";
    if (m.has_header) {
      entry += ",\"header\":";
      if (auto ok = AppendFields(entry, *m.header); !ok) return std::unexpected(ok.error());
    }
    entry += ",\"name\":";
    json::AppendString(entry, m.name);
    entry += ",\"params\":";
    // Parameters are written for every method, so `params` must not be null, unlike `header` and
    // `result`, which are read when their flags are set.
    if (auto ok = AppendFields(entry, *m.params); !ok) return std::unexpected(ok.error());
    if (m.has_return) {
      entry += ",\"result\":";
      if (auto ok = AppendFields(entry, *m.result); !ok) return std::unexpected(ok.error());
    }
    entry += ",\"type\":";
    json::AppendString(entry, m.method_type);
    entry += '}';
    if (k > 0) array += ',';
    array += entry;
  }
  array += ']';
  // With no methods and a protocol named "x" this gives {"methods":[],"protocol":"x"}.
  return "{\"methods\":" + array + ",\"protocol\":" + json::Quote(protocol) + "}";
}

// An unsupported Arrow type is passed back as the error, and nothing is hashed.
DescriptionResult compute_protocol_hash(std::string_view protocol, std::span<const HashMethod> methods) {
  auto description = canonical_description(protocol, methods);
  if (!description) return description;
  return crypto::Sha256Hex({kDomainPrefix, *description});
}

}  // namespace tazu_rpc::protocol_hash

namespace tazu_rpc::reflection {

// The views borrow from `methods`, which outlives them here. The table's iteration order does not
// matter for distinct names, because the description sorts them.
Result<std::string> binding_hash(std::string_view protocol, const server::MethodTable& methods) {
  std::vector<protocol_hash::HashMethod> views;
  views.reserve(methods.size());
  for (const auto& [key, info] : methods) views.push_back(protocol_hash::HashMethod::From(info));
  auto hash = protocol_hash::compute_protocol_hash(protocol, views);
  if (!hash) {
    return errors::Fail(RpcError::WithMessage(
        "ProtocolError",
        "computing protocol hash for " + std::string(protocol) + ": " + hash.error().ToString()));
  }
  return std::move(*hash);
}

}  // namespace tazu_rpc::reflection
