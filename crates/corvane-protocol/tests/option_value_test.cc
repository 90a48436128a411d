/*
 * Checks the conversion of option values between their wire form, their JSON form and ADBC values.
 * A wire value names its kind and has one member for each kind, and it is valid only when the kind
 * word matches the single populated member. Tables of hand-built values go through Validate and
 * IntoAdbc, and refusals are compared by full text. Lists of named options add rules for the keys,
 * and their cases also settle which error wins when an entry breaks two rules.
 */
#include "corvane_protocol/option_value.h"

#include <gtest/gtest.h>

namespace corvane_protocol {
namespace {

using requests::NamedOption;
using responses::WireOptionValue;

constexpr std::string_view kMismatch =
    "invalid typed wire data: option kind and populated value fields do not match";

// Fills the integer member whatever the kind says, so passing any kind other than "int" gives a
// mismatch.
WireOptionValue Int(int64_t v, std::string kind = "int") {
  WireOptionValue w;
  w.kind = std::move(kind);
  w.int_value = v;
  return w;
}

TEST(WireOptionValue, ValidityTable) {
  struct Case {
    const char* name;
    WireOptionValue value;
    bool valid;
  };
  // The string member matches the kind here, but the integer member is populated as well, and that
  // alone makes the value invalid.
  WireOptionValue two = Int(1, "string");
  two.string_value = "x";
  WireOptionValue none;
  none.kind = "double";
  WireOptionValue empty_string;
  empty_string.kind = "string";
  // Empty is not the same as absent: a member set to an empty string or an empty byte vector
  // counts as populated.
  empty_string.string_value = "";
  WireOptionValue empty_bytes;
  empty_bytes.kind = "bytes";
  empty_bytes.bytes_value = std::vector<uint8_t>{};
  WireOptionValue dbl;
  dbl.kind = "double";
  dbl.double_value = 0.5;
  const Case cases[] = {
      {"int 7", Int(7), true},
      {"capital kind", Int(7, "INT"), false},
      {"wrong member", Int(7, "double"), false},
      {"unknown kind", Int(7, "integer"), false},
      {"two members", two, false},
      {"no member", none, false},
      {"empty string", empty_string, true},
      {"empty bytes", empty_bytes, true},
      {"double", dbl, true},
  };
  for (const Case& c : cases) {
    auto checked = c.value.Validate();
    EXPECT_EQ(checked.has_value(), c.valid) << c.name;
    // Converts a temporary copy, which leaves the value in the table untouched. Conversion must
    // refuse exactly what Validate refuses, with the same text.
    auto converted = WireOptionValue(c.value).IntoAdbc();
    EXPECT_EQ(converted.has_value(), c.valid) << c.name;
    if (!c.valid) {
      EXPECT_EQ(checked.error().ToString(), kMismatch) << c.name;
      EXPECT_EQ(converted.error().ToString(), kMismatch) << c.name;
    }
  }
  EXPECT_EQ(*Int(7).IntoAdbc(), AdbcOptionValue(int64_t{7}));
  EXPECT_EQ(*WireOptionValue(empty_string).IntoAdbc(), AdbcOptionValue(std::string()));
  EXPECT_EQ(*WireOptionValue(empty_bytes).IntoAdbc(), AdbcOptionValue(std::vector<uint8_t>{}));
  EXPECT_EQ(*WireOptionValue(dbl).IntoAdbc(), AdbcOptionValue(0.5));
}

TEST(WireOptionValue, FromAdbcRoundTrips) {
  const AdbcOptionValue values[] = {std::string("on"), std::vector<uint8_t>{0, 255},
                                    std::vector<uint8_t>{}, int64_t{-9}, 2.25};
  // Matches the values above by index. The empty vector must still give "bytes", so the kind
  // follows the type held and not the contents.
  const char* kinds[] = {"string", "bytes", "bytes", "int", "double"};
  for (size_t i = 0; i < std::size(values); ++i) {
    WireOptionValue wire = WireOptionValue::FromAdbc(values[i]);
    EXPECT_EQ(wire.kind, kinds[i]);
    EXPECT_TRUE(wire.Validate());
    EXPECT_EQ(*std::move(wire).IntoAdbc(), values[i]);
  }
}

TEST(NamedOptions, CheckOrderAndConversion) {
  auto named = [](std::string key, WireOptionValue v) { return NamedOption{std::move(key), v}; };
  struct Case {
    const char* name;
    std::vector<NamedOption> options;
    std::string error;  // empty: accepted
  };
  // Keys are compared by exact bytes, so "a" and "A" can stand together. In the entry {"a", kind
  // "x"} both the key and the value are wrong, and the duplicate key is reported, so the key is
  // checked before the value. The NUL key is built with an explicit length of 3, as the literal
  // would otherwise end at "a".
  const Case cases[] = {
      {"empty list", {}, ""},
      {"keys differing in case", {named("a", Int(1)), named("A", Int(2))}, ""},
      {"duplicate key",
       {named("a", Int(1)), named("a", Int(2))},
       "invalid typed wire data: duplicate initial option key"},
      {"duplicate reported before bad value",
       {named("a", Int(1)), named("a", Int(2, "x"))},
       "invalid typed wire data: duplicate initial option key"},
      {"empty key", {named("", Int(1))}, "invalid typed wire data: handle or option key must not be empty"},
      {"NUL in key", {named(std::string("a\0b", 3), Int(1))}, "invalid typed wire data: text must not contain NUL"},
      {"bad value after new key", {named("a", Int(1)), named("b", Int(1, "string"))}, std::string(kMismatch)},
  };
  for (const Case& c : cases) {
    auto converted = requests::NamedOptionsIntoAdbc(c.options);
    if (c.error.empty()) {
      ASSERT_TRUE(converted) << c.name;
      ASSERT_EQ(converted->size(), c.options.size());
      for (size_t i = 0; i < c.options.size(); ++i) {
        // Conversion keeps the order of the list, so results can be matched to options by index.
        EXPECT_EQ((*converted)[i].first, c.options[i].key);
      }
    } else {
      ASSERT_FALSE(converted) << c.name;
      EXPECT_EQ(converted.error().ToString(), c.error) << c.name;
    }
  }
}

TEST(JsonOptionValue, Conversions) {
  EXPECT_EQ(*JsonOptionValue::String("x").IntoAdbc(), AdbcOptionValue(std::string("x")));
  EXPECT_EQ(*JsonOptionValue::Int(-3).IntoAdbc(), AdbcOptionValue(int64_t{-3}));
  EXPECT_EQ(*JsonOptionValue::Double(3.0).IntoAdbc(), AdbcOptionValue(3.0));
  // Bytes travel as base64 in JSON: AQID stands for the 6-bit groups 0, 16, 8 and 3, which regroup
  // to the bytes 1, 2, 3.
  EXPECT_EQ(*JsonOptionValue::Bytes("AQID").IntoAdbc(), AdbcOptionValue(std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(*JsonOptionValue::Bytes("").IntoAdbc(), AdbcOptionValue(std::vector<uint8_t>{}));
  // Three characters need a closing "=", and leaving it out is an error, not a shorter value.
  EXPECT_EQ(JsonOptionValue::Bytes("AQI").IntoAdbc().error().ToString(),
            "invalid options JSON: Invalid padding");
  // Symbol 63 is the ASCII code of "?", and the offset counts from zero.
  EXPECT_EQ(JsonOptionValue::Bytes("AQ?D").IntoAdbc().error().ToString(),
            "invalid options JSON: Invalid symbol 63, offset 2.");
  EXPECT_EQ(JsonOptionValue::Bytes("AQI").IntoAdbc().error().kind(), ProtocolErrorKind::kOptionsJson);
  // "x" is not valid base64, yet the kind word is available because it does not depend on decoding
  // the text.
  EXPECT_EQ(JsonOptionValue::Bytes("x").kind_word(), "bytes");
}

}  // namespace
}  // namespace corvane_protocol
