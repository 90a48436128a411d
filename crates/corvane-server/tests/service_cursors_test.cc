// Result and bind cursors: exact layouts, round trips and the refusals of
// the decoders on malformed input.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "corvane_server/service/bind_cursor.h"
#include "corvane_server/service/result_cursor.h"

namespace corvane_server::service {
namespace {

// Both texts are 36 characters long. The length arithmetic in the layout tests depends on that, so
// a replacement must keep the length.
const std::string kUuidA = "6f1c2d3e-4b5a-4c6d-8e7f-0123456789ab";
const std::string kUuidB = "0a1b2c3d-4e5f-4a6b-9c7d-8e9fa0b1c2d3";

std::vector<uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Appends eight bytes, least significant first: 3 becomes 03 followed by seven zero bytes.
// Expected layouts are built with this rather than with the encoder, so an encoder and decoder
// that changed together would still be caught.
void PutU64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

TEST(ResultCursorTest, ReaderCursorOfTwoUuidsIs97BytesInTheDocumentedLayout) {
  const ResultCursor cursor{kUuidA, kUuidB, 3, std::nullopt};
  const auto bytes = cursor.encode();
  // 97 = 8 + 36 + 8 + 36 + 8 + 1: two length-prefixed texts, one u64 and the producer tag.
  ASSERT_EQ(bytes.size(), 97u);
  std::vector<uint8_t> expected;
  PutU64(expected, 36);
  expected.insert(expected.end(), kUuidA.begin(), kUuidA.end());
  PutU64(expected, 36);
  expected.insert(expected.end(), kUuidB.begin(), kUuidB.end());
  PutU64(expected, 3);
  // Tag 0 stands for an absent producer, and nothing follows it.
  expected.push_back(0);
  EXPECT_EQ(bytes, expected);
  EXPECT_EQ(ResultCursor::decode(bytes).value(), cursor);
}

TEST(ResultCursorTest, ProducerCursorRoundTrips) {
  // The empty vector is a producer that is present but has no bytes. It must come back as that and
  // not as nullopt, which is encoded with a different tag.
  for (const auto& producer : {std::vector<uint8_t>{}, std::vector<uint8_t>{1, 2, 3, 0, 255}}) {
    const ResultCursor cursor{"s", "", UINT64_MAX, producer};
    const auto bytes = cursor.encode();
    // The fixed part is 33 bytes: two text lengths and the number take 24, the producer tag 1 and
    // the producer length 8. With "s" and "" as texts, the empty producer gives 34 bytes and the
    // five-byte one 39.
    EXPECT_EQ(bytes.size(), 1 + 0 + producer.size() + 33);
    EXPECT_EQ(ResultCursor::decode(bytes).value(), cursor);
  }
}

TEST(ResultCursorTest, MalformedCursorsFailAsProtocolErrorsAroundARuntimeError) {
  // Most cases below damage this one valid encoding in a single place, so the refusal can be
  // traced to that place.
  const auto good = ResultCursor{kUuidA, kUuidB, 0, std::nullopt}.encode();
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    std::string description;  // empty: any description
  };
  std::vector<Case> cases;
  auto extra = good;
  extra.push_back(0);
  cases.push_back({"trailing byte", extra, "Slice had bytes remaining after deserialization"});
  auto tag2 = good;
  // With no producer the tag is the last byte, so back() reaches it. Only 0 and 1 are used as tags
  // by valid cursors here.
  tag2.back() = 2;
  cases.push_back({"producer tag 2", tag2, ""});
  std::vector<uint8_t> huge;
  PutU64(huge, uint64_t{1} << 63);
  // Only the first eight bytes, the session id length, are replaced; the rest stays as it was.
  huge.insert(huge.end(), good.begin() + 8, good.end());
  cases.push_back({"session id length 2^63", huge, ""});
  cases.push_back({"truncated", std::vector<uint8_t>(good.begin(), good.end() - 1), ""});
  cases.push_back({"empty", {}, ""});
  auto bad_utf8 = good;
  // Index 8 is the first byte of the session id, right after its length prefix. 0xFF can't occur
  // anywhere in valid UTF-8.
  bad_utf8[8] = 0xFF;
  cases.push_back({"session id not UTF-8", bad_utf8, ""});
  // Producer tag 1 whose length prefix promises far more than is there.
  auto lying = std::vector<uint8_t>(good.begin(), good.end() - 1);
  lying.push_back(1);
  // An offset plus this length wraps around in 64 bits, so a bounds check on the plain sum would
  // not notice it. One real byte follows, so the input is not simply cut off after the prefix.
  PutU64(lying, UINT64_MAX);
  lying.push_back(7);
  cases.push_back({"producer length beyond input", lying, ""});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decoded = ResultCursor::decode(c.bytes);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().error_type, "ProtocolError");
    const std::string prefix = "decode result cursor: RuntimeError: ";
    ASSERT_EQ(decoded.error().message.substr(0, prefix.size()), prefix) << decoded.error().message;
    // The prefix alone is not enough: some text about the cause must follow it, even where the
    // case leaves the wording open.
    EXPECT_GT(decoded.error().message.size(), prefix.size());
    if (!c.description.empty()) {
      EXPECT_EQ(decoded.error().message, prefix + c.description);
    }
  }
}

