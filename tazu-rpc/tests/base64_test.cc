/*
 * Checks the standard padded codec and the URL-safe unpadded one in both directions. Known pairs
 * fix the exact text, a loop over growing inputs covers lengths and byte values, and tables of bad
 * text show that decoding accepts only the canonical form. For the standard alphabet the tests
 * also fix which error is reported, at which offset and in which words, so the order of the
 * decoder's checks matters.
 */
#include "tazu_rpc/base64.h"

#include <gtest/gtest.h>

namespace tazu_rpc::base64 {
namespace {

std::vector<uint8_t> B(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, EncodesWithPadding) {
  // FF FE splits into the six-bit groups 63, 63 and 56, giving "//4" and one pad. The zero bytes
  // need an explicit length, since a plain literal would end at the first of them.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xff\xfe", "//4="},
      {std::string_view("\0\0\0", 3), "AAAA"},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(Encode(bytes), text);
    auto decoded = Decode(text);
    ASSERT_TRUE(decoded) << text;
    EXPECT_EQ(*decoded, B(bytes));
  }
}

TEST(Base64, RoundTripsEveryLengthAndByte) {
  std::vector<uint8_t> bytes;
  // Lengths 0 to 299 are decoded, so each remainder modulo 3 occurs. As 37 is odd, 256 successive
  // steps yield every byte value once.
  for (int i = 0; i < 300; ++i) {
    auto decoded = Decode(Encode(bytes));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, bytes);
    bytes.push_back(static_cast<uint8_t>(i * 37 + 11));
  }
}

TEST(Base64, RefusesNonCanonicalText) {
  using K = DecodeError::Kind;
  struct Case {
    std::string_view text;
    DecodeError error;
    std::string_view message;
  };
  // A bad symbol is reported ahead of a bad length: "AQID=" has five characters but names the '='
  // at offset 4, while "AQIDB" reports its length. Padding errors are left for text whose symbols
  // are fine but whose '=' are too few. In "AB==", B is 000001 and its low four bits belong to no
  // byte, so they must be zero; in "AQJ=", J is 001001 and the low two bits break the same rule.
  const Case cases[] = {
      {"AQI", {K::kInvalidPadding}, "Invalid padding"},
      {"AQ", {K::kInvalidPadding}, "Invalid padding"},
      {"AQ=", {K::kInvalidPadding}, "Invalid padding"},
      {"A", {K::kInvalidLength, 1}, "Invalid input length: 1"},
      {"AQIDB", {K::kInvalidLength, 5}, "Invalid input length: 5"},
      {"A===", {K::kInvalidSymbol, 1, '='}, "Invalid symbol 61, offset 1."},
      {"====", {K::kInvalidSymbol, 0, '='}, "Invalid symbol 61, offset 0."},
      {"AB==", {K::kInvalidLastSymbol, 1, 'B'}, "Invalid last symbol 66, offset 1."},
      {"AQJ=", {K::kInvalidLastSymbol, 2, 'J'}, "Invalid last symbol 74, offset 2."},
      {"AQ==AQ==", {K::kInvalidSymbol, 2, '='}, "Invalid symbol 61, offset 2."},
      {"AQ=A", {K::kInvalidSymbol, 2, '='}, "Invalid symbol 61, offset 2."},
      {"AQID\n", {K::kInvalidSymbol, 4, '\n'}, "Invalid symbol 10, offset 4."},
      {"AQ-D", {K::kInvalidSymbol, 2, '-'}, "Invalid symbol 45, offset 2."},
      {"A_ID", {K::kInvalidSymbol, 1, '_'}, "Invalid symbol 95, offset 1."},
      {"AQ ID", {K::kInvalidSymbol, 2, ' '}, "Invalid symbol 32, offset 2."},
      {"AQID=", {K::kInvalidSymbol, 4, '='}, "Invalid symbol 61, offset 4."},
      {"AQIDAQ===", {K::kInvalidSymbol, 6, '='}, "Invalid symbol 61, offset 6."},
  };
  for (const Case& c : cases) {
    auto decoded = Decode(c.text);
    ASSERT_FALSE(decoded) << c.text;
    EXPECT_EQ(decoded.error(), c.error) << c.text;
    EXPECT_EQ(decoded.error().Message(), c.message) << c.text;
  }
}

TEST(Base64, UrlSafeUnpadded) {
  // FB FF gives the groups 62, 63 and 60, hence "-_8", which uses both symbols that differ from
  // the standard alphabet.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},        {"f", "Zg"},         {"fo", "Zm8"},
      {"foo", "Zm9v"}, {"\xfb\xff", "-_8"}, {"\xff\xfe\xfd", "__79"},
  };
  for (const auto& [bytes, text] : cases) {
    const std::vector<uint8_t> raw = B(bytes);
    EXPECT_EQ(EncodeUrl(raw), text);
    auto decoded = DecodeUrl(text);
    ASSERT_TRUE(decoded) << text;
    EXPECT_EQ(*decoded, raw);
  }
  // Padding, the standard alphabet's own symbols, a dangling symbol and
  // non-zero dropped bits are refused.
  for (std::string_view text : {"Zg==", "Zm8=", "+/8", "//8", "Zm9vY", "Zh", "Zm9"}) {
    EXPECT_FALSE(DecodeUrl(text)) << text;
  }
}

}  // namespace
}  // namespace tazu_rpc::base64
