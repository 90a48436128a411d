// Canonical type tokens: a short, deterministic text for every Arrow data
// type ("int64", "list<item?:utf8>", "map<key:utf8,value?:int64>").
//
// The protocol hash describes every method parameter and result column by
// its token, so these texts are part of the wire contract: every port of the
// framework must produce exactly the same token for the same type. Field
// metadata and the dictionary-ordered flag never appear in a token.
#pragma once

#include <expected>
#include <string>

#include "arrow/type.h"

namespace tazu_rpc::type_tokens {

// The type has no canonical token. Holds the type's debug text.
struct UnsupportedArrowType {
  std::string type_debug_text;

  // "Arrow type {} has no canonical token. Add one to type_tokens and to
  // every other port at the same time: a one-sided addition changes only
  // this port's protocol hash."
  std::string ToString() const;
  bool operator==(const UnsupportedArrowType&) const = default;
};

// The canonical token of `data_type`. The only type without one is a map
// whose entries field is not a struct of exactly two fields; a nested type
// containing such a map fails with the map's error, unchanged.
std::expected<std::string, UnsupportedArrowType> type_token(const arrow::DataType& data_type);

}  // namespace tazu_rpc::type_tokens
