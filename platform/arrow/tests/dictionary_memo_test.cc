// The dictionaries of one IPC stream: deltas grow a dictionary without
// changing any values handed out before, and the memo refuses what would
// pass int64 rows or its byte budget.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "arrow/array.h"
#include "arrow/builder.h"
#include "arrow/ipc/dictionary_memo.h"

namespace arrow::ipc {
namespace {

constexpr int64_t kRows = 41;

// kRows values of `type` with a null every fifth row from row 9 on, so
// that the first pieces have no validity of their own.
ArrayPtr Values(const DataTypePtr& type) {
  auto builder = *MakeBuilder(type);
  for (int64_t i = 0; i < kRows; ++i) {
    if (i >= 9 && i % 5 == 4) {
      EXPECT_TRUE(builder->AppendNull().has_value());
      continue;
    }
    Result<void> appended;
    switch (type->id()) {
      case TypeId::kNull: appended = builder->AppendNull(); break;
      case TypeId::kBoolean:
        appended = static_cast<BooleanBuilder&>(*builder).Append(i % 3 == 0);
        break;
      case TypeId::kInt16:
        appended = static_cast<Int16Builder&>(*builder).Append(static_cast<int16_t>(i * 1000));
        break;
      case TypeId::kUtf8:
        appended = static_cast<StringBuilder&>(*builder).Append(std::string(i % 4, 'a' + i % 26));
        break;
      case TypeId::kLargeBinary:
        appended = static_cast<LargeBinaryBuilder&>(*builder).Append(std::string(i % 7, 'z'));
        break;
      default: ADD_FAILURE() << type->ToString();
    }
    EXPECT_TRUE(appended.has_value());
  }
  return *builder->Finish();
}

ArrayDataPtr NullRows(int64_t length) { return ArrayData::Make(null(), length, {}, length); }

// Every layout a delta may have, in pieces of odd lengths (bitmaps end
// mid-byte) taken as slices, with the values read back in between only
// sometimes: each array handed out must still hold exactly its prefix
// after every later delta, whether it grew in place or moved.
TEST(DictionaryMemo, DeltasGrowADictionaryWithoutChangingValuesHandedOut) {
  const std::vector<int64_t> cuts = {0, 3, 4, 11, 12, 13, 27, kRows};
  const std::vector<bool> read_after = {true, false, true, true, false, true, true};
  for (const DataTypePtr& type : {null(), boolean(), int16(), utf8(), large_binary()}) {
    SCOPED_TRACE(type->ToString());
    const ArrayPtr whole = Values(type);
    DictionaryMemo memo;
    std::vector<std::pair<ArrayDataPtr, int64_t>> handed_out;
    for (size_t p = 0; p + 1 < cuts.size(); ++p) {
      const ArrayDataPtr piece = whole->Slice(cuts[p], cuts[p + 1] - cuts[p])->data();
      ASSERT_TRUE((p == 0 ? memo.Set(7, piece) : memo.Append(7, *piece)).has_value());
      if (read_after[p]) handed_out.emplace_back(memo.Get(7), cuts[p + 1]);
    }
    for (const auto& [values, rows] : handed_out) {
      ASSERT_EQ(values->length, rows);
      EXPECT_TRUE(MakeArray(values)->Equals(whole->Slice(0, rows))) << rows << " rows";
    }
  }
}

TEST(DictionaryMemo, RefusesRowsPastInt64AndBytesPastTheBudget) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t k62 = int64_t{1} << 62;
  struct Case {
    const char* name;
    int64_t budget;
    std::vector<ArrayDataPtr> pieces;  // the first sets, the others are deltas
    std::string expected;              // empty: all accepted
    int64_t rows = 0;                  // of the dictionary when accepted
  };
  const ArrayDataPtr int8s = Values(int16())->data();  // 82 bytes of values, 6 of validity
  const std::vector<Case> cases = {
      {"2^62 + 2^62 Null rows",
       kMax,
       {NullRows(k62), NullRows(k62)},
       "Ipc error: a delta of 4611686018427387904 rows would take dictionary id 7 of "
       "4611686018427387904 rows past 9223372036854775807 rows"},
      {"Null rows summing to 2^63-1", kMax, {NullRows(k62), NullRows(k62 - 1)}, "", kMax},
      {"one more row past 2^63-1",
       kMax,
       {NullRows(k62), NullRows(k62 - 1), NullRows(1)},
       "Ipc error: a delta of 1 rows would take dictionary id 7 of 9223372036854775807 rows past "
       "9223372036854775807 rows"},
      {"2^62 Null rows under the default budget",
       kMaxAllocationSize,
       {NullRows(k62), NullRows(k62)},
       "Ipc error: dictionary id 7 would take the stream's dictionaries to 576460752303423488 "
       "bytes, over their budget of 72057594037927936 bytes"},
      {"a first Null dictionary over the budget",
       1 << 20,
       {NullRows((int64_t{1} << 23) + 1)},
       "Ipc error: dictionary id 7 would take the stream's dictionaries to 1048577 bytes, over "
       "their budget of 1048576 bytes"},
      {"Null rows up to the budget", 1 << 20, {NullRows(1 << 22), NullRows(1 << 22)}, "", 1 << 23},
      {"real bytes over the budget",
       2 * 88 + 87,
       {int8s, int8s, int8s},
       "Ipc error: dictionary id 7 would take the stream's dictionaries to 264 bytes, over their "
       "budget of 263 bytes"},
      {"a replacement gives its bytes back", 88, {int8s}, "", kRows},
  };
  for (const Case& c : cases) {
    DictionaryMemo memo(c.budget);
    Result<void> result = memo.Set(7, c.pieces[0]);
    for (size_t i = 1; i < c.pieces.size() && result; ++i) result = memo.Append(7, *c.pieces[i]);
    if (c.expected.empty()) {
      ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().ToString();
      EXPECT_EQ(memo.Get(7)->length, c.rows) << c.name;
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error().ToString(), c.expected) << c.name;
    }
  }
  // Replacing gives the old charge back; a delta before any dictionary is refused.
  DictionaryMemo memo(100);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(memo.Set(1, int8s).has_value());
  EXPECT_EQ(memo.charged_bytes(), 88);
  EXPECT_EQ(memo.Append(2, *int8s).error().ToString(),
            "Ipc error: delta for dictionary id 2 before its first batch");
}

}  // namespace
}  // namespace arrow::ipc
