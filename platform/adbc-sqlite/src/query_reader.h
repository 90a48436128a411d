// Reading the rows of a prepared SQLite statement into Arrow record batches.
//
// Column types. SQLite values carry their own storage class, so the Arrow type
// of each result column is inferred, and then fixed, from the first batch:
//
//   1. Each column starts undecided. The storage class of its first non-null
//      value in the first batch picks the type: INTEGER -> int64, REAL ->
//      float64, TEXT -> utf8, BLOB -> binary.
//   2. Within the first batch a value of a wider class widens the column
//      along int64 < float64 < utf8 < binary: int64 -> float64 when every
//      integer seen so far converts exactly (otherwise -> utf8), numbers ->
//      utf8/binary as their decimal text (shortest round-trip form for
//      reals), utf8 -> binary as the same bytes.
//   3. A column with no non-null value in the first batch takes its declared
//      type's affinity: INTEGER -> int64, REAL -> float64, BLOB -> binary,
//      TEXT, NUMERIC or no declared type -> utf8.
//   4. From the second batch on the types are fixed. A value of a narrower
//      class is converted exactly as in rule 2 (an integer into a float64
//      column only when it converts exactly). A value that cannot be
//      represented exactly (a wider class, or an inexact integer) fails the
//      stream with ADBC_STATUS_INVALID_DATA naming the column and the types;
//      nothing is truncated or rounded. CAST the column in SQL to fix its type.
//
// Batches hold at most `batch_rows` rows, and end with the row that takes
// their buffers to ADBC_SQLITE_BATCH_BYTES (a batch holds one row at least).
// Types still settle from the rows of the first batch as it was before that
// bound: the first `batch_rows` rows, ended early by the row that takes a
// text or blob column past 1 GiB. The rows among them past the first
// byte-bounded batch wait on disk (SettlingStore) until the types are known,
// and are then handed out in byte-bounded batches like any others.
//
// A value bound (the connection's max_value_bytes) bounds each value
// (SQLite's length limit refuses a larger one as it is made) and the text
// and blob bytes of one row together, so a batch holds at most the byte
// bound plus one bounded row. Once a batch is built the statement is
// stepped to the row that starts the next one, so that a result whose rows
// are all handed out lets go of its statement, and what SQLite holds for
// it, before it is read to its end.
//
// With a parameter source the statement runs once per parameter row and the
// result rows of all runs form one result, in order.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "arrow_data.h"
#include "connection_core.h"
#include "params.h"
#include "settling_store.h"
#include "status.h"
#include "stream.h"

namespace adbc_sqlite {

class QueryReader final : public StreamSource {
 public:
  // Takes ownership of `stmt` (finalized once the rows are exhausted, on an
  // error, or on destruction) and runs it far enough to fill the first batch,
  // which fixes the schema. Errors of that first stretch are returned here.
  // `cancel` is the token of the execution; once it goes stale the stream
  // fails with ADBC_STATUS_CANCELLED.
  static Status Open(std::shared_ptr<ConnectionCore> core, CancelToken cancel, sqlite3_stmt* stmt,
                     std::unique_ptr<ParamSource> params, int64_t batch_rows,
                     std::unique_ptr<QueryReader>* out);
  ~QueryReader() override;

  const Field& schema() const override { return schema_; }
  // The next batch (a struct array), or null at the end of the result.
  Status Next(std::unique_ptr<ArrayData>* out) override;

  struct Column;

 private:
  QueryReader() = default;
  Status Fill();  // builds the pending batch
  // Steps to the next result row (binding the next parameter row when a run
  // ends); sets exhausted_ after the last. Called with `lock` held.
  Status Advance(SteppingScope& lock);
  // The failure of a step that answered `rc`.
  Status StepError(int rc) const;
  // Reads the rows that settle the types past the first batch into a
  // SettlingStore, then settles every column's type.
  Status Settle();
  Status SettleColumns();
  void Finalize();
  std::unique_ptr<ArrayData> TakeBatch();
  // Frees what the columns hold once no batch is left to build from it.
  void FreeColumns();

  std::shared_ptr<ConnectionCore> core_;
  CancelToken cancel_;
  sqlite3_stmt* stmt_ = nullptr;
  std::unique_ptr<ParamSource> params_;
  int64_t batch_rows_ = 0;
  std::vector<Column> columns_;
  Field schema_;
  bool types_fixed_ = false;
  bool running_ = false;    // a parameter row is bound and being stepped
  bool exhausted_ = false;  // no more rows
  int64_t pending_rows_ = 0;
  bool pending_ = false;  // a built batch waits to be returned
  int64_t rows_read_ = 0;
  bool returned_any_ = false;
  // The statement is on a row that no batch holds yet.
  bool row_ready_ = false;
  // A failure met past the batch built last, returned in place of the next.
  Status deferred_;
  // The bound on the text and blob bytes of one row (0: none).
  int64_t max_value_bytes_ = 0;
  // Rows read while the types settled, handed out before the statement's.
  std::unique_ptr<SettlingStore> settled_rows_;
  int64_t settled_row_ = 0;  // the row number of the next of them
};

// Arrow format for the declared type of a column that has no values, by
// SQLite's affinity rules (rule 3 above).
const char* FormatForDeclaredType(const char* decltype_text);

// Runs `stmt` once per parameter row, discarding result rows. *rows_affected
// is the sum of the rows changed by the data-changing runs, or -1 when the
// statement changes no data (a query). Finalizes `stmt`.
Status ExecuteUpdate(ConnectionCore& core, const CancelToken& cancel, sqlite3_stmt* stmt,
                     ParamSource& params, int64_t* rows_affected);

// The status of an operation whose cancel token went stale.
Status CancelledStatus(const char* context);

}  // namespace adbc_sqlite
