// Builders of every IPC-carried type: each case builds [value, null, value]
// (or the type's nearest equivalent) and the shared checks verify layout,
// validation, rendering, slicing and equality.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "arrow/api.h"

namespace arrow {
namespace {

// Evaluates the expression once and keeps the result in _r, so a call with side effects such as
// Append runs a single time. ASSERT_TRUE returns from the enclosing function on failure, so the
// macro fits only functions returning void; the helpers that return an array use EXPECT_TRUE
// instead. The do/while wrapper makes it one statement, usable as the body of an unbraced for
// loop.
#define ASSERT_OK(expr)                                   \
  do {                                                    \
    auto _r = (expr);                                     \
    ASSERT_TRUE(_r.has_value()) << _r.error().ToString(); \
  } while (0)

// Takes the value out of a Result, recording a test failure with the error text if there is none.
// The check has to be EXPECT_TRUE because a fatal assertion cannot be used in a function that
// returns a value. The result is taken by value so that its content can be moved out.
template <typename T>
T Unwrap(Result<T> r) {
  EXPECT_TRUE(r.has_value()) << (r.has_value() ? "" : r.error().ToString());
  return std::move(r).value();
}

// One row of the table that drives the main test. The test calls build twice with 0 and once with
// 1, so build must create fresh builders on each call and give the same values for the same
// variant.
struct BuilderCase {
  std::string name;
  // Builds the array; `variant` 0 is the reference, 1 differs in the last value.
  std::function<ArrayPtr(int variant)> build;
  std::string rendered;  // ToString() of variant 0
  // Top-level null count expected of variant 0. One fits the [value, null, value] pattern; nulls
  // inside child arrays are not counted here, so the list, struct and map cases keep the default
  // although their children hold nulls too.
  int64_t nulls = 1;
};

// Builds [a, null, b], or [a, null, b2] for any variant other than 0. Callers name B and V
// explicitly, which lets plain literals such as 7 and braced values such as {1, 2} convert to the
// value type instead of taking part in deduction.
template <typename B, typename V>
ArrayPtr Simple(DataTypePtr type, V a, V b, V b2, int variant) {
  B builder(type);
  EXPECT_TRUE(builder.Append(a).has_value());
  EXPECT_TRUE(builder.AppendNull().has_value());
  EXPECT_TRUE(builder.Append(variant == 0 ? b : b2).has_value());
  return Unwrap(builder.Finish());
}

// Builds the table. A new case must give exactly three slots for variant 0, and its two variants
// must agree in slots 0 and 1 but differ from slot 2 on, because the main test compares Slice(0,
// 2) as equal and Slice(2) as unequal.
std::vector<BuilderCase> Cases() {
  std::vector<BuilderCase> cases;
  // A null column has no value to vary, so variant 1 differs in length: four slots against three.
  // The first two slots still match, and the tails have lengths 2 and 1.
  cases.push_back({"null",
                   [](int variant) {
                     NullBuilder b;
                     EXPECT_TRUE(b.AppendNulls(variant == 0 ? 3 : 4).has_value());
                     return Unwrap(b.Finish());
                   },
                   "[null, null, null]", 3});
  cases.push_back({"boolean",
                   [](int v) {
                     BooleanBuilder b;
                     EXPECT_TRUE(b.Append(true).has_value());
                     EXPECT_TRUE(b.AppendNull().has_value());
                     EXPECT_TRUE(b.Append(v == 0).has_value());
                     return Unwrap(b.Finish());
                   },
                   "[true, null, true]"});
  // In the integer cases the first value is negative for signed types, while the unsigned ones
  // start at or near the top of their range. A rendering with the wrong signedness would show: 255
  // in a uint8 column would print as -1.
  cases.push_back({"int8", [](int v) { return Simple<Int8Builder, int8_t>(int8(), -1, 7, 8, v); },
                   "[-1, null, 7]"});
  cases.push_back({"int16",
                   [](int v) { return Simple<Int16Builder, int16_t>(int16(), -300, 7, 8, v); },
                   "[-300, null, 7]"});
  cases.push_back({"int32",
                   [](int v) { return Simple<Int32Builder, int32_t>(int32(), -70000, 7, 8, v); },
                   "[-70000, null, 7]"});
  // INT64_MIN has no positive counterpart in int64_t, so a renderer that negates the value before
  // printing its digits would fail here.
  cases.push_back({"int64",
                   [](int v) { return Simple<Int64Builder, int64_t>(int64(), INT64_MIN, 7, 8, v); },
                   "[-9223372036854775808, null, 7]"});
  cases.push_back({"uint8",
                   [](int v) { return Simple<UInt8Builder, uint8_t>(uint8(), 255, 7, 8, v); },
                   "[255, null, 7]"});
  cases.push_back({"uint16",
                   [](int v) { return Simple<UInt16Builder, uint16_t>(uint16(), 65535, 7, 8, v); },
                   "[65535, null, 7]"});
  cases.push_back(
      {"uint32",
       [](int v) { return Simple<UInt32Builder, uint32_t>(uint32(), 4000000000u, 7, 8, v); },
       "[4000000000, null, 7]"});
  cases.push_back(
      {"uint64", [](int v) { return Simple<UInt64Builder, uint64_t>(uint64(), UINT64_MAX, 7, 8, v); },
       "[18446744073709551615, null, 7]"});
  // Values go in as raw 16-bit half-float patterns, not as numbers. The pattern 0x3c00 renders as
  // 1, and the pattern 1 is the smallest subnormal, 2 to the power -24, which renders as
  // 5.9604645e-08.
  cases.push_back({"float16",
                   [](int v) { return Simple<Float16Builder, uint16_t>(float16(), 0x3c00, 1, 2, v); },
                   "[1, null, 5.9604645e-08]"});
  cases.push_back({"float32",
                   [](int v) { return Simple<Float32Builder, float>(float32(), 1.5f, -2, 3, v); },
                   "[1.5, null, -2]"});
  cases.push_back({"float64",
                   [](int v) { return Simple<Float64Builder, double>(float64(), 0.1, -2, 3, v); },
                   "[0.1, null, -2]"});
  // Rendering shows the unscaled integer: 12345 at scale 2 prints as 12345, not as 123.45. The
  // decimal64 case expects the same.
  cases.push_back(
      {"decimal32",
       [](int v) { return Simple<Decimal32Builder, int32_t>(decimal32(9, 2), 12345, -1, 1, v); },
       "[12345, null, -1]"});
  cases.push_back(
      {"decimal64",
       [](int v) { return Simple<Decimal64Builder, int64_t>(decimal64(18, 2), 12345, -1, 1, v); },
       "[12345, null, -1]"});
  // The wide decimals render as their stored bytes in hex, lowest byte first. Thus 1 becomes 01
  // followed by fifteen zero bytes, and -1 has to be sign-extended across all sixteen bytes,
  // giving 32 f digits.
  cases.push_back({"decimal128",
                   [](int v) {
                     DecimalBuilder b(decimal128(38, 2));
                     EXPECT_TRUE(b.AppendInt(1).has_value());
                     EXPECT_TRUE(b.AppendNull().has_value());
                     EXPECT_TRUE(b.AppendInt(v == 0 ? -1 : -2).has_value());
                     return Unwrap(b.Finish());
                   },
                   "[0x01000000000000000000000000000000, null, "
                   "0xffffffffffffffffffffffffffffffff]"});
  // A 256-bit value is 32 bytes, hence 64 hex digits: 02 and 62 zeros for the first slot. The last
  // slot is a valid zero, whose bytes must still print as a value and not as null.
  cases.push_back({"decimal256",
                   [](int v) {
                     DecimalBuilder b(decimal256(76, 0));
                     EXPECT_TRUE(b.AppendInt(2).has_value());
                     EXPECT_TRUE(b.AppendNull().has_value());
                     EXPECT_TRUE(b.AppendInt(v == 0 ? 0 : 3).has_value());
                     return Unwrap(b.Finish());
                   },
                   "[0x02" + std::string(62, '0') + ", null, 0x" + std::string(64, '0') + "]"});
  // Dates, times, timestamps and durations render as the stored integer, without conversion to a
  // calendar or clock form.
  cases.push_back({"date32",
                   [](int v) { return Simple<Date32Builder, int32_t>(date32(), 19000, 1, 2, v); },
                   "[19000, null, 1]"});
  // The first value is one whole day in milliseconds. The last one, 1, is not a multiple of a day,
  // and the case still expects full validation to accept it.
  cases.push_back({"date64",
                   [](int v) { return Simple<Date64Builder, int64_t>(date64(), 86400000, 1, 2, v); },
                   "[86400000, null, 1]"});
  cases.push_back(
      {"time32",
       [](int v) { return Simple<Time32Builder, int32_t>(time32(TimeUnit::kMilli), 5, 6, 7, v); },
       "[5, null, 6]"});
  cases.push_back(
      {"time64",
       [](int v) { return Simple<Time64Builder, int64_t>(time64(TimeUnit::kNano), 5, 6, 7, v); },
       "[5, null, 6]"});
  // The negative value lies before the epoch and keeps its sign. The time zone belongs to the type
  // and leaves the rendered number unchanged.
  cases.push_back({"timestamp",
                   [](int v) {
                     return Simple<TimestampBuilder, int64_t>(timestamp(TimeUnit::kMicro, "UTC"),
                                                              -5, 6, 7, v);
                   },
                   "[-5, null, 6]"});
  cases.push_back({"duration",
                   [](int v) {
                     return Simple<DurationBuilder, int64_t>(duration(TimeUnit::kSecond), 5, 6, 7, v);
                   },
                   "[5, null, 6]"});
  cases.push_back({"interval_months",
                   [](int v) {
                     return Simple<MonthIntervalBuilder, int32_t>(interval_year_month(), 13, 1, 2, v);
                   },
                   "[13, null, 1]"});
  // The variants differ only in the second member, {3, 4} against {3, 5}, so a comparison that
  // looked at the days alone would wrongly find them equal.
  cases.push_back({"interval_day_time",
                   [](int v) {
                     return Simple<DayTimeIntervalBuilder, DayTimeInterval>(
                         interval_day_time(), {1, 2}, {3, 4}, {3, 5}, v);
                   },
                   "[1d2ms, null, 3d4ms]"});
  // As with the day-time interval, only the final member changes, 6 to 7 nanoseconds, so equality
  // has to cover all three parts.
  cases.push_back({"interval_month_day_nano",
                   [](int v) {
                     return Simple<MonthDayNanoIntervalBuilder, MonthDayNanoInterval>(
                         interval_month_day_nano(), {1, 2, 3}, {4, 5, 6}, {4, 5, 7}, v);
                   },
                   "[1M2d3ns, null, 4M5d6ns]"});
  // Each value has to be exactly two bytes wide. The string_view is made from a plain C string and
  // ends at the first zero byte, so the test bytes must be nonzero for the length to come out as
  // 2.
  cases.push_back({"fixed_size_binary",
                   [](int v) {
                     FixedSizeBinaryBuilder b(fixed_size_binary(2));
                     EXPECT_TRUE(b.Append(std::string_view("ab")).has_value());
                     EXPECT_TRUE(b.AppendNull().has_value());
                     EXPECT_TRUE(
                         b.Append(std::string_view(v == 0 ? "\x01\x02" : "\x01\x03")).has_value());
                     return Unwrap(b.Finish());
                   },
                   "[0x6162, null, 0x0102]"});
  // Returns a build function for any of the four variable-length builders. The pointer argument is
  // null and unused; it only lets the compiler deduce B. The returned lambda captures last by
  // value because it outlives this call. Variant 1 appends "!" to the last value, so the variants
  // differ in length as well as in bytes.
  auto text = []<typename B>(B*, std::string last) {
    return [last](int v) {
      B b;
      EXPECT_TRUE(b.Append(std::string_view("héllo")).has_value());
      EXPECT_TRUE(b.AppendNull().has_value());
      // The view may point into a temporary string, which lives until the end of this full
      // expression and so covers the Append call.
      EXPECT_TRUE(b.Append(std::string_view(v == 0 ? last : last + "!")).has_value());
      return Unwrap(b.Finish());
    };
  };
  // The é takes two bytes in UTF-8, c3 a9, so the five characters of héllo give six bytes of hex.
  // The binary cases print bytes where the utf8 cases print quoted text.
  cases.push_back(
      {"binary", text(static_cast<BinaryBuilder*>(nullptr), ""), "[0x68c3a96c6c6f, null, 0x]"});
  cases.push_back({"utf8", text(static_cast<StringBuilder*>(nullptr), "x"), "[\"héllo\", null, \"x\"]"});
  cases.push_back({"large_binary", text(static_cast<LargeBinaryBuilder*>(nullptr), "z"),
                   "[0x68c3a96c6c6f, null, 0x7a]"});
  cases.push_back({"large_utf8", text(static_cast<LargeStringBuilder*>(nullptr), ""),
                   "[\"héllo\", null, \"\"]"});
  // Append on the list builder opens a row, and values then added to the child belong to that row
  // until the next one is started. A null row takes no child values. Variant 0 leaves the last row
  // open without items, making it an empty list, and variant 1 puts a 3 in it.
  cases.push_back({"list",
                   [](int v) {
                     ListBuilder b(list(int32()), std::make_unique<Int32Builder>());
                     auto* items = b.value_builder_as<Int32Builder>();
                     EXPECT_TRUE(b.Append().has_value());
                     EXPECT_TRUE(items->Append(1).has_value());
                     EXPECT_TRUE(items->AppendNull().has_value());
                     EXPECT_TRUE(b.AppendNull().has_value());
                     EXPECT_TRUE(b.Append().has_value());
                     if (v == 1) {
                       EXPECT_TRUE(items->Append(3).has_value());
                     }
                     return Unwrap(b.Finish());
                   },
                   "[[1, null], null, []]"});
  // Same protocol as the list case, but with a string child, so the parent's offsets and the
  // child's own offsets are both exercised.
  cases.push_back({"large_list",
                   [](int v) {
                     LargeListBuilder b(large_list(utf8()), std::make_unique<StringBuilder>());
                     auto* items = b.value_builder_as<StringBuilder>();
                     EXPECT_TRUE(b.Append().has_value());
                     EXPECT_TRUE(items->Append(std::string_view("a")).has_value());
                     EXPECT_TRUE(b.AppendNull().has_value());
                     EXPECT_TRUE(b.Append().has_value());
                     EXPECT_TRUE(items->Append(std::string_view(v == 0 ? "b" : "c")).has_value());
                     return Unwrap(b.Finish());
                   },
                   "[[\"a\"], null, [\"b\"]]"});
  // Row i of a fixed-size list starts at child slot i * 2, so the third row is read from slots 4
  // and 5. The test adds no items for the null row; AppendNull has to account for its two child
  // slots, or 3 and 4 would be read from the wrong place.
  cases.push_back({"fixed_size_list",
                   [](int v) {
                     FixedSizeListBuilder b(fixed_size_list(int16(), 2),
                                            std::make_unique<Int16Builder>());
                     auto* items = b.value_builder_as<Int16Builder>();
                     EXPECT_TRUE(b.Append().has_value());
                     EXPECT_TRUE(items->Append(1).has_value());
                     EXPECT_TRUE(items->Append(2).has_value());
                     EXPECT_TRUE(b.AppendNull().has_value());
                     EXPECT_TRUE(b.Append().has_value());
                     EXPECT_TRUE(items->Append(3).has_value());
                     EXPECT_TRUE(items->Append(v == 0 ? 4 : 5).has_value());
                     return Unwrap(b.Finish());
                   },
                   "[[1, 2], null, [3, 4]]"});
  // After each Append the caller adds one value to each child; after AppendNull on the struct it
  // adds none. Field a is declared non-nullable, yet the null row must pass validation, since the
  // missing value is hidden by its null parent. The last row shows the reverse: a valid struct
  // holding a null b.
  cases.push_back({"struct",
                   [](int v) {
                     auto type = struct_({field("a", int32(), false), field("b", utf8())});
                     auto b = Unwrap(MakeBuilder(type));
                     auto* s = static_cast<StructBuilder*>(b.get());
                     EXPECT_TRUE(s->Append().has_value());
                     EXPECT_TRUE(s->child_as<Int32Builder>(0)->Append(1).has_value());
                     EXPECT_TRUE(
                         s->child_as<StringBuilder>(1)->Append(std::string_view("x")).has_value());
                     EXPECT_TRUE(s->AppendNull().has_value());
                     EXPECT_TRUE(s->Append().has_value());
                     EXPECT_TRUE(s->child_as<Int32Builder>(0)->Append(v == 0 ? 2 : 3).has_value());
                     EXPECT_TRUE(s->child_as<StringBuilder>(1)->AppendNull().has_value());
                     return Unwrap(s->Finish());
                   },
                   "[{a: 1, b: \"x\"}, null, {a: 2, b: null}]"});
  // Keys and items are separate builders that must advance together, one item for each key. The
  // null sits in an item, not in a key. Entries render as key and value pairs, and the final row
  // is empty in variant 0 but holds one entry in variant 1.
  cases.push_back({"map",
                   [](int v) {
                     MapBuilder b(map(utf8(), int64()), std::make_unique<StringBuilder>(),
                                  std::make_unique<Int64Builder>());
                     auto* keys = b.key_builder_as<StringBuilder>();
                     auto* items = b.item_builder_as<Int64Builder>();
                     EXPECT_TRUE(b.Append().has_value());
                     EXPECT_TRUE(keys->Append(std::string_view("k")).has_value());
                     EXPECT_TRUE(items->Append(1).has_value());
                     EXPECT_TRUE(keys->Append(std::string_view("n")).has_value());
                     EXPECT_TRUE(items->AppendNull().has_value());
                     EXPECT_TRUE(b.AppendNull().has_value());
                     EXPECT_TRUE(b.Append().has_value());
                     if (v == 1) {
                       EXPECT_TRUE(keys->Append(std::string_view("k")).has_value());
                       EXPECT_TRUE(items->Append(1).has_value());
                     }
                     return Unwrap(b.Finish());
                   },
                   "[[{key: \"k\", value: 1}, {key: \"n\", value: null}], null, []]"});
  // Shared by the sparse and dense cases, which must render alike despite their different layouts.
  // The type ids are 3 and 7 instead of 0 and 1, so code that confuses a type id with a child
  // position fails.
  auto union_case = [](bool dense) {
    return [dense](int v) {
      std::vector<FieldPtr> fields = {field("i", int32()), field("s", utf8())};
      auto type = dense ? dense_union(fields, {3, 7}) : sparse_union(fields, {3, 7});
      auto b = Unwrap(MakeBuilder(type));
      auto* u = static_cast<UnionBuilder*>(b.get());
      // Append records the type id of the slot; the value then goes to the child found by that
      // same id, in a separate call.
      EXPECT_TRUE(u->Append(7).has_value());
      EXPECT_TRUE(
          static_cast<StringBuilder*>(u->child_for(7))->Append(std::string_view("s")).has_value());
      // The caller names no id for a null. The expected rendering 3:null shows that it goes to the
      // first field.
      EXPECT_TRUE(u->AppendNull().has_value());
      EXPECT_TRUE(u->Append(3).has_value());
      EXPECT_TRUE(static_cast<Int32Builder*>(u->child_for(3))->Append(v == 0 ? 9 : 8).has_value());
      // Id 5 is not declared by the type. The refused call must leave no trace, since the finished
      // array is still expected to have three slots.
      EXPECT_FALSE(u->Append(5).has_value());
      return Unwrap(u->Finish());
    };
  };
  // Unions have no validity bitmap: the null lives in the child.
  cases.push_back({"sparse_union", union_case(false), "[7:\"s\", 3:null, 3:9]", 0});
  cases.push_back({"dense_union", union_case(true), "[7:\"s\", 3:null, 3:9]", 0});
  // Crosses four key types with two value types, giving eight cases. Variant 0 adds "a" twice, so
  // both slots share one key, while variant 1 needs a second dictionary entry. The rendering shows
  // the looked-up values, not the keys.
  for (auto index : {int8(), int16(), int32(), int64()}) {
    for (auto value : {utf8(), binary()}) {
      // The same byte prints as "a" in a text dictionary and as 0x61 in a binary one.
      const bool text_values = value->id() == TypeId::kUtf8;
      cases.push_back({"dictionary_" + index->ToString() + "_" + value->ToString(),
                       [index, value](int v) {
                         DictionaryBuilder b(dictionary(index, value));
                         EXPECT_TRUE(b.Append(std::string_view("a")).has_value());
                         EXPECT_TRUE(b.AppendNull().has_value());
                         EXPECT_TRUE(b.Append(std::string_view(v == 0 ? "a" : "b")).has_value());
                         return Unwrap(b.Finish());
                       },
                       text_values ? "[\"a\", null, \"a\"]" : "[0x61, null, 0x61]"});
    }
  }
  return cases;
}

// Runs each case through validation, rendering, equality, slicing, the empty array and all-null
// arrays. A failure in ASSERT_OK ends the whole test, so later cases are then not run; a failed
// EXPECT lets the loop go on.
TEST(BuilderTest, EveryTypeBuildsValidatesSlicesAndCompares) {
  for (const BuilderCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    ArrayPtr a = c.build(0);
    // Built separately so that equality is tested between two arrays from different builders, not
    // between an array and itself.
    ArrayPtr again = c.build(0);
    ArrayPtr other = c.build(1);
    ASSERT_OK(ValidateFull(*a->data()));
    ASSERT_OK(ValidateFull(*other->data()));
    EXPECT_EQ(a->length(), 3);
    EXPECT_EQ(a->null_count(), c.nulls);
    EXPECT_EQ(a->ToString(), c.rendered);
    EXPECT_TRUE(a->Equals(*again));
    EXPECT_FALSE(a->Equals(*other));

    // Slices share buffers, respect the offset and compare logically.
    ArrayPtr head = a->Slice(0, 2);
    // The variants agree in their first two slots. In the dictionary cases the dictionaries
    // differ, ["a"] against ["a", "b"], and the slices must still be equal because the slots
    // resolve to the same values.
    ArrayPtr head_other = other->Slice(0, 2);
    ASSERT_OK(ValidateFull(*head->data()));
    EXPECT_EQ(head->length(), 2);
    EXPECT_TRUE(head->Equals(*head_other)) << head->ToString() << " vs " << head_other->ToString();
    // Without a length the slice runs to the end of the array, leaving just the slot in which the
    // variants differ.
    ArrayPtr tail = a->Slice(2);
    ASSERT_OK(ValidateFull(*tail->data()));
    EXPECT_EQ(tail->length(), 1);
    EXPECT_FALSE(tail->Equals(*other->Slice(2)));
    // Slot 1 is the null in each case, so this compares nulls at a nonzero offset.
    EXPECT_TRUE(a->Slice(1, 1)->Equals(*again->Slice(1, 1)));
    // Out-of-range slices clamp instead of reading past the end.
    EXPECT_EQ(a->Slice(2, 100)->length(), 1);
    // An offset beyond the end gives an empty slice. The offset 3 used further down equals the
    // length and is empty as well.
    EXPECT_EQ(a->Slice(50, 2)->length(), 0);

    // The empty array of the same type is valid and equal to a zero-length slice.
    ArrayPtr empty = Unwrap(MakeEmptyArray(a->type()));
    ASSERT_OK(ValidateFull(*empty->data()));
    EXPECT_TRUE(empty->Equals(*a->Slice(3, 0)));

    // All-null arrays, cut from one allocation, match what the builder
    // appends for nulls.
    for (const int64_t length : {0, 2, 65}) {
      // Length 0 covers the empty result, and 65 needs one bit more than a 64-bit bitmap word
      // holds, so a bitmap sized in whole words or bytes must round up.
      ArrayPtr all_null = Unwrap(MakeArrayOfNull(a->type(), length));
      ASSERT_OK(ValidateFull(*all_null->data()));
      EXPECT_EQ(all_null->length(), length);
      EXPECT_EQ(all_null->null_count(),
                a->type_id() == TypeId::kSparseUnion || a->type_id() == TypeId::kDenseUnion ? 0 : length);
      ArrayBuilderPtr builder = Unwrap(MakeBuilder(a->type()));
      ASSERT_OK(builder->AppendNulls(length));
      ArrayPtr built = Unwrap(builder->Finish());
      EXPECT_TRUE(all_null->Equals(*built))
          << length << ": " << all_null->ToString() << " vs " << built->ToString();
      // Equality is logical and can hold between different layouts, so the number of buffers and
      // children is compared separately.
      EXPECT_EQ(all_null->data()->buffers.size(), built->data()->buffers.size());
      EXPECT_EQ(all_null->data()->children.size(), built->data()->children.size());
      // Child lengths depend on the parent type: 65 null rows of a fixed-size list of width 2 need
      // 130 child slots, while a null row of an ordinary list needs none. Both ways of making
      // nulls must agree on this.
      for (size_t k = 0; k < built->data()->children.size(); ++k) {
        EXPECT_EQ(all_null->data()->children[k]->length, built->data()->children[k]->length);
        EXPECT_EQ(all_null->data()->children[k]->null_count, built->data()->children[k]->null_count);
      }
    }
  }
}

// Calls MakeArrayOfNull with an explicit byte limit, the argument the test above leaves at its
// default. Requests over the limit must fail with a message naming the type, the slot count and
// the limit.
TEST(BuilderTest, AllNullArraysAreSizedBeforeTheyAreAllocated) {
  // A row of Null costs nothing; its cast to another type costs that type's
  // slots, checked before any byte is allocated.
  const int64_t huge = int64_t{1} << 40;
  struct Case {
    DataTypePtr type;
    int64_t length;
    // Limit on the total size, validity included. For 1000 int32 slots the values take 4000 bytes
    // and the bitmap 125, together 4125: too much for 4096, but within 4096 + 192.
    int64_t max_bytes;
    std::string error;  // empty: built
  };
  // The large sizes also test the arithmetic. The fixed-size list asks for 2^40 rows of 2^30
  // items, or 2^70 child slots, which does not fit in int64_t; a product that wrapped round could
  // look small and pass. The LargeUtf8 length is the int64_t maximum, so even adding one for the
  // extra offset would overflow. The null column must succeed with a limit of 0 bytes.
  const Case cases[] = {
      {binary(), huge, int64_t{1} << 32,
       "Memory error: an all-null Binary array of 1099511627776 slots needs more than 4294967296 bytes"},
      {struct_({field("a", int64()), field("b", fixed_size_binary(1 << 20), false)}),
       int64_t{1} << 30, int64_t{1} << 32,
       R"(Memory error: an all-null Struct([Field { name: "a", data_type: Int64, nullable: true }, Field { name: "b", data_type: FixedSizeBinary(1048576), nullable: false }]) array of 1073741824 slots needs more than 4294967296 bytes)"},
      {fixed_size_list(field("item", int8()), 1 << 30), int64_t{1} << 40, kMaxAllocationSize,
       R"(Memory error: an all-null FixedSizeList(Field { name: "item", data_type: Int8, nullable: true }, 1073741824) array of 1099511627776 slots needs more than 72057594037927936 bytes)"},
      {large_utf8(), std::numeric_limits<int64_t>::max(), kMaxAllocationSize,
       "Memory error: an all-null LargeUtf8 array of 9223372036854775807 slots needs more than 72057594037927936 bytes"},
      {null(), huge, 0, ""},
      {int32(), 1000, 4096 + 192, ""},
      {int32(), 1000, 4096,
       "Memory error: an all-null Int32 array of 1000 slots needs more than 4096 bytes"},
  };
  for (const Case& c : cases) {
    auto made = MakeArrayOfNull(c.type, c.length, c.max_bytes);
    if (c.error.empty()) {
      ASSERT_OK(made);
      EXPECT_EQ((*made)->length(), c.length);
      // Holds for the types built here, null and int32. A union would report 0, because its nulls
      // are counted in the children.
      EXPECT_EQ((*made)->null_count(), c.length);
    } else {
      ASSERT_FALSE(made.has_value()) << c.type->ToString();
      EXPECT_EQ(made.error().ToString(), c.error);
    }
  }
}

// These types can be made empty but have no builder, which is why they are missing from the case
// table and are checked here through MakeEmptyArray alone.
TEST(BuilderTest, ViewAndRunEndTypesHaveEmptyArrays) {
  for (const DataTypePtr& type :
       {binary_view(), utf8_view(), list_view(field("item", int32())),
        large_list_view(field("item", int32())), run_end_encoded(int32(), utf8())}) {
    SCOPED_TRACE(type->ToString());
    ArrayPtr empty = Unwrap(MakeEmptyArray(type));
    ASSERT_OK(ValidateFull(*empty->data()));
    EXPECT_EQ(empty->length(), 0);
    EXPECT_FALSE(MakeBuilder(type).has_value());
  }
}

// Three misuses that must come back as errors: a value of the wrong width, more distinct values
// than the key type can number, and a struct row without its child value.
TEST(BuilderTest, WrongWidthAndKeyOverflowAreErrors) {
  FixedSizeBinaryBuilder fsb(fixed_size_binary(4));
  // Three bytes for a width of four; the value must be refused, not padded.
  auto wrong = fsb.Append(std::string_view("abc"));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind(), ErrorKind::kInvalidArgument);

