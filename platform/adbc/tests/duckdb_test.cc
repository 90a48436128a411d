// DuckDB as a real third-party driver: its shared library from the npm
// package, loaded through the manager. A missing library is a failure, not a
// skip: these tests are the proof that real drivers load.
#include <filesystem>

#include "arrow/api.h"
#include "test_util.h"

namespace adbc {
namespace {

using testing::CountRows;
using testing::DuckDbPath;
using testing::ReadInt64Column;

// Runs queries, catalog calls, parameter binding and bulk ingestion against an in-memory database
// and compares the answers with fixed values. SetUp opens driver, database and connection in that
// order, each from the one before, and each test gets its own set. Run turns one SQL text into a
// result reader, and ReadAll drains a reader into validated batches. Tests that bind data or need
// an update take a statement straight from the connection instead, and there the query or target
// table is set first, then the data is bound, then the statement is executed.
class DuckDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal assertion in SetUp makes the test framework skip the test body, so the tests can
    // dereference connection_ without checking it.
    ASSERT_TRUE(std::filesystem::exists(DuckDbPath()))
        << DuckDbPath() << " is missing: run npm ci in the project root";
    auto driver = Driver::Load({.driver = DuckDbPath().string(), .entrypoint = "duckdb_adbc_init"});
    // The text after << is evaluated only when the assertion fails, so error() is not called on a
    // result that holds a value.
    ASSERT_TRUE(driver.has_value()) << driver.error().ToString();
    driver_ = *driver;
    auto database = Database::Open(driver_, std::vector<Option>{{"path", std::string(":memory:")}});
    ASSERT_TRUE(database.has_value()) << database.error().ToString();
    database_.emplace(std::move(*database));
    auto connection = Connection::Open(*database_, {});
    ASSERT_TRUE(connection.has_value()) << connection.error().ToString();
    connection_.emplace(std::move(*connection));
  }

  // The statement is a local and goes away on return, while the caller still reads from the
  // output. This works because the reader holds on to what it needs from the statement. A failure
  // in any of the three steps comes back the same way, so a caller can't tell which step refused
  // the SQL.
  Result<QueryOutput> Run(const std::string& sql) {
    auto statement = connection_->NewStatement();
    if (!statement) return std::unexpected(statement.error());
    if (auto ok = statement->SetSqlQuery(sql); !ok) return std::unexpected(ok.error());
    return statement->ExecuteQuery();
  }

  // Members are destroyed in reverse order of declaration: connection, then database, then driver.
  // Keep this order, so that children go before their parents.
  std::shared_ptr<Driver> driver_;
  std::optional<Database> database_;
  std::optional<Connection> connection_;
};

// All batches of a reader, imported as this library's record batches.
std::vector<arrow::RecordBatchPtr> ReadAll(BatchReader& reader) {
  std::vector<arrow::RecordBatchPtr> batches;
  while (true) {
    auto batch = reader.Next();
    EXPECT_TRUE(batch.has_value()) << (batch ? "" : batch.error().ToString());
    // A successful null batch marks the end of the stream. An error ends the loop as well, after
    // the failure is recorded above, so a broken reader gives back the batches read so far instead
    // of looping.
    if (!batch || *batch == nullptr) break;
    for (const auto& column : (*batch)->columns()) {
      // Validating before anyone reads values makes a malformed import fail here, at the column
      // concerned, rather than later as a wrong value.
      auto valid = arrow::ValidateFull(*column->data());
      EXPECT_TRUE(valid.has_value()) << valid.error().ToString();
    }
    batches.push_back(*batch);
  }
  return batches;
}

TEST_F(DuckDbTest, LoadsWithoutReleaseAndRunsQueries) {
  EXPECT_EQ(driver_->entrypoint(), "duckdb_adbc_init");
  // This driver leaves its release callback null, and loading has to accept that.
  EXPECT_EQ(driver_->table()->release, nullptr);
  // A 1.1 driver: its 1.1 functions sit where this header puts them.
  EXPECT_EQ(driver_->version(), ADBC_VERSION_1_1_0);
  // With value_or("?") an error turns into a text that can't match, so the comparison fails.
  EXPECT_EQ(connection_->GetOption(ADBC_CONNECTION_OPTION_AUTOCOMMIT).value_or("?"),
            ADBC_OPTION_VALUE_ENABLED);
  // Nothing is running on the connection, and a cancel is still expected to succeed.
  EXPECT_TRUE(connection_->cancel_handle().Cancel().has_value());
  // range(5) excludes its end, so the rows are 0 to 4.
  auto output = Run("SELECT range AS n FROM range(5)");
  ASSERT_TRUE(output.has_value()) << output.error().ToString();
  EXPECT_EQ(ReadInt64Column(output->reader, 0), (std::vector<int64_t>{0, 1, 2, 3, 4}));

  auto texts = Run("SELECT 'hello' AS greeting");
  ASSERT_TRUE(texts.has_value());
  OwnedArray batch;
  // This takes the raw C array instead of an imported batch. The false fallback makes an error
  // fail the test just like an early end of the stream. The C array carries no type information,
  // so reading the text below also needs the reader's schema.
  ASSERT_TRUE(texts->reader.NextCArray(&batch).value_or(false));
  EXPECT_EQ(testing::StringAt(*batch.get(), texts->reader.c_schema(), 0, 0), "hello");
}