TEST(BindCursorTest, WritesCompactKeysInOrder) {
  const BindCursor cursor{kUuidA, kUuidB, 1073741824};
  const auto bytes = cursor.encode().value();
  const std::string text(bytes.begin(), bytes.end());
  // The exact text is pinned, without spaces and with the number unquoted, although the decoder
  // accepts looser forms.
  EXPECT_EQ(text, "{\"session_id\":\"" + kUuidA + "\",\"upload_id\":\"" + kUuidB +
                      "\",\"max_bytes\":1073741824}");
  // Punctuation and key names take 45 characters and the two ids 72, which makes 117; the number
  // 1073741824 adds its 10 digits.
  EXPECT_EQ(text.size(), 117u + 10u);
  EXPECT_EQ(BindCursor::decode(bytes).value(), cursor);
}

TEST(BindCursorTest, EscapesTextsAndRoundTripsEdgeValues) {
  // The text mixes a quote, a backslash, a newline, a control character and a non-ASCII letter.
  // UINT64_MAX is not exactly representable as a double, so a number that passed through floating
  // point would not survive the round trip.
  const BindCursor cursor{"a\"b\\c\n\x01 é", "", UINT64_MAX};
  const auto bytes = cursor.encode().value();
  EXPECT_EQ(BindCursor::decode(bytes).value(), cursor);
  // JSON text must be valid Unicode, so a lone 0xff byte makes encoding itself fail. The error
  // type is RuntimeError here, while the decoder reports ProtocolError.
  const auto invalid = BindCursor{std::string("\xff"), "u", 1}.encode();
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().error_type, "RuntimeError");
  EXPECT_TRUE(invalid.error().message.starts_with("encode bind cursor: "));
}

TEST(BindCursorTest, ReaderAcceptsOtherLayouts) {
  const BindCursor expected{"s", "u", 7};
  // The forms cover reordered keys, whitespace around tokens, unknown keys with nested values, and
  // a positional array in the order session id, upload id, max bytes.
  for (const std::string text : {
           R"({"max_bytes":7,"upload_id":"u","session_id":"s"})",
           " { \"session_id\" : \"s\" ,\n\t\"upload_id\":\"u\", \"max_bytes\": 7 } \n",
           R"({"session_id":"s","extra":{"deep":[1,{"x":null}],"y":true},"upload_id":"u","max_bytes":7,"z":-1.5})",
           R"(["s","u",7])",
           R"( [ "s" , "u" , 7 ] )",
       }) {
    SCOPED_TRACE(text);
    const auto decoded = BindCursor::decode(Bytes(text));
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
    EXPECT_EQ(*decoded, expected);
  }
}

TEST(BindCursorTest, ReaderRefusesMalformedCursors) {
  struct Case {
    std::string text;
    std::string needle;  // must appear in the message after the prefix
  };
  // An empty needle matches any message, so those cases check only the error type and prefix.
  // 18446744073709551616 is UINT64_MAX + 1, and 1e3 is refused although its value is whole. The
  // nested "a" pair shows that duplicates are detected even inside the value of an unknown key.
  for (const Case& c : std::vector<Case>{
           {R"({"session_id":"s","max_bytes":7})", "upload_id"},
           {R"({"session_id":"s","upload_id":"u"})", "max_bytes"},
           {R"({"session_id":"s","upload_id":"u","max_bytes":-1})", "max_bytes"},
           {R"({"session_id":"s","upload_id":"u","max_bytes":1.5})", "max_bytes"},
           {R"({"session_id":"s","upload_id":"u","max_bytes":1e3})", "max_bytes"},
           {R"({"session_id":"s","upload_id":"u","max_bytes":18446744073709551616})", "max_bytes"},
           {R"({"session_id":"s","upload_id":"u","max_bytes":"7"})", "max_bytes"},
           {R"({"session_id":1,"upload_id":"u","max_bytes":7})", "session_id"},
           {R"({"session_id":"s","upload_id":["u"],"max_bytes":7})", "upload_id"},
           {R"({"session_id":"s","session_id":"t","upload_id":"u","max_bytes":7})", "duplicate"},
           {R"({"session_id":"s","upload_id":"u","max_bytes":7,"x":{"a":1,"a":2}})", "duplicate"},
           {R"({"session_id":"s","upload_id":"u","max_bytes":7} x)", ""},
           {R"({"session_id":"s","upload_id":"u","max_bytes":7}{})", ""},
           {R"({"session_id":"s","upload_id":"u","max_bytes":7)", ""},
           {R"(["s","u"])", "3"},
           {R"(["s","u",7,8])", "too many"},
           {R"("s")", ""},
           {"", ""},
           {"{\"session_id\":\"\xff\",\"upload_id\":\"u\",\"max_bytes\":7}", ""},
       }) {
    SCOPED_TRACE(c.text);
    const auto decoded = BindCursor::decode(Bytes(c.text));
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().error_type, "ProtocolError");
    const std::string prefix = "decode bind cursor: ";
    ASSERT_TRUE(decoded.error().message.starts_with(prefix)) << decoded.error().message;
    EXPECT_GT(decoded.error().message.size(), prefix.size());
    // The search covers the whole message, but no nonempty needle occurs in the prefix, so a match
    // can only come from the detail after it.
    EXPECT_NE(decoded.error().message.find(c.needle), std::string::npos) << decoded.error().message;
  }
}

}  // namespace
}  // namespace corvane_server::service
