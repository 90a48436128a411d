/*
 * Tests the envelope and parameter schemas, the decoding of bind turns and the null checks on
 * response arrays. The helpers build small batches and arrays, some of them wrong on purpose, and
 * tables of cases pair each input with its expected result. Several tables pin the exact error
 * text, so rewording a message in the code under test breaks them.
 */
#include "corvane_protocol/envelope.h"

#include <gtest/gtest.h>

#include "arrow/builder.h"
#include "corvane_protocol/parameter_schemas.h"
#include "test_support.h"

namespace corvane_protocol::responses {
namespace {

using testing::Binaries;
using testing::Bools;
using testing::SampleBatch;
using testing::Strings;
using testing::Unwrap;

// Builds a turn from a binary and a boolean column. The row count comes from payloads alone, so
// finishes must have the same length. Passing another schema changes only what the batch declares,
// not its columns, which lets a case break the schema while the data stays good.
arrow::RecordBatchPtr Turn(std::vector<std::optional<std::string>> payloads,
                           std::vector<std::optional<bool>> finishes,
                           arrow::SchemaPtr schema = BindTurnSchema()) {
  return std::make_shared<arrow::RecordBatch>(
      schema, static_cast<int64_t>(payloads.size()),
      std::vector<arrow::ArrayPtr>{Binaries(payloads), Bools(finishes)});
}

// The limit of 1 << 20 is 1,048,576 bytes, ample for the small sample batch. The bytes are copied
// into a string because Turn() takes its payloads as strings.
std::string StreamOf(const arrow::RecordBatch& batch) {
  const auto bytes = Unwrap(EncodeBatchIpc(batch, 1 << 20));
  return std::string(bytes.begin(), bytes.end());
}

// Gives "ok" for data and finish turns alike, so it shows whether a turn decodes but not which
// kind it was.
std::string TurnError(const arrow::RecordBatch& turn) {
  auto r = DecodeBindTurn(turn, 1 << 20);
  return r ? "ok" : r.error().ToString();
}

TEST(Schemas, EnvelopeAndBindTurn) {
  const auto request = requests::TypedRequestSchema();
  ASSERT_EQ(request->num_fields(), 1);
  EXPECT_EQ(request->field(0)->name(), "request");
  EXPECT_EQ(request->field(0)->type()->id(), arrow::TypeId::kBinary);
  EXPECT_FALSE(request->field(0)->nullable());
  EXPECT_FALSE(request->HasMetadata());
  EXPECT_EQ(UnaryResponseSchema()->field(0)->name(), "result");
  // The two calls are compared by content, so this holds whether or not they return the same
  // object.
  EXPECT_TRUE(EnvelopeSchema("x")->Equals(*EnvelopeSchema("x")));
  const auto turn = BindTurnSchema();
  ASSERT_EQ(turn->num_fields(), 2);
  // The printed form pins name, type and nullability in one comparison.
  EXPECT_EQ(turn->field(0)->ToString(),
            "Field { name: \"batch_ipc\", data_type: Binary, nullable: false }");
  EXPECT_EQ(turn->field(1)->ToString(), "Field { name: \"finish\", data_type: Boolean, nullable: false }");
}

TEST(DecodeBindTurn, DataAndFinishTurns) {
  const auto batch = SampleBatch();
  // Two layers are peeled here: Unwrap removes the Result, and the optional inside tells the kind
  // of turn. A data turn holds a batch, a finish turn holds nothing.
  const auto data = Unwrap(DecodeBindTurn(*Turn({StreamOf(*batch)}, {false}), 1 << 20));
  ASSERT_TRUE(data.has_value());
  EXPECT_TRUE((*data)->Equals(*batch));
  const auto finish = Unwrap(DecodeBindTurn(*Turn({""}, {true}), 1 << 20));
  EXPECT_FALSE(finish.has_value());
  // Schema-level metadata on the turn is accepted.
  auto meta = std::make_shared<arrow::KeyValueMetadata>(
      std::initializer_list<arrow::KeyValueMetadata::Pair>{{"k", "v"}});
  EXPECT_EQ(TurnError(*Turn({""}, {true}, BindTurnSchema()->WithMetadata(meta))), "ok");
  // The limit reaches the codec.
  EXPECT_EQ(DecodeBindTurn(*Turn({StreamOf(*batch)}, {false}), 10).error().ToString(),
            "invalid typed wire data: Arrow IPC payload exceeds configured limit");
}

// Pins which error wins as well as which turns are refused. The row count is checked before the
// schema, and a finish turn must have an empty payload even when that payload is a valid stream.
TEST(DecodeBindTurn, CheckOrder) {
  const std::string stream = StreamOf(*SampleBatch());
  // Differs from the expected schema only in the nullable flag of finish. The column used with it
  // has no null, so the refusal comes from the declaration alone.
  const auto nullable_finish = arrow::schema({arrow::field("batch_ipc", arrow::binary(), false),
                                              arrow::field("finish", arrow::boolean(), true)});
  auto field_meta = std::make_shared<arrow::KeyValueMetadata>(
      std::initializer_list<arrow::KeyValueMetadata::Pair>{{"k", "v"}});
  // Metadata on a field is refused, whereas the test above shows that metadata on the schema as a
  // whole is accepted.
  const auto meta_field = arrow::schema({arrow::field("batch_ipc", arrow::binary(), false, field_meta),
                                         arrow::field("finish", arrow::boolean(), false)});
  const auto int_finish = arrow::schema({arrow::field("batch_ipc", arrow::binary(), false),
                                         arrow::field("finish", arrow::int64(), false)});
  // The integer column agrees with its own schema, so the batch is consistent in itself and fails
  // only against the expected bind turn schema.
  const auto int_turn = std::make_shared<arrow::RecordBatch>(
      int_finish, 1, std::vector<arrow::ArrayPtr>{Binaries({""}), testing::Int64s({1})});
  const auto extra = arrow::schema({arrow::field("batch_ipc", arrow::binary(), false),
                                    arrow::field("finish", arrow::boolean(), false),
                                    arrow::field("x", arrow::boolean(), false)});
  const auto extra_turn = std::make_shared<arrow::RecordBatch>(
      extra, 1, std::vector<arrow::ArrayPtr>{Binaries({""}), Bools({true}), Bools({true})});
  const auto bad_schema = arrow::schema({arrow::field("wrong", arrow::int64(), false)});
  // Wrong in two ways, with no rows and a foreign schema. Getting the row count message proves
  // that this check runs first.
  const auto zero = std::make_shared<arrow::RecordBatch>(
      bad_schema, 0, std::vector<arrow::ArrayPtr>{testing::Int64s({})});

  // Kept apart from the messages because the row count errors and the null payload error come
  // without this prefix.
  const std::string invalid = "invalid typed wire data: ";
  struct Case {
    const char* name;
    arrow::RecordBatchPtr turn;
    std::string error;
  };
  const Case cases[] = {
      {"zero rows, any schema", zero, "request must contain exactly one row, got 0"},
      {"two rows", Turn({"", ""}, {true, true}), "request must contain exactly one row, got 2"},
      {"nullable finish", Turn({""}, {true}, nullable_finish), invalid + "unexpected bind turn schema"},
      {"field metadata", Turn({""}, {true}, meta_field), invalid + "unexpected bind turn schema"},
      {"extra field", extra_turn, invalid + "unexpected bind turn schema"},
      {"finish of another type", int_turn, invalid + "unexpected bind turn schema"},
      {"null payload", Turn({std::nullopt}, {true}), "null is not allowed in column \"batch_ipc\""},
      {"null finish", Turn({""}, {std::nullopt}), invalid + "null bind finish field"},
      {"finish with payload", Turn({"x"}, {true}), invalid + "bind finish payload must be empty"},
      {"finish with a stream", Turn({stream}, {true}), invalid + "bind finish payload must be empty"},
      {"data turn without payload", Turn({""}, {false}), invalid + "truncated IPC prefix"},
  };
  for (const Case& c : cases) EXPECT_EQ(TurnError(*c.turn), c.error) << c.name;
}

// Makes a struct array directly from child data, so that nulls can be placed where a case needs
// them. The length is taken from columns[0], so at least one column is required. Without
// validity_bits there is no bitmap and no struct row is null.
arrow::ArrayPtr StructOf(std::vector<arrow::FieldPtr> fields, std::vector<arrow::ArrayPtr> columns,
                         const uint8_t* validity_bits = nullptr, int64_t nulls = 0) {
  std::vector<arrow::ArrayDataPtr> children;
  for (auto& c : columns) children.push_back(c->data());
  arrow::BufferPtr validity;
  // Copies a single byte, which covers at most eight rows. The nulls argument is not worked out
  // from the bits, so the caller must keep the two in step.
  if (validity_bits) validity = Unwrap(arrow::Buffer::CopyOf(validity_bits, 1));
  return arrow::MakeArray(arrow::ArrayData::Make(arrow::struct_(fields), columns[0]->length(),
                                                 {validity}, nulls, 0, children));
}

// Nullability comes from two places: the argument to ValidateArray governs the top array, and each
// struct child follows its own field. The cases vary the two separately to show that a lenient top
// does not relax the children.
TEST(ValidateArray, RequiredFieldsAtEveryDepth) {
  const std::string null_error = "invalid typed wire data: null in required response field";
  const auto with_null = Strings({"a", std::nullopt});
  const auto no_null = Strings({"a", "b"});
  const auto nullable_child = StructOf({arrow::field("x", arrow::utf8(), true)}, {with_null});
  const auto required_child = StructOf({arrow::field("x", arrow::utf8(), false)}, {with_null});
  // Arrow reads validity from the lowest bit up, so 0b01 makes row 0 valid and row 1 null. That is
  // one null in two rows, hence the 1 passed as the null count below.
  const uint8_t first_only = 0b01;
  const auto null_struct_row =
      StructOf({arrow::field("x", arrow::utf8(), true)}, {no_null}, &first_only, 1);
  // The child's null is in row 1, right under the null struct row. It is still refused, so a null
  // parent does not hide what lies beneath it.
  const auto null_struct_bad_child =
      StructOf({arrow::field("x", arrow::utf8(), false)}, {with_null}, &first_only, 1);

  // The item field is declared nullable, yet the array is expected to fail: a null list item is
  // refused whatever the field says.
  arrow::ListBuilder list(arrow::list(arrow::field("item", arrow::int64(), true)),
                          std::make_unique<arrow::Int64Builder>());
  // Opens the list row; the values appended next belong to it, giving the single row [1, null].
  // The row itself is not null, so only the item can cause the refusal.
  ASSERT_TRUE(list.Append());
  ASSERT_TRUE(list.value_builder_as<arrow::Int64Builder>()->Append(1));
  ASSERT_TRUE(list.value_builder_as<arrow::Int64Builder>()->AppendNull());
  const auto list_with_null_item = Unwrap(list.Finish());

  // Holds a null item like the list above but is expected to pass, because the check does not
  // descend into large lists.
  arrow::LargeListBuilder large(arrow::large_list(arrow::int64()),
                                std::make_unique<arrow::Int64Builder>());
  ASSERT_TRUE(large.Append());
  ASSERT_TRUE(large.value_builder_as<arrow::Int64Builder>()->AppendNull());
  const auto large_list_with_null_item = Unwrap(large.Finish());

  struct Case {
    const char* name;
    arrow::ArrayPtr array;
    // Passed to ValidateArray for the top array only; it says nothing about the children.
    bool nullable;
    bool ok;
  };
  const Case cases[] = {
      {"nulls in a nullable child", nullable_child, false, true},
      {"nulls in a required child", required_child, false, false},
      {"nullable top still checks children", required_child, true, false},
      {"nullable top with null rows", null_struct_row, true, true},
      {"null struct row not allowed", null_struct_row, false, false},
      {"null under a null struct row still counts", null_struct_bad_child, true, false},
      {"list item declared nullable", list_with_null_item, false, false},
      {"large lists are not entered", large_list_with_null_item, false, true},
      {"plain nulls allowed", with_null, true, true},
      {"plain nulls refused", with_null, false, false},
  };
  for (const Case& c : cases) {
    auto r = ValidateArray(*c.array, c.nullable);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    // The message is compared only on failure, and it is the same at each depth, so the case name
    // is what tells the failures apart.
    if (!r) {
      EXPECT_EQ(r.error().ToString(), null_error) << c.name;
    }
  }
}

// Guards the column names, order and types of the parameter schemas, which also have to be
// non-nullable and free of metadata. The last row applies the same rules to the response made by
// EmptyResponseSchema.
TEST(ParameterSchemas, FieldsInOrderAllRequired) {
  struct Case {
    arrow::SchemaPtr schema;
    std::vector<std::pair<std::string, arrow::TypeId>> fields;
    // Kept beside the schema so that the loop can call the builder again and compare a later
    // result with the first.
    arrow::SchemaPtr (*builder)();
  };
  using T = arrow::TypeId;
  const Case cases[] = {
      {SessionSchema(), {{"session_id", T::kUtf8}}, &SessionSchema},
      {StatementSchema(), {{"session_id", T::kUtf8}, {"statement_id", T::kUtf8}}, &StatementSchema},
      {ResultSchema(), {{"session_id", T::kUtf8}, {"result_id", T::kUtf8}}, &ResultSchema},
      {SetSqlSchema(), {{"session_id", T::kUtf8}, {"statement_id", T::kUtf8}, {"sql", T::kUtf8}}, &SetSqlSchema},
      {StatementBinarySchema(),
       {{"session_id", T::kUtf8}, {"statement_id", T::kUtf8}, {"payload", T::kBinary}},
       &StatementBinarySchema},
      {ConnectionBinarySchema(), {{"session_id", T::kUtf8}, {"payload", T::kBinary}}, &ConnectionBinarySchema},
      {BindInitSchema(),
       {{"session_id", T::kUtf8}, {"statement_id", T::kUtf8}, {"schema_ipc", T::kBinary}},
       &BindInitSchema},
      {ReadResultSchema(),
       {{"session_id", T::kUtf8}, {"result_id", T::kUtf8}, {"sequence", T::kInt64}},
       &ReadResultSchema},
      {StatementOptionKeySchema(),
       {{"session_id", T::kUtf8}, {"statement_id", T::kUtf8}, {"key", T::kUtf8}, {"value_type", T::kUtf8}},
       &StatementOptionKeySchema},
      {ConnectionOptionKeySchema(),
       {{"session_id", T::kUtf8}, {"key", T::kUtf8}, {"value_type", T::kUtf8}},
       &ConnectionOptionKeySchema},
      {EmptyResponseSchema(), {{"ok", T::kBoolean}}, &EmptyResponseSchema},
  };
  for (const Case& c : cases) {
    // An assertion and not an expectation, because the loop below indexes by the expected count
    // and would run past the end of a shorter schema.
    ASSERT_EQ(c.schema->num_fields(), static_cast<int>(c.fields.size()));
    EXPECT_FALSE(c.schema->HasMetadata());
    for (size_t i = 0; i < c.fields.size(); ++i) {
      const auto& f = c.schema->field(static_cast<int>(i));
      EXPECT_EQ(f->name(), c.fields[i].first);
      EXPECT_EQ(f->type()->id(), c.fields[i].second) << f->name();
      EXPECT_FALSE(f->nullable()) << f->name();
      EXPECT_FALSE(f->HasMetadata());
    }
    // The second argument makes the comparison include metadata. This line compares content, while
    // the next compares the pointers, so the two together ask for equal but separate objects.
    EXPECT_TRUE(c.builder()->Equals(*c.schema, true));
    EXPECT_NE(c.builder(), c.schema);  // a fresh schema on every call
  }
}

}  // namespace
}  // namespace corvane_protocol::responses