TEST_F(DuckDbTest, BindsParameters) {
  auto statement = connection_->NewStatement();
  ASSERT_TRUE(statement.has_value());
  // The cast gives the untyped parameter a type and makes the result a 64-bit integer: the bound 7
  // comes back as 70, which ReadInt64Column can read.
  ASSERT_TRUE(statement->SetSqlQuery("SELECT CAST($1 AS BIGINT) * 10 AS v"));
  ASSERT_TRUE(statement->Prepare());
  OwnedArray array;
  OwnedSchema schema;
  testing::MakeInt64Batch("p", {7}, &array, &schema);
  // Both structures are moved in, so the test must not use array or schema after this call.
  auto bound = statement->Bind(std::move(array), std::move(schema));
  ASSERT_TRUE(bound.has_value()) << bound.error().ToString();
  auto output = statement->ExecuteQuery();
  ASSERT_TRUE(output.has_value()) << output.error().ToString();
  EXPECT_EQ(ReadInt64Column(output->reader, 0), std::vector<int64_t>{70});
}

TEST_F(DuckDbTest, CatalogCallsAndErrors) {
  // The returned output is a temporary, so its reader is dropped at the end of this line, before
  // the insert starts.
  ASSERT_TRUE(Run("CREATE TABLE items (id BIGINT, name VARCHAR)").has_value());
  auto insert = connection_->NewStatement();
  ASSERT_TRUE(insert.has_value());
  ASSERT_TRUE(insert->SetSqlQuery("INSERT INTO items VALUES (1, 'a'), (2, 'b')"));
  auto inserted = insert->ExecuteUpdate();
  ASSERT_TRUE(inserted.has_value()) << inserted.error().ToString();

  auto schema = connection_->GetTableSchema(std::nullopt, std::nullopt, "items");
  ASSERT_TRUE(schema.has_value()) << schema.error().ToString();
  // Fatal, because the next lines index both children.
  ASSERT_EQ((*schema)->n_children, 2);
  EXPECT_STREQ((*schema)->children[0]->name, "id");
  // "l" is the C Data Interface format code for a 64-bit signed integer, which is what BIGINT maps
  // to.
  EXPECT_STREQ((*schema)->children[0]->format, "l");
  EXPECT_STREQ((*schema)->children[1]->name, "name");

  auto objects = connection_->GetObjects(ADBC_OBJECT_DEPTH_ALL, std::nullopt, std::nullopt,
                                         std::string("items"), std::nullopt, std::nullopt);
  ASSERT_TRUE(objects.has_value()) << objects.error().ToString();
  EXPECT_STREQ(objects->c_schema().children[0]->name, "catalog_name");
  // The nested object tree imports and validates.
  std::string tree;
  // The table name sits deep inside nested lists and structs. Printing the whole batch finds it,
  // quoted as a string value, without walking each level.
  for (const auto& batch : ReadAll(*objects)) tree += batch->ToString();
  EXPECT_NE(tree.find("\"items\""), std::string::npos) << tree;

  auto types = connection_->GetTableTypes();
  ASSERT_TRUE(types.has_value()) << types.error().ToString();
  EXPECT_GE(CountRows(*types), 1);

  auto info = connection_->GetInfo();
  ASSERT_TRUE(info.has_value()) << info.error().ToString();
  EXPECT_STREQ(info->c_schema().children[0]->name, "info_name");
  // info_value is a dense union.
  EXPECT_EQ(info->schema()->field(1)->type()->id(), arrow::TypeId::kDenseUnion);
  auto info_batches = ReadAll(*info);
  ASSERT_FALSE(info_batches.empty());
  EXPECT_GT(info_batches[0]->num_rows(), 0);

  // Planning this query fails, and Run passes the error on from whichever step reports it. The
  // checks hold for each of those steps: a status other than OK and a message that names the
  // table.
  auto bad = Run("SELECT * FROM no_such_table");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().status(), ADBC_STATUS_OK);
  EXPECT_NE(bad.error().message().find("no_such_table"), std::string::npos) << bad.error().ToString();
}

