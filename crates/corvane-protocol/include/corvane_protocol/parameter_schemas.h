// Parameter schemas of the gateway methods that take a flat one-row batch.
//
// Every builder answers a new shared schema, equal on every call: every
// field non-nullable, no field or schema metadata, Utf8/Binary with 32-bit
// offsets. Handlers read the columns with StringValue, BinaryValue and
// Int64Value (parameter_values.h).
#pragma once

#include "arrow/schema.h"

namespace corvane_protocol {

// {session_id}: commit, rollback, cancel_connection, close_connection,
// new_statement, get_table_types, get_statistic_names.
arrow::SchemaPtr SessionSchema();
// {session_id, statement_id}: prepare, cancel_statement, execute,
// execute_update, execute_schema, get_parameter_schema, execute_partitions,
// close_statement.
arrow::SchemaPtr StatementSchema();
// {session_id, result_id}: close_result.
arrow::SchemaPtr ResultSchema();
// {session_id, statement_id, sql}: set_sql_query.
arrow::SchemaPtr SetSqlSchema();
// {session_id, statement_id, payload Binary}: set_substrait_plan.
arrow::SchemaPtr StatementBinarySchema();
// {session_id, payload Binary}: read_partition.
arrow::SchemaPtr ConnectionBinarySchema();
// {session_id, statement_id, schema_ipc Binary}: bind, bind_stream.
arrow::SchemaPtr BindInitSchema();
// {session_id, result_id, sequence Int64}: read_result.
arrow::SchemaPtr ReadResultSchema();
// {session_id, statement_id, key, value_type}: get_statement_option.
arrow::SchemaPtr StatementOptionKeySchema();
// {session_id, key, value_type}: get_connection_option.
arrow::SchemaPtr ConnectionOptionKeySchema();
// {ok Boolean}: the answer to each turn of a bind exchange (one field, not
// zero, despite the name).
arrow::SchemaPtr EmptyResponseSchema();

}  // namespace corvane_protocol
