/*
 * Checks how an ADBC error is turned into JSON: the word for each status code, the exact text for
 * chosen errors, the handling of invalid UTF-8, and random driver bytes. WireAdbcError::From
 * gathers the fields and ToJson writes them in a fixed order, with signed SQLSTATE numbers and
 * Base64 detail values. Invalid text is replaced only while the JSON is written, so the record
 * keeps its bytes.
 */
#include "corvane_protocol/wire_adbc_error.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <algorithm>
#include <random>

namespace corvane_protocol {
namespace {

TEST(WireAdbcError, StatusWords) {
  // The position in this table is the status code, from 0 for ok to 14 for unauthorized, so the
  // order matters.
  const char* const words[] = {"ok",
                               "unknown",
                               "not_implemented",
                               "not_found",
                               "already_exists",
                               "invalid_arguments",
                               "invalid_state",
                               "invalid_data",
                               "integrity",
                               "internal",
                               "io",
                               "cancelled",
                               "timeout",
                               "unauthenticated",
                               "unauthorized"};
  for (AdbcStatusCode code = 0; code <= ADBC_STATUS_UNAUTHORIZED; ++code) {
    EXPECT_EQ(AdbcStatusWord(code), words[code]) << int{code};
  }
  EXPECT_EQ(AdbcStatusWord(ADBC_STATUS_INVALID_ARGUMENT), "invalid_arguments");
  // Out-of-range codes from a misbehaving driver do not index past the table.
  EXPECT_EQ(AdbcStatusWord(15), "unknown");
  EXPECT_EQ(AdbcStatusWord(255), "unknown");
}

TEST(WireAdbcError, JsonGoldenTexts) {
  struct Case {
    AdbcStatusCode status;
    std::string message;
    int32_t vendor_code;
    std::array<char, 5> sqlstate;
    std::vector<adbc::ErrorDetail> details;
    std::string json;
  };
  // The third case shows signed SQLSTATE bytes: 0x80 gives -128 and 0xff gives -1. Its detail
  // bytes 0xff and 0xfe encode to //4= in Base64. In the last case quotes, backslashes and control
  // characters below 0x20 are escaped, while the slash, 0x7f and é stand as they are.
  const Case cases[] = {
      {ADBC_STATUS_NOT_FOUND,
       "table t was not found",
       0,
       {'H', 'Y', '0', '0', '0'},
       {},
       R"({"status":"not_found","message":"table t was not found","vendor_code":0,)"
       R"("sqlstate":[72,89,48,48,48],"details":[]})"},
      {ADBC_STATUS_INVALID_STATE,
       "",
       -2147483648,
       {0, 0, 0, 0, 0},
       {},
       R"({"status":"invalid_state","message":"","vendor_code":-2147483648,)"
       R"("sqlstate":[0,0,0,0,0],"details":[]})"},
      {ADBC_STATUS_INVALID_ARGUMENT,
       "bad",
       42,
       {'\x80', '\xff', '\x7f', 'A', '\0'},
       {{"k1", {1, 2, 3}}, {"", {}}, {"bin", {0xff, 0xfe}}},
       R"({"status":"invalid_arguments","message":"bad","vendor_code":42,)"
       R"("sqlstate":[-128,-1,127,65,0],"details":[["k1","AQID"],["",""],["bin","//4="]]})"},
      {ADBC_STATUS_IO,
       "q\"b\\s/\n\r\t\b\f\x01\x1f\x7f é",
       7,
       {'0', '8', '0', '0', '6'},
       {},
       R"({"status":"io","message":"q\"b\\s/\n\r\t\b\f\u0001\u001f)"
       "\x7f é"
       R"(","vendor_code":7,"sqlstate":[48,56,48,48,54],"details":[]})"},
  };
  for (const Case& c : cases) {
    const WireAdbcError wire =
        WireAdbcError::From(c.status, c.message, c.vendor_code, c.sqlstate, c.details);
    EXPECT_EQ(wire.ToJson(), c.json);
  }
}

TEST(WireAdbcError, InvalidUtf8BecomesReplacementCharacters) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  // A cut-off but so far valid prefix, such as e2 82, is replaced as a whole by one U+FFFD. Bytes
  // that cannot form a valid sequence are replaced singly: ed may not be followed by a0, so the
  // surrogate gives three. The first literal is split because b would otherwise be read as part of
  // the hex escape.
  const Case cases[] = {
      {"a\xff"
       "b",
       "a" + fffd + "b"},
      {"\xc3", fffd},      // truncated two-byte sequence
      {"\xe2\x82", fffd},  // truncated three-byte prefix: one U+FFFD
      {"\xe2\x82"
       "x",
       fffd + "x"},
      {"\xed\xa0\x80", fffd + fffd + fffd},             // surrogate: each byte replaced
      {"\xc0\xaf", fffd + fffd},                        // overlong
      {"\xf4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},         // valid four-byte sequence kept
  };
  for (const Case& c : cases) {
    std::string json;
    AppendJsonString(json, c.in);
    EXPECT_EQ(json, "\"" + c.out + "\"");
  }
  const WireAdbcError wire =
      WireAdbcError::From(ADBC_STATUS_INTERNAL, "x\xfe", 0, std::array<char, 5>{}, {{"\xff", {}}});
  EXPECT_EQ(wire.ToJson(), "{\"status\":\"internal\",\"message\":\"x" + fffd +
                               "\",\"vendor_code\":0,\"sqlstate\":[0,0,0,0,0],\"details\":[[\"" +
                               fffd + "\",\"\"]]}");
  // The record itself keeps the driver's bytes unchanged.
  EXPECT_EQ(wire.message, "x\xfe");
}

TEST(WireAdbcError, AnyDriverBytesGiveParsableJson) {
  // The fixed seed gives the same 500 rounds on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int round = 0; round < 500; ++round) {
    std::string message(rng() % 24, '\0');
    for (char& c : message) c = static_cast<char>(rng());
    std::array<char, 5> sqlstate;
    for (char& c : sqlstate) c = static_cast<char>(rng());
    const int32_t vendor = static_cast<int32_t>(rng());
    // The random message serves as the detail key as well, so invalid bytes reach both places
    // where text is written.
    const std::vector<adbc::ErrorDetail> details = {{message, {1, 2}}};
    // The remainder by 16 can also be 15, one past the last known code.
    const WireAdbcError wire = WireAdbcError::From(static_cast<AdbcStatusCode>(rng() % 16), message,
                                                   vendor, sqlstate, details);
    const auto json = nlohmann::json::parse(wire.ToJson());  // throws on invalid JSON or UTF-8
    EXPECT_EQ(json.size(), 5u);
    EXPECT_EQ(json["vendor_code"].get<int32_t>(), vendor);
    for (size_t i = 0; i < 5; ++i) {
      // The cast makes the expected number signed even where plain char is unsigned, so byte 0xff
      // is expected as -1.
      EXPECT_EQ(json["sqlstate"][i].get<int>(), static_cast<int8_t>(sqlstate[i]));
    }
    EXPECT_EQ(json["details"][0][1].get<std::string>(), "AQI=");
    // ASCII (control characters included) survives the escapes unchanged.
    if (std::all_of(message.begin(), message.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
      // Other messages are skipped, since they may hold invalid bytes that come back as U+FFFD.
      EXPECT_EQ(json["message"].get<std::string>(), message);
    }
  }
}

}  // namespace
}  // namespace corvane_protocol