TEST_F(DuckDbTest, ResultsImportThroughTheCDataInterface) {
  // The enum type has to exist before the query below can cast to it.
  ASSERT_TRUE(Run("CREATE TYPE mood AS ENUM ('sad', 'happy')").has_value());
  auto output =
      Run("SELECT 42::INTEGER AS i, NULL::BIGINT AS n, 'héllo' AS s, 1.5::DOUBLE AS d, true AS b, "
          "DATE '2020-01-02' AS dt, TIMESTAMP '2020-01-02 03:04:05' AS ts, "
          "12.34::DECIMAL(10,2) AS dec, [1, 2, NULL]::INTEGER[] AS l, {'a': 1, 'b': 'x'} AS st, "
          "MAP {'k': 7} AS m, '\\x00\\x01'::BLOB AS bl, 'happy'::mood AS e, 3::TINYINT AS ti");
  ASSERT_TRUE(output.has_value()) << output.error().ToString();
  const arrow::SchemaPtr& schema = output->reader.schema();
  auto batches = ReadAll(output->reader);
  // Fatal, because all later checks read row 0 of batches[0].
  ASSERT_EQ(batches.size(), 1u);
  const auto& batch = *batches[0];
  ASSERT_EQ(batch.num_rows(), 1);
  // Finds a column by its SQL alias, so the checks don't depend on the order of the select list.
  auto column = [&](const char* name) {
    auto array = batch.GetColumnByName(name);
    EXPECT_NE(array, nullptr) << name << " in " << schema->ToString();
    return array;
  };
  EXPECT_EQ(arrow::Int32Array(*column("i")).Value(0), 42);
  EXPECT_TRUE(column("n")->IsNull(0));
  // The type is checked before the array is viewed as strings, so a different string layout shows
  // up as "?" instead of being misread.
  EXPECT_EQ(arrow::StringArray::Is(*column("s")) ? arrow::StringArray(*column("s")).GetString(0) : "?",
            "héllo");
  EXPECT_EQ(arrow::Float64Array(*column("d")).Value(0), 1.5);
  EXPECT_EQ(arrow::BooleanArray(*column("b")).Value(0), true);
  // Days since 1970-01-01: 50 years of 365 days plus 12 leap days is 18262 for 2020-01-01, and one
  // more for January 2.
  EXPECT_EQ(arrow::Date32Array(*column("dt")).Value(0), 18263);
  EXPECT_EQ(column("ts")->type()->id(), arrow::TypeId::kTimestamp);
  EXPECT_EQ(column("dec")->type()->precision(), 10);
  EXPECT_EQ(column("dec")->type()->scale(), 2);
  EXPECT_EQ(column("l")->ToString(), "[[1, 2, null]]");
  EXPECT_EQ(column("st")->type()->id(), arrow::TypeId::kStruct);
  EXPECT_EQ(column("m")->type()->id(), arrow::TypeId::kMap);
  EXPECT_EQ(column("bl")->type()->id(), arrow::TypeId::kBinary);
  // The explicit length of 2 is needed, since a string built from the literal alone would stop at
  // its leading zero byte.
  EXPECT_EQ(arrow::BinaryArray(*column("bl")).GetString(0), std::string("\0\1", 2));
  EXPECT_EQ(column("e")->type()->id(), arrow::TypeId::kDictionary);
  // Printing shows the decoded value, not the dictionary index, so this checks that index and
  // dictionary belong together.
  EXPECT_EQ(column("e")->ToString(), "[\"happy\"]");
  EXPECT_EQ(arrow::Int8Array(*column("ti")).Value(0), 3);
}

