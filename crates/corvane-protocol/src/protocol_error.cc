/*
 * Builds and renders the protocol's errors. Each factory fixes the kind and fills only the members
 * which that kind's message uses; ToString later switches on the kind to put the text together,
 * and equality relies on that text.
 */
#include "corvane_protocol/protocol_error.h"

#include "tazu_rpc/debug_text.h"

namespace corvane_protocol {

ProtocolError ProtocolError::MissingColumn(std::string_view column) {
  ProtocolError e(ProtocolErrorKind::kMissingColumn);
  e.detail_ = std::string(column);
  return e;
}

// The expected type is stored as a word, such as "int64", and goes into the message without
// quotes, unlike the column name.
ProtocolError ProtocolError::WrongType(std::string_view column, std::string_view expected_type) {
  ProtocolError e(ProtocolErrorKind::kWrongType);
  e.detail_ = std::string(column);
  e.expected_type_ = std::string(expected_type);
  return e;
}

ProtocolError ProtocolError::RowCount(uint64_t rows) {
  ProtocolError e(ProtocolErrorKind::kRowCount);
  e.row_count_ = rows;
  return e;
}

ProtocolError ProtocolError::NullValue(std::string_view column) {
  ProtocolError e(ProtocolErrorKind::kNullValue);
  e.detail_ = std::string(column);
  return e;
}

ProtocolError ProtocolError::OptionsJson(std::string_view reader_message) {
  ProtocolError e(ProtocolErrorKind::kOptionsJson);
  e.detail_ = std::string(reader_message);
  return e;
}

// Keeps the Arrow error itself and renders it only in ToString.
ProtocolError ProtocolError::IpcSchema(arrow::Error error) {
  ProtocolError e(ProtocolErrorKind::kIpcSchema);
  e.arrow_error_ = std::move(error);
  return e;
}

ProtocolError ProtocolError::IpcSchemaMessage() {
  return ProtocolError(ProtocolErrorKind::kIpcSchemaMessage);
}

ProtocolError ProtocolError::InvalidWireData(std::string_view message) {
  ProtocolError e(ProtocolErrorKind::kInvalidWireData);
  e.detail_ = std::string(message);
  return e;
}

// Column names pass through DebugQuote, while reader and wire messages are appended as they are.
// The switch has no default, so a new kind needs a case here or it renders as an empty string.
std::string ProtocolError::ToString() const {
  switch (kind_) {
    case ProtocolErrorKind::kMissingColumn:
      return "missing column " + tazu_rpc::DebugQuote(detail_);
    case ProtocolErrorKind::kWrongType:
      return "column " + tazu_rpc::DebugQuote(detail_) + " has the wrong type; expected " + expected_type_;
    case ProtocolErrorKind::kRowCount:
      return "request must contain exactly one row, got " + std::to_string(row_count_);
    case ProtocolErrorKind::kNullValue:
      return "null is not allowed in column " + tazu_rpc::DebugQuote(detail_);
    case ProtocolErrorKind::kOptionsJson: return "invalid options JSON: " + detail_;
    case ProtocolErrorKind::kIpcSchema:
      // Without a stored Arrow error the message ends after the colon and space.
      return "invalid Arrow IPC schema: " + (arrow_error_ ? arrow_error_->ToString() : "");
    case ProtocolErrorKind::kIpcSchemaMessage: return "invalid Arrow IPC schema message";
    case ProtocolErrorKind::kInvalidWireData: return "invalid typed wire data: " + detail_;
  }
  return {};
}

// Compares the kind and the rendered message, not the members. Two row-count errors for 0 and 2
// rows differ because the number is in the text; a member left out of ToString would not take part
// in equality.
bool ProtocolError::operator==(const ProtocolError& other) const {
  return kind_ == other.kind_ && ToString() == other.ToString();
}

}  // namespace corvane_protocol
