// TazuArrow conversions: accepted kinds and tolerances, exact refusal
// messages, singletons, and broken read contracts reported as errors.
#include <gtest/gtest.h>

#include <cstring>

#include "arrow/api.h"
#include "tazu_rpc/arrow_type.h"

namespace tazu_rpc::arrow_type {
namespace {

using arrow::ArrayPtr;

// Runs the values through builder B and returns the finished array. The element type V comes from
// the vector, so callers spell it out to match what the builder's Append takes. A failed Append is
// recorded without stopping the loop, so the array may then be shorter than the input.
template <typename B, typename V>
ArrayPtr Build(std::vector<V> values, arrow::DataTypePtr type = nullptr) {
  // The choice has to be made at compile time: in a plain if, make_unique<B>() would also have to
  // compile for builders without a default constructor. Those builders receive whatever type was
  // passed, so a caller using one must supply it, as the fixed-size binary case does with its
  // width.
  std::unique_ptr<B> b;
  if constexpr (std::is_default_constructible_v<B>) {
    b = type ? std::make_unique<B>(type) : std::make_unique<B>();
  } else {
    b = std::make_unique<B>(type);
  }
  // Binding to const V& also works for std::vector<bool>, whose proxy elements convert to a
  // temporary bool that lives for the iteration.
  for (const V& v : values) EXPECT_TRUE(b->Append(v).has_value());
  return *b->Finish();
}

ArrayPtr Texts(std::vector<std::string_view> values) { return Build<arrow::StringBuilder>(values); }

// A dictionary array with exactly these keys (no re-encoding).
template <typename K>
ArrayPtr Dictionary(arrow::DataTypePtr index_type, std::vector<K> keys, ArrayPtr values) {
  // The keys are copied byte for byte, so a test can store a key such as 3 or -1 that no
  // three-entry dictionary can resolve. K must have the same width as index_type, because the
  // buffer is sized by sizeof(K) and nothing here compares the two.
  auto buffer = *arrow::Buffer::CopyOf(keys.data(), static_cast<int64_t>(keys.size() * sizeof(K)));
  // The leading null buffer is the validity bitmap; leaving it out means that no row is null.
  return arrow::MakeArray(arrow::ArrayData::Make(arrow::dictionary(index_type, values->type()),
                                                 static_cast<int64_t>(keys.size()),
                                                 {nullptr, buffer}, 0, 0, {}, values->data()));
}

// A List<child_field> array from 32-bit offsets over a child array.
ArrayPtr List(std::vector<int32_t> offsets, ArrayPtr child, arrow::FieldPtr child_field = nullptr) {
  // The fallback name "item" is the one that the singleton test expects from arrow_data_type().
  if (!child_field) child_field = arrow::field("item", child->type());
  auto buffer = *arrow::Buffer::CopyOf(offsets.data(), static_cast<int64_t>(offsets.size() * 4));
  // Rows lie between neighbouring offsets, so there is one row fewer than offsets: {0, 2, 3} gives
  // two rows, covering child elements [0, 2) and [2, 3). At least one offset is required, or the
  // length would be -1. The offsets are not validated here, which lets tests pass decreasing or
  // overlong ranges.
  return arrow::MakeArray(arrow::ArrayData::Make(arrow::list(child_field),
                                                 static_cast<int64_t>(offsets.size()) - 1,
                                                 {nullptr, buffer}, 0, 0, {child->data()}));
}

template <typename T>
void ExpectError(const Result<T>& r, std::string_view type, std::string_view message) {
  // A fatal assertion, since error() may not be read on a result that holds a value. It returns
  // from this helper only; the calling test goes on.
  ASSERT_FALSE(r.has_value());
  // Only the type and message are set.
  EXPECT_EQ(r.error(), RpcError::New(type, message)) << r.error().DebugString();
}

TEST(TazuArrowTest, NumbersAndBooleans) {
  // 2.25 and 1.5 are exact in binary floating point, so plain equality holds, even after widening
  // from float.
  EXPECT_EQ(*TazuArrow<double>::read(*Build<arrow::Float64Builder>(std::vector<double>{2.25}), 0), 2.25);
  EXPECT_EQ(*TazuArrow<double>::read(*Build<arrow::Float32Builder>(std::vector<float>{1.5f}), 0), 1.5);
  EXPECT_EQ(*TazuArrow<int64_t>::read(*Build<arrow::Int64Builder>(std::vector<int64_t>{INT64_MIN}), 0),
            INT64_MIN);
  EXPECT_EQ(*TazuArrow<int64_t>::read(*Build<arrow::Int32Builder>(std::vector<int32_t>{-7}), 0), -7);
  EXPECT_EQ(*TazuArrow<bool>::read(*Build<arrow::BooleanBuilder>(std::vector<bool>{true, false}), 1),
            false);

  const std::string f64 = "expected Float64/Float32 array";
  const std::string i64 = "expected Int64/Int32 array";
  ExpectError(TazuArrow<double>::read(*Build<arrow::Int64Builder>(std::vector<int64_t>{1}), 0),
              "TypeError", f64);
  // The half-float builder takes raw 16-bit patterns, hence uint16_t values.
  ExpectError(TazuArrow<double>::read(*Build<arrow::Float16Builder>(std::vector<uint16_t>{0}), 0),
              "TypeError", f64);
  ExpectError(TazuArrow<int64_t>::read(*Build<arrow::Int16Builder>(std::vector<int16_t>{1}), 0),
              "TypeError", i64);
  ExpectError(TazuArrow<int64_t>::read(*Build<arrow::UInt64Builder>(std::vector<uint64_t>{1}), 0),
              "TypeError", i64);
  // A timestamp is stored as int64 but is not an Int64 array.
  ExpectError(TazuArrow<int64_t>::read(
                  *Build<arrow::TimestampBuilder>(std::vector<int64_t>{1},
                                                  arrow::timestamp(arrow::TimeUnit::kSecond)),
                  0),
              "TypeError", i64);
  ExpectError(TazuArrow<bool>::read(*Build<arrow::Int8Builder>(std::vector<int8_t>{1}), 0),
              "TypeError", "expected Boolean array");
}

TEST(TazuArrowTest, BytesAcceptOnlyBinary) {
  // The explicit length keeps the leading zero byte; built from the bare literal, the string would
  // be empty.
  const std::string raw("\x00\xff", 2);
  ArrayPtr binary = Build<arrow::BinaryBuilder>(std::vector<std::string_view>{"", raw});
  EXPECT_EQ(*TazuArrow<Bytes>::read(*binary, 0), Bytes{});
  EXPECT_EQ(*TazuArrow<Bytes>::read(*binary, 1), (Bytes{0x00, 0xff}));

  // Utf8 has the same offsets-and-data layout as Binary, so its refusal shows that the declared
  // type decides, not the storage.
  const std::vector<ArrayPtr> refused = {
      Build<arrow::LargeBinaryBuilder>(std::vector<std::string_view>{"x"}),
      Build<arrow::FixedSizeBinaryBuilder>(std::vector<std::string_view>{"x"},
                                           arrow::fixed_size_binary(1)),
      Texts({"x"}),
  };
  for (const ArrayPtr& a : refused) {
    ExpectError(TazuArrow<Bytes>::read(*a, 0), "TypeError", "expected Binary array");
  }
}

TEST(TazuArrowTest, TextAcceptsUtf8AndTwoDictionaryForms) {
  EXPECT_EQ(*TazuArrow<std::string>::read(*Texts({"a", "héllo"}), 1), "héllo");
  ArrayPtr abc = Texts({"a", "b", "c"});
  // Keys {2, 0} reverse the dictionary's order, so row 0 must give "c" and row 1 "a"; reading the
  // values by row number would give "a" and "b".
  ArrayPtr dict32 = Dictionary<int32_t>(arrow::int32(), {2, 0}, abc);
  EXPECT_EQ(*TazuArrow<std::string>::read(*dict32, 0), "c");
  EXPECT_EQ(*TazuArrow<std::string>::read(*dict32, 1), "a");
  EXPECT_EQ(*TazuArrow<std::string>::read(*Dictionary<int16_t>(arrow::int16(), {1}, abc), 0), "b");

  const std::string refusal = "expected Utf8 (or DictionaryArray<Int16|Int32, Utf8>) array";
  ExpectError(TazuArrow<std::string>::read(
                  *Build<arrow::LargeStringBuilder>(std::vector<std::string_view>{"x"}), 0),
              "TypeError", refusal);
  ExpectError(TazuArrow<std::string>::read(*Dictionary<int8_t>(arrow::int8(), {0}, abc), 0),
              "TypeError", refusal);
  ExpectError(TazuArrow<std::string>::read(*Dictionary<int64_t>(arrow::int64(), {0}, abc), 0),
              "TypeError", refusal);
  ExpectError(TazuArrow<std::string>::read(*Dictionary<uint16_t>(arrow::uint16(), {0}, abc), 0),
              "TypeError", refusal);
  // With an accepted key type, the refusal comes from the dictionary's values and carries its own
  // message.
  ArrayPtr large_values = Build<arrow::LargeStringBuilder>(std::vector<std::string_view>{"x"});
  ExpectError(TazuArrow<std::string>::read(*Dictionary<int16_t>(arrow::int16(), {0}, large_values), 0),
              "TypeError", "expected Utf8 (dict values) array");

  // A null cell answers what is stored under it: the empty range here.
  arrow::StringBuilder with_null;
  ASSERT_TRUE(with_null.AppendNull().has_value());
  EXPECT_EQ(*TazuArrow<std::string>::read(**with_null.Finish(), 0), "");
  // Slices are read at their offset.
  EXPECT_EQ(*TazuArrow<std::string>::read(*abc->Slice(1), 1), "c");
}

TEST(TazuArrowTest, ListOfTextsReadsEachElementAsText) {
  using Strings = std::vector<std::string>;
  ArrayPtr ints = Build<arrow::Int64Builder>(std::vector<int64_t>{1, 2});
  ArrayPtr abc = Texts({"a", "b", "c"});

  EXPECT_EQ(*TazuArrow<Strings>::read(*List({0, 2, 3}, abc), 0), (Strings{"a", "b"}));
  EXPECT_EQ(*TazuArrow<Strings>::read(*List({0, 2, 3}, abc), 1), (Strings{"c"}));
  // An empty range is an empty list whatever the child's type.
  EXPECT_EQ(*TazuArrow<Strings>::read(*List({1, 1}, ints), 0), Strings{});
  // The child's name and nullability are not checked; dictionary children work.
  EXPECT_EQ(
      *TazuArrow<Strings>::read(*List({0, 1}, abc, arrow::field("element", arrow::utf8(), false)), 0),
      (Strings{"a"}));
  EXPECT_EQ(*TazuArrow<Strings>::read(*List({0, 2}, Dictionary<int32_t>(arrow::int32(), {2, 1}, abc)), 0),
            (Strings{"c", "b"}));

  // A wrong child fails with the text read's message, not the list's.
  ExpectError(TazuArrow<Strings>::read(*List({0, 2}, ints), 0), "TypeError",
              "expected Utf8 (or DictionaryArray<Int16|Int32, Utf8>) array");
  ExpectError(TazuArrow<Strings>::read(*abc, 0), "TypeError", "expected List array");
  arrow::LargeListBuilder large(arrow::large_list(arrow::utf8()),
                                std::make_unique<arrow::StringBuilder>());
  ASSERT_TRUE(large.Append().has_value());
  ExpectError(TazuArrow<Strings>::read(**large.Finish(), 0), "TypeError", "expected List array");
}

TEST(TazuArrowTest, BrokenReadContractsAreErrorsNotOutOfBoundsReads) {
  using Strings = std::vector<std::string>;
  const RpcError panicked = RpcError::New("RuntimeError", "handler panicked");
  ArrayPtr abc = Texts({"a", "b", "c"});
  // Generic because the results hold different value types.
  auto fails = [&](const auto& result) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), panicked);
  };
  // Row 1 of a one-row array is the nearest index out of range.
  fails(TazuArrow<double>::read(*Build<arrow::Float64Builder>(std::vector<double>{1}), 1));
  fails(TazuArrow<double>::read(*Build<arrow::Float32Builder>(std::vector<float>{1}), 7));
  fails(TazuArrow<int64_t>::read(*Build<arrow::Int32Builder>(std::vector<int32_t>{1}), 1));
  // UINT64_MAX becomes -1 when converted to a signed 64-bit index, which would slip past a check
  // for "less than length" alone.
  fails(TazuArrow<bool>::read(*Build<arrow::BooleanBuilder>(std::vector<bool>{true}), UINT64_MAX));
  fails(TazuArrow<Bytes>::read(*Build<arrow::BinaryBuilder>(std::vector<std::string_view>{"x"}), 1));
  // The slice keeps one row, so row 1 is outside it even though the parent array has three.
  fails(TazuArrow<std::string>::read(*abc->Slice(2), 1));
  // Key 3 is one past the last of three dictionary values, and the -1 below falls before the
  // first.
  fails(TazuArrow<std::string>::read(*Dictionary<int32_t>(arrow::int32(), {3}, abc), 0));
  fails(TazuArrow<std::string>::read(*Dictionary<int16_t>(arrow::int16(), {-1}, abc), 0));
  fails(TazuArrow<Strings>::read(*List({0, 2}, abc), 1));
  fails(TazuArrow<Strings>::read(*List({0, 4}, abc), 0));  // offsets beyond the child
  fails(TazuArrow<Strings>::read(*List({2, 1}, abc), 0));  // decreasing offsets

  // Offsets pointing past the data buffer of a (malformed) Utf8 array.
  std::vector<int32_t> offsets = {0, 100};
  auto offsets_buffer = *arrow::Buffer::CopyOf(offsets.data(), 8);
  auto data_buffer = *arrow::Buffer::CopyOf(std::string_view("ab"));
  // Assembled from raw buffers because the offsets must disagree with the data: the row claims
  // bytes [0, 100) of a 2-byte buffer.
  ArrayPtr bad_utf8 = arrow::MakeArray(
      arrow::ArrayData::Make(arrow::utf8(), 1, {nullptr, offsets_buffer, data_buffer}));
  fails(TazuArrow<std::string>::read(*bad_utf8, 0));
}