TEST_F(DuckDbTest, BindsRecordBatchesAndStreamsOfThisLibrary) {
  ASSERT_TRUE(Run("CREATE TABLE t (id BIGINT, name VARCHAR)").has_value());
  auto schema = arrow::schema({arrow::field("id", arrow::int64()), arrow::field("name", arrow::utf8())});
  // Builds rows with ids from first upwards. Even ids get the name "n" plus the id, odd ids get
  // null, so make_batch(0, 1) is the single row (0, "n0").
  auto make_batch = [&](int64_t first, int64_t count) {
    arrow::Int64Builder ids;
    arrow::StringBuilder names;
    for (int64_t i = first; i < first + count; ++i) {
      EXPECT_TRUE(ids.Append(i).has_value());
      EXPECT_TRUE((i % 2 ? names.AppendNull() : names.Append("n" + std::to_string(i))).has_value());
    }
    return *arrow::RecordBatch::Make(schema, count, {*ids.Finish(), *names.Finish()});
  };
  auto insert = connection_->NewStatement();
  ASSERT_TRUE(insert.has_value());
  ASSERT_TRUE(insert->SetSqlQuery("INSERT INTO t VALUES ($1, $2)"));
  // DuckDB binds one row at a time.
  auto bound = insert->Bind(*make_batch(0, 1));
  ASSERT_TRUE(bound.has_value()) << bound.error().ToString();
  auto rows = insert->ExecuteUpdate();
  ASSERT_TRUE(rows.has_value()) << rows.error().ToString();

  int produced = 0;
  auto streamed = insert->BindStream(schema, [&]() -> arrow::Result<arrow::RecordBatchPtr> {
    if (produced == 3) return arrow::RecordBatchPtr();
    // The three calls give ids 1, 2 and 3 as one-row batches. The null pointer returned above then
    // ends the stream.
    return make_batch(1 + produced++, 1);
  });
  ASSERT_TRUE(streamed.has_value()) << streamed.error().ToString();
  // The statement is used again without setting its SQL. The stream takes the place of the row
  // bound before, so the table ends up with 1 + 3 = 4 rows and id 0 is there once.
  ASSERT_TRUE(insert->ExecuteUpdate().has_value());

  auto output = Run("SELECT id, name FROM t ORDER BY id");
  ASSERT_TRUE(output.has_value()) << output.error().ToString();
  auto batches = ReadAll(output->reader);
  int64_t total = 0;
  std::string names;
  for (const auto& batch : batches) {
    total += batch->num_rows();
    // Each batch adds its own bracketed list, so the expected text below also needs all four rows
    // to arrive in one batch.
    names += batch->column(1)->ToString();
  }
  EXPECT_EQ(total, 4);
  EXPECT_EQ(names, "[\"n0\", null, \"n2\", null]");
}

