// Input casting and the per-turn output collector.
#include <gtest/gtest.h>

#include <limits>
#include <optional>

#include "arrow/builder.h"
#include "arrow/compare.h"
#include "rpc_test_util.h"
#include "tazu_rpc/stream/cast_batch.h"
#include "tazu_rpc/stream/output_collector.h"

namespace tazu_rpc::server {
namespace {

// Builds an array with one slot per optional, where nullopt becomes a null. EXPECT is used because
// the ASSERT macros cannot return from a function that yields a value.
template <typename Builder, typename T>
arrow::ArrayPtr Values(const std::vector<std::optional<T>>& values) {
  Builder b;
  for (const auto& v : values) EXPECT_TRUE((v ? b.Append(*v) : b.AppendNull()).has_value());
  return *b.Finish();
}
arrow::ArrayPtr I64(const std::vector<std::optional<int64_t>>& v) {
  return Values<arrow::Int64Builder>(v);
}
arrow::ArrayPtr I32(const std::vector<std::optional<int32_t>>& v) {
  return Values<arrow::Int32Builder>(v);
}
arrow::ArrayPtr F64(const std::vector<std::optional<double>>& v) {
  return Values<arrow::Float64Builder>(v);
}
arrow::ArrayPtr Text(const std::vector<std::optional<std::string>>& v) {
  return Values<arrow::StringBuilder>(v);
}
arrow::ArrayPtr Bytes(const std::vector<std::optional<std::string>>& v) {
  return Values<arrow::BinaryBuilder>(v);
}
// The same buffers under another type of the same layout.
arrow::ArrayPtr As(const arrow::ArrayPtr& array, arrow::DataTypePtr type) {
  // The ArrayData is copied so that changing the type leaves the source array as it was. Nothing
  // checks the layout here; callers must pick a type of equal width, such as date32 over Int32 or
  // a timestamp over Int64.
  auto data = std::make_shared<arrow::ArrayData>(*array->data());
  data->type = std::move(type);
  return arrow::MakeArray(std::move(data));
}
// Reuses the index array's length, buffers, null count and offset, so a null index becomes a null
// row. The indices must be Int32, because the type built here declares that.
arrow::ArrayPtr Dictionary(const arrow::ArrayPtr& indices, const arrow::ArrayPtr& values) {
  const auto& d = indices->data();
  return arrow::MakeArray(arrow::ArrayData::Make(arrow::dictionary(arrow::int32(), values->type()),
                                                 d->length, d->buffers, d->null_count, d->offset,
                                                 {}, values->data()));
}
// N offsets describe N - 1 lists: {0, 2, 3} over three values gives a list of two and a list of
// one. The offsets are 32-bit, so list_type must be a plain list and not a large one. No list is
// null, as the validity buffer is left out.
arrow::ArrayPtr ListOf(const arrow::DataTypePtr& list_type, const arrow::ArrayPtr& values,
                       std::vector<int32_t> offsets) {
  arrow::Int32Builder b;
  for (int32_t o : offsets) EXPECT_TRUE(b.Append(o).has_value());
  auto o = *b.Finish();
  return arrow::MakeArray(arrow::ArrayData::Make(list_type, static_cast<int64_t>(offsets.size()) - 1,
                                                 {nullptr, o->data()->buffers[1]}, 0, 0,
                                                 {values->data()}));
}
// The field takes its type from the column, so a case only has to name the type it casts to.
arrow::RecordBatchPtr BatchOf(const std::string& name, const arrow::ArrayPtr& column) {
  return *arrow::RecordBatch::Make(arrow::schema({arrow::field(name, column->type())}),
                                   column->length(), {column});
}

TEST(CastBatch, TypePairs) {
  struct Case {
    std::string name;
    arrow::ArrayPtr input;
    arrow::DataTypePtr to;
    arrow::ArrayPtr expected;  // null: the cast fails
    std::string error = "";    // the message's start when it fails
  };
  const auto ts = [](arrow::TimeUnit u) { return arrow::timestamp(u); };
  // The failing inputs sit beyond a limit: 3000000000 is above the Int32 maximum of 2147483647,
  // 1e40 is above the largest Float32, and a tenth of the Int64 maximum in seconds overflows once
  // multiplied by 1000000000 for nanoseconds. One day becomes 86400000 milliseconds. For
  // dictionaries only entries that a row refers to matter, so "abc" is harmless with indices 0, 0,
  // null and fails the cast once index 1 is used.
  const std::vector<Case> cases = {
      {"Int32 widens, nulls stay null", I32({1, std::nullopt, 3}), arrow::int64(),
       I64({1, std::nullopt, 3})},
      {"Int64 out of Int32 range", I64({1, 3000000000}), arrow::int32(), nullptr,
       "cast field x: Cast error: value at 1 of "},
      {"numeric text", Text({"12", "-4", std::nullopt}), arrow::int64(), I64({12, -4, std::nullopt})},
      {"text that is not a number", Text({"12", "abc"}), arrow::int64(), nullptr,
       "cast field x: Cast error: value at 1 of "},
      {"text to boolean", Text({"true", "no"}), arrow::boolean(),
       Values<arrow::BooleanBuilder, bool>({true, false})},
      {"Float64 out of Float32 range", F64({1e40}), arrow::float32(), nullptr, "cast field x: Cast error: "},
      {"Int64 to Float64", I64({2}), arrow::float64(), F64({2.0})},
      {"Int64 to text", I64({1, -2}), arrow::utf8(), Text({"1", "-2"})},
      {"text widens", Text({"a"}), arrow::large_utf8(),
       Values<arrow::LargeStringBuilder, std::string>({"a"})},
      {"binary to text", Bytes({"ok"}), arrow::utf8(), Text({"ok"})},
      {"binary that is not UTF-8", Bytes({std::string("\xff", 1)}), arrow::utf8(), nullptr,
       "cast field x: Cast error: value at 0 is not valid UTF-8"},
      {"Date32 to Timestamp", As(I32({1}), arrow::date32()), ts(arrow::TimeUnit::kMilli),
       As(I64({86400000}), ts(arrow::TimeUnit::kMilli))},
      {"Timestamp units", As(I64({2}), ts(arrow::TimeUnit::kSecond)), ts(arrow::TimeUnit::kMilli),
       As(I64({2000}), ts(arrow::TimeUnit::kMilli))},
      {"Timestamp unit change that overflows",
       As(I64({std::numeric_limits<int64_t>::max() / 10}), ts(arrow::TimeUnit::kSecond)),
       ts(arrow::TimeUnit::kNano), nullptr, "cast field x: Cast error: "},
      {"dictionary decoded; an unused bad entry does not matter",
       Dictionary(I32({0, 0, std::nullopt}), Text({"5", "abc"})), arrow::int64(),
       I64({5, 5, std::nullopt})},
      {"dictionary value that is not a number", Dictionary(I32({0, 1}), Text({"5", "abc"})),
       arrow::int64(), nullptr, "cast field x: value at 1 of "},
      {"list widths and value types", ListOf(arrow::list(arrow::int32()), I32({1, 2, 3}), {0, 2, 3}),
       arrow::large_list(arrow::int64()), nullptr /* checked below */},
      {"unsupported pair", I64({1}), arrow::list(arrow::int64()), nullptr,
       "cast field x: Cast error: Casting from "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The target field has the same name as the input's, because a differing name would be refused
    // before any cast took place.
    auto target = arrow::schema({arrow::field("x", c.to)});
    auto out = cast_batch(*BatchOf("x", c.input), target);
    // This row is picked out by its name, and its null expected array does not mean failure here.
    // Renaming it would send it to the branch that expects an error, and a new case whose name
    // starts with "list" would be held to these values.
    if (c.name.starts_with("list")) {
      ASSERT_TRUE(out.has_value()) << out.error().ToString();
      arrow::LargeListArray list((*out)->column(0));
      EXPECT_EQ(list.value_length(0), 2);
      EXPECT_TRUE(arrow::ArrayEquals(*list.values(), *I64({1, 2, 3})));
      continue;
    }
    if (c.expected) {
      ASSERT_TRUE(out.has_value()) << out.error().ToString();
      // The batch must carry the target schema itself, not one derived from the input.
      EXPECT_EQ((*out)->schema(), target);
      EXPECT_TRUE(arrow::ArrayEquals(*(*out)->column(0), *c.expected)) << (*out)->column(0)->ToString();
    } else {
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(out.error().error_type, "TypeError");
      // Only the start is compared, so the table does not depend on how the rest of the message
      // words the value or the types.
      EXPECT_TRUE(out.error().message.starts_with(c.error)) << out.error().message;
    }
  }
}

TEST(CastBatch, SchemaChecksSharingAndNullability) {
  const auto a = I64({1});
  const auto two = arrow::schema({arrow::field("a", arrow::int64()), arrow::field("b", arrow::int64())});
  // The first two fields match the target in name and type, so the surplus third one is the only
  // reason for refusal.
  auto three = *arrow::RecordBatch::Make(
      arrow::schema({arrow::field("a", arrow::int64()), arrow::field("b", arrow::int64()),
                     arrow::field("c", arrow::int64())}),
      1, {a, a, a});
  EXPECT_EQ(cast_batch(*three, two).error(),
            RpcError("TypeError", "Input schema mismatch: expected 2 fields, got 3"));
  // Names are compared before any conversion: the uncastable first column
  // is not reported.
  auto misnamed = *arrow::RecordBatch::Make(
      arrow::schema({arrow::field("a", arrow::list(arrow::int64())), arrow::field("c", arrow::int64())}),
      1, {ListOf(arrow::list(arrow::int64()), a, {0, 1}), a});
  EXPECT_EQ(cast_batch(*misnamed, two).error(),
            RpcError("TypeError", "Input schema mismatch: expected field \"b\", got \"c\""));

  // Only metadata and nullability differ: columns shared, the target's schema.
  auto meta = std::make_shared<arrow::KeyValueMetadata>(
      std::initializer_list<arrow::KeyValueMetadata::Pair>{{"k", "v"}});
  auto target = arrow::schema({arrow::field("a", arrow::int64(), false)}, meta);
  auto same = *arrow::RecordBatch::Make(arrow::schema({arrow::field("a", arrow::int64())}), 1, {a});
  auto out = cast_batch(*same, target);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ((*out)->schema(), target);
  // Compares the column handles, not the values: with equal types the input column is passed on
  // without a copy.
  EXPECT_EQ((*out)->column(0), a);

  // A null in a field the target declares not nullable.
  auto with_null = BatchOf("a", I32({std::nullopt}));
  // The Int32 null converts to an Int64 null without trouble. The refusal comes from the target's
  // nullability, which is why the type is ArrowError and not the TypeError of a failed cast.
  auto refused = cast_batch(*with_null, target);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().error_type, "ArrowError");
}

TEST(CastBatch, NullColumnsOfAnyLengthCostOnlyWhatTheyMayHold) {
  // A Null column holds no buffer: its declared length is all a client pays.
  const auto nulls = [](int64_t rows) {
    // Length and null count are both the row count and the buffer list is empty, so even a huge
    // column takes next to no memory to create.
    return arrow::MakeArray(arrow::ArrayData::Make(arrow::null(), rows, {}, rows));
  };
  // 2^40 is 1099511627776, the count that appears in the messages below.
  const int64_t huge = int64_t{1} << 40;
  struct Case {
    const char* name;
    int64_t rows;
    bool nullable;
    std::string error_type;  // empty: cast
    std::string message;
  };
  // The two huge rows differ only in nullability, which fixes the order of checks: a non-nullable
  // target is refused for its nulls before any size is considered. For the nullable one, Binary
  // needs a 4-byte offset per slot, so 2^40 slots would take about 4 TiB, far above the 4294967295
  // bytes named in the message. Three slots fit and are built.
  const Case cases[] = {
      {"not nullable: refused as the built batch refuses it, nothing materialised", huge, false, "ArrowError",
       "Invalid argument error: column 0 ('b') is declared as non-nullable but contains 1099511627776 null values"},
      {"not nullable, few rows: the same refusal", 3, false, "ArrowError",
       "Invalid argument error: column 0 ('b') is declared as non-nullable but contains 3 null values"},
      {"nullable: no more than a message could carry", huge, true, "TypeError",
       "cast field b: Memory error: an all-null Binary array of 1099511627776 slots needs more than 4294967295 bytes"},
      {"nullable, few rows: all null", 3, true, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto target = arrow::schema({arrow::field("b", arrow::binary(), c.nullable)});
    auto out = cast_batch(*BatchOf("b", nulls(c.rows)), target);
    if (c.error_type.empty()) {
      ASSERT_TRUE(out.has_value()) << out.error().ToString();
      // The nulls must come out as a real Binary array with three null slots, no longer as a Null
      // column.
      EXPECT_TRUE(arrow::ArrayEquals(*(*out)->column(0),
                                     *Bytes({std::nullopt, std::nullopt, std::nullopt})));
      continue;
    }
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().error_type, c.error_type);
    EXPECT_EQ(out.error().message, c.message);
  }
  // Conversions keep their order: a later column's cast failure still comes
  // before the refusal of the earlier column's nulls.
  auto two = *arrow::RecordBatch::Make(
      arrow::schema({arrow::field("a", arrow::null()), arrow::field("b", arrow::utf8())}), 2,
      {nulls(2), Text({"1", "x"})});
  // Column a would be refused for its two nulls, and column b fails at its second row, where "x"
  // is not a number. Seeing b's message shows that the null refusal has to wait until the other
  // columns are converted.
  auto out = cast_batch(*two, arrow::schema({arrow::field("a", arrow::binary(), false),
                                             arrow::field("b", arrow::int64())}));
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().message.starts_with("cast field b: ")) << out.error().message;
}

// Each block uses a fresh collector, since emitted batches and the finished flag last for the
// whole turn.
TEST(OutputCollector, EmitRules) {
  auto schema = arrow::schema({arrow::field("n", arrow::int64(), false)});
  auto batch_on = [](arrow::SchemaPtr s) {
    return *arrow::RecordBatch::Make(std::move(s), 1, {I64({1})});
  };
  {
    // Covers the limit of one data batch per turn. The second emit is refused even though its
    // schema fits, and it must not disturb the batch already recorded.
    stream::OutputCollector out(schema);
    // An equal schema built separately is accepted too.
    ASSERT_TRUE(out.emit(batch_on(arrow::schema({arrow::field("n", arrow::int64(), false)}))));
    auto second = out.emit(batch_on(schema));
    EXPECT_EQ(second.error(),
              RpcError("ProtocolError", "only one data batch may be emitted per stream turn"));
    EXPECT_TRUE(out.data_emitted());
    EXPECT_EQ(out.take_items().size(), 1u);  // the first stays recorded
  }
  {
    stream::OutputCollector out(schema);
    auto meta = std::make_shared<arrow::KeyValueMetadata>(
        std::initializer_list<arrow::KeyValueMetadata::Pair>{{"k", "v"}});
    // Only the schema's metadata differs, and that is enough for a refusal. cast_batch is more
    // lenient, as it takes such a batch and puts the target's schema on it.
    auto refused = out.emit(batch_on(schema->WithMetadata(meta)));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().error_type, "RuntimeError");
    EXPECT_TRUE(refused.error().message.starts_with("emit(): schema mismatch \u2014 expected "))
        << refused.error().message;
    // A refused batch must not use up the turn's single emit, otherwise the valid one below would
    // be rejected as a second.
    EXPECT_FALSE(out.data_emitted());
    EXPECT_TRUE(out.emit(batch_on(schema)).has_value());  // the turn stayed open
    EXPECT_FALSE(out.finished());
  }
  {
    // Finishing twice is harmless, and finishing without a batch leaves no item behind.
    stream::OutputCollector out(schema);
    out.finish();
    out.finish();
    EXPECT_TRUE(out.finished());
    EXPECT_TRUE(out.take_items().empty());
  }
}

}  // namespace
}  // namespace tazu_rpc::server
