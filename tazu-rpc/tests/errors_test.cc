/*
 * Checks the texts that errors turn into, since other code and peers see them as strings. Errors
 * are built directly or converted from I/O and Arrow errors, then rendered in a short display form
 * and a full debug form. The quoting, list and duration helpers are tested on their own below.
 * Expected values are whole strings, so a change in spacing or escaping fails a test.
 */
#include "tazu_rpc/errors.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "tazu_rpc/debug_text.h"

namespace tazu_rpc {
namespace {

using auth::AuthFailureReason;

// The separator stays even when the message is empty, giving "X: " with its trailing space.
// Optional fields start out unset.
TEST(RpcError, DisplayTextIsTypeColonMessage) {
  EXPECT_EQ(RpcError::New("TypeError", "expected Boolean array").ToString(),
            "TypeError: expected Boolean array");
  EXPECT_EQ(RpcError::New("X", "").ToString(), "X: ");
  const RpcError e = RpcError::WithMessage("ValueError", std::string("moved"));
  EXPECT_EQ(e.message, "moved");
  EXPECT_TRUE(e.traceback.empty());
  EXPECT_TRUE(e.request_id.empty());
  EXPECT_FALSE(e.auth_reason);
  EXPECT_FALSE(e.retry_after_seconds);
  EXPECT_FALSE(e.error_kind);
}

TEST(RpcError, DebugTextListsFieldsInOrder) {
  RpcError e = RpcError::New("PermissionError", "no \"way\"");
  e.auth_reason = AuthFailureReason::kProxyRequired;
  e.retry_after_seconds = 4294967295u;
  e.error_kind = "adbc.io";
  EXPECT_EQ(e.DebugString(),
            "RpcError { error_type: \"PermissionError\", message: \"no \\\"way\\\"\", "
            "traceback: \"\", request_id: \"\", auth_reason: Some(ProxyRequired), "
            "retry_after_seconds: Some(4294967295), error_kind: Some(\"adbc.io\") }");
  // An absent reason is stored as byte 255 and shown as None, so no real reason may take that
  // value.
  e.auth_reason = std::nullopt;
  EXPECT_EQ(e.auth_reason.stored_byte(), 255);
  EXPECT_NE(e.DebugString().find("auth_reason: None"), std::string::npos);
}

// The source's own text becomes the message, without a prefix. The number 104 is the Linux value
// of ECONNRESET. Wrapping goes the other way: the RpcError stays reachable as the payload.
TEST(RpcError, ConversionsKeepTheSourceDisplayText) {
  const RpcError eof = RpcError::FromIo(io::IoError::UnexpectedEof());
  EXPECT_EQ(eof.error_type, "IOError");
  EXPECT_EQ(eof.message, "failed to fill whole buffer");
  EXPECT_FALSE(eof.error_kind);

  const RpcError os = RpcError::FromIo(io::IoError::FromErrno(ECONNRESET));
  EXPECT_EQ(os.message, "Connection reset by peer (os error 104)");

  const RpcError arrow_error = RpcError::FromArrow(arrow::Error::InvalidArgument("column 1 is bad"));
  EXPECT_EQ(arrow_error.error_type, "ArrowError");
  EXPECT_EQ(arrow_error.message, "Invalid argument error: column 1 is bad");

  const auto wrapped = io::IoError::Wrapping(RpcError::New("PermissionError", "denied"));
  ASSERT_NE(wrapped.payload(), nullptr);
  EXPECT_EQ(wrapped.payload()->message, "denied");
  EXPECT_EQ(wrapped.ToString(), "PermissionError: denied");
}

TEST(DebugText, QuotesLikeTheWireMessagesExpect) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {std::string("n\nr\rt\tz\0", 8), "\"n\\nr\\rt\\tz\\0\""},
      {"\x01\x7f", "\"\\u{1}\\u{7f}\""},
      {"it's", "\"it's\""},
      {"\xC3\xA9t\xC3\xA9", "\"\xC3\xA9t\xC3\xA9\""},  // printable non-ASCII unchanged
      {"e\xCC\x81", "\"e\\u{301}\""},                  // combining acute accent
      {"\xFF", "\"\xEF\xBF\xBD\""},                    // invalid byte shown as U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(DebugQuote(c.in), c.out) << c.in;
  EXPECT_EQ(DebugList({"org.mirelund.Corvane.v1", "tazu_rpc.Reflection.v1"}),
            "[\"org.mirelund.Corvane.v1\", \"tazu_rpc.Reflection.v1\"]");
  EXPECT_EQ(DebugList({}), "[]");
}

// The unit is the largest one with a non-zero whole part, and trailing zeros are dropped:
// 1,500,000 ns gives 1.5ms, while one second and 1 ns keeps all nine decimals.
TEST(DebugText, DurationsAsTheMessagesShowThem) {
  EXPECT_EQ(FormatDuration(270, 0), "270s");
  EXPECT_EQ(FormatDuration(1, 500'000'000), "1.5s");
  EXPECT_EQ(FormatDuration(0, 500'000'000), "500ms");
  EXPECT_EQ(FormatDuration(0, 1'500'000), "1.5ms");
  EXPECT_EQ(FormatDuration(0, 20'000), "20\xC2\xB5s");
  EXPECT_EQ(FormatDuration(0, 7), "7ns");
  EXPECT_EQ(FormatDuration(0, 0), "0ns");
  EXPECT_EQ(FormatDuration(1, 1), "1.000000001s");
  EXPECT_EQ(FormatDuration(std::chrono::milliseconds(30000)), "30s");
}

}  // namespace
}  // namespace tazu_rpc
