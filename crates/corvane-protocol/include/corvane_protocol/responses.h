// The typed response records, and the claims inside partition descriptors.
//
// Each record's Arrow type is a struct of its members in declaration order
// (Utf8 texts, Int64 integers, Boolean, Binary byte sequences, the
// WireOptionValue struct, List of Binary with a nullable item field "item");
// std::optional members are the nullable fields, all others non-nullable; no
// metadata. TazuArrow<R>::build_singleton consumes a record and answers its
// one-row struct array of exactly that type (an absent count is one null).
//
// Validate() is the check a record makes before it is sent
// (kInvalidWireData):
//   ExecuteResponse, UpdateResponse   rows_affected null or >= -1
//   PartitionsResponse                rows_affected >= -1
//     ("affected row count must be -1, null, or nonnegative")
//   ValueResponse                     the option value's check
//   all others                        always pass
//
// rows_affected follows ADBC: a row count, or -1 when it is unknown.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "corvane_protocol/option_value.h"
#include "corvane_protocol/protocol_error.h"
#include "tazu_rpc/arrow_type.h"

namespace corvane_protocol::responses {

template <typename R>
concept ResponseRecord = requires(const R& record) {
  { record.Validate() } -> std::same_as<Result<void>>;
  {tazu_rpc::TazuArrow<R>::build_singleton(std::declval<R>())};
};

struct OkResponse {
  bool ok = true;

  Result<void> Validate() const { return {}; }
  bool operator==(const OkResponse&) const = default;
};

struct SessionResponse {
  std::string session_id;

  Result<void> Validate() const { return {}; }
  bool operator==(const SessionResponse&) const = default;
};

struct StatementResponse {
  std::string session_id;
  std::string statement_id;

  Result<void> Validate() const { return {}; }
  bool operator==(const StatementResponse&) const = default;
};

struct ExecuteResponse {
  std::string result_id;
  std::optional<int64_t> rows_affected;
  // Bare IPC schema message of the result (EncodeSchema).
  tazu_rpc::Bytes schema_ipc;

  Result<void> Validate() const;
  bool operator==(const ExecuteResponse&) const = default;
};

struct SchemaResponse {
  tazu_rpc::Bytes schema_ipc;

  Result<void> Validate() const { return {}; }
  bool operator==(const SchemaResponse&) const = default;
};

struct UpdateResponse {
  std::optional<int64_t> rows_affected;

  Result<void> Validate() const;
  bool operator==(const UpdateResponse&) const = default;
};

struct ValueResponse {
  WireOptionValue value;

  Result<void> Validate() const { return value.Validate(); }
  bool operator==(const ValueResponse&) const = default;
};

struct PartitionsResponse {
  int64_t rows_affected = -1;
  tazu_rpc::Bytes schema_ipc;
  // The sealed partition descriptors, in order.
  std::vector<tazu_rpc::Bytes> partitions;

  Result<void> Validate() const;
  bool operator==(const PartitionsResponse&) const = default;
};

// What a partition descriptor binds: the descriptor format version, its
// expiry (milliseconds since the UNIX epoch), the owner binding and the
// driver's descriptor bytes. Built when a descriptor is sealed and read back
// when one is redeemed.
struct PartitionClaims {
  int64_t version = 0;
  int64_t expires_at_ms = 0;
  std::string owner;
  tazu_rpc::Bytes descriptor;

  bool operator==(const PartitionClaims&) const = default;
};

}  // namespace corvane_protocol::responses

#define CORVANE_DECLARE_RESPONSE_ARROW(Record)                    \
  template <>                                                     \
  struct TazuArrow<Record> {                                      \
    static arrow::DataTypePtr arrow_data_type();                  \
    static Result<arrow::ArrayPtr> build_singleton(Record value); \
  };

namespace tazu_rpc::arrow_type {
CORVANE_DECLARE_RESPONSE_ARROW(corvane_protocol::responses::OkResponse)
CORVANE_DECLARE_RESPONSE_ARROW(corvane_protocol::responses::SessionResponse)
CORVANE_DECLARE_RESPONSE_ARROW(corvane_protocol::responses::StatementResponse)
CORVANE_DECLARE_RESPONSE_ARROW(corvane_protocol::responses::ExecuteResponse)
CORVANE_DECLARE_RESPONSE_ARROW(corvane_protocol::responses::SchemaResponse)
CORVANE_DECLARE_RESPONSE_ARROW(corvane_protocol::responses::UpdateResponse)
CORVANE_DECLARE_RESPONSE_ARROW(corvane_protocol::responses::ValueResponse)
CORVANE_DECLARE_RESPONSE_ARROW(corvane_protocol::responses::PartitionsResponse)

template <>
struct TazuArrow<corvane_protocol::responses::PartitionClaims> {
  // {version Int64, expires_at_ms Int64, owner Utf8, descriptor Binary}, all
  // non-nullable.
  static arrow::DataTypePtr arrow_data_type();
  static Result<arrow::ArrayPtr> build_singleton(corvane_protocol::responses::PartitionClaims value);
  // Children by name: "expected Struct array for PartitionClaims", then
  // "PartitionClaims missing field {name}" in member order; value readers'
  // errors unchanged (an Int32 version or expiry is widened).
  static Result<corvane_protocol::responses::PartitionClaims> read(const arrow::Array& array,
                                                                   uint64_t row);
};
}  // namespace tazu_rpc::arrow_type
