// Values as read: exact integers past 64 bits, floats, date-times, strings
// and the typed accessors.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "render.h"
#include "toml/parse.h"

namespace toml {
namespace {

// Parses "v = <literal>" and returns the value's integer.
Integer IntegerOf(std::string_view literal) {
  std::string text = "v = " + std::string(literal) + "\n";
  auto document = Parse(text);
  // ASSERT macros cannot be used in a function that returns a value, so a failure is thrown and
  // gtest reports it against the running test.
  if (!document) throw std::runtime_error(document.error().description);
  const Value* value = document->root().Find("v");
  if (value == nullptr || value->AsInteger() == nullptr) throw std::runtime_error("not an integer");
  // The integer is returned by value because the document it belongs to is destroyed on return.
  return *value->AsInteger();
}

// The shift is done unsigned because 2^127 does not fit a signed 128-bit integer; after
// subtracting 1 the result does.
constexpr Int128 kInt128Max = static_cast<Int128>((static_cast<unsigned __int128>(1) << 127) - 1);
// The minimum is built from the maximum because its magnitude, 2^127, has no positive Int128 to
// negate.
constexpr Int128 kInt128Min = -kInt128Max - 1;

TEST(IntegerTest, KeepsEveryValueOf128Bits) {
  struct Case {
    std::string_view literal;
    std::optional<Int128> exact;  // nullopt: overflowed
    // The narrower accessors answer nullopt when the value does not fit; they do not wrap or
    // clamp.
    std::optional<uint64_t> u64;
    std::optional<int64_t> i64;
  };
  // The rows sit on both sides of each limit. 2^63 - 1 fits all three types, 2^63 no longer fits
  // int64_t, 2^64 no longer fits uint64_t, and 2^127 overflows, while -2^127 is still exact. Other
  // rows write one value in several notations: 3_600, 0x0E10, 0o7020 and 0b111000010000 are all
  // 3600.
  const Case cases[] = {
      {"0", 0, 0, 0},
      {"-0", 0, 0, 0},
      {"+0", 0, 0, 0},
      {"3_600", 3600, 3600, 3600},
      {"0x0E10", 3600, 3600, 3600},
      {"0o7020", 3600, 3600, 3600},
      {"0b111000010000", 3600, 3600, 3600},
      {"-1", -1, std::nullopt, -1},
      {"9223372036854775807", INT64_MAX, INT64_MAX, INT64_MAX},
      {"-9223372036854775808", INT64_MIN, std::nullopt, INT64_MIN},
      {"9223372036854775808", static_cast<Int128>(1) << 63, uint64_t{1} << 63, std::nullopt},
      {"18446744073709551615", static_cast<Int128>(UINT64_MAX), UINT64_MAX, std::nullopt},
      {"0xFFFFFFFFFFFFFFFF", static_cast<Int128>(UINT64_MAX), UINT64_MAX, std::nullopt},
      {"0xffff_ffff_ffff_ffff", static_cast<Int128>(UINT64_MAX), UINT64_MAX, std::nullopt},
      {"18446744073709551616", static_cast<Int128>(1) << 64, std::nullopt, std::nullopt},
      {"-9223372036854775809", -(static_cast<Int128>(1) << 63) - 1, std::nullopt, std::nullopt},
      {"170141183460469231731687303715884105727", kInt128Max, std::nullopt, std::nullopt},
      {"0x7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", kInt128Max, std::nullopt, std::nullopt},
      {"-170141183460469231731687303715884105728", kInt128Min, std::nullopt, std::nullopt},
      {"170141183460469231731687303715884105728", std::nullopt, std::nullopt, std::nullopt},
      {"0x80000000000000000000000000000000", std::nullopt, std::nullopt, std::nullopt},
      {"-170141183460469231731687303715884105729", std::nullopt, std::nullopt, std::nullopt},
      {"99999999999999999999999999999999999999999999999999999999999999", std::nullopt, std::nullopt,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.literal);
    const Integer integer = IntegerOf(c.literal);
    EXPECT_EQ(integer.overflowed(), !c.exact.has_value());
    // Both sides are optionals, so an overflowed literal has to compare equal to nullopt and not
    // to some truncated number.
    EXPECT_EQ(integer.AsInt128(), c.exact);
    EXPECT_EQ(integer.AsU64(), c.u64);
    EXPECT_EQ(integer.AsI64(), c.i64);
    // "-0" is plain zero and not negative. An overflowed literal still reports its sign, although
    // its value is not available.
    EXPECT_EQ(integer.negative(), c.literal.front() == '-' && c.literal != "-0");
  }
}

TEST(IntegerTest, TooLargeIsAValueAtItsOwnOffsetNotAFault) {
  // The loader refuses 2^64 for an unsigned 64-bit key at the value's start:
  // it needs the value and its offset, so the reader must not fail here.
  const std::string_view text = "ok = 18446744073709551615\nbad = 18446744073709551616\n";
  auto document = Parse(text);
  ASSERT_TRUE(document.has_value()) << document.error().description;
  EXPECT_EQ(document->root().Find("ok")->AsInteger()->AsU64(), UINT64_MAX);
  const Value& bad = *document->root().Find("bad");
  EXPECT_EQ(bad.AsInteger()->AsU64(), std::nullopt);
  // The two numbers differ only in their last digit, so this search passes over the one for "ok".
  EXPECT_EQ(bad.offset(), text.find("18446744073709551616"));

  // The literal is -10^200, far beyond 128 bits, and still parses as a value.
  auto huge = Parse("x = 1\nbig = -1" + std::string(200, '0') + "\n");
  ASSERT_TRUE(huge.has_value());
  const Value& big = *huge->root().Find("big");
  EXPECT_TRUE(big.AsInteger()->overflowed());
  EXPECT_TRUE(big.AsInteger()->negative());
  // "x = 1\n" and "big = " are 6 bytes each, so 12 is the minus sign.
  EXPECT_EQ(big.offset(), 12u);
}

TEST(FloatTest, ReadsExactBinary64Values) {
  auto document = Parse(
      "a = 0.1\nb = -0.0\nc = 6.626e-34\nd = 1e308\ne = 1e309\nf = -1e-400\n"
      "g = 4.9e-324\nh = -nan\ni = +inf\nj = 1_000.000_1\n");
  ASSERT_TRUE(document.has_value()) << document.error().description;
  // The lambda dereferences what Find and AsFloat return, so it is meant for keys of the text
  // above, all of which hold floats.
  auto number = [&](std::string_view key) { return *document->root().Find(key)->AsFloat(); };
  // Exact comparison is intended: the reader must give the same double as the compiler does for
  // the same literal.
  EXPECT_EQ(number("a"), 0.1);
  EXPECT_EQ(number("b"), 0.0);
  // -0.0 == 0.0 is true, so the comparison above cannot see the sign and the sign bit is checked
  // separately. The same goes for "f", where -1e-400 is too small for a double and becomes
  // negative zero.
  EXPECT_TRUE(std::signbit(number("b")));
  EXPECT_EQ(number("c"), 6.626e-34);
  EXPECT_EQ(number("d"), 1e308);
  // 1e309 is above the largest double and reads as infinity, not as a fault.
  EXPECT_EQ(number("e"), std::numeric_limits<double>::infinity());
  EXPECT_EQ(number("f"), 0.0);
  EXPECT_TRUE(std::signbit(number("f")));
  // 4.9e-324 rounds to the smallest positive double, 2^-1074.
  EXPECT_EQ(number("g"), std::numeric_limits<double>::denorm_min());
  // NaN is not equal to itself, so EXPECT_EQ would fail here.
  EXPECT_TRUE(std::isnan(number("h")));
  EXPECT_TRUE(std::signbit(number("h")));
  EXPECT_EQ(number("i"), std::numeric_limits<double>::infinity());
  EXPECT_EQ(number("j"), 1000.0001);
}

TEST(DateTimeTest, FieldsAsWritten) {
  auto document = Parse(
      "odt = 1979-05-27T00:32:00.999999-07:30\n"
      "ldt = 2024-02-29t23:59\n"
      "ld = 0000-01-01\n"
      "lt = 07:32:05.1234567891\n");
  ASSERT_TRUE(document.has_value()) << document.error().description;
  const Table& root = document->root();
  // The initialiser lists date, time and offset in minutes. The fraction .999999 is stored as
  // 999999000 nanoseconds, and -07:30 as -(7 * 60 + 30) = -450.
  EXPECT_EQ(*root.Find("odt")->AsOffsetDateTime(),
            (OffsetDateTime{{1979, 5, 27}, {0, 32, 0, 999999000}, -450}));
  // The literal has a lower-case "t" and no seconds, which are read as 0.
  EXPECT_EQ(*root.Find("ldt")->AsLocalDateTime(), (LocalDateTime{{2024, 2, 29}, {23, 59, 0, 0}}));
  EXPECT_EQ(*root.Find("ld")->AsLocalDate(), (LocalDate{0, 1, 1}));
  EXPECT_EQ(*root.Find("lt")->AsLocalTime(), (LocalTime{7, 32, 5, 123456789}));  // truncated
  for (std::string_view key : {"odt", "ldt", "ld", "lt"}) EXPECT_TRUE(root.Find(key)->IsDateTime());
}

TEST(AccessorsTest, EachKindAnswersOnlyItsOwnAccessor) {
  auto document = Parse(
      "s = 's'\ni = 1\nf = 1.0\nb = true\nodt = 1979-05-27T07:32:00Z\n"
      "ldt = 1979-05-27T07:32:00\nld = 1979-05-27\nlt = 07:32:00\na = []\nt = {}\n");
  ASSERT_TRUE(document.has_value()) << document.error().description;
  struct Expect {
    std::string_view key;
    Kind kind;
    std::string_view name;
  };
  // The rows follow the order of the keys in the text above, because the loop pairs them with the
  // entries by position.
  const Expect expected[] = {
      {"s", Kind::kString, "string"},
      {"i", Kind::kInteger, "integer"},
      {"f", Kind::kFloat, "float"},
      {"b", Kind::kBoolean, "boolean"},
      {"odt", Kind::kOffsetDateTime, "offset date-time"},
      {"ldt", Kind::kLocalDateTime, "local date-time"},
      {"ld", Kind::kLocalDate, "local date"},
      {"lt", Kind::kLocalTime, "local time"},
      {"a", Kind::kArray, "array"},
      {"t", Kind::kTable, "table"},
  };
  // An ASSERT is needed here: with more entries than rows, expected[index++] would run past the
  // end of the array.
  ASSERT_EQ(document->root().size(), std::size(expected));
  size_t index = 0;
  for (const Table::Entry& entry : document->root()) {
    const Expect& e = expected[index++];
    SCOPED_TRACE(e.key);
    EXPECT_EQ(entry.key, e.key);  // insertion order
    const Value& v = entry.value;
    EXPECT_EQ(v.kind(), e.kind);
    EXPECT_EQ(KindName(v.kind()), e.name);
    // Each comparison counts as 0 or 1, so the sum is the number of accessors that answer. A sum
    // of 1 rules out a value that also converts, such as an integer offered as a float.
    const int present = (v.AsString() != nullptr) + (v.AsInteger() != nullptr) +
                        (v.AsFloat() != nullptr) + (v.AsBoolean() != nullptr) +
                        (v.AsOffsetDateTime() != nullptr) + (v.AsLocalDateTime() != nullptr) +
                        (v.AsLocalDate() != nullptr) + (v.AsLocalTime() != nullptr) +
                        (v.AsArray() != nullptr) + (v.AsTable() != nullptr);
    EXPECT_EQ(present, 1);
  }
  EXPECT_EQ(document->root().Find("missing"), nullptr);
  EXPECT_EQ(document->root().FindEntry("missing"), nullptr);
  // A literal "[]" is not an array of tables, even though it is empty; "[[name]]" headers make
  // one.
  EXPECT_FALSE(document->root().Find("a")->AsArray()->is_array_of_tables());
}

TEST(StringTest, EscapesAndLineHandling) {
  struct Case {
    std::string_view document;
    std::string_view expected;
  };
  // In the first row \xFF names code point U+00FF, stored as two UTF-8 bytes, not a raw byte. In
  // multi-line strings a newline right after the opening quotes is dropped, and a backslash at a
  // line end swallows all whitespace up to the next character, so only the space before it is left
  // in "a b". Quotes next to the closing three belong to the text: eight in a row are three to
  // open, two of content and three to close.
  const Case cases[] = {
      {"v = \"\\u00E9\\U0001F600\\x7F\\xFF\"", "\u00e9\U0001F600\x7F\u00ff"},
      {"v = \"tab\\there\"", "tab\there"},
      {"v = '\\no escapes\\'", "\\no escapes\\"},
      {"v = \"\"\"\r\nfirst\r\n  second\"\"\"", "first\n  second"},
      {"v = \"\"\"a \\   \r\n\r\n   b\"\"\"", "a b"},
      {"v = '''\n''''", "'"},
      {"v = \"\"\"\"\"\"\"\"", "\"\""},
      {"v = \"\"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    auto document = Parse(c.document);
    ASSERT_TRUE(document.has_value()) << document.error().description;
    EXPECT_EQ(*document->root().Find("v")->AsString(), c.expected);
  }
}

}  // namespace
}  // namespace toml
