// The typed request records of the seven methods that take one.
//
//   "open_connection"        OpenConnectionRequest
//   "set_connection_option"  SetConnectionOptionRequest
//   "set_statement_option"   SetStatementOptionRequest
//   "get_info"               GetInfoRequest
//   "get_objects"            GetObjectsRequest
//   "get_table_schema"       GetTableSchemaRequest
//   "get_statistics"         GetStatisticsRequest
//
// Each record's Arrow type (TazuArrow<R>::arrow_data_type) is a struct of its
// members in declaration order: texts Utf8, integers Int64, booleans
// Boolean, lists List with a nullable item field "item", option values the
// WireOptionValue struct; std::optional members are the nullable fields, all
// others are non-nullable. No field or struct carries metadata.
//
// TazuArrow<R>::read finds children by name, in member order, and stops at
// the first failure: "expected Struct array for {R}", "{R} missing field
// {name}", or a value reader's error unchanged. Required members are read
// without a null test (the caller rejects nulls in non-nullable fields
// first, see ValidateArray); optional members and optional lists are absent
// when their cell is null. Lists must be List arrays with 32-bit offsets
// ("expected List array").
//
// Validate() makes the record's own checks (kInvalidWireData): handles by
// ValidateHandle, free texts by ValidateText, and the checks listed per
// record; the first failure in the listed order wins.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "corvane_protocol/option_value.h"
#include "corvane_protocol/protocol_error.h"
#include "tazu_rpc/arrow_type.h"

namespace corvane_protocol::requests {

// A record that checks itself after it has been read.
template <typename R>
concept RequestRecord = requires(const R& record) {
  { record.Validate() } -> std::same_as<Result<void>>;
  { tazu_rpc::TazuArrow<R>::arrow_data_type() } -> std::same_as<arrow::DataTypePtr>;
};

// target; then database_options, then connection_options, each by
// ValidateOptionList (a key may appear once in each list).
struct OpenConnectionRequest {
  std::string target;
  std::vector<NamedOption> database_options;
  std::vector<NamedOption> connection_options;

  Result<void> Validate() const;
  bool operator==(const OpenConnectionRequest&) const = default;
};

// session_id, key; then the value's check.
struct SetConnectionOptionRequest {
  std::string session_id;
  std::string key;
  responses::WireOptionValue value;

  Result<void> Validate() const;
  bool operator==(const SetConnectionOptionRequest&) const = default;
};

// session_id, statement_id, key; then the value's check.
struct SetStatementOptionRequest {
  std::string session_id;
  std::string statement_id;
  std::string key;
  responses::WireOptionValue value;

  Result<void> Validate() const;
  bool operator==(const SetStatementOptionRequest&) const = default;
};

// session_id; then every code within 0..4294967295 ("info codes must fit
// uint32").
struct GetInfoRequest {
  std::string session_id;
  std::optional<std::vector<int64_t>> codes;

  Result<void> Validate() const;
  bool operator==(const GetInfoRequest&) const = default;
};

// session_id; catalog, db_schema, table_name, column_name free of NUL; every
// table type free of NUL; then depth 0..3 ("object depth must be one of 0,
// 1, 2, 3").
struct GetObjectsRequest {
  std::string session_id;
  int64_t depth = 0;
  std::optional<std::string> catalog;
  std::optional<std::string> db_schema;
  std::optional<std::string> table_name;
  std::optional<std::vector<std::string>> table_types;
  std::optional<std::string> column_name;

  Result<void> Validate() const;
  bool operator==(const GetObjectsRequest&) const = default;
};

// session_id; catalog and db_schema free of NUL; table_name free of NUL
// (it may be empty).
struct GetTableSchemaRequest {
  std::string session_id;
  std::optional<std::string> catalog;
  std::optional<std::string> db_schema;
  std::string table_name;

  Result<void> Validate() const;
  bool operator==(const GetTableSchemaRequest&) const = default;
};

// session_id; catalog, db_schema, table_name free of NUL.
struct GetStatisticsRequest {
  std::string session_id;
  std::optional<std::string> catalog;
  std::optional<std::string> db_schema;
  std::optional<std::string> table_name;
  bool approximate = false;

  Result<void> Validate() const;
  bool operator==(const GetStatisticsRequest&) const = default;
};

}  // namespace corvane_protocol::requests

#define CORVANE_DECLARE_RECORD_ARROW(Record)                             \
  template <>                                                            \
  struct TazuArrow<Record> {                                             \
    static arrow::DataTypePtr arrow_data_type();                         \
    static Result<arrow::ArrayPtr> build_singleton(Record value);        \
    static Result<Record> read(const arrow::Array& array, uint64_t row); \
  };

namespace tazu_rpc::arrow_type {
CORVANE_DECLARE_RECORD_ARROW(corvane_protocol::requests::OpenConnectionRequest)
CORVANE_DECLARE_RECORD_ARROW(corvane_protocol::requests::SetConnectionOptionRequest)
CORVANE_DECLARE_RECORD_ARROW(corvane_protocol::requests::SetStatementOptionRequest)
CORVANE_DECLARE_RECORD_ARROW(corvane_protocol::requests::GetInfoRequest)
CORVANE_DECLARE_RECORD_ARROW(corvane_protocol::requests::GetObjectsRequest)
CORVANE_DECLARE_RECORD_ARROW(corvane_protocol::requests::GetTableSchemaRequest)
CORVANE_DECLARE_RECORD_ARROW(corvane_protocol::requests::GetStatisticsRequest)
}  // namespace tazu_rpc::arrow_type
