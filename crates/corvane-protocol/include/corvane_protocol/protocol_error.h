// ProtocolError: the one error of the gateway's typed wire layer.
//
// Every malformed parameter, request, record, option value or IPC payload is
// reported as a ProtocolError. Its display text (ToString) is exactly what a
// client sees: the gateway service sends it as the message of a "ValueError",
// and the connection-open path uses it as the message of an ADBC error when a
// configured option value cannot be converted.
//
// Kinds and their display texts ({} is the payload; "quoted" means the column
// name is shown with tazu_rpc::DebugQuote):
//
//   kMissingColumn     "missing column {}"                          (quoted)
//   kWrongType         "column {} has the wrong type; expected {}"   (quoted, word)
//   kRowCount          "request must contain exactly one row, got {}"
//   kNullValue         "null is not allowed in column {}"            (quoted)
//   kOptionsJson       "invalid options JSON: {}"
//   kIpcSchema         "invalid Arrow IPC schema: {}"   (the Arrow error's text)
//   kIpcSchemaMessage  "invalid Arrow IPC schema message"
//   kInvalidWireData   "invalid typed wire data: {}"
//
// A ProtocolError is a plain value; all operations are thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "arrow/error.h"
#include "expected/propagate.h"

namespace corvane_protocol {

enum class ProtocolErrorKind {
  kMissingColumn,
  kWrongType,
  kRowCount,
  kNullValue,
  kOptionsJson,
  kIpcSchema,
  kIpcSchemaMessage,
  kInvalidWireData,
};

class ProtocolError {
 public:
  static ProtocolError MissingColumn(std::string_view column);
  // `expected_type` is one of the fixed words "int64", "binary", "utf8".
  static ProtocolError WrongType(std::string_view column, std::string_view expected_type);
  static ProtocolError RowCount(uint64_t rows);
  static ProtocolError NullValue(std::string_view column);
  // `reader_message` is the JSON (or base64) reader's own description.
  static ProtocolError OptionsJson(std::string_view reader_message);
  static ProtocolError IpcSchema(arrow::Error error);
  static ProtocolError IpcSchemaMessage();
  static ProtocolError InvalidWireData(std::string_view message);

  ProtocolErrorKind kind() const { return kind_; }
  // kMissingColumn, kWrongType, kNullValue: the column name. kOptionsJson,
  // kInvalidWireData: the message. Empty otherwise.
  const std::string& detail() const { return detail_; }
  // kWrongType: the expected type word; empty otherwise.
  const std::string& expected_type() const { return expected_type_; }
  // kRowCount: the row count; 0 otherwise.
  uint64_t row_count() const { return row_count_; }
  // kIpcSchema: the Arrow error; absent otherwise.
  const std::optional<arrow::Error>& arrow_error() const { return arrow_error_; }

  // The display text of the table above.
  std::string ToString() const;

  // Same kind and same display text.
  bool operator==(const ProtocolError& other) const;

 private:
  explicit ProtocolError(ProtocolErrorKind kind) : kind_(kind) {}

  ProtocolErrorKind kind_;
  std::string detail_;
  std::string expected_type_;
  uint64_t row_count_ = 0;
  std::optional<arrow::Error> arrow_error_;
};

template <typename T>
using Result = std::expected<T, ProtocolError>;

inline std::unexpected<ProtocolError> Fail(ProtocolError error) {
  return std::unexpected<ProtocolError>(std::move(error));
}

}  // namespace corvane_protocol

// CORVANE_ASSIGN_OR_RETURN and CORVANE_RETURN_NOT_OK (expected/propagate.h)
// propagate the ProtocolError of a corvane_protocol::Result.
