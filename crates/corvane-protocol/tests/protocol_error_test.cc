/*
 * Pins the wording and kind of protocol errors, and the results of the handle and text checks that
 * return such errors. One test runs a table of errors built by factory functions, one covers how
 * column names are escaped, and one sets ValidateHandle beside ValidateText. Texts are compared in
 * full, so a change of wording fails here.
 */
#include "corvane_protocol/protocol_error.h"

#include <gtest/gtest.h>

#include "corvane_protocol/text_checks.h"

namespace corvane_protocol {
namespace {

TEST(ProtocolError, DisplayTexts) {
  struct Case {
    ProtocolError error;
    ProtocolErrorKind kind;
    std::string text;
  };
  // The largest row count is 2^64 - 1, so it prints as 18446744073709551615 only if the count
  // stays unsigned and 64 bits wide.
  const Case cases[] = {
      {ProtocolError::MissingColumn("session_id"), ProtocolErrorKind::kMissingColumn,
       "missing column \"session_id\""},
      {ProtocolError::WrongType("sequence", "int64"), ProtocolErrorKind::kWrongType,
       "column \"sequence\" has the wrong type; expected int64"},
      {ProtocolError::RowCount(0), ProtocolErrorKind::kRowCount,
       "request must contain exactly one row, got 0"},
      {ProtocolError::RowCount(18446744073709551615u), ProtocolErrorKind::kRowCount,
       "request must contain exactly one row, got 18446744073709551615"},
      {ProtocolError::NullValue("sql"), ProtocolErrorKind::kNullValue,
       "null is not allowed in column \"sql\""},
      {ProtocolError::OptionsJson("Invalid padding"), ProtocolErrorKind::kOptionsJson,
       "invalid options JSON: Invalid padding"},
      {ProtocolError::IpcSchema(arrow::Error::Io("Arrow IPC payload exceeds configured limit")),
       ProtocolErrorKind::kIpcSchema,
       "invalid Arrow IPC schema: Io error: Arrow IPC payload exceeds configured limit"},
      {ProtocolError::IpcSchemaMessage(), ProtocolErrorKind::kIpcSchemaMessage,
       "invalid Arrow IPC schema message"},
      {ProtocolError::InvalidWireData("text must not contain NUL"),
       ProtocolErrorKind::kInvalidWireData, "invalid typed wire data: text must not contain NUL"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.ToString(), c.text);
  }
}

TEST(ProtocolError, ColumnNamesAreQuotedWithEscapes) {
  EXPECT_EQ(ProtocolError::MissingColumn("a\"b").ToString(), "missing column \"a\\\"b\"");
  // The explicit length 8 keeps the NUL and the z after it; a plain C string would end at the NUL.
  EXPECT_EQ(ProtocolError::NullValue(std::string_view("x\\y\n\t\r\0z", 8)).ToString(),
            "null is not allowed in column \"x\\\\y\\n\\t\\r\\0z\"");
  EXPECT_EQ(ProtocolError::WrongType("\x01", "utf8").ToString(),
            "column \"\\u{1}\" has the wrong type; expected utf8");
}

TEST(TextChecks, HandlesAndTexts) {
  using requests::ValidateHandle;
  using requests::ValidateText;
  const std::string_view with_nul("ab\0c", 4);
  EXPECT_EQ(ValidateHandle("").error().ToString(),
            "invalid typed wire data: handle or option key must not be empty");
  EXPECT_EQ(ValidateHandle(with_nul).error().ToString(),
            "invalid typed wire data: text must not contain NUL");
  // One NUL byte is a nonempty handle, so the NUL rule rejects it, not the empty rule.
  EXPECT_EQ(ValidateHandle(std::string_view("\0", 1)).error().ToString(),
            "invalid typed wire data: text must not contain NUL");
  EXPECT_TRUE(ValidateHandle(" "));
  EXPECT_TRUE(ValidateHandle("größe ☃"));
  // Empty text passes here, while ValidateHandle rejects it.
  EXPECT_TRUE(ValidateText(""));
  EXPECT_TRUE(ValidateText("select 1"));
  EXPECT_EQ(ValidateText(with_nul).error().ToString(),
            "invalid typed wire data: text must not contain NUL");
}

}  // namespace
}  // namespace corvane_protocol
