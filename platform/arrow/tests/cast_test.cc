// Casts: a table of conversions with their expected values (safe mode turns
// unrepresentable values into nulls), refusals, and unsafe-mode failures.
#include <gtest/gtest.h>

#include "arrow/api.h"
#include "arrow/cast.h"

namespace arrow {
namespace {

// Builds small arrays with the typed builders, casts them and compares the printed result with
// expected text. Most conversions live in one table that a single loop runs through the same
// checks; structs, identity casts, refusals and unsafe mode have tests of their own. The one-line
// wrappers below fix the builder and value types, so a table row can list its input as optionals,
// where nullopt means null.
template <typename B, typename V>
ArrayPtr Make(std::vector<std::optional<V>> values, DataTypePtr type = nullptr) {
  // A type is passed when the default one will not do, such as a timestamp with a given unit. Both
  // branches are compiled, so the builder needs both constructors.
  B b = type ? B(type) : B();
  for (auto& v : values) {
    auto r = v ? b.Append(*v) : b.AppendNull();
    EXPECT_TRUE(r.has_value());
  }
  return *b.Finish();
}

ArrayPtr Texts(std::vector<std::optional<std::string_view>> v) {
  return Make<StringBuilder, std::string_view>(v);
}
ArrayPtr I64(std::vector<std::optional<int64_t>> v) { return Make<Int64Builder, int64_t>(v); }
ArrayPtr I32(std::vector<std::optional<int32_t>> v) { return Make<Int32Builder, int32_t>(v); }
ArrayPtr F64(std::vector<std::optional<double>> v) { return Make<Float64Builder, double>(v); }

TEST(CastTest, ConversionTable) {
  struct Case {
    const char* name;
    ArrayPtr input;
    DataTypePtr to;
    std::string expected;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  DictionaryBuilder dict(dictionary(int16(), utf8()));
  // The repeated "7" makes the dictionary smaller than the array, so decoding has to go through
  // the indices.
  for (auto s : {"7", "x", "7"}) EXPECT_TRUE(dict.Append(std::string_view(s)).has_value());
  EXPECT_TRUE(dict.AppendNull().has_value());
  ArrayPtr dict_array = *dict.Finish();

  ListBuilder lists(list(int32()), std::make_unique<Int32Builder>());
  EXPECT_TRUE(lists.Append().has_value());
  EXPECT_TRUE(lists.value_builder_as<Int32Builder>()->Append(1).has_value());
  EXPECT_TRUE(lists.AppendNull().has_value());
  EXPECT_TRUE(lists.Append().has_value());
  EXPECT_TRUE(lists.value_builder_as<Int32Builder>()->Append(300).has_value());
  // Drops the first row, leaving null and [300] while the child still holds the 1. A cast that
  // ignored the offset would bring that row back.
  ArrayPtr list_array = (*lists.Finish())->Slice(1);

  // Some expected values depend on rounding or range. Floats truncate toward zero, so -1.9 gives
  // -1, but timestamps floor, so -1 ms gives second -1 and -1 s gives day -1. INT64_MAX seconds
  // times 1000 overflows and turns null, as does 1e6 in float16, whose largest finite value is
  // 65504. The 300 in the list becomes null as int8 but stays 300 as int64.
  const std::vector<Case> cases = {
      {"int32 widened", I32({-7, std::nullopt, 5}), int64(), "[-7, null, 5]"},
      {"int64 narrowed, out of range to null", I64({1, 128, -129, -128}), int8(), "[1, null, null, -128]"},
      {"negative to unsigned", I64({-1, 3}), uint32(), "[null, 3]"},
      {"uint64 max to int64", Make<UInt64Builder, uint64_t>({UINT64_MAX, 5}), int64(), "[null, 5]"},
      {"float truncates; NaN and huge to null", F64({1.9, -1.9, nan, 1e30}), int32(), "[1, -1, null, null]"},
      {"int to float", I64({3, std::nullopt}), float64(), "[3, null]"},
      {"float64 to float32 out of range", F64({1.5, 1e300}), float32(), "[1.5, null]"},
      {"float to float16", F64({1.0, 1e6}), float16(), "[1, null]"},
      {"bool to int", Make<BooleanBuilder, bool>({true, false}), int8(), "[1, 0]"},
      {"number to bool", F64({0.0, 2.5}), boolean(), "[false, true]"},
      {"text to int64, non-numbers to null", Texts({"42", "-3", "x", "", "1.5", std::nullopt}),
       int64(), "[42, -3, null, null, null, null]"},
      {"text to float", Texts({"1.5", "-2e3", "abc"}), float64(), "[1.5, -2000, null]"},
      {"text to bool", Texts({"true", "FALSE", "maybe"}), boolean(), "[true, false, null]"},
      {"int to text", I64({-12, std::nullopt}), utf8(), "[\"-12\", null]"},
      {"float to large text", F64({0.5}), large_utf8(), "[\"0.5\"]"},
      {"bool to text", Make<BooleanBuilder, bool>({true}), utf8(), "[\"true\"]"},
      {"text widths", Texts({"a", std::nullopt}), large_utf8(), "[\"a\", null]"},
      {"binary to text, invalid UTF-8 to null",
       Make<BinaryBuilder, std::string_view>({"ok", std::string_view("\xff", 1)}), utf8(),
       "[\"ok\", null]"},
      {"text to binary", Texts({"ab"}), binary(), "[0x6162]"},
      {"int64 to timestamp", I64({1000}), timestamp(TimeUnit::kMilli), "[1000]"},
      {"timestamp seconds to millis",
       Make<TimestampBuilder, int64_t>({2, INT64_MAX}, timestamp(TimeUnit::kSecond)),
       timestamp(TimeUnit::kMilli, "UTC"), "[2000, null]"},
      {"timestamp millis to seconds floors",
       Make<TimestampBuilder, int64_t>({1999, -1}, timestamp(TimeUnit::kMilli)),
       timestamp(TimeUnit::kSecond), "[1, -1]"},
      {"date32 to date64", Make<Date32Builder, int32_t>({1}, date32()), date64(), "[86400000]"},
      {"timestamp to date32",
       Make<TimestampBuilder, int64_t>({86400 * 3 + 5, -1}, timestamp(TimeUnit::kSecond)), date32(),
       "[3, -1]"},
      {"time32 to time64", Make<Time32Builder, int32_t>({5}, time32(TimeUnit::kSecond)),
       time64(TimeUnit::kMicro), "[5000000]"},
      {"null to int", *MakeArrayOfNull(null(), 2), int32(), "[null, null]"},
      {"dictionary decoded", dict_array, utf8(), "[\"7\", \"x\", \"7\", null]"},
      {"dictionary decoded and parsed", dict_array, int64(), "[7, null, 7, null]"},
      {"text to dictionary", Texts({"b", "a", "b"}), dictionary(int8(), utf8()), "[\"b\", \"a\", \"b\"]"},
      {"list child cast, offset kept", list_array, list(int8()), "[null, [null]]"},
      {"list to large list", list_array, large_list(int64()), "[null, [300]]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // CanCast has to agree with Cast, so each row that converts must also be announced as
    // possible.
    ASSERT_TRUE(CanCast(*c.input->type(), *c.to));
    auto out = Cast(*c.input, c.to);
    ASSERT_TRUE(out.has_value()) << out.error().ToString();
    // The printed form does not prove the type: the same [1000] could be an int64 or a timestamp.
    EXPECT_TRUE((*out)->type()->Equals(*c.to, true)) << (*out)->type()->ToString();
    EXPECT_EQ((*out)->length(), c.input->length());
    EXPECT_EQ((*out)->ToString(), c.expected);
    // Printing shows only the values, so the buffers, offsets and null count behind them are
    // validated separately.
    auto valid = ValidateFull(*(*out)->data());
    EXPECT_TRUE(valid.has_value()) << valid.error().ToString();
  }
}

TEST(CastTest, StructsCastByPositionAndKeepNulls) {
  auto from_type = struct_({field("a", int32()), field("b", utf8())});
  auto to_type = struct_({field("a", int64()), field("b", float64())});
  auto b = *MakeBuilder(from_type);
  // The cast holds because MakeBuilder was given a struct type.
  auto* s = static_cast<StructBuilder*>(b.get());
  // Opens a row, after which each child needs exactly one value to stay as long as the struct.
  ASSERT_TRUE(s->Append().has_value());
  ASSERT_TRUE(s->child_as<Int32Builder>(0)->Append(1).has_value());
  ASSERT_TRUE(s->child_as<StringBuilder>(1)->Append(std::string_view("2.5")).has_value());
  // Nothing is appended to the children for this row; the expected text shows it as one null, not
  // as a struct of nulls.
  ASSERT_TRUE(s->AppendNull().has_value());
  auto out = Cast(**s->Finish(), to_type);
  ASSERT_TRUE(out.has_value()) << out.error().ToString();
  EXPECT_EQ((*out)->ToString(), "[{a: 1, b: 2.5}, null]");
}

TEST(CastTest, IdentitySharesAndUnsupportedFails) {
  ArrayPtr ints = I64({1, 2});
  auto same = Cast(*ints, int64());
  ASSERT_TRUE(same.has_value());
  // Compares pointers, not contents: a cast to the same type must hand back the same data without
  // copying.
  EXPECT_EQ((*same)->data(), ints->data());

  auto refused = Cast(*Texts({"a"}), struct_({field("x", int32())}));
  ASSERT_FALSE(refused.has_value());
  // The whole text is compared, so a change in how types are printed inside the message breaks
  // this test too.
  EXPECT_EQ(refused.error().ToString(),
            "Cast error: Casting from Utf8 to Struct([Field { name: \"x\", data_type: Int32, "
            "nullable: true }]) not supported");
  // One field cannot be matched with none, so a differing field count rules the cast out from the
  // types alone.
  EXPECT_FALSE(CanCast(*struct_({field("a", int32())}), *struct_({})));
}

TEST(CastTest, UnsafeModeFailsInsteadOfNulling) {
  // With safe off, one value that does not fit fails the whole cast. The 300 and "x" below are the
  // kind of input that the table above turns into nulls.
  CastOptions unsafe{.safe = false};
  EXPECT_FALSE(Cast(*I64({300}), int8(), unsafe).has_value());
  EXPECT_FALSE(Cast(*Texts({"x"}), int64(), unsafe).has_value());
  // A null already in the input is not a conversion failure, so it passes through in this mode as
  // well.
  auto fine = Cast(*I64({3, std::nullopt}), int8(), unsafe);
  ASSERT_TRUE(fine.has_value());
  EXPECT_EQ((*fine)->ToString(), "[3, null]");
}

}  // namespace
}  // namespace arrow