  DictionaryBuilder dict(dictionary(int8(), utf8()));
  // Keys are signed, so int8 offers 0 to 127. These 128 distinct strings use them all, and the
  // next new value would need key 128.
  for (int i = 0; i < 128; ++i) ASSERT_OK(dict.Append(std::to_string(i)));
  ASSERT_OK(dict.Append(std::string_view("5")));  // existing value: no new key
  auto overflow = dict.Append(std::string_view("new"));
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error().ToString(), "Dictionary key bigger than the key type");

  // The lambda is called on the spot to build the vector of child builders that the constructor
  // takes.
  StructBuilder incomplete(struct_({field("a", int32())}), [] {
    std::vector<ArrayBuilderPtr> c;
    c.push_back(std::make_unique<Int32Builder>());
    return c;
  }());
  ASSERT_OK(incomplete.Append());  // no child value appended
  // The struct has one row and its child none. Append cannot detect this, because child values are
  // added after it, so the mismatch is reported when the array is finished.
  EXPECT_FALSE(incomplete.Finish().has_value());
}

// Typed views must add the array's offset to each index, so they are read here through slices that
// do not start at 0.
TEST(BuilderTest, TypedViewsReadValuesAcrossOffsets) {
  Int64Builder ints;
  for (int64_t v : {10, 20, 30, 40}) ASSERT_OK(ints.Append(v));
  // Keeps [20, 30] out of [10, 20, 30, 40]. Index 0 of the view therefore has to read stored slot
  // 1.
  ArrayPtr sliced = Unwrap(ints.Finish())->Slice(1, 2);
  // Is tells whether the array's type matches the view; Int32Array must refuse the same data.
  ASSERT_TRUE(Int64Array::Is(*sliced));
  EXPECT_FALSE(Int32Array::Is(*sliced));
  EXPECT_EQ(Int64Array(*sliced).Value(0), 20);
  EXPECT_EQ(Int64Array(*sliced).Value(1), 30);

  ListBuilder lists(list(utf8()), std::make_unique<StringBuilder>());
  auto* items = lists.value_builder_as<StringBuilder>();
  // The first row spells out its type so that the braced list has a known element type for the
  // rows after it.
  for (std::vector<std::string> row : {std::vector<std::string>{"a"}, {"b", "c"}, {}}) {
    ASSERT_OK(lists.Append());
    for (auto& s : row) ASSERT_OK(items->Append(std::string_view(s)));
  }
  // Drops the row ["a"], so view row 0 is the stored row ["b", "c"] and view row 1 is the empty
  // one. The child is not sliced along with the parent, and the offsets lead to the right items.
  ArrayPtr list_slice = Unwrap(lists.Finish())->Slice(1);
  ListArray view(*list_slice);
  EXPECT_EQ(view.value_length(0), 2);
  EXPECT_EQ(view.value_slice(0)->ToString(), "[\"b\", \"c\"]");
  EXPECT_EQ(view.value_length(1), 0);

  DictionaryBuilder dict(dictionary(int16(), utf8()));
  for (auto s : {"x", "y", "x"}) ASSERT_OK(dict.Append(std::string_view(s)));
  ArrayPtr d = Unwrap(dict.Finish());
  // For dictionaries the check also takes the key type, as int16 keys read as int32 would be
  // wrong.
  ASSERT_TRUE(DictionaryArray::Is(*d, TypeId::kInt16));
  EXPECT_FALSE(DictionaryArray::Is(*d, TypeId::kInt32));
  DictionaryArray dv(*d);
  // Values get keys in order of first appearance: x is 0, y is 1, and the second x reuses 0.
  EXPECT_EQ(dv.GetIndex(2), 0);
  EXPECT_EQ(dv.dictionary()->ToString(), "[\"x\", \"y\"]");
  EXPECT_EQ(dv.indices()->ToString(), "[0, 1, 0]");
}

