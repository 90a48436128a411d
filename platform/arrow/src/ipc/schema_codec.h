// Conversion between Arrow schemas and the Schema/Field flatbuffer tables,
// and the depth-first numbering of dictionary-encoded fields shared by the
// encoder and the decoder.
#pragma once

#include <cstdint>
#include <vector>

#include "arrow/error.h"
#include "arrow/ipc/format.h"
#include "arrow/schema.h"

namespace arrow::ipc::internal {

// Deepest type nesting accepted from outside (and written).
inline constexpr int kMaxTypeDepth = 64;

// Number of dictionary-encoded types in `type`, itself included, counting
// the dictionaries nested in a dictionary's value type.
int64_t CountDictionaries(const DataType& type);

// Builds the Schema table; dictionary ids are the depth-first ordinals.
Result<flatbuffers::Offset<fb::Schema>> BuildSchema(flatbuffers::FlatBufferBuilder& fbb,
                                                    const Schema& schema);

// Dictionary-encoded fields of a decoded schema, depth-first: the id each
// one names and the type of its values.
struct DictionaryField {
  int64_t id = 0;
  DataTypePtr value_type;
};

// Converts a verified Schema table. Fails on types this layer does not know
// or whose parameters are out of range.
Result<SchemaPtr> ParseSchema(const fb::Schema* schema, std::vector<DictionaryField>* dictionaries);

KeyValueMetadataPtr ParseKeyValues(const flatbuffers::Vector<flatbuffers::Offset<fb::KeyValue>>* kvs);

}  // namespace arrow::ipc::internal
