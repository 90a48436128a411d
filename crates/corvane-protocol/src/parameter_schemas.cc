/*
 * Defines the column layouts of the parameter batches and of the small ok response. Each function
 * passes its names and types to Make, which turns them into a schema with no nullable column.
 * Column order is the order written here, and a new schema object is built on every call.
 */
#include "corvane_protocol/parameter_schemas.h"

#include <initializer_list>
#include <utility>

#include "arrow/field.h"

namespace corvane_protocol {
namespace {

// Passing false for nullability is what makes a column required, so an optional column cannot be
// described through this helper. The name pointers are read only during the call.
arrow::SchemaPtr Make(std::initializer_list<std::pair<const char*, arrow::DataTypePtr>> columns) {
  std::vector<arrow::FieldPtr> fields;
  fields.reserve(columns.size());
  for (const auto& [name, type] : columns) fields.push_back(arrow::field(name, type, false));
  return arrow::schema(std::move(fields));
}

}  // namespace

arrow::SchemaPtr SessionSchema() { return Make({{"session_id", arrow::utf8()}}); }

arrow::SchemaPtr StatementSchema() {
  return Make({{"session_id", arrow::utf8()}, {"statement_id", arrow::utf8()}});
}

arrow::SchemaPtr ResultSchema() {
  return Make({{"session_id", arrow::utf8()}, {"result_id", arrow::utf8()}});
}

arrow::SchemaPtr SetSqlSchema() {
  return Make({{"session_id", arrow::utf8()}, {"statement_id", arrow::utf8()}, {"sql", arrow::utf8()}});
}

arrow::SchemaPtr StatementBinarySchema() {
  return Make(
      {{"session_id", arrow::utf8()}, {"statement_id", arrow::utf8()}, {"payload", arrow::binary()}});
}

arrow::SchemaPtr ConnectionBinarySchema() {
  return Make({{"session_id", arrow::utf8()}, {"payload", arrow::binary()}});
}

arrow::SchemaPtr BindInitSchema() {
  return Make(
      {{"session_id", arrow::utf8()}, {"statement_id", arrow::utf8()}, {"schema_ipc", arrow::binary()}});
}

arrow::SchemaPtr ReadResultSchema() {
  return Make(
      {{"session_id", arrow::utf8()}, {"result_id", arrow::utf8()}, {"sequence", arrow::int64()}});
}

arrow::SchemaPtr StatementOptionKeySchema() {
  return Make({{"session_id", arrow::utf8()},
               {"statement_id", arrow::utf8()},
               {"key", arrow::utf8()},
               {"value_type", arrow::utf8()}});
}

// Matches StatementOptionKeySchema without the statement_id column.
arrow::SchemaPtr ConnectionOptionKeySchema() {
  return Make({{"session_id", arrow::utf8()}, {"key", arrow::utf8()}, {"value_type", arrow::utf8()}});
}

arrow::SchemaPtr EmptyResponseSchema() { return Make({{"ok", arrow::boolean()}}); }

}  // namespace corvane_protocol
