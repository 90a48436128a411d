// Every kind of stream the driver produces, imported by the project's Arrow
// layer (an independent consumer of the C data interface) and fully
// validated: buffer counts and sizes, offsets, null counts, UTF-8, nesting.
#include <functional>

#include "arrow/api.h"
#include "arrow/c_data.h"
#include "arrow/validate.h"
#include "sqlite_fixture.h"

namespace adbc_sqlite_test {
namespace {

class ArrowInterop : public SqliteTest {
 protected:
  // Imports and validates every batch; returns the total row count.
  int64_t ImportAll(ArrowArrayStream* stream) {
    ArrowSchema c_schema;
    EXPECT_EQ(stream->get_schema(stream, &c_schema), 0);
    auto schema = arrow::ImportSchema(&c_schema);
    EXPECT_TRUE(schema.has_value()) << (schema ? "" : schema.error().ToString());
    int64_t rows = 0;
    // Entered only if the schema was imported; it ends at the released array that marks the end of
    // the stream, or at the first batch that fails to import.
    while (schema) {
      ArrowArray batch;
      EXPECT_EQ(stream->get_next(stream, &batch), 0);
      if (batch.release == nullptr) break;
      auto imported = arrow::ImportRecordBatch(&batch, *schema);
      EXPECT_TRUE(imported.has_value()) << (imported ? "" : imported.error().ToString());
      if (!imported) break;
      for (const auto& column : (*imported)->columns()) {
        auto valid = arrow::ValidateFull(*column->data());
        EXPECT_TRUE(valid.has_value()) << (valid ? "" : valid.error().ToString());
      }
      rows += (*imported)->num_rows();
    }
    // Released here so that the caller can reuse one ArrowArrayStream variable for call after
    // call.
    stream->release(stream);
    return rows;
  }
};

TEST_F(ArrowInterop, QueryResultsCatalogAndInfoStreamsAreValidArrow) {
  Exec(
      "CREATE TABLE t(i INTEGER PRIMARY KEY, r REAL, s TEXT UNIQUE, b BLOB, "
      "p INTEGER REFERENCES t(i))");
  Exec("CREATE VIEW v AS SELECT i FROM t");
  // For x from 1 to 300, r is null at multiples of 3 (100 rows), s at multiples of 5 (60 rows) and
  // b at even x, so the validity bitmaps differ between columns. The é takes two bytes, which
  // makes string offsets differ from character counts. Repeated nulls do not break UNIQUE on s.
  Exec(
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 300) "
      "INSERT INTO t SELECT x, CASE WHEN x % 3 THEN x / 7.0 END, "
      "CASE WHEN x % 5 THEN 'é' || x END, CASE WHEN x % 2 THEN randomblob(x % 9) END, NULL FROM c");
  Error err;
  ArrowArrayStream stream;

  // Query results with nulls, widened columns and several batches.
  AdbcStatement stmt =
      NewStatement("SELECT i, r, s, b, CASE WHEN i < 3 THEN i ELSE s END AS mixed FROM t");
  // Ids 1 and 2 make `mixed` an integer and id 3 makes it text (é3), so both kinds fall within the
  // 128 rows from which the types settle.
  ASSERT_EQ(drv_.StatementSetOptionInt(&stmt, "adbc.sqlite.query.batch_rows", 128, &err), ADBC_STATUS_OK);
  ASSERT_EQ(drv_.StatementExecuteQuery(&stmt, &stream, nullptr, &err), ADBC_STATUS_OK);
  EXPECT_EQ(ImportAll(&stream), 300);
  Release(&stmt);

  // One row is expected at each depth, since schemas, tables and columns are nested inside the row
  // of the single catalog.
  for (int depth = 0; depth <= 3; ++depth) {
    ASSERT_EQ(drv_.ConnectionGetObjects(&conn_, depth, nullptr, nullptr, nullptr, nullptr, nullptr,
                                        &stream, &err),
              ADBC_STATUS_OK);
    EXPECT_EQ(ImportAll(&stream), 1) << "depth " << depth;
  }
  ASSERT_EQ(drv_.ConnectionGetInfo(&conn_, nullptr, 0, &stream, &err), ADBC_STATUS_OK);
  EXPECT_GT(ImportAll(&stream), 0);
  ASSERT_EQ(drv_.ConnectionGetTableTypes(&conn_, &stream, &err), ADBC_STATUS_OK);
  EXPECT_EQ(ImportAll(&stream), 2);
  ASSERT_EQ(drv_.ConnectionGetStatisticNames(&conn_, &stream, &err), ADBC_STATUS_OK);
  // There are no rows, but the schema must still import; the first get_next already reports the
  // end.
  EXPECT_EQ(ImportAll(&stream), 0);

  ArrowSchema schema;
  ASSERT_EQ(drv_.ConnectionGetTableSchema(&conn_, nullptr, nullptr, "t", &schema, &err), ADBC_STATUS_OK);
  auto imported = arrow::ImportSchema(&schema);
  ASSERT_TRUE(imported.has_value()) << imported.error().ToString();
  EXPECT_EQ((*imported)->num_fields(), 5);
}

}  // namespace
}  // namespace adbc_sqlite_test