// Reads doubles from an odd address. Loading them through a plain double pointer would be
// undefined behaviour, so reading a value has to tolerate any alignment.
TEST(BuilderTest, NumericValuesAreReadFromMisalignedMemory) {
  // An IPC body may place a buffer at any 8-byte (or worse) boundary.
  alignas(8) uint8_t raw[1 + 2 * sizeof(double)] = {};
  const double values[2] = {1.25, -3.5};
  // The array is aligned to 8, so raw + 1 is certain to be misaligned. The bytes go in through
  // memcpy because storing a double there directly would have the same alignment problem as
  // reading it.
  std::memcpy(raw + 1, values, sizeof values);
  BufferPtr misaligned = Buffer::Wrap(nullptr, raw + 1, sizeof values);
  // A null first buffer stands for a missing validity bitmap, meaning that no slot is null.
  ArrayPtr a = MakeArray(ArrayData::Make(float64(), 2, {nullptr, misaligned}));
  ASSERT_OK(ValidateFull(*a->data()));
  EXPECT_EQ(Float64Array(*a).Value(1), -3.5);
}

}  // namespace
}  // namespace arrow

namespace arrow {
namespace {

// Equality must depend on logical content alone. The first pair differs in the bytes under a null,
// the second in where the list's child data begins.
TEST(EqualityTest, BytesUnderNullsAndPhysicalOffsetsDoNotMatter) {
  // [1, null] stored with garbage under the null, against [1, null] built
  // normally; and a list whose child starts at an offset.
  const int32_t raw[] = {1, 12345};
  // Validity bits run from the lowest up: bit 0 marks slot 0 as valid, and the clear bit 1 makes
  // slot 1 null, hiding the 12345 stored there.
  const uint8_t validity = 0b01;
  ArrayPtr garbage = MakeArray(ArrayData::Make(
      int32(), 2, {*Buffer::CopyOf(&validity, 1), *Buffer::CopyOf(raw, sizeof raw)}, 1));
  Int32Builder b;
  ASSERT_TRUE(b.Append(1).has_value());
  ASSERT_TRUE(b.AppendNull().has_value());
  ArrayPtr clean = *b.Finish();
  EXPECT_TRUE(garbage->Equals(*clean));

  Int32Builder child;
  for (int v : {9, 9, 4, 5}) ASSERT_TRUE(child.Append(v).has_value());
  // The child is the last two values of [9, 9, 4, 5], so it carries an offset of 2 into its
  // buffer.
  ArrayDataPtr shifted_child = (*child.Finish())->data()->Slice(2, 2);
  // List offsets count from the start of the sliced child, not of its buffer. The row 0 to 2 is
  // therefore [4, 5]; ignoring the child's offset would give [9, 9].
  const int32_t offsets[] = {0, 2};
  ArrayPtr shifted = MakeArray(ArrayData::Make(
      list(int32()), 1, {nullptr, *Buffer::CopyOf(offsets, sizeof offsets)}, 0, 0, {shifted_child}));
  ListBuilder lb(list(int32()), std::make_unique<Int32Builder>());
  ASSERT_TRUE(lb.Append().has_value());
  ASSERT_TRUE(lb.value_builder_as<Int32Builder>()->Append(4).has_value());
  ASSERT_TRUE(lb.value_builder_as<Int32Builder>()->Append(5).has_value());
  EXPECT_TRUE(shifted->Equals(**lb.Finish()));
  // Rendering must apply the child's offset in the same way as the comparison.
  EXPECT_EQ(shifted->ToString(), "[[4, 5]]");
}

// Columns that hold far more rows than bytes: a comparison walks what they
// hold, so it ends at once however many rows they declare.
TEST(EqualityTest, RowsWithoutBytesOfTheirOwnCompareWithoutWalkingThem) {
  // Far too many rows to visit one by one, so a comparison or validation that loops over rows
  // shows up as a test that does not finish.
  constexpr int64_t kHuge = int64_t{1} << 62;
  // A null column has no buffers, and its null count equals its row count.
  auto null_column = [](int64_t rows) { return ArrayData::Make(null(), rows, {}, rows); };
  // Run ends are stored as int64, eight bytes apiece. Each is the logical row just after its run,
  // so {3, n} means rows 0 to 2 and then 3 to n - 1.
  auto run_ends = [](std::vector<int64_t> ends) {
    return ArrayData::Make(
        int64(), static_cast<int64_t>(ends.size()),
        {nullptr, *Buffer::CopyOf(ends.data(), static_cast<int64_t>(ends.size() * 8))});
  };
  auto ints = [](std::vector<int32_t> values) {
    return ArrayData::Make(
        int32(), static_cast<int64_t>(values.size()),
        {nullptr, *Buffer::CopyOf(values.data(), static_cast<int64_t>(values.size() * 4))});
  };
  // Makes a run-end encoded array with rows logical slots. The offset counts logical rows and the
  // children stay unsliced: with offset 5 and a single end at kHuge, kHuge - 5 rows remain, equal
  // to an unsliced array whose run ends at kHuge - 5.
  auto runs = [&](int64_t rows, std::vector<int64_t> ends, std::vector<int32_t> values,
                  int64_t offset = 0) {
    return ArrayData::Make(run_end_encoded(int64(), int32()), rows, {}, 0, offset,
                           {run_ends(std::move(ends)), ints(std::move(values))});
  };
  // One byte of validity, lowest bit first: 0b101 makes row 1 null and 0b011 makes row 2 null.
  // Both have a null count of 1, so comparing counts alone would not tell them apart.
  auto bits = [](uint8_t byte) { return *Buffer::CopyOf(&byte, 1); };
  const auto empty_struct = struct_({});
  const auto struct_of_nulls = struct_({field("n", null())});
  struct Case {
    const char* name;
    ArrayDataPtr a;
    ArrayDataPtr b;
    bool equal;
  };
  // Runs cut at 3 and at kHuge - 1 meet in just three stretches, which is all a comparison needs
  // to visit; in the differing pair only the very last row disagrees. In the final case the second
  // list starts at row offset 1, which skips the child values 0 and 0, so its rows are [1, 2] and
  // [3, 5] against [1, 2] and [3, 4].
  const Case cases[] = {
      {"null", null_column(kHuge), null_column(kHuge), true},
      {"empty struct", ArrayData::Make(empty_struct, kHuge, {nullptr}),
       ArrayData::Make(empty_struct, kHuge, {nullptr}), true},
      {"struct of a null column",
       ArrayData::Make(struct_of_nulls, kHuge, {nullptr}, 0, 0, {null_column(kHuge)}),
       ArrayData::Make(struct_of_nulls, kHuge, {nullptr}, 0, 0, {null_column(kHuge)}), true},
      {"fixed-size lists of nothing",
       ArrayData::Make(fixed_size_list(int32(), 0), kHuge, {nullptr}, 0, 0, {ints({})}),
       ArrayData::Make(fixed_size_list(int32(), 0), kHuge, {nullptr}, 0, 0, {ints({})}), true},
      {"one run", runs(kHuge, {kHuge}, {7}), runs(kHuge, {kHuge}, {7}), true},
      {"runs cut differently", runs(kHuge, {3, kHuge}, {7, 7}),
       runs(kHuge, {kHuge - 1, kHuge}, {7, 7}), true},
      {"one run against a sliced one", runs(kHuge - 5, {kHuge - 5}, {7}),
       runs(kHuge - 5, {kHuge}, {7}, 5), true},
      {"a last run that differs", runs(kHuge, {3, kHuge}, {7, 7}),
       runs(kHuge, {kHuge - 1, kHuge}, {7, 8}), false},
      {"struct of runs that differ",
       ArrayData::Make(struct_({field("r", run_end_encoded(int64(), int32()))}), kHuge, {nullptr},
                       0, 0, {runs(kHuge, {kHuge}, {1})}),
       ArrayData::Make(struct_({field("r", run_end_encoded(int64(), int32()))}), kHuge, {nullptr},
                       0, 0, {runs(kHuge, {kHuge}, {2})}),
       false},
      // With a bitmap each row has a bit of its own: compared row by row.
      {"struct with nulls", ArrayData::Make(empty_struct, 3, {bits(0b101)}, 1),
       ArrayData::Make(empty_struct, 3, {bits(0b011)}, 1), false},
      {"fixed-size lists with nulls",
       ArrayData::Make(fixed_size_list(int32(), 0), 2, {bits(0b10)}, 1, 0, {ints({})}),
       ArrayData::Make(fixed_size_list(int32(), 0), 2, {bits(0b10)}, 1, 0, {ints({})}), true},
      {"fixed-size lists of values",
       ArrayData::Make(fixed_size_list(int32(), 2), 2, {nullptr}, 0, 0, {ints({1, 2, 3, 4})}),
       ArrayData::Make(fixed_size_list(int32(), 2), 2, {nullptr}, 0, 1, {ints({0, 0, 1, 2, 3, 5})}),
       false},
  };
  for (const Case& c : cases) {
    // Both inputs are validated first, so an unequal result cannot come from a badly formed array.
    // This also requires full validation to finish quickly on kHuge rows. The second call, which
    // fetches the error text, is evaluated only when the assertion fails.
    ASSERT_TRUE(ValidateFull(*c.a).has_value())
        << c.name << ": " << ValidateFull(*c.a).error().ToString();
    ASSERT_TRUE(ValidateFull(*c.b).has_value())
        << c.name << ": " << ValidateFull(*c.b).error().ToString();
    EXPECT_EQ(MakeArray(c.a)->Equals(*MakeArray(c.b)), c.equal) << c.name;
  }
}

}  // namespace
}  // namespace arrow
