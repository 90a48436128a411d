// Statements of the SQLite driver: results and their types, batching,
// stream lifetime, parameters, update counts, transactions and errors.
#include <malloc.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <future>
#include <latch>
#include <thread>

#include "adbc_sqlite/driver.h"
#include "sqlite_fixture.h"
#include "test_support/address_sanitizer.h"

#ifdef TEST_SUPPORT_ADDRESS_SANITIZER
// The sanitizer runtime's count of live allocated bytes (its own allocator
// replaces malloc, which then reports nothing useful).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace adbc_sqlite_test {
namespace {

using ::testing::HasSubstr;

// Bytes the process's allocations hold right now (live blocks only).
size_t AllocatedBytes() {
#ifdef TEST_SUPPORT_ADDRESS_SANITIZER
  return __sanitizer_get_current_allocated_bytes();
#else
  // The two fields add up to the live total: uordblks covers blocks carved out of malloc's arenas,
  // hblkhd the large blocks that were mapped on their own. Without the second, a batch buffer of a
  // megabyte could go uncounted. mallinfo2 reports in size_t, where the older mallinfo's int
  // fields wrap at 2 GiB.
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

// A plain TEST without the fixture: it calls the entry point directly on a table of its own, so it
// needs no open database.
TEST(DriverInit, FillsTheTableOfTheRequestedVersionOnly) {
  AdbcDriverInitFunc init = EntryPoint();
  ASSERT_NE(init, nullptr);
  ASSERT_EQ(EntryPoint("AdbcDriverInit") != nullptr, true);

  // A 1.0.0 caller's table ends before the 1.1.0 members: nothing past it is written.
  AdbcDriver d;
  // A nonzero pattern rather than zeros, so that a stray write of a null pointer past the 1.0.0
  // table shows up as well as a write of a function address.
  std::memset(&d, 0xAB, sizeof d);
  Error err;
  ASSERT_EQ(init(ADBC_VERSION_1_0_0, &d, &err), ADBC_STATUS_OK);
  EXPECT_NE(d.StatementExecuteQuery, nullptr);
  const auto* tail = reinterpret_cast<const unsigned char*>(&d) + ADBC_DRIVER_1_0_0_SIZE;
  for (size_t i = 0; i < ADBC_DRIVER_1_1_0_SIZE - ADBC_DRIVER_1_0_0_SIZE; ++i) {
    ASSERT_EQ(tail[i], 0xAB) << "byte " << i << " past the 1.0.0 table was written";
  }

  // Back to zeros: over the 0xAB pattern the non-null checks below would pass even for members
  // that init had left alone.
  std::memset(&d, 0, sizeof d);
  ASSERT_EQ(init(ADBC_VERSION_1_1_0, &d, &err), ADBC_STATUS_OK);
  EXPECT_NE(d.StatementExecuteSchema, nullptr);
  EXPECT_NE(d.ConnectionCancel, nullptr);
  EXPECT_NE(d.ErrorFromArrayStream, nullptr);

  // Versions are encoded as major * 1,000,000 + minor * 1,000 + patch, so 1.1.0 is 1001000 and
  // this asks for a 2.0.0. It is refused by status and message instead of being answered with the
  // newest known table.
  EXPECT_EQ(init(2000000, &d, &err), ADBC_STATUS_NOT_IMPLEMENTED);
  EXPECT_THAT(err.message(), HasSubstr("not supported"));
}

// Puts one value of each storage class, a row of nulls and a row of edge values in the same batch,
// so that values, nulls and empty strings have to come out distinct in every column.
TEST_F(SqliteTest, QueryReturnsTypedColumnsWithNulls) {
  Exec("CREATE TABLE t(i INTEGER, r REAL, s TEXT, b BLOB)");
  Exec(
      "INSERT INTO t VALUES (1, 1.5, 'one', x'00ff'), (NULL, NULL, NULL, NULL), "
      "(-9223372036854775808, -0.25, '', x'')");
  Result r = Query("SELECT i, r, s, b FROM t");
  ASSERT_EQ(r.columns.size(), 4u);
  EXPECT_EQ(r.col(0).name, "i");
  // Formats are Arrow C data interface codes: "l" is int64, "g" float64, "u" UTF-8 text and "z"
  // binary, both of the latter with 32-bit offsets.
  EXPECT_EQ(r.col(0).format, "l");
  EXPECT_EQ(r.col(1).format, "g");
  EXPECT_EQ(r.col(2).format, "u");
  EXPECT_EQ(r.col(3).format, "z");
  // The third value is the smallest int64, which would lose digits if it passed through a double
  // on the way.
  EXPECT_EQ(r.col(0).values, (std::vector<std::string>{"1", "<null>", "-9223372036854775808"}));
  EXPECT_EQ(r.col(1).values, (std::vector<std::string>{"1.5", "<null>", "-0.25"}));
  EXPECT_EQ(r.col(2).values, (std::vector<std::string>{"one", "<null>", ""}));
  // The explicit length of 2 is needed because the value starts with a NUL byte, at which a string
  // built from the bare literal would end. The last entry is an empty blob, which has to stay
  // distinct from null.
  EXPECT_EQ(r.col(3).values, (std::vector<std::string>{std::string("\0\xff", 2), "<null>", ""}));
}

// With no rows there is no value to infer from, so each format has to come from the declared
// column type. NUMERIC names no single storage class, and its column comes out as text.
TEST_F(SqliteTest, EmptyResultKeepsItsSchema) {
  Exec("CREATE TABLE t(i INTEGER, s TEXT, d DOUBLE, b BLOB, n NUMERIC)");
  Result r = Query("SELECT * FROM t");
  EXPECT_EQ(r.rows(), 0);
  ASSERT_EQ(r.columns.size(), 5u);
  std::vector<std::string> formats;
  for (auto& c : r.columns) formats.push_back(c.format);
  EXPECT_EQ(formats, (std::vector<std::string>{"l", "u", "g", "z", "u"}));
}

// The type rules of the first batch (widening) and of later batches (fixed
// types: exact conversions or a clean error).
struct TypeCase {
  // Becomes the suffix of the generated test name, so it has to be unique in the list and use
  // characters googletest accepts in a name.
  const char* name;
  const char* values;  // VALUES list, in row order
  // Chooses the rule under test: 10 puts all rows of a case in the first batch, where types widen,
  // while 1 fixes the type from the first row and makes each later row conform to it.
  int64_t batch_rows;
  const char* format;                 // expected column type
  std::vector<std::string> expected;  // empty: the stream must fail
};

class ColumnTypeRules : public SqliteTest, public ::testing::WithParamInterface<TypeCase> {};

// Runs one VALUES list through the stream interface directly and checks the column format, the
// values that arrive and, for a case with no expected values, how the stream reports its failure.
TEST_P(ColumnTypeRules, InfersThenKeepsTheType) {
  const TypeCase& c = GetParam();
  // A column of a VALUES list has no declared type, so the values alone decide its format. The
  // alias v is what the error text is matched against below.
  AdbcStatement stmt = NewStatement(std::string("SELECT column1 AS v FROM (VALUES ") + c.values + ")");
  Error err;
  ASSERT_EQ(drv_.StatementSetOptionInt(&stmt, ADBC_SQLITE_OPTION_BATCH_ROWS, c.batch_rows, &err),
            ADBC_STATUS_OK);
  ArrowArrayStream stream;
  ASSERT_EQ(drv_.StatementExecuteQuery(&stmt, &stream, nullptr, &err), ADBC_STATUS_OK) << err.message();
  int rc = 0;
  AdbcStatusCode status = ADBC_STATUS_OK;
  const AdbcError* stream_error = nullptr;
  // Read by hand so that the error can be inspected before release.
  ArrowSchema schema;
  // The schema is asked for before any batch is read, so the format has to be settled by the time
  // execution returns.
  ASSERT_EQ(stream.get_schema(&stream, &schema), 0);
  EXPECT_STREQ(schema.children[0]->format, c.format);
  schema.release(&schema);
  std::vector<std::string> got;
  while (true) {
    ArrowArray batch;
    rc = stream.get_next(&stream, &batch);
    if (rc != 0) {
      // The error belongs to the stream and goes away with it, which is why it is inspected before
      // the stream is released and is not released itself.
      stream_error = drv_.ErrorFromArrayStream(&stream, &status);
      break;
    }
    // The Arrow stream interface signals its end by success with an array whose release is null.
    // That differs from an empty batch, which would still have a release callback.
    if (batch.release == nullptr) break;
    for (int64_t i = 0; i < batch.length; ++i)
      got.push_back(ValueText(batch.children[0], c.format, i));
    batch.release(&batch);
  }
  // The failing cases run with one row a batch, so their first row is delivered and the second
  // call fails. The rows read until then are not compared.
  if (c.expected.empty()) {
    EXPECT_EQ(rc, EINVAL);
    ASSERT_NE(stream_error, nullptr);
    EXPECT_EQ(status, ADBC_STATUS_INVALID_DATA);
    // The message has to tell the user the way out, an explicit CAST in the query, and name the
    // column that needs it. The same failure is read through both the ADBC error and the stream's
    // own last error.
    EXPECT_THAT(std::string(stream_error->message), HasSubstr("CAST"));
    EXPECT_THAT(std::string(stream.get_last_error(&stream)), HasSubstr("column 'v'"));
    // The failure sticks.
    ArrowArray again;
    EXPECT_EQ(stream.get_next(&stream, &again), EINVAL);
  } else {
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(got, c.expected);
  }
  stream.release(&stream);
  Release(&stmt);
}

// 9007199254740993 is 2^53 + 1, the first positive integer a float64 cannot hold. Beside 0.5 in
// the first batch it turns the column into text, which keeps all its digits; after 0.5 has fixed
// the column as float64 it is an error. The integer 2 is exact as a double, so it passes in that
// position. Text takes later numbers as their decimal form but refuses a blob, and an int64 column
// refuses 1.5. The lambda turns each case's name into its test name.
INSTANTIATE_TEST_SUITE_P(
    Rules, ColumnTypeRules,
    ::testing::Values(
        TypeCase{"IntWidensToDoubleInFirstBatch", "(1),(2.5)", 10, "g", {"1", "2.5"}},
        TypeCase{"LargeIntWidensToText", "(9007199254740993),(0.5)", 10, "u", {"9007199254740993", "0.5"}},
        TypeCase{"NumbersWidenToText", "(1),(2.25),('x')", 10, "u", {"1", "2.25", "x"}},
        TypeCase{"TextWidensToBlob", "('ab'),(x'00')", 10, "z", {"ab", std::string("\0", 1)}},
        TypeCase{"NullsThenValue", "(NULL),(NULL),(7)", 10, "l", {"<null>", "<null>", "7"}},
        TypeCase{"IntInLaterBatchOfDoubleColumn", "(1.5),(2)", 1, "g", {"1.5", "2"}},
        TypeCase{"NumberInLaterBatchOfTextColumn", "('a'),(3),(0.1)", 1, "u", {"a", "3", "0.1"}},
        TypeCase{"RealInLaterBatchOfIntColumnFails", "(1),(1.5)", 1, "l", {}},
        TypeCase{"InexactIntInLaterBatchOfDoubleColumnFails", "(0.5),(9007199254740993)", 1, "g", {}},
        TypeCase{"BlobInLaterBatchOfTextColumnFails", "('a'),(x'01')", 1, "u", {}},
        TypeCase{"AllNullUntypedFirstBatchIsText", "(NULL),('later')", 1, "u", {"<null>", "later"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The counterpart of the untyped all-null case, which falls back to text: here the rows hold
// nothing but nulls too, yet the table's declarations give each column its format.
TEST_F(SqliteTest, DeclaredTypeDecidesAllNullColumns) {
  Exec("CREATE TABLE t(i INTEGER, r REAL, b BLOB)");
  Exec("INSERT INTO t VALUES (NULL, NULL, NULL)");
  Result r = Query("SELECT i, r, b FROM t");
  EXPECT_EQ(r.col(0).format, "l");
  EXPECT_EQ(r.col(1).format, "g");
  EXPECT_EQ(r.col(2).format, "z");
  EXPECT_EQ(r.col(0).values, std::vector<std::string>{"<null>"});
}

TEST_F(SqliteTest, BatchesAreBoundedByTheBatchRowsOption) {
  AdbcStatement stmt = NewStatement(
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 10) "
      "SELECT x, 'r' || x AS s FROM c");
  Error err;
  // Both refused settings come before the valid one: zero rows would make no progress, and "3x"
  // shows that the whole string has to parse, not just its leading digits.
  EXPECT_EQ(drv_.StatementSetOption(&stmt, ADBC_SQLITE_OPTION_BATCH_ROWS, "0", &err),
            ADBC_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(drv_.StatementSetOption(&stmt, ADBC_SQLITE_OPTION_BATCH_ROWS, "3x", &err),
            ADBC_STATUS_INVALID_ARGUMENT);
  ASSERT_EQ(drv_.StatementSetOption(&stmt, ADBC_SQLITE_OPTION_BATCH_ROWS, "3", &err), ADBC_STATUS_OK);
  int64_t rows = 0;
  // Set as a string and read back as an integer: both forms of the option call have to reach the
  // same setting.
  ASSERT_EQ(drv_.StatementGetOptionInt(&stmt, ADBC_SQLITE_OPTION_BATCH_ROWS, &rows, &err), ADBC_STATUS_OK);
  EXPECT_EQ(rows, 3);
  ArrowArrayStream stream;
  ASSERT_EQ(drv_.StatementExecuteQuery(&stmt, &stream, nullptr, &err), ADBC_STATUS_OK);
  Result r = ReadAll(&stream);
  // Ten rows at three a batch leave a short last batch of one. The last value checked below shows
  // that no row was lost on the way.
  EXPECT_EQ(r.batch_lengths, (std::vector<int64_t>{3, 3, 3, 1}));
  EXPECT_EQ(r.col(1).values.back(), "r10");
  Release(&stmt);
}

// The bytes a batch's column buffers hold, validity bitmaps aside (the bound
// does not count them): fixed-width values, offsets and variable-length
// data, as their lengths say.
size_t BufferBytes(const ArrowArray& batch, const ArrowSchema& schema) {
  size_t total = 0;
  // Sums over the top-level columns, taking each width from the format of the schema child at the
  // same position, so batch and schema have to come from the same stream.
  for (int64_t c = 0; c < batch.n_children; ++c) {
    const ArrowArray& column = *batch.children[c];
    const std::string_view format = schema.children[c]->format;
    const auto rows = static_cast<size_t>(column.length);
    // int64 and float64 both take 8 bytes a row, and a null takes its slot like any other value.
    if (format == "l" || format == "g") {
      total += rows * 8;
    } else {
      // Any other format is read as text or blob with 32-bit offsets in buffer 1. There is one
      // offset more than there are rows, and the last one is the length of the data: two values of
      // 3 and 5 bytes give 3 * 4 + 8 = 20. The array's own offset field is not applied, so this
      // suits arrays that start at 0.
      const auto* offsets = static_cast<const int32_t*>(column.buffers[1]);
      total += (rows + 1) * 4 + static_cast<size_t>(offsets[column.length]);
    }
  }
  return total;
}

// A batch ends with the row that takes its buffers to the byte bound, as
// well as at the row bound: wide values, many fixed-width columns, nulls of
// a column whose type is not settled yet (counted at the width they settle
// to), a single row past the bound. Narrower rows keep the batches of the
// row bound. Types settle from the rows up to the row bound, however many
// batches the byte bound makes of them.
TEST_F(SqliteTest, BatchesEndAtTheByteBound) {
  constexpr size_t kBound = ADBC_SQLITE_BATCH_BYTES;
  // Builds a select list that repeats one expression under numbered names: two of "x" give "x AS
  // c0, x AS c1".
  auto columns = [](int count, const char* value) {
    std::string list;
    for (int i = 0; i < count; ++i)
      list += std::string(i ? ", " : "") + value + " AS c" + std::to_string(i);
    return list;
  };
  // Selects from a recursive counter x that runs from 1 to count, so a case can place a special
  // value at an exact row.
  auto rows = [](int count, const std::string& select) {
    return "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < " +
           std::to_string(count) + ") SELECT " + select + " FROM n";
  };
  struct Case {
    const char* name;
    std::string sql;
    std::vector<int64_t> batch_lengths;
    const char* first_format;  // of the first column
    bool fails = false;        // a value past the first batch cannot be represented
  };
  // The lengths are exact and depend on both bounds. With 100,012 bytes a row, 41 rows hold about
  // 4,100,492 bytes and 42 about 4,200,504; with 2,400 bytes, 1,747 rows hold 4,192,800 and 1,748
  // hold 4,195,200. The byte bound has to lie between each pair. No case sets the row option, so
  // the default row bound closes the batches of the narrow rows. A change to either constant means
  // working these lists out again.
  const std::vector<Case> cases = {
      // 100,000 + 4 + 8 bytes a row: the 42nd takes the batch to the bound.
      {"wide blobs", rows(100, "x, zeroblob(100000) AS b"), {42, 42, 16}, "l"},
      // 300 integers, 2,400 bytes a row: the 1,748th reaches the bound.
      {"many integers", rows(4000, columns(300, "x")), {1748, 1748, 504}, "l"},
      {"nulls of an unsettled column", rows(2000, columns(300, "NULL")), {1748, 252}, "u"},
      {"one row past the bound", rows(3, "zeroblob(5242880) AS b"), {1, 1, 1}, "z"},
      // 212 bytes a row: 16,384 rows stay under the bound.
      {"narrow rows", rows(40000, "x, printf('%200d', x) AS s"), {16384, 16384, 7232}, "l"},
      // Its first batch holds integers only; a real in a later one, among
      // the rows that settle the types, still makes the column float64.
      {"a wider value past the first batch",
       rows(50, "CASE WHEN x < 45 THEN x ELSE x + 0.5 END AS v, zeroblob(100000) AS b"),
       {42, 8},
       "g"},
      // 6,000 rows of 1,012 bytes: a real at row 5,000, in the second batch.
      {"a real among wide rows",
       rows(6000, "CASE WHEN x = 5000 THEN 0.5 ELSE x END AS v, printf('%1000d', x) AS pad"),
       {4145, 1855},
       "g"},
      // An integer float64 would round, past the first batch, after reals:
      // the numbers become text.
      {"an inexact integer past the first batch",
       rows(50, "CASE WHEN x = 1 THEN 0.5 WHEN x = 48 THEN 9007199254740993 ELSE x END AS v, "
                "zeroblob(100000) AS b"),
       {42, 8},
       "u"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AdbcStatement stmt = NewStatement(c.sql);
    Error err;
    ArrowArrayStream stream;
    ASSERT_EQ(drv_.StatementExecuteQuery(&stmt, &stream, nullptr, &err), ADBC_STATUS_OK)
        << err.message();
    ArrowSchema schema;
    // Kept until the loop is done, because BufferBytes needs the formats for each batch.
    ASSERT_EQ(stream.get_schema(&stream, &schema), 0);
    EXPECT_STREQ(schema.children[0]->format, c.first_format);
    std::vector<int64_t> lengths;
    int rc = 0;
    while (true) {
      ArrowArray batch;
      rc = stream.get_next(&stream, &batch);
      // An error and the normal end both leave the loop here; rc tells them apart afterwards.
      if (rc != 0 || batch.release == nullptr) break;
      lengths.push_back(batch.length);
      // Under the bound before its last row (the rows of each case are
      // alike, so the last is about the mean).
      if (batch.length > 1) {
        const size_t bytes = BufferBytes(batch, schema);
        // The mean row, rounded up. For 42 blob rows the buffers hold 4,200,508 bytes, the mean is
        // 100,013, and the 4,100,495 left has to be under the bound, or the batch should have
        // ended a row earlier. A batch of one row is skipped above: its mean would exceed its own
        // size by one and the unsigned difference below would wrap.
        const size_t row = bytes / static_cast<size_t>(batch.length) + 1;
        EXPECT_LT(bytes - row, kBound) << "batch " << lengths.size();
      }
      batch.release(&batch);
    }
    // Compared as a whole list, so an extra batch, a missing one or a boundary moved by a row each
    // fail the case.
    EXPECT_EQ(lengths, c.batch_lengths);
    if (c.fails) {
      EXPECT_EQ(rc, EINVAL);
      EXPECT_THAT(std::string(stream.get_last_error(&stream)), HasSubstr("CAST"));
    } else {
      EXPECT_EQ(rc, 0);
    }
    schema.release(&schema);
    stream.release(&stream);
    Release(&stmt);
  }
}

// A failure among the rows that settle the types fails the execution, as
// it did when they were one batch; one just past them comes after their
// batches, in place of the next.
TEST_F(SqliteTest, AFailureAmongOrPastTheRowsThatSettleTheTypes) {
  // The chosen row evaluates abs() of the smallest int64, which has no positive counterpart, and
  // SQLite raises "integer overflow" while stepping. The CASE keeps the other rows clear of it.
  // The 100,000-byte blob makes the byte bound cut batches at 42 rows.
  auto sql = [](int failing_row) {
    return "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 60) "
           "SELECT CASE WHEN x = " +
           std::to_string(failing_row) +
           " THEN abs(-9223372036854775807 - 1) ELSE x END AS v, zeroblob(100000) AS b FROM n";
  };
  // With a row bound of 50 and batches of 42 rows, row 45 lies past the first batch but among the
  // rows that settle the types, and row 51 is the first one beyond them.
  for (const int failing_row : {45, 51}) {
    SCOPED_TRACE(failing_row);
    AdbcStatement stmt = NewStatement(sql(failing_row));
    Error err;
    ASSERT_EQ(drv_.StatementSetOptionInt(&stmt, ADBC_SQLITE_OPTION_BATCH_ROWS, 50, &err), ADBC_STATUS_OK);
    ArrowArrayStream stream;
    const AdbcStatusCode st = drv_.StatementExecuteQuery(&stmt, &stream, nullptr, &err);
    // The failing execution hands out no stream, so this branch has none to release.
    if (failing_row <= 50) {
      EXPECT_NE(st, ADBC_STATUS_OK);
      EXPECT_THAT(err.message(), HasSubstr("integer overflow"));
    } else {
      ASSERT_EQ(st, ADBC_STATUS_OK) << err.message();
      std::vector<int64_t> lengths;
      int rc = 0;
      while (true) {
        ArrowArray batch;
        rc = stream.get_next(&stream, &batch);
        if (rc != 0 || batch.release == nullptr) break;
        lengths.push_back(batch.length);
        batch.release(&batch);
      }
      // All 50 good rows arrive, 42 and then 8, before the call that would have built the third
      // batch reports the failure of row 51.
      EXPECT_EQ(lengths, (std::vector<int64_t>{42, 8}));
      EXPECT_NE(rc, 0);
      EXPECT_THAT(std::string(stream.get_last_error(&stream)), HasSubstr("integer overflow"));
      stream.release(&stream);
    }
    Release(&stmt);
  }
}

// The value bound is SQLite's length limit, for values made and read alike,
// and bounds the text and blob bytes of a row together, among the rows that
// settle the types too. It may be lowered, never raised.
TEST_F(SqliteTest, TheValueBoundBoundsEachValueAndEachRow) {
  constexpr int64_t kBound = 1'000'000;
  // The column has no declared type, so it takes the blob as it is.
  Exec("CREATE TABLE big(v)");
  // Stored before the bound is lowered below its 2,000,000 bytes; afterwards this insert would
  // itself be refused. It gives the cases a value that is past the bound when read, not when made.
  Exec("INSERT INTO big VALUES (zeroblob(2000000))");
  Error err;
  ASSERT_EQ(drv_.ConnectionSetOptionInt(&conn_, ADBC_SQLITE_OPTION_MAX_VALUE_BYTES, kBound, &err),
            ADBC_STATUS_OK)
      << err.message();
  int64_t bound = 0;
  ASSERT_EQ(drv_.ConnectionGetOptionInt(&conn_, ADBC_SQLITE_OPTION_MAX_VALUE_BYTES, &bound, &err),
            ADBC_STATUS_OK);
  EXPECT_EQ(bound, kBound);
  // One byte above the bound just set is enough to be refused, which pins the rule that the limit
  // can go down but not back up on this connection.
  EXPECT_EQ(drv_.ConnectionSetOptionInt(&conn_, ADBC_SQLITE_OPTION_MAX_VALUE_BYTES, kBound + 1, &err),
            ADBC_STATUS_INVALID_STATE);

  const std::string value_past = "a value is larger than the value bound of 1000000 bytes";
  struct Case {
    const char* name;
    std::string sql;
    std::string error;  // empty: the result reads
  };
  // hex() writes two characters a byte, so 500,001 bytes become a text of 1,000,002. In the row
  // case each blob is under the bound by itself and their sum of 1,200,000 is not; the integer
  // between them adds nothing, and the error names the column at which the sum passed the bound.
  // In the last case b is null except at row 9, and 7 * 600,000 = 4,200,000 bytes end the first
  // batch before it.
  const std::vector<Case> cases = {
      {"a value at the bound", "SELECT zeroblob(1000000) AS v", ""},
      {"a value made past it", "SELECT zeroblob(1000001) AS v", value_past},
      {"a text built past it", "SELECT hex(zeroblob(500001)) AS v", value_past},
      {"a stored value past it", "SELECT v FROM big", value_past},
      {"a row past it", "SELECT zeroblob(600000) AS a, 1 AS n, zeroblob(600000) AS b",
       "result row 1 holds 1200000 bytes of text and blobs up to column 'b', past the value "
       "bound of 1000000 bytes"},
      // Seven rows fill the first batch; the ninth settles the types with it.
      {"a row past it among the rows that settle the types",
       "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 12) "
       "SELECT zeroblob(600000) AS a, CASE WHEN x = 9 THEN zeroblob(600000) END AS b FROM n",
       "result row 9 holds 1200000 bytes of text and blobs up to column 'b'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AdbcStatement stmt = NewStatement(c.sql);
    // An Error of its own for each case, so a message left from an earlier one cannot satisfy the
    // match.
    Error run;
    ArrowArrayStream stream;
    const AdbcStatusCode st = drv_.StatementExecuteQuery(&stmt, &stream, nullptr, &run);
    if (c.error.empty()) {
      ASSERT_EQ(st, ADBC_STATUS_OK) << run.message();
      EXPECT_EQ(ReadAll(&stream).rows(), 1);
    } else {
      // The failures have to come from the execution itself and not from a later read, because
      // each offending row is among those read ahead to settle the types.
      ASSERT_NE(st, ADBC_STATUS_OK);
      EXPECT_THAT(run.message(), HasSubstr(c.error));
      EXPECT_EQ(run.sqlstate(), "54000");
    }
    Release(&stmt);
  }
}

// A result whose last row is in the batch handed out holds nothing in
// SQLite while it stays open unread: its statement stepped past that row
// and was finalized. Counted in SQLite's own allocated bytes.
TEST_F(SqliteTest, AResultWhoseRowsAreAllHandedOutHoldsNothingInSqlite) {
  constexpr int64_t kValue = 20'000'000;
  AdbcStatement stmt = NewStatement("SELECT zeroblob(" + std::to_string(kValue) + ") AS v");
  // Taken once the statement exists and before it runs, so the difference below is what execution
  // left behind. SQLite keeps this count for the whole process, so other connections at work
  // during the test would disturb it.
  const int64_t before = sqlite3_memory_used();
  Error err;
  ArrowArrayStream stream;
  ASSERT_EQ(drv_.StatementExecuteQuery(&stmt, &stream, nullptr, &err), ADBC_STATUS_OK) << err.message();
  ArrowArray batch;
  ASSERT_EQ(stream.get_next(&stream, &batch), 0);
  ASSERT_EQ(batch.length, 1);
  // A twentieth of the value is 1,000,000 bytes: room for small bookkeeping, but far too little
  // for a statement that still holds its 20,000,000-byte row.
  EXPECT_LT(sqlite3_memory_used() - before, kValue / 20);
  batch.release(&batch);
  stream.release(&stream);
  Release(&stmt);
}

// A consumer that stops reading, as a gateway's client may for as long as
// the result lives, leaves the driver holding nothing for the batches it
// has handed out: no room reserved for a next batch, no buffers of a batch
// released before; nor does a stream read to its end and left open.
// Counted in live allocated bytes, against one batch.
TEST_F(SqliteTest, AReaderThatStopsHoldsNothingBeyondTheBatchItsConsumerKeeps) {
  // 1,024 rows of 1,024 bytes make 1,048,576 bytes of values a batch, and the 4,096 rows inserted
  // below make exactly four batches.
  constexpr int64_t kBatchRows = 1024;
  constexpr size_t kBatchBytes = kBatchRows * 1024;  // blob values alone
  Exec("CREATE TABLE wide(v BLOB)");
  Exec(
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 4096) "
      "INSERT INTO wide SELECT randomblob(1024) FROM c");
  AdbcStatement stmt = NewStatement("SELECT v FROM wide");
  Error err;
  ASSERT_EQ(drv_.StatementSetOptionInt(&stmt, ADBC_SQLITE_OPTION_BATCH_ROWS, kBatchRows, &err),
            ADBC_STATUS_OK);
  // Returns nothing because the ASSERT macros need a void function. A failed ASSERT leaves the
  // lambda alone and not the test around it.
  auto execute = [&](ArrowArrayStream* stream) {
    ASSERT_EQ(drv_.StatementExecuteQuery(&stmt, stream, nullptr, &err), ADBC_STATUS_OK)
        << err.message();
  };
  // One whole read first, so that SQLite's page cache is as full as it gets.
  ArrowArrayStream warm;
  execute(&warm);
  ASSERT_EQ(ReadAll(&warm).rows(), 4096);

  // The base level for both measurements below. It comes after the warming read, so that cache
  // pages filled by that read are not charged to the stream.
  const size_t before = AllocatedBytes();
  ArrowArrayStream stream;
  execute(&stream);
  ArrowArray first, second;
  ASSERT_EQ(stream.get_next(&stream, &first), 0);
  ASSERT_EQ(first.length, kBatchRows);
  // Released before the next call, so that a driver which kept or recycled these buffers would
  // show up in the count taken after the second batch.
  first.release(&first);
  ASSERT_EQ(stream.get_next(&stream, &second), 0);
  ASSERT_EQ(second.length, kBatchRows);
  const size_t held = AllocatedBytes() - before;
  // The lower limit shows that the measure sees the batch at all. The upper one allows half a
  // batch, 524,288 bytes, for offsets, bitmaps and the open cursor; a second batch kept or
  // reserved would exceed it.
  EXPECT_GE(held, kBatchBytes);
  EXPECT_LT(held, kBatchBytes + kBatchBytes / 2) << "beyond the batch the consumer keeps";
  second.release(&second);
  // Read to its end, with every batch released, the open stream holds
  // nothing of them either.
  for (int batches = 2;; ++batches) {
    // The counter starts at the two batches already read and grows with each further one, so
    // finding the end at 4 confirms the four batches of 1,024 rows.
    ArrowArray next;
    ASSERT_EQ(stream.get_next(&stream, &next), 0);
    if (next.release == nullptr) {
      EXPECT_EQ(batches, 4);
      break;
    }
    // With this release the consumer holds nothing, so what the check after the loop finds above
    // the base level belongs to the open stream. It may be up to a quarter of a batch, 262,144
    // bytes.
    next.release(&next);
  }
  // Signed: what is left may be a little below the level before.
  EXPECT_LT(static_cast<int64_t>(AllocatedBytes()) - static_cast<int64_t>(before),
            static_cast<int64_t>(kBatchBytes / 4))
      << "held after the end";
  stream.release(&stream);
  Release(&stmt);
}

// Two streams of one statement are opened, and then statement, connection and database are
// released before the bulk of the rows has been read. Each stream therefore has to keep alive
// whatever it still reads from.
TEST_F(SqliteTest, StreamOutlivesItsStatementAndConnection) {
  Exec("CREATE TABLE t(x)");
  Exec(
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 1000) "
      "INSERT INTO t SELECT x FROM c");
  AdbcStatement stmt = NewStatement("SELECT x FROM t ORDER BY x");
  Error err;
  // Batches of 100 out of 1,000 rows leave most of the result still to be stepped when the owners
  // go away; with a single batch the test would prove little.
  ASSERT_EQ(drv_.StatementSetOptionInt(&stmt, ADBC_SQLITE_OPTION_BATCH_ROWS, 100, &err), ADBC_STATUS_OK);
  ArrowArrayStream first, second;
  ASSERT_EQ(drv_.StatementExecuteQuery(&stmt, &first, nullptr, &err), ADBC_STATUS_OK);
  // Re-executing gives an independent stream.
  ASSERT_EQ(drv_.StatementExecuteQuery(&stmt, &second, nullptr, &err), ADBC_STATUS_OK);
  Release(&stmt);
  Close();  // connection and database released while both streams are open
  Result a = ReadAll(&first);
  Result b = ReadAll(&second);
  EXPECT_EQ(a.rows(), 1000);
  EXPECT_EQ(b.rows(), 1000);
  EXPECT_EQ(a.col(0).values.back(), "1000");
}

// Exec returns the affected row count, so the expectations read as a sequence: each one depends on
// the rows the earlier statements left in t.
TEST_F(SqliteTest, UpdateCountsFollowTheStatementKind) {
  EXPECT_EQ(Exec("CREATE TABLE t(x INTEGER)"), 0);
  EXPECT_EQ(Exec("INSERT INTO t VALUES (1), (2), (3)"), 3);
  EXPECT_EQ(Exec("UPDATE t SET x = x + 1 WHERE x > 1"), 2);
  // A change that matches no row counts 0, which has to stay distinct from the -1 of a statement
  // that has no count.
  EXPECT_EQ(Exec("DELETE FROM t WHERE x > 100"), 0);
  EXPECT_EQ(Exec("SELECT * FROM t"), -1);  // a query changes nothing: unknown count
  // A script runs every statement; its count adds up the changes.
  EXPECT_EQ(Exec("INSERT INTO t VALUES (10); INSERT INTO t VALUES (11), (12); -- done"), 3);
  // The script runs in order and its last statement supplies the result. At this point t holds the
  // 3 rows of the first insert and the 3 of the script above, hence 6; the query on u shows that
  // the earlier statements of this script took effect.
  Result r = Query("CREATE TABLE u(y); INSERT INTO u VALUES ('a'); SELECT count(*) AS n FROM t");
  EXPECT_EQ(r.col(0).values, std::vector<std::string>{"6"});
  EXPECT_EQ(Query("SELECT y FROM u").col(0).values, std::vector<std::string>{"a"});
}

// Binds a batch of three rows to an insert, nulls included, and checks both the summed count and
// what was stored.
TEST_F(SqliteTest, BindRunsOncePerRowAndCountsChanges) {
  Exec("CREATE TABLE t(id INTEGER, name TEXT)");
  AdbcStatement insert = NewStatement("INSERT INTO t VALUES (?, ?)");
  Error err;
  // Prepared first because the parameter schema is derived from the parsed SQL.
  ASSERT_EQ(drv_.StatementPrepare(&insert, &err), ADBC_STATUS_OK);
  ArrowSchema params;
  ASSERT_EQ(drv_.StatementGetParameterSchema(&insert, &params, &err), ADBC_STATUS_OK);
  EXPECT_EQ(params.n_children, 2);
  // "n" is Arrow's null type, given here because SQLite does not assign types to parameters. An
  // unnamed ? goes by its position, so the second is "?2".
  EXPECT_STREQ(params.children[0]->format, "n");
  EXPECT_STREQ(params.children[1]->name, "?2");
  params.release(&params);

  ArrowArray array;
  ArrowSchema schema;
  // The last name holds a quote and a DROP TABLE. Bound as a value it is stored character for
  // character, and the query below finds t still there.
  BindBatch()
      .AddInt64("id", {1, 2, std::nullopt})
      .AddUtf8("name", {"a", std::nullopt, "c'; DROP TABLE t; --"})
      .Export(&array, &schema);
  ASSERT_EQ(drv_.StatementBind(&insert, &array, &schema, &err), ADBC_STATUS_OK) << err.message();
  int64_t rows = 0;
  // No stream is passed, so the result is the count alone: one execution for each bound row, one
  // change each, 3 in total.
  ASSERT_EQ(drv_.StatementExecuteQuery(&insert, nullptr, &rows, &err), ADBC_STATUS_OK) << err.message();
  EXPECT_EQ(rows, 3);
  Release(&insert);

  Result r = Query("SELECT id, name FROM t ORDER BY rowid");
  EXPECT_EQ(r.col(0).values, (std::vector<std::string>{"1", "2", "<null>"}));
  EXPECT_EQ(r.col(1).values, (std::vector<std::string>{"a", "<null>", "c'; DROP TABLE t; --"}));
}

TEST_F(SqliteTest, BoundQueryConcatenatesTheResultsOfEveryRow) {
  // ?1 appears twice but is a single parameter, so a batch of one column satisfies it.
  AdbcStatement stmt = NewStatement("SELECT ?1 * 10 AS x, ?1 AS y");
  ArrowArray array;
  ArrowSchema schema;
  BindBatch().AddInt64("p", {1, 2, 3}).Export(&array, &schema);
  Error err;
  ASSERT_EQ(drv_.StatementBind(&stmt, &array, &schema, &err), ADBC_STATUS_OK);
  for (int run = 0; run < 2; ++run) {  // the bound batch stays for re-execution
    ArrowArrayStream stream;
    ASSERT_EQ(drv_.StatementExecuteQuery(&stmt, &stream, nullptr, &err), ADBC_STATUS_OK);
    Result r = ReadAll(&stream);
    // Three executions, one for each bound value, read as one stream in the order of the bound
    // rows: 1, 2, 3 give 10, 20, 30.
    EXPECT_EQ(r.col(0).values, (std::vector<std::string>{"10", "20", "30"}));
  }
  Release(&stmt);
}

// A stream of parameter batches made by BindBatch, for BindStream.
struct ParamStream {
  // Owns each array and schema until it is handed out. A null release marks an entry as already
  // gone.
  std::vector<std::pair<ArrowArray, ArrowSchema>> batches;
  size_t next = 0;
  ArrowSchema schema_template{};

  // Fills out with callbacks over a heap object that the release callback deletes, so out has to
  // be released once by whoever ends up with it. At least one batch is required: the schema comes
  // from the first, and at(0) throws on an empty list.
  static void Export(std::vector<BindBatch> in, ArrowArrayStream* out) {
    auto* self = new ParamStream();
    for (auto& b : in) {
      ArrowArray a;
      ArrowSchema s;
      b.Export(&a, &s);
      // Copying the two structs moves ownership into the list, in the way of the Arrow C
      // interface, so the locals a and s are not released.
      self->batches.emplace_back(a, s);
    }
    out->private_data = self;
    // The callbacks capture nothing, which is what lets them convert to C function pointers; they
    // find their state through private_data.
    out->get_schema = [](ArrowArrayStream* st, ArrowSchema* schema) {
      auto* me = static_cast<ParamStream*>(st->private_data);
      // Hand out the first batch's schema (it owns a holder reference).
      *schema = me->batches.at(0).second;
      // Marks the schema as moved so that release does not free it a second time. It also means
      // the schema can be handed out once.
      me->batches.at(0).second.release = nullptr;
      return 0;
    };
    out->get_next = [](ArrowArrayStream* st, ArrowArray* array) {
      auto* me = static_cast<ParamStream*>(st->private_data);
      // Set first, so that once the batches run out the caller gets a released array, which is the
      // end of the stream.
      array->release = nullptr;
      if (me->next < me->batches.size()) {
        *array = me->batches[me->next].first;
        // The caller now owns the array; without this the release callback would free it again.
        me->batches[me->next].first.release = nullptr;
        ++me->next;
      }
      return 0;
    };
    out->get_last_error = [](ArrowArrayStream*) -> const char* { return nullptr; };
    out->release = [](ArrowArrayStream* st) {
      auto* me = static_cast<ParamStream*>(st->private_data);
      // Frees what was not handed out: arrays left unread, and the schemas of the batches after
      // the first, which no callback gives away.
      for (auto& [a, s] : me->batches) {
        if (a.release) a.release(&a);
        if (s.release) s.release(&s);
      }
      delete me;
      // A null release tells every holder of the struct that the stream is gone, as the Arrow
      // interface requires.
      st->release = nullptr;
    };
  }
};

TEST_F(SqliteTest, BindStreamInsertsEveryRowOfEveryBatch) {
  Exec("CREATE TABLE t(id INTEGER)");
  std::vector<BindBatch> batches(3);
  batches[0].AddInt64("id", {1, 2});
  // A batch without rows in the middle has to be passed over and not taken for the end of the
  // stream, or the 3 after it would be lost.
  batches[1].AddInt64("id", {});
  batches[2].AddInt64("id", {3});
  ArrowArrayStream stream;
  ParamStream::Export(std::move(batches), &stream);
  AdbcStatement stmt = NewStatement("INSERT INTO t VALUES (?)");
  Error err;
  ASSERT_EQ(drv_.StatementBindStream(&stmt, &stream, &err), ADBC_STATUS_OK);
  EXPECT_EQ(stream.release, nullptr);  // ownership moved to the statement
  int64_t rows = 0;
  // 2 + 0 + 1 rows over the three batches give the count of 3.
  ASSERT_EQ(drv_.StatementExecuteQuery(&stmt, nullptr, &rows, &err), ADBC_STATUS_OK) << err.message();
  EXPECT_EQ(rows, 3);
  // The stream is used up: a second run must not insert NULL parameters.
  EXPECT_EQ(drv_.StatementExecuteQuery(&stmt, nullptr, &rows, &err), ADBC_STATUS_INVALID_STATE);
  // The message has to say what to do next, since a used-up stream, unlike a bound batch, cannot
  // be run a second time.
  EXPECT_THAT(err.message(), HasSubstr("bind again"));
  Release(&stmt);
  EXPECT_EQ(Query("SELECT group_concat(id) FROM t").col(0).values, std::vector<std::string>{"1,2,3"});
}

// In each block the bind itself succeeds and the refusal comes at execution, when the batch is
// matched against the SQL and its values are converted.
TEST_F(SqliteTest, BadBindingsAreRefused) {
  Error err;
  {
    AdbcStatement stmt = NewStatement("SELECT ?, ?");
    ArrowArray array;
    ArrowSchema schema;
    BindBatch().AddInt64("a", {1}).Export(&array, &schema);
    ASSERT_EQ(drv_.StatementBind(&stmt, &array, &schema, &err), ADBC_STATUS_OK);
    ArrowArrayStream stream;
    EXPECT_EQ(drv_.StatementExecuteQuery(&stmt, &stream, nullptr, &err), ADBC_STATUS_INVALID_ARGUMENT);
    EXPECT_THAT(err.message(), HasSubstr("2 parameters"));
    Release(&stmt);
  }
  {
    AdbcStatement stmt = NewStatement("SELECT ?");
    ArrowArray array;
    ArrowSchema schema;
    // 2^63 is one more than the largest int64, SQLite's integer type; converted blindly it would
    // turn into the most negative one.
    BindBatch().AddUInt64("a", {uint64_t{1} << 63}).Export(&array, &schema);
    ASSERT_EQ(drv_.StatementBind(&stmt, &array, &schema, &err), ADBC_STATUS_OK);
    ArrowArrayStream stream;
    EXPECT_EQ(drv_.StatementExecuteQuery(&stmt, &stream, nullptr, &err), ADBC_STATUS_INVALID_ARGUMENT);
    EXPECT_THAT(err.message(), HasSubstr("does not fit"));
    Release(&stmt);
  }
  {
    // Parameters are refused for a script of more than one statement, even though the single
    // column bound matches the single ? in it.
    AdbcStatement stmt = NewStatement("SELECT ?; SELECT 1");
    ArrowArray array;
    ArrowSchema schema;
    BindBatch().AddInt64("a", {1}).Export(&array, &schema);
    ASSERT_EQ(drv_.StatementBind(&stmt, &array, &schema, &err), ADBC_STATUS_OK);
    EXPECT_EQ(drv_.StatementExecuteQuery(&stmt, nullptr, nullptr, &err), ADBC_STATUS_INVALID_ARGUMENT);
    Release(&stmt);
  }
}

// The table is empty and no stream is opened, so the formats can only come from the declarations:
// INT, VARCHAR(10) and FLOAT map to int64, text and float64. The expression i + 1 has no
// declaration, so just its name is checked.
TEST_F(SqliteTest, ExecuteSchemaUsesDeclaredTypesWithoutRunning) {
  Exec("CREATE TABLE t(i INT, s VARCHAR(10), f FLOAT)");
  AdbcStatement stmt = NewStatement("SELECT i, s, f, i + 1 AS e FROM t");
  Error err;
  ArrowSchema schema;
  ASSERT_EQ(drv_.StatementExecuteSchema(&stmt, &schema, &err), ADBC_STATUS_OK);
  ASSERT_EQ(schema.n_children, 4);
  EXPECT_STREQ(schema.children[0]->format, "l");
  EXPECT_STREQ(schema.children[1]->format, "u");
  EXPECT_STREQ(schema.children[2]->format, "g");
  EXPECT_STREQ(schema.children[3]->name, "e");
  schema.release(&schema);
  Release(&stmt);
}

// Uses a second connection to tell committed changes from pending ones, and so needs a database
// file both can open. A plain :memory: database in SQLite is private to its connection.
TEST_F(SqliteTest, TransactionsFollowAutocommit) {
  // The process id keeps test processes that run side by side off each other's file, and the
  // remove below clears one left by an earlier run with the same id.
  const std::string path = ::testing::TempDir() + "adbc_sqlite_tx_" + std::to_string(getpid()) + ".db";
  std::filesystem::remove(path);
  Close();
  Open(path);
  Exec("CREATE TABLE t(x INTEGER)");
  Error err;
  // Under autocommit there is no transaction to commit, so the call is a state error and not a
  // silent success.
  EXPECT_EQ(drv_.ConnectionCommit(&conn_, &err), ADBC_STATUS_INVALID_STATE);
  EXPECT_EQ(drv_.ConnectionSetOption(&conn_, ADBC_CONNECTION_OPTION_AUTOCOMMIT, "maybe", &err),
            ADBC_STATUS_INVALID_ARGUMENT);
  ASSERT_EQ(drv_.ConnectionSetOption(&conn_, ADBC_CONNECTION_OPTION_AUTOCOMMIT,
                                     ADBC_OPTION_VALUE_DISABLED, &err),
            ADBC_STATUS_OK);
  char value[8];
  size_t length = sizeof value;
  ASSERT_EQ(drv_.ConnectionGetOption(&conn_, ADBC_CONNECTION_OPTION_AUTOCOMMIT, value, &length, &err),
            ADBC_STATUS_OK);
  EXPECT_STREQ(value, "false");

  AdbcConnection other;
  ASSERT_EQ(OpenConnection(&db_, &other, err), ADBC_STATUS_OK);
  Exec("INSERT INTO t VALUES (1)");
  // No begin is called anywhere: with autocommit off the insert above opened the transaction, and
  // the next insert opens another after this rollback.
  ASSERT_EQ(drv_.ConnectionRollback(&conn_, &err), ADBC_STATUS_OK) << err.message();
  EXPECT_EQ(Query("SELECT count(*) FROM t").col(0).values, std::vector<std::string>{"0"});
  Exec("INSERT INTO t VALUES (2)");
  ASSERT_EQ(drv_.ConnectionCommit(&conn_, &err), ADBC_STATUS_OK) << err.message();
  // Read through the other connection, which can see the row only if it was really committed. The
  // rolled-back 1 has to be absent.
  EXPECT_EQ(Query("SELECT group_concat(x) FROM t", &other).col(0).values, std::vector<std::string>{"2"});
  // Turning autocommit back on commits the open transaction.
  Exec("INSERT INTO t VALUES (3)");
  ASSERT_EQ(drv_.ConnectionSetOption(&conn_, ADBC_CONNECTION_OPTION_AUTOCOMMIT,
                                     ADBC_OPTION_VALUE_ENABLED, &err),
            ADBC_STATUS_OK);
  EXPECT_EQ(Query("SELECT group_concat(x) FROM t", &other).col(0).values,
            std::vector<std::string>{"2,3"});
  // The second connection goes before Close, which releases the database it was opened from.
  EXPECT_EQ(drv_.ConnectionRelease(&other, &err), ADBC_STATUS_OK);
  Close();
  std::filesystem::remove(path);
}

// The length argument goes in as the buffer's size and comes back as the size the value needs, NUL
// included. A caller compares the two to learn whether the value was written, because a short
// buffer still returns OK.
TEST_F(SqliteTest, OptionsFollowTheBufferLengthProtocol) {
  Error err;
  size_t length = 2;
  char small[2] = {'x', 'x'};
  ASSERT_EQ(
      drv_.ConnectionGetOption(&conn_, ADBC_CONNECTION_OPTION_CURRENT_CATALOG, small, &length, &err),
      ADBC_STATUS_OK);
  EXPECT_EQ(length, 5u);  // "main" and its NUL; nothing written
  EXPECT_EQ(small[0], 'x');
  char big[16];
  // Has to be set again before each call, since the previous one overwrote it with the value's
  // length.
  length = sizeof big;
  ASSERT_EQ(drv_.ConnectionGetOption(&conn_, ADBC_CONNECTION_OPTION_CURRENT_CATALOG, big, &length, &err),
            ADBC_STATUS_OK);
  EXPECT_STREQ(big, "main");
  length = sizeof big;
  ASSERT_EQ(drv_.DatabaseGetOption(&db_, "uri", big, &length, &err), ADBC_STATUS_OK);
  EXPECT_STREQ(big, ":memory:");

  // Naming the catalog already in use is accepted as no change; any other name is refused, as this
  // connection cannot switch.
  EXPECT_EQ(drv_.ConnectionSetOption(&conn_, ADBC_CONNECTION_OPTION_CURRENT_CATALOG, "main", &err),
            ADBC_STATUS_OK);
  EXPECT_EQ(drv_.ConnectionSetOption(&conn_, ADBC_CONNECTION_OPTION_CURRENT_CATALOG, "other", &err),
            ADBC_STATUS_NOT_IMPLEMENTED);
  EXPECT_EQ(drv_.ConnectionSetOption(&conn_, "no.such.option", "1", &err), ADBC_STATUS_NOT_IMPLEMENTED);
  EXPECT_EQ(drv_.DatabaseSetOption(&db_, "no.such.option", "1", &err), ADBC_STATUS_NOT_IMPLEMENTED);
  // The uri is known but comes too late, the database being open already, hence a state error
  // where an unknown name gives NOT_IMPLEMENTED.
  EXPECT_EQ(drv_.DatabaseSetOption(&db_, "uri", "other.db", &err), ADBC_STATUS_INVALID_STATE);
  int64_t iv;
  // Reading an unknown option gives NOT_FOUND, whereas setting one gives NOT_IMPLEMENTED; callers
  // can rely on the difference.
  EXPECT_EQ(drv_.ConnectionGetOptionInt(&conn_, "no.such.option", &iv, &err), ADBC_STATUS_NOT_FOUND);
  AdbcStatement stmt = NewStatement("SELECT 1");
  EXPECT_EQ(drv_.StatementSetOption(&stmt, ADBC_INGEST_OPTION_TARGET_TABLE, "t", &err),
            ADBC_STATUS_NOT_IMPLEMENTED);
  length = sizeof big;
  // An integer option read through the string call comes back as its decimal text.
  ASSERT_EQ(drv_.StatementGetOption(&stmt, ADBC_SQLITE_OPTION_BATCH_ROWS, big, &length, &err),
            ADBC_STATUS_OK);
  EXPECT_EQ(std::string(big), std::to_string(ADBC_SQLITE_DEFAULT_BATCH_ROWS));
  Release(&stmt);
}

// Opens one path under each mode in turn. The order matters: the rw case needs the file to be
// absent, rwc then creates it, and ro needs the table made in between.
TEST_F(SqliteTest, UriModesAreHonoured) {
  const std::string path = ::testing::TempDir() + "adbc_sqlite_uri_" + std::to_string(getpid()) + ".db";
  std::filesystem::remove(path);
  Error err;
  AdbcDatabase db;
  // mode=rw does not create, mode=ro refuses writes, mode=rwc creates.
  EXPECT_EQ(OpenDatabase(&db, "file:" + path + "?mode=rw", err), ADBC_STATUS_IO);
  EXPECT_EQ(err.e.vendor_code, SQLITE_CANTOPEN);
  // 08001 is the standard SQLSTATE for a client that could not establish its connection.
  EXPECT_EQ(err.sqlstate(), "08001");
  EXPECT_THAT(err.message(), HasSubstr("unable to open database file"));
  // Released although opening failed: the handle exists from its creation on, whatever became of
  // the open.
  drv_.DatabaseRelease(&db, &err);
  EXPECT_FALSE(std::filesystem::exists(path));

  ASSERT_EQ(OpenDatabase(&db, "file://" + path + "?mode=rwc", err), ADBC_STATUS_OK) << err.message();
  EXPECT_TRUE(std::filesystem::exists(path));
  AdbcConnection conn;
  ASSERT_EQ(OpenConnection(&db, &conn, err), ADBC_STATUS_OK);
  Exec("CREATE TABLE t(x)", &conn);
  drv_.ConnectionRelease(&conn, &err);
  drv_.DatabaseRelease(&db, &err);

  ASSERT_EQ(OpenDatabase(&db, "file:" + path + "?mode=ro", err), ADBC_STATUS_OK);
  ASSERT_EQ(OpenConnection(&db, &conn, err), ADBC_STATUS_OK);
  char value[8];
  size_t length = sizeof value;
  // The connection reports itself read-only although no such option was set on it: the mode in the
  // uri decides.
  ASSERT_EQ(drv_.ConnectionGetOption(&conn, ADBC_CONNECTION_OPTION_READ_ONLY, value, &length, &err),
            ADBC_STATUS_OK);
  EXPECT_STREQ(value, "true");
  AdbcStatement stmt = NewStatement("INSERT INTO t VALUES (1)", &conn);
  EXPECT_EQ(drv_.StatementExecuteQuery(&stmt, nullptr, nullptr, &err), ADBC_STATUS_INVALID_STATE);
  // The low byte is SQLite's primary result code. The mask accepts any of the extended read-only
  // codes, which carry their detail in the higher bits.
  EXPECT_EQ(err.e.vendor_code & 0xff, SQLITE_READONLY);
  Release(&stmt);
  drv_.ConnectionRelease(&conn, &err);
  drv_.DatabaseRelease(&db, &err);

  ASSERT_EQ(OpenDatabase(&db, "file:mem_db?mode=memory", err), ADBC_STATUS_OK);
  drv_.DatabaseRelease(&db, &err);
  std::filesystem::remove(path);
}

struct ErrorCase {
  const char* name;
  const char* sql;
  AdbcStatusCode status;
  // The code SQLite reported, in its extended form for constraints, so that the cases below can
  // tell one kind from another.
  int vendor_code;
  const char* sqlstate;
  const char* message;
};

class SqliteErrors : public SqliteTest, public ::testing::WithParamInterface<ErrorCase> {};

// Each case runs against a table that carries one constraint of every kind tested, already holding
// a row to collide with.
TEST_P(SqliteErrors, MapToAdbcStatuses) {
  const ErrorCase& c = GetParam();
  Exec(
      "CREATE TABLE t(id INTEGER PRIMARY KEY, u TEXT UNIQUE, n TEXT NOT NULL, "
      "p INTEGER REFERENCES t(id), CHECK (length(n) < 5))");
  // SQLite leaves foreign keys unenforced on a connection unless told otherwise; without this the
  // ForeignKey case would insert its row.
  Exec("PRAGMA foreign_keys = ON");
  Exec("INSERT INTO t VALUES (1, 'a', 'x', NULL)");
  Error err;
  EXPECT_EQ(Fails(c.sql, err), c.status) << err.message();
  EXPECT_EQ(err.e.vendor_code, c.vendor_code);
  EXPECT_EQ(err.sqlstate(), c.sqlstate);
  EXPECT_THAT(err.message(), HasSubstr(c.message));
}

// Each insert breaks exactly one constraint. Unique takes a new id with the existing 'a';
// PrimaryKey takes the existing id 1 with a new 'b'; 'toolong' has 7 characters where the check
// allows 4; 99 is no id in t. Unique and PrimaryKey share a SQLSTATE and the start of their
// message, so the vendor code is what separates them.
INSTANTIATE_TEST_SUITE_P(
    Codes, SqliteErrors,
    ::testing::Values(
        ErrorCase{"Syntax", "SELEC 1", ADBC_STATUS_INVALID_ARGUMENT, SQLITE_ERROR, "42000", "syntax error"},
        ErrorCase{"NoSuchTable", "SELECT * FROM missing", ADBC_STATUS_INVALID_ARGUMENT,
                  SQLITE_ERROR, "42000", "no such table: missing"},
        ErrorCase{"Unique", "INSERT INTO t VALUES (2, 'a', 'y', NULL)", ADBC_STATUS_INTEGRITY,
                  SQLITE_CONSTRAINT_UNIQUE, "23505", "UNIQUE constraint failed"},
        ErrorCase{"PrimaryKey", "INSERT INTO t VALUES (1, 'b', 'y', NULL)", ADBC_STATUS_INTEGRITY,
                  SQLITE_CONSTRAINT_PRIMARYKEY, "23505", "UNIQUE constraint failed: t.id"},
        ErrorCase{"NotNull", "INSERT INTO t VALUES (3, 'c', NULL, NULL)", ADBC_STATUS_INTEGRITY,
                  SQLITE_CONSTRAINT_NOTNULL, "23502", "NOT NULL"},
        ErrorCase{"Check", "INSERT INTO t VALUES (4, 'd', 'toolong', NULL)", ADBC_STATUS_INTEGRITY,
                  SQLITE_CONSTRAINT_CHECK, "23514", "CHECK"},
        ErrorCase{"ForeignKey", "INSERT INTO t VALUES (5, 'e', 'z', 99)", ADBC_STATUS_INTEGRITY,
                  SQLITE_CONSTRAINT_FOREIGNKEY, "23503", "FOREIGN KEY"},
        ErrorCase{"RuntimeMismatch", "SELECT abs(-9223372036854775808)",
                  ADBC_STATUS_INVALID_ARGUMENT, SQLITE_ERROR, "42000", "integer overflow"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SqliteTest, LockConflictIsATimeout) {
  const std::string path = ::testing::TempDir() + "adbc_sqlite_busy_" + std::to_string(getpid()) + ".db";
  std::filesystem::remove(path);
  Close();
  Open(path);
  Exec("CREATE TABLE t(x)");
  Error err;
  AdbcConnection other;
  ASSERT_EQ(OpenConnection(&db_, &other, err), ADBC_STATUS_OK);
  // Without waiting, the conflict is reported at once; with a timeout SQLite would keep retrying,
  // on a lock that this same thread holds.
  Exec("PRAGMA busy_timeout = 0", &other);
  Exec("BEGIN IMMEDIATE");  // holds the write lock
  AdbcStatement stmt = NewStatement("INSERT INTO t VALUES (1)", &other);
  EXPECT_EQ(drv_.StatementExecuteQuery(&stmt, nullptr, nullptr, &err), ADBC_STATUS_TIMEOUT);
  EXPECT_EQ(err.e.vendor_code, SQLITE_BUSY);
  // HYT00 is the ODBC state for an expired timeout, in line with the ADBC status.
  EXPECT_EQ(err.sqlstate(), "HYT00");
  EXPECT_THAT(err.message(), HasSubstr("database is locked"));
  Release(&stmt);
  Exec("COMMIT");
  // The same insert goes through once the lock is gone, so the refusal left the connection usable.
  EXPECT_EQ(Exec("INSERT INTO t VALUES (1)", &other), 1);
  EXPECT_EQ(drv_.ConnectionRelease(&other, &err), ADBC_STATUS_OK);
  Close();
  std::filesystem::remove(path);
}

TEST_F(SqliteTest, StatementStateErrors) {
  Error err;
  AdbcStatement stmt;
  // Cleared first because the handle is given to the driver by address, and its fields would
  // otherwise hold whatever was on the stack.
  std::memset(&stmt, 0, sizeof stmt);
  ASSERT_EQ(drv_.StatementNew(&conn_, &stmt, &err), ADBC_STATUS_OK);
  ArrowArrayStream stream;
  // A statement without SQL is a matter of call order, hence INVALID_STATE, and stays distinct
  // from SQL that is set but unusable.
  EXPECT_EQ(drv_.StatementExecuteQuery(&stmt, &stream, nullptr, &err), ADBC_STATUS_INVALID_STATE);
  EXPECT_EQ(drv_.StatementSetSubstraitPlan(&stmt, nullptr, 0, &err), ADBC_STATUS_NOT_IMPLEMENTED);
  ArrowSchema schema;
  AdbcPartitions parts;
  EXPECT_EQ(drv_.StatementExecutePartitions(&stmt, &schema, &parts, nullptr, &err),
            ADBC_STATUS_NOT_IMPLEMENTED);
  // Text made of blanks and a comment is accepted here, since setting it does not parse it.
  // Preparing finds no statement in it and refuses the argument.
  EXPECT_EQ(drv_.StatementSetSqlQuery(&stmt, "  -- nothing\n", &err), ADBC_STATUS_OK);
  EXPECT_EQ(drv_.StatementPrepare(&stmt, &err), ADBC_STATUS_INVALID_ARGUMENT);
  Release(&stmt);

  // Created but not initialised: no statement can be made on it, yet it still has to be released,
  // and that has to succeed.
  AdbcConnection fresh;
  std::memset(&fresh, 0, sizeof fresh);
  ASSERT_EQ(drv_.ConnectionNew(&fresh, &err), ADBC_STATUS_OK);
  EXPECT_EQ(drv_.StatementNew(&fresh, &stmt, &err), ADBC_STATUS_INVALID_STATE);
  EXPECT_EQ(drv_.ConnectionRelease(&fresh, &err), ADBC_STATUS_OK);
}

// ---------------------------------------------------------------------------
// Cancellation. The test links the same libsqlite3 as the driver, so an
// auto-extension registered here reaches the driver's connections: it adds
// a function `signal_running()` that opens a latch the first time a query
// evaluates it.

std::latch* g_running = nullptr;
// A query evaluates the function once for each row, and counting a latch down below zero is
// undefined. The exchange lets just the first call through.
std::atomic<bool> g_signalled{false};

// Returns 1, so that a WHERE clause made of this function keeps each row and the query goes on.
void SignalRunning(sqlite3_context* ctx, int, sqlite3_value**) {
  if (!g_signalled.exchange(true)) g_running->count_down();
  sqlite3_result_int(ctx, 1);
}

// Runs for each new connection as its auto-extension entry point, so its result code decides
// whether the open succeeds.
int RegisterSignal(sqlite3* db, char**, const sqlite3_api_routines*) {
  return sqlite3_create_function(db, "signal_running", 0, SQLITE_UTF8, nullptr, SignalRunning,
                                 nullptr, nullptr);
}

class CancelTest : public SqliteTest {
 protected:
  void SetUp() override {
    // Registered before the base SetUp because SQLite runs auto-extensions while a connection is
    // being opened; one already open would lack the function. The cast gives the generic pointer
    // type this call takes.
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(RegisterSignal));
    g_signalled = false;
    SqliteTest::SetUp();
  }
  void TearDown() override {
    SqliteTest::TearDown();
    // The registration is process-wide, so it is withdrawn here to keep later tests from getting
    // the function too.
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(RegisterSignal));
  }
};

// An endless recursive query: only a cancel ends it.
constexpr const char* kEndless =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
    "SELECT count(*) FROM c WHERE signal_running()";

TEST_F(CancelTest, CancelFromAnotherThreadStopsARunningQuery) {
  for (bool via_statement : {false, true}) {
    // A latch works once, so each round has its own. The global pointer refers to this local,
    // which outlives its use because result.get() below waits for the query's thread before the
    // round ends.
    std::latch running(1);
    g_running = &running;
    g_signalled = false;
    AdbcStatement stmt = NewStatement(kEndless);
    // launch::async forces a thread of its own. A deferred task would not start before get(), and
    // the wait below would hang. The call blocks inside execution, since the count over an endless
    // recursion does not produce a row.
    auto result = std::async(std::launch::async, [&] {
      Error err;
      ArrowArrayStream stream;
      AdbcStatusCode st = drv_.StatementExecuteQuery(&stmt, &stream, nullptr, &err);
      if (st == ADBC_STATUS_OK) stream.release(&stream);
      // Everything is copied into the tuple because err ends with the lambda.
      return std::make_tuple(st, err.e.vendor_code, err.sqlstate(), err.message());
    });
    // The cancel has to find the query running; sent earlier it would have nothing to interrupt,
    // and the endless query would not return.
    running.wait();
    Error err;
    if (via_statement)
      ASSERT_EQ(drv_.StatementCancel(&stmt, &err), ADBC_STATUS_OK);
    else
      ASSERT_EQ(drv_.ConnectionCancel(&conn_, &err), ADBC_STATUS_OK);
    auto [status, vendor, sqlstate, message] = result.get();
    EXPECT_EQ(status, ADBC_STATUS_CANCELLED);
    EXPECT_EQ(vendor, SQLITE_INTERRUPT);
    // 57014 is the SQLSTATE for a query that was cancelled.
    EXPECT_EQ(sqlstate, "57014");
    EXPECT_THAT(message, HasSubstr("interrupted"));
    Release(&stmt);
    // The connection stays usable.
    EXPECT_EQ(Query("SELECT 1").col(0).values, std::vector<std::string>{"1"});
  }
}

// No driver call is running when the cancel arrives, so there is nothing to interrupt at that
// moment. The open stream has to remember it and fail its next read.
TEST_F(CancelTest, CancelBetweenBatchesFailsTheOpenStream) {
  AdbcStatement stmt = NewStatement(
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 100) "
      "SELECT x FROM c");
  Error err;
  // 100 rows in batches of 10 leave eight batches unread after the two below, so the failure
  // cannot be mistaken for the end of the stream.
  ASSERT_EQ(drv_.StatementSetOptionInt(&stmt, ADBC_SQLITE_OPTION_BATCH_ROWS, 10, &err), ADBC_STATUS_OK);
  ArrowArrayStream stream;
  ASSERT_EQ(drv_.StatementExecuteQuery(&stmt, &stream, nullptr, &err), ADBC_STATUS_OK);
  ArrowArray batch;
  ASSERT_EQ(stream.get_next(&stream, &batch), 0);  // the first batch was already built
  batch.release(&batch);
  ASSERT_EQ(stream.get_next(&stream, &batch), 0);
  batch.release(&batch);
  ASSERT_EQ(drv_.ConnectionCancel(&conn_, &err), ADBC_STATUS_OK);
  // ECANCELED from the stream interface and CANCELLED from the ADBC error describe the same event;
  // a consumer that knows just the first can still tell it from bad data.
  EXPECT_EQ(stream.get_next(&stream, &batch), ECANCELED);
  AdbcStatusCode status = ADBC_STATUS_OK;
  const AdbcError* e = drv_.ErrorFromArrayStream(&stream, &status);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(status, ADBC_STATUS_CANCELLED);
  EXPECT_EQ(e->vendor_code, SQLITE_INTERRUPT);
  stream.release(&stream);
  Release(&stmt);
}

TEST_F(CancelTest, CancelReachesOnlyTheOperationsItTargets) {
  // One row a batch, so that execution returns with the first row built and the other two still to
  // be stepped when the cancels arrive.
  auto open_stream = [&](AdbcStatement* stmt, ArrowArrayStream* stream) {
    Error err;
    ASSERT_EQ(drv_.StatementSetOptionInt(stmt, ADBC_SQLITE_OPTION_BATCH_ROWS, 1, &err), ADBC_STATUS_OK);
    ASSERT_EQ(drv_.StatementExecuteQuery(stmt, stream, nullptr, &err), ADBC_STATUS_OK);
  };
  const char* three = "SELECT column1 FROM (VALUES (1), (2), (3))";
  AdbcStatement a = NewStatement(three), b = NewStatement(three);
  ArrowArrayStream sa, sb;
  open_stream(&a, &sa);
  open_stream(&b, &sb);
  Error err;
  // A statement cancel stops that statement's open stream only.
  ASSERT_EQ(drv_.StatementCancel(&a, &err), ADBC_STATUS_OK);
  int rc = 0;
  // The batch already built is still delivered, and the error takes the place of the second one.
  Result ra = ReadAll(&sa, &rc);
  EXPECT_EQ(rc, ECANCELED);
  EXPECT_EQ(ra.rows(), 1);  // the batch built before the cancel
  // A connection cancel stops b's open stream, but nothing started later.
  ASSERT_EQ(drv_.ConnectionCancel(&conn_, &err), ADBC_STATUS_OK);
  // Started after the connection's cancel and before sb is read: a flag left on the connection
  // would fail this query, and clearing one here would wrongly revive sb.
  EXPECT_EQ(Query("SELECT 42").col(0).values, std::vector<std::string>{"42"});
  ArrowArrayStream sa2;
  open_stream(&a, &sa2);  // a fresh execution of the cancelled statement runs
  EXPECT_EQ(ReadAll(&sa2).rows(), 3);
  // Read last on purpose. Two other executions have completed on the connection since the cancel,
  // and sb still has to report it.
  Result rb = ReadAll(&sb, &rc);
  EXPECT_EQ(rc, ECANCELED);
  Release(&a);
  Release(&b);
}

}  // namespace
}  // namespace adbc_sqlite_test
