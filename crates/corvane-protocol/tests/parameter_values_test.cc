/*
 * Tests the readers that fetch one request parameter by column name from a batch that must hold
 * exactly one row. The cases fix the order of the checks: row count, presence of the column, exact
 * type, then null. Types are not converted, so close relatives such as int32 or large utf8 are
 * refused. Further tests cover repeated column names and batches that are slices of larger ones.
 */
#include "corvane_protocol/parameter_values.h"

#include <gtest/gtest.h>

#include "arrow/builder.h"
#include "test_support.h"

namespace corvane_protocol {
namespace {

using testing::Batch;
using testing::Int64s;
using testing::Strings;
using testing::Unwrap;

TEST(ParameterValues, ReadsRowZero) {
  const auto batch = Batch({{"session_id", Strings({"s-1"})},
                            {"sequence", Int64s({-42})},
                            {"payload", testing::Binaries({std::string("\0\xff", 2)})}});
  EXPECT_EQ(Unwrap(StringValue(*batch, "session_id")), "s-1");
  EXPECT_EQ(Unwrap(Int64Value(*batch, "sequence")), -42);
  const auto payload = Unwrap(BinaryValue(*batch, "payload"));
  EXPECT_EQ(std::string(payload.begin(), payload.end()), std::string("\0\xff", 2));
}

TEST(ParameterValues, CheckOrder) {
  arrow::Int32Builder int32;
  ASSERT_TRUE(int32.Append(7));
  arrow::LargeStringBuilder large;
  ASSERT_TRUE(large.Append(std::string_view("x")));
  arrow::DictionaryBuilder dict(arrow::dictionary(arrow::int32(), arrow::utf8()));
  ASSERT_TRUE(dict.Append("x"));
  // One row serves most cases. Column s is both null and utf8, so it can trigger the null error or
  // the type error, depending on the reader.
  const auto one_row = Batch({{"i32", Unwrap(int32.Finish())},
                              {"large", Unwrap(large.Finish())},
                              {"dict", Unwrap(dict.Finish())},
                              {"s", Strings({std::nullopt})},
                              {"n", Int64s({1})},
                              {"a\"b", Strings({"q"})}});
  const auto empty = Batch({{"other", Strings({})}});
  const auto two_rows = Batch({{"s", Strings({"a", "b"})}});

  struct Case {
    const char* name;
    std::string error;
    // Filled while the table is built, so every listed call must fail for its error to be taken.
    ProtocolError actual;
  };
  // Several entries break two rules at once. The empty batch also lacks session_id, and the
  // two-row batch also has the wrong type for int64, but both report the row count. Reading the
  // null column s as binary reports the type, so the type is checked before null. A quote in a
  // column name is escaped in the message.
  const Case cases[] = {
      {"zero rows before missing column", "request must contain exactly one row, got 0",
       StringValue(*empty, "session_id").error()},
      {"two rows", "request must contain exactly one row, got 2", Int64Value(*two_rows, "s").error()},
      {"missing", "missing column \"nope\"", BinaryValue(*one_row, "nope").error()},
      {"case-sensitive", "missing column \"N\"", Int64Value(*one_row, "N").error()},
      {"int32 for int64", "column \"i32\" has the wrong type; expected int64",
       Int64Value(*one_row, "i32").error()},
      {"large utf8 for utf8", "column \"large\" has the wrong type; expected utf8",
       StringValue(*one_row, "large").error()},
      {"dictionary for utf8", "column \"dict\" has the wrong type; expected utf8",
       StringValue(*one_row, "dict").error()},
      {"utf8 for binary", "column \"s\" has the wrong type; expected binary",
       BinaryValue(*one_row, "s").error()},
      {"null", "null is not allowed in column \"s\"", StringValue(*one_row, "s").error()},
      {"quoted name", "column \"a\\\"b\" has the wrong type; expected int64",
       Int64Value(*one_row, "a\"b").error()},
  };
  for (const Case& c : cases) EXPECT_EQ(c.actual.ToString(), c.error) << c.name;
}

TEST(ParameterValues, FirstColumnOfANameWins) {
  // Both columns have the same type and are valid, so only their position decides.
  const auto batch = Batch({{"k", Strings({"first"})}, {"k", Strings({"second"})}});
  EXPECT_EQ(Unwrap(StringValue(*batch, "k")), "first");
}

TEST(ParameterValues, SlicedColumnsReadTheirOwnRow) {
  const auto batch = Batch({{"s", Strings({"a", "bc", "def"})}, {"n", Int64s({1, 2, 3})}});
  // The slice starts at row 1 of the shared buffers. Ignoring that offset would give "a" and 1
  // instead of "bc" and 2.
  const auto row = batch->Slice(1, 1);
  EXPECT_EQ(Unwrap(StringValue(*row, "s")), "bc");
  EXPECT_EQ(Unwrap(Int64Value(*row, "n")), 2);
}

}  // namespace
}  // namespace corvane_protocol