// Our exported arrays read by an independent consumer: DuckDB ingests a
// stream of every type both sides share, and the table reads back equal.
TEST_F(DuckDbTest, IngestsExportedStreamsOfManyTypes) {
  using arrow::field;
  auto list_type = arrow::list(arrow::int32());
  auto struct_type = arrow::struct_({field("x", arrow::int32()), field("y", arrow::utf8())});
  auto schema = arrow::schema(
      {field("i8", arrow::int8()), field("i16", arrow::int16()), field("i32", arrow::int32()),
       field("i64", arrow::int64()), field("u8", arrow::uint8()), field("u64", arrow::uint64()),
       field("f32", arrow::float32()), field("f64", arrow::float64()), field("b", arrow::boolean()),
       field("s", arrow::utf8()), field("bin", arrow::binary()), field("d", arrow::date32()),
       field("ts", arrow::timestamp(arrow::TimeUnit::kMicro)), field("l", list_type),
       field("st", struct_type)});
  // One builder per field, in schema order. The index passed to as() below is therefore the
  // field's position in the schema.
  auto builders = [&] {
    std::vector<arrow::ArrayBuilderPtr> all;
    for (const auto& f : schema->fields()) all.push_back(*arrow::MakeBuilder(f->type()));
    return all;
  }();
  // Returns the base type. The static_cast at each use must name the builder that belongs to the
  // field at that index, because nothing checks it: moving a field in the schema means changing
  // the indexes here too.
  auto as = [&](int i) { return builders[static_cast<size_t>(i)].get(); };
  const int64_t rows = 5;
  for (int64_t r = 0; r < rows; ++r) {
    bool null_row = r == 2;
    // A fatal assertion inside a lambda leaves only the lambda. A failed append is recorded, but
    // the row goes on being built.
    auto ok = [](auto result) { ASSERT_TRUE(result.has_value()) << result.error().ToString(); };
    if (null_row) {
      for (auto& b : builders) ok(b->AppendNull());
      continue;
    }
    // Many values sit where a wrong width or sign would show: u8 runs 250, 251, 253, 254, i64
    // counts down from INT64_MAX and u64 from UINT64_MAX.
    ok(static_cast<arrow::Int8Builder*>(as(0))->Append(static_cast<int8_t>(-r)));
    ok(static_cast<arrow::Int16Builder*>(as(1))->Append(static_cast<int16_t>(r * 1000)));
    ok(static_cast<arrow::Int32Builder*>(as(2))->Append(static_cast<int32_t>(r - 100000)));
    ok(static_cast<arrow::Int64Builder*>(as(3))->Append(INT64_MAX - r));
    ok(static_cast<arrow::UInt8Builder*>(as(4))->Append(static_cast<uint8_t>(250 + r)));
    ok(static_cast<arrow::UInt64Builder*>(as(5))->Append(UINT64_MAX - static_cast<uint64_t>(r)));
    ok(static_cast<arrow::Float32Builder*>(as(6))->Append(0.5f * static_cast<float>(r)));
    ok(static_cast<arrow::Float64Builder*>(as(7))->Append(-1.25 * static_cast<double>(r)));
    ok(static_cast<arrow::BooleanBuilder*>(as(8))->Append(r % 2 == 0));
    // Row 0 holds an empty string and row 2 a null, so the two must stay distinct on the way
    // through.
    ok(static_cast<arrow::StringBuilder*>(as(9))->Append(r == 0 ? "" : "välue " + std::to_string(r)));
    ok(static_cast<arrow::BinaryBuilder*>(as(10))->Append(std::string("\0bin", 4) + std::to_string(r)));
    ok(static_cast<arrow::Date32Builder*>(as(11))->Append(static_cast<int32_t>(18000 + r)));
    ok(static_cast<arrow::TimestampBuilder*>(as(12))->Append(1600000000000000 + r));
    auto* list = static_cast<arrow::ListBuilder*>(as(13));
    // Opens a new list, and the values appended next belong to it. Row r gets the items 0 to r -
    // 1: row 0 is an empty list, row 3 is [0, 1, 2].
    ok(list->Append());
    for (int64_t k = 0; k < r; ++k)
      ok(list->value_builder_as<arrow::Int32Builder>()->Append(static_cast<int32_t>(k)));
    auto* st = static_cast<arrow::StructBuilder*>(as(14));
    // A struct row needs one append here and one on each child, or the child lengths drift away
    // from the struct's.
    ok(st->Append());
    ok(st->child_as<arrow::Int32Builder>(0)->Append(static_cast<int32_t>(r)));
    ok(st->child_as<arrow::StringBuilder>(1)->Append("y" + std::to_string(r)));
  }
  std::vector<arrow::ArrayPtr> columns;
  for (auto& b : builders) columns.push_back(*b->Finish());
  auto batch = *arrow::RecordBatch::Make(schema, rows, columns);

  auto ingest = connection_->NewStatement();
  ASSERT_TRUE(ingest.has_value());
  // Naming a target table makes this a bulk ingest: no SQL is set, and the rows come from the
  // bound stream.
  ASSERT_TRUE(ingest->SetOption(ADBC_INGEST_OPTION_TARGET_TABLE, std::string("ingested")));
  // Two batches: the whole batch, then a slice (non-zero offsets).
  std::vector<arrow::RecordBatchPtr> parts{batch, batch->Slice(1, 3)};
  size_t next = 0;
  auto bound = ingest->BindStream(schema, [&]() -> arrow::Result<arrow::RecordBatchPtr> {
    return next < parts.size() ? parts[next++] : arrow::RecordBatchPtr();
  });
  ASSERT_TRUE(bound.has_value()) << bound.error().ToString();
  auto ingested = ingest->ExecuteUpdate();
  ASSERT_TRUE(ingested.has_value()) << ingested.error().ToString();

  // There is no ORDER BY, so the comparison below relies on the rows coming back in the order they
  // were ingested.
  auto output = Run("SELECT * FROM ingested");
  ASSERT_TRUE(output.has_value()) << output.error().ToString();
  auto batches = ReadAll(output->reader);
  // DuckDB answers in one batch here: the first five rows are the batch, the
  // next three the slice. Compared as value texts, since DuckDB names list
  // items its own way.
  ASSERT_EQ(batches.size(), 1u);
  const auto& read = *batches[0];
  ASSERT_EQ(read.num_rows(), 8);
  ASSERT_EQ(read.num_columns(), schema->num_fields());
  for (int c = 0; c < schema->num_fields(); ++c) {
    SCOPED_TRACE(schema->field(c)->name());
    EXPECT_EQ(read.column(c)->Slice(0, 5)->ToString(), parts[0]->column(c)->ToString());
    EXPECT_EQ(read.column(c)->Slice(5, 3)->ToString(), parts[1]->column(c)->ToString());
  }
}

}  // namespace
}  // namespace adbc
