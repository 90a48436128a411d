// Record batch construction checks, slicing and equality; buffers.
#include <gtest/gtest.h>

#include "arrow/api.h"

namespace arrow {
namespace {

// Checks what RecordBatch::Make refuses and keeps, how slices and metadata affect equality, and
// how buffers allocate, share and hand over memory. The batch tests get their columns from the
// builder helpers Ints and Texts, where an empty optional becomes a null. The buffer tests work on
// Buffer and MutableBuffer directly and look at addresses and capacities as well as contents.
ArrayPtr Ints(std::vector<std::optional<int32_t>> values) {
  Int32Builder b;
  for (auto v : values) {
    auto r = v ? b.Append(*v) : b.AppendNull();
    EXPECT_TRUE(r.has_value());
  }
  return *b.Finish();
}

// Has no way to express a null; an empty string is a value.
ArrayPtr Texts(std::vector<std::string> values) {
  StringBuilder b;
  for (auto& v : values) EXPECT_TRUE(b.Append(std::string_view(v)).has_value());
  return *b.Finish();
}

TEST(RecordBatchTest, MakeRefusesInconsistentColumns) {
  // Only "id" refuses nulls, which the null case and the accepted batch at the end depend on.
  SchemaPtr s = schema({field("id", int32(), false), field("name", utf8())});
  struct Case {
    const char* name;
    int64_t rows;
    std::vector<ArrayPtr> columns;
    std::string message;
  };
  // Whole messages are compared, so a change of wording must be made here too. With -1 rows the
  // empty columns do not match the row count either, yet the negative count is reported, so it has
  // to be checked first.
  const std::vector<Case> cases = {
      {"too few columns",
       2,
       {Ints({1, 2})},
       "Invalid argument error: number of columns(1) must match number of fields(2) in schema"},
      {"short column",
       2,
       {Ints({1, 2}), Texts({"a"})},
       "Invalid argument error: column 1 ('name') has 1 rows but the batch has 2"},
      {"wrong type",
       2,
       {Texts({"a", "b"}), Texts({"a", "b"})},
       "Invalid argument error: column 0 ('id') has type Utf8 but its field has type Int32"},
      {"null in non-nullable",
       2,
       {Ints({1, std::nullopt}), Texts({"a", "b"})},
       "Invalid argument error: column 0 ('id') is declared as non-nullable but contains 1 null "
       "values"},
      {"negative rows",
       -1,
       {Ints({}), Texts({})},
       "Invalid argument error: record batch row count must not be negative, got -1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto batch = RecordBatch::Make(s, c.rows, c.columns);
    ASSERT_FALSE(batch.has_value());
    EXPECT_EQ(batch.error().kind(), ErrorKind::kInvalidArgument);
    EXPECT_EQ(batch.error().ToString(), c.message);
  }

  // Nulls are fine in a nullable field; the schema object is kept as given.
  auto ok = RecordBatch::Make(s, 2, {Ints({1, 2}), Texts({"a", "b"})});
  ASSERT_TRUE(ok.has_value()) << ok.error().ToString();
  // Compares pointers, not contents: Make must not store a copy of the schema.
  EXPECT_EQ((*ok)->schema(), s);
}

TEST(RecordBatchTest, SliceAndEquality) {
  SchemaPtr s = schema({field("id", int32()), field("name", utf8())});
  auto batch = *RecordBatch::Make(s, 3, {Ints({1, std::nullopt, 3}), Texts({"a", "b", "c"})});
  // Without a length the slice runs to the end, leaving rows 1 and 2.
  auto tail = batch->Slice(1);
  EXPECT_EQ(tail->num_rows(), 2);
  // Built from scratch, so its arrays start at row 0 while those of `tail` are a slice; equality
  // has to look at the rows, the null included.
  auto expected = *RecordBatch::Make(s, 2, {Ints({std::nullopt, 3}), Texts({"b", "c"})});
  EXPECT_TRUE(tail->Equals(*expected));
  EXPECT_FALSE(batch->Equals(*expected));
  EXPECT_EQ(tail->GetColumnByName("name")->ToString(), "[\"b\", \"c\"]");

  // Batch equality ignores schema metadata unless asked.
  auto tagged_schema = s->WithMetadata(key_value_metadata({{"k", "v"}}));
  // Uses the columns of `expected` again, so the schema metadata is the sole difference.
  auto tagged = *RecordBatch::Make(tagged_schema, 2, expected->columns());
  EXPECT_TRUE(tail->Equals(*tagged));
  EXPECT_FALSE(tail->Equals(*tagged, /*check_metadata=*/true));

  // A dictionary column needs a dictionary even with no rows, which makes it the harder type for
  // an empty batch.
  auto empty = RecordBatch::MakeEmpty(schema({field("d", dictionary(int32(), utf8()))}));
  ASSERT_TRUE(empty.has_value()) << empty.error().ToString();
  EXPECT_EQ((*empty)->num_rows(), 0);
  EXPECT_EQ((*empty)->column(0)->type_id(), TypeId::kDictionary);
}

TEST(BufferTest, AllocationsAreAlignedZeroedAndSharedBySlices) {
  auto buffer = Buffer::Allocate(100);
  ASSERT_TRUE(buffer.has_value());
  EXPECT_EQ(reinterpret_cast<uintptr_t>((*buffer)->data()) % 64, 0u);
  // Capacity is rounded up to a multiple of 64: 100 bytes take two blocks.
  EXPECT_EQ((*buffer)->allocation_capacity(), 128);
  EXPECT_EQ((*buffer)->data()[99], 0);
  (*buffer)->mutable_data()[10] = 7;
  BufferPtr shared = *buffer;
  BufferPtr slice = shared->Slice(10, 5);
  // Byte 0 of the slice is byte 10 of the parent, where the 7 was written.
  EXPECT_EQ(slice->data()[0], 7);
  // A slice reports the start and capacity of the whole allocation, not of its own 5 bytes, so
  // memory accounting can recognise shared memory.
  EXPECT_EQ(slice->allocation_start(), shared->data());
  EXPECT_EQ(slice->allocation_capacity(), 128);
  // Only 10 of the 100 bytes remain after offset 90.
  EXPECT_EQ(shared->Slice(90, 50)->size(), 10);  // clamped

  // Must come back as an error value, not as an exception or a crash.
  auto huge = Buffer::Allocate(int64_t{1} << 62);
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().kind(), ErrorKind::kMemory);

  auto owner = std::make_shared<std::string>("foreign bytes");
  // The buffer points into the string, where "bytes" starts at offset 8, and holds the owner so
  // that the memory stays valid.
  BufferPtr wrapped = Buffer::Wrap(owner, owner->data() + 8, 5);
  EXPECT_EQ(wrapped->view(), "bytes");
  EXPECT_EQ(wrapped->owner(), owner);
}

TEST(BufferTest, MutableBufferGrowsAndHandsOver) {
  MutableBuffer b;
  // Repeated small appends force the buffer to grow, and values written earlier must survive each
  // move.
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(b.AppendValue<int32_t>(i).has_value());
  EXPECT_EQ(b.size(), 4000);
  EXPECT_GE(b.capacity(), 4000);
  auto done = b.Finish();
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ((*done)->size(), 4000);
  // The index counts int32 elements, so this reads the last 4 of the 4000 bytes.
  EXPECT_EQ(bit_util::LoadUnaligned<int32_t>((*done)->data(), 999), 999);
  // Finish gives the memory away and leaves the builder empty.
  EXPECT_EQ(b.size(), 0);
  // Counts the whole allocation kept alive, spare capacity included, not just the 4000 bytes in
  // use.
  EXPECT_EQ(ReferencedAllocationBytes(*ArrayData::Make(int32(), 1000, {nullptr, *done})),
            (*done)->allocation_capacity());
}

}  // namespace
}  // namespace arrow
