// Type model: debug texts, equality rules and factory shapes.
#include <gtest/gtest.h>

#include "arrow/api.h"

namespace arrow {
namespace {

// Pins down the debug text of types, the rules by which types, metadata and schemas count as
// equal, and the shape of what the factory functions return. Each test builds small values with
// the factories and compares them directly, with no state shared between tests. Equality is mostly
// tested with pairs that differ in one parameter, so a failure points at the comparison that is
// missing.
TEST(TypeTest, DebugTexts) {
  // The texts are compared in full, down to spacing. Metadata is printed only for a field that has
  // some, and union fields are listed with their type ids. Error messages of the validator contain
  // these texts too, so a change here reaches further than this test.
  const std::vector<std::pair<DataTypePtr, std::string>> cases = {
      {int64(), "Int64"},
      {utf8(), "Utf8"},
      {large_utf8(), "LargeUtf8"},
      {timestamp(TimeUnit::kMilli, "UTC"), "Timestamp(Millisecond, Some(\"UTC\"))"},
      {timestamp(TimeUnit::kNano), "Timestamp(Nanosecond, None)"},
      {time32(TimeUnit::kSecond), "Time32(Second)"},
      {duration(TimeUnit::kMicro), "Duration(Microsecond)"},
      {interval_month_day_nano(), "Interval(MonthDayNano)"},
      {fixed_size_binary(16), "FixedSizeBinary(16)"},
      {decimal128(38, -2), "Decimal128(38, -2)"},
      {list(int64()), "List(Field { name: \"item\", data_type: Int64, nullable: true })"},
      {fixed_size_list(field("x", float32(), false), 3),
       "FixedSizeList(Field { name: \"x\", data_type: Float32, nullable: false }, 3)"},
      {struct_({field("a", int32(), false, key_value_metadata({{"k", "v"}}))}),
       "Struct([Field { name: \"a\", data_type: Int32, nullable: false, metadata: {\"k\": \"v\"} "
       "}])"},
      {dense_union({field("a", int8())}, {5}),
       "Union([(5, Field { name: \"a\", data_type: Int8, nullable: true })], Dense)"},
      {dictionary(int16(), utf8()), "Dictionary(Int16, Utf8)"},
      {map(utf8(), int64(), true),
       "Map(Field { name: \"entries\", data_type: Struct([Field { name: \"key\", data_type: "
       "Utf8, nullable: false }, Field { name: \"value\", data_type: Int64, nullable: true }]), "
       "nullable: false }, true)"},
      {run_end_encoded(int32(), utf8()),
       "RunEndEncoded(Field { name: \"run_ends\", data_type: Int32, nullable: false }, Field { "
       "name: \"values\", data_type: Utf8, nullable: true })"},
  };
  for (const auto& [type, text] : cases) EXPECT_EQ(type->ToString(), text);
}

TEST(TypeTest, EqualityComparesParametersAndNestedFields) {
  EXPECT_TRUE(timestamp(TimeUnit::kMilli, "UTC")->Equals(*timestamp(TimeUnit::kMilli, "UTC")));
  EXPECT_FALSE(timestamp(TimeUnit::kMilli, "UTC")->Equals(*timestamp(TimeUnit::kMilli)));
  EXPECT_FALSE(timestamp(TimeUnit::kMilli)->Equals(*timestamp(TimeUnit::kMicro)));
  EXPECT_FALSE(decimal128(10, 2)->Equals(*decimal128(10, 3)));
  EXPECT_FALSE(fixed_size_binary(3)->Equals(*fixed_size_binary(4)));
  EXPECT_FALSE(list(int32())->Equals(*list(int64())));
  // The name of a list's child field is part of the type, as is its nullability in the next check.
  EXPECT_FALSE(list(field("item", int32()))->Equals(*list(field("element", int32()))));
  EXPECT_FALSE(list(field("item", int32(), true))->Equals(*list(field("item", int32(), false))));
  EXPECT_FALSE(list(int32())->Equals(*large_list(int32())));
  // Same child, different type id: the ids are stored in the data, so the two types would read the
  // same bytes differently.
  EXPECT_FALSE(dense_union({field("a", int8())}, {1})->Equals(*dense_union({field("a", int8())}, {2})));
  EXPECT_FALSE(dense_union({field("a", int8())})->Equals(*sparse_union({field("a", int8())})));
  EXPECT_FALSE(dictionary(int16(), utf8())->Equals(*dictionary(int32(), utf8())));
  // The third argument counts for dictionaries, and likewise for maps below.
  EXPECT_FALSE(dictionary(int16(), utf8(), true)->Equals(*dictionary(int16(), utf8(), false)));
  EXPECT_FALSE(map(utf8(), int32(), true)->Equals(*map(utf8(), int32(), false)));

  // Nested field metadata counts only when asked for.
  auto plain = struct_({field("a", int32())});
  auto tagged = struct_({field("a", int32(), true, key_value_metadata({{"k", "v"}}))});
  // By default types ignore field metadata, whereas Schema::Equals includes it unless told
  // otherwise.
  EXPECT_TRUE(plain->Equals(*tagged));
  EXPECT_FALSE(plain->Equals(*tagged, /*check_metadata=*/true));
}

TEST(TypeTest, FactoryShapesAndWidths) {
  auto m = map(utf8(), int64());
  // An ASSERT, because the lines below go into field 0.
  ASSERT_EQ(m->num_fields(), 1);
  // A map has a single child, a non-nullable struct of key and value. Keys can never be null,
  // while values can by default.
  EXPECT_EQ(m->field(0)->name(), "entries");
  EXPECT_FALSE(m->field(0)->nullable());
  const auto& entries = m->field(0)->type();
  EXPECT_EQ(entries->field(0)->name(), "key");
  EXPECT_FALSE(entries->field(0)->nullable());
  EXPECT_EQ(entries->field(1)->name(), "value");
  EXPECT_TRUE(entries->field(1)->nullable());
  // Without explicit ids, each child gets its position as its id.
  EXPECT_EQ(sparse_union({field("a", int8()), field("b", utf8())})->type_ids(),
            (std::vector<int8_t>{0, 1}));

  EXPECT_EQ(boolean()->bit_width(), 1);
  EXPECT_EQ(decimal256(40, 0)->bit_width(), 256);
  EXPECT_EQ(interval_month_day_nano()->bit_width(), 128);
  // Widths are in bits: 5 bytes make 40.
  EXPECT_EQ(fixed_size_binary(5)->bit_width(), 40);
  // -1 marks a type whose values have no fixed width, so callers must check for it before
  // computing sizes.
  EXPECT_EQ(utf8()->bit_width(), -1);
  EXPECT_TRUE(int8()->is_integer());
  EXPECT_FALSE(float16()->is_integer());
  EXPECT_TRUE(map(utf8(), int64())->is_nested());
  // Not nested although it refers to a value type: the dictionary is held apart from the child
  // fields.
  EXPECT_FALSE(dictionary(int8(), utf8())->is_nested());
  // Compares the pointers themselves.
  EXPECT_EQ(int64(), int64());  // parameterless types are shared singletons
}

TEST(TypeTest, MetadataLookupAndEquality) {
  KeyValueMetadata m({{"a", "1"}, {"b", "2"}, {"a", "3"}});
  EXPECT_EQ(m.Get("a"), "3");  // last duplicate wins
  EXPECT_EQ(m.Get("c"), std::nullopt);
  // Equality looks at the value each key ends up with, so neither the order nor the overridden
  // pair "a" = "1" matters.
  EXPECT_TRUE(m.Equals(KeyValueMetadata({{"b", "2"}, {"a", "3"}})));
  EXPECT_FALSE(m.Equals(KeyValueMetadata({{"a", "3"}})));
  // Both keys are present, but "a" resolves to "3" on one side and "1" on the other.
  EXPECT_FALSE(m.Equals(KeyValueMetadata({{"a", "1"}, {"b", "2"}})));
  // No metadata object and an empty one mean the same, so callers need not turn one into the
  // other.
  EXPECT_TRUE(MetadataEquals(nullptr, key_value_metadata({})));
  // A key with an empty value is still an entry, so this is not the same as having no metadata.
  EXPECT_FALSE(MetadataEquals(nullptr, key_value_metadata({{"k", ""}})));
}

TEST(TypeTest, SchemaLookupEqualityAndIdentity) {
  auto meta = key_value_metadata({{"k", "v"}});
  SchemaPtr s = schema({field("a", int32()), field("b", utf8()), field("a", int64())}, meta);
  // With duplicate names the first field wins, the reverse of the metadata lookup above.
  EXPECT_EQ(s->GetFieldIndex("a"), 0);
  EXPECT_EQ(s->GetFieldIndex("b"), 1);
  EXPECT_EQ(s->GetFieldIndex("zz"), -1);
  EXPECT_TRUE(SchemaEquals(s, s));

  SchemaPtr same = schema({field("a", int32()), field("b", utf8()), field("a", int64())}, meta);
  // Takes over the fields but not the metadata, which separates the two kinds of comparison below.
  SchemaPtr bare = schema(s->fields());
  EXPECT_TRUE(s->Equals(*same));
  EXPECT_FALSE(s->Equals(*bare));
  EXPECT_TRUE(s->Equals(*bare, /*check_metadata=*/false));
  SchemaPtr renamed = schema({field("a", int32()), field("c", utf8()), field("a", int64())}, meta);
  // Metadata is left out of the comparison, so the field name alone must make the difference.
  EXPECT_FALSE(s->Equals(*renamed, false));
  EXPECT_EQ(schema({field("x", boolean(), false)})->FieldsToString(),
            "[Field { name: \"x\", data_type: Boolean, nullable: false }]");
}

}  // namespace
}  // namespace arrow
