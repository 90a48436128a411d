// Protocol hash: a stable fingerprint of the callable surface of a protocol.
//
// The hash is the lowercase hexadecimal SHA-256 of the domain prefix
// "tazu_rpc.protocol_hash.v1|" followed by the canonical description: compact
// JSON naming the protocol and, for every method sorted by name bytes, its
// method type, header, parameter and result fields (name, nullability,
// canonical type token). Documentation, parameter type texts, stream kinds,
// schema and field metadata, a stream method's result schema, versions and
// registration order are not part of it, so changing them keeps the hash.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "arrow/schema.h"
#include "tazu_rpc/errors.h"
#include "tazu_rpc/server/method_info.h"
#include "tazu_rpc/type_tokens.h"

namespace tazu_rpc::protocol_hash {

inline constexpr std::string_view kDomainPrefix = "tazu_rpc.protocol_hash.v1|";

// The view of one method that the description shows; borrows from the
// MethodInfo it was made from.
struct HashMethod {
  std::string_view name;
  // "unary" or "stream".
  std::string_view method_type;
  const arrow::Schema* params = nullptr;
  const arrow::Schema* result = nullptr;
  // Null when the method has no header schema.
  const arrow::Schema* header = nullptr;
  // A unary method whose result schema has fields.
  bool has_return = false;
  bool has_header = false;

  static HashMethod From(const server::MethodInfo& method);
};

using DescriptionResult = std::expected<std::string, type_tokens::UnsupportedArrowType>;

// The canonical description text; the first field type without a canonical
// token (sorted methods; header, params, result; fields in order) fails it.
DescriptionResult canonical_description(std::string_view protocol, std::span<const HashMethod> methods);

// 64 lowercase hexadecimal digits, or the description's error.
DescriptionResult compute_protocol_hash(std::string_view protocol, std::span<const HashMethod> methods);

}  // namespace tazu_rpc::protocol_hash

namespace tazu_rpc::reflection {

// compute_protocol_hash over every entry of `methods`; a failure becomes
// "ProtocolError" "computing protocol hash for {protocol}: {reason}".
Result<std::string> binding_hash(std::string_view protocol, const server::MethodTable& methods);

}  // namespace tazu_rpc::reflection