TEST(TazuArrowTest, SingletonsHoldTheValueAndRoundTrip) {
  using Strings = std::vector<std::string>;
  // T is deduced from the argument and selects the TazuArrow specialization, so the calls below
  // spell out int64_t and std::string; a bare -42 or "tazu" would deduce int or const char*.
  auto check = [](auto value) {
    using T = decltype(value);
    auto array = TazuArrow<T>::build_singleton(value);
    ASSERT_TRUE(array.has_value());
    EXPECT_EQ((*array)->length(), 1);
    EXPECT_EQ((*array)->null_count(), 0);
    // The true argument makes the comparison include metadata.
    EXPECT_TRUE((*array)->type()->Equals(*TazuArrow<T>::arrow_data_type(), true));
    auto back = TazuArrow<T>::read(**array, 0);
    ASSERT_TRUE(back.has_value()) << back.error().DebugString();
    EXPECT_EQ(*back, value);
  };
  check(-0.5);
  check(true);
  check(false);
  check(int64_t{-42});
  check(Bytes{});
  check(Bytes{0, 1, 255});
  check(std::string());
  check(std::string("tazu"));
  check(Strings{});
  // The empty string in the middle checks that a zero-length element keeps its place between its
  // neighbours.
  check(Strings{"a", "", "c"});

  EXPECT_EQ(TazuArrow<std::string>::arrow_data_type()->id(), arrow::TypeId::kUtf8);
  EXPECT_EQ(TazuArrow<Bytes>::arrow_data_type()->id(), arrow::TypeId::kBinary);
  const auto& list_type = TazuArrow<Strings>::arrow_data_type();
  // Fatal, because the field(0) calls below need a type that has a child.
  ASSERT_EQ(list_type->id(), arrow::TypeId::kList);
  EXPECT_EQ(list_type->field(0)->name(), "item");
  EXPECT_TRUE(list_type->field(0)->nullable());
  EXPECT_FALSE(list_type->field(0)->HasMetadata());
  EXPECT_EQ(list_type->field(0)->type()->id(), arrow::TypeId::kUtf8);
}

}  // namespace
}  // namespace tazu_rpc::arrow_type
