/* The SQLite ADBC driver: libadbc_driver_sqlite.so, over the system SQLite.
 *
 * Entry points: AdbcDriverSqliteInit, also exported as AdbcDriverInit. Asked
 * for ADBC_VERSION_1_1_0 they fill the whole 1.1.0 function table; asked for
 * ADBC_VERSION_1_0_0 they fill only the 1.0.0 part. Other versions answer
 * ADBC_STATUS_NOT_IMPLEMENTED.
 *
 * Database options
 *   "uri"  a file path, ":memory:" (the default), or a "file:" URI whose
 *          query parameters SQLite honours (mode=ro|rw|rwc|memory, cache,
 *          immutable, ...). A plain path is created when missing; a URI
 *          creates only with mode=rwc. Each connection opens its own handle,
 *          so connections to ":memory:" do not share data.
 *   Other keys answer ADBC_STATUS_NOT_IMPLEMENTED.
 *
 * Connection options
 *   "adbc.connection.autocommit"  "true" (default) / "false". Turning it off
 *          begins a transaction; Commit and Rollback end it and begin the
 *          next; turning it back on commits. Commit/Rollback with
 *          autocommit on answer ADBC_STATUS_INVALID_STATE.
 *   "adbc.connection.catalog"  reads "main"; may be set only to "main".
 *   "adbc.connection.readonly"  reads whether "main" is read-only.
 *   "adbc.sqlite.connection.confined"  "false" (default) / "true": confines
 *          the connection to the databases it has now, for good (setting
 *          it back to "false" answers ADBC_STATUS_INVALID_STATE). ATTACH
 *          (but plain VACUUM's own of its temporary database ''), VACUUM
 *          INTO, load_extension(),
 *          fts3_tokenizer() and setting the pragmas temp_store_directory,
 *          data_store_directory, hard_heap_limit, soft_heap_limit,
 *          writable_schema and trusted_schema are then refused with
 *          ADBC_STATUS_UNAUTHORIZED (vendor code SQLITE_AUTH) and a message
 *          naming what was refused; the connection runs in SQLite's
 *          defensive mode with an untrusted schema. Set before
 *          ConnectionInit it applies from the start; set later, the
 *          connection must have no prepared statement or open result
 *          (ADBC_STATUS_INVALID_STATE). A gateway sets it after running its
 *          own set-up SQL, which may attach what it chooses.
 *   "adbc.sqlite.connection.max_value_bytes"  a positive integer, as text or
 *          integer: the value bound. It becomes SQLite's length limit on
 *          the connection (at most the ceiling SQLite was built with; the
 *          option reads the limit in force), so a query that makes or
 *          reads a longer text or blob fails ("a value is larger than the
 *          value bound of N bytes"), and it bounds the text and blob bytes
 *          of one result row together ("result row R holds N bytes of text
 *          and blobs up to column 'c', past the value bound of B bytes"),
 *          both ADBC_STATUS_INVALID_DATA or _INVALID_ARGUMENT, SQLSTATE
 *          54000. It may be lowered, never raised
 *          (ADBC_STATUS_INVALID_STATE). Unset, SQLite's own limit holds.
 *
 * Statement options
 *   "adbc.sqlite.query.batch_rows"  maximum rows per result batch (a
 *          positive integer, default 16384), as text or integer. A batch
 *          also ends with the row that takes its buffers to
 *          ADBC_SQLITE_BATCH_BYTES, so it holds less than that plus one row.
 *          Once a batch is built the statement steps to the row that
 *          starts the next, so a result whose rows are all handed out
 *          holds nothing in SQLite.
 *   Bulk ingestion ("adbc.ingest.*"), incremental execution, partitions and
 *   Substrait plans answer ADBC_STATUS_NOT_IMPLEMENTED.
 *
 * Results. The Arrow type of each result column (int64, float64, utf8 or
 * binary) is inferred from the first batch_rows rows (ended early by a row
 * that takes a text or blob column past 1 GiB), however many byte-bounded
 * batches they make: those past the first wait in a temporary file of
 * SQLite's until the types are known. Then the types are fixed; later values that
 * cannot be represented exactly fail the stream with
 * ADBC_STATUS_INVALID_DATA rather than being altered. The exact rules are in
 * src/query_reader.h. Result streams stay valid after their statement and
 * connection are released (they keep the SQLite handle open until released).
 *
 * Statements may hold several SQL statements separated by semicolons; all
 * but the last run to completion first and the last one yields the result.
 * Parameters (Bind / BindStream) are bound by position and require a single
 * SQL statement; the statement runs once per parameter row.
 *
 * Errors carry SQLite's extended result code as the vendor code, a SQLSTATE,
 * and SQLite's message.
 *
 * Cancel may be called from another thread. ConnectionCancel stops every
 * operation of the connection that is running or whose result stream is
 * open; StatementCancel only those of the statement. A stopped operation or
 * stream fails with ADBC_STATUS_CANCELLED (vendor code SQLITE_INTERRUPT,
 * SQLSTATE 57014). Operations started after the cancel are not affected. */
#ifndef CORVANE_ADBC_SQLITE_DRIVER_H
#define CORVANE_ADBC_SQLITE_DRIVER_H

#include "adbc/adbc.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ADBC_SQLITE_OPTION_BATCH_ROWS "adbc.sqlite.query.batch_rows"
#define ADBC_SQLITE_OPTION_CONFINED "adbc.sqlite.connection.confined"
#define ADBC_SQLITE_OPTION_MAX_VALUE_BYTES "adbc.sqlite.connection.max_value_bytes"
/* 16384 rows keep a batch of a few narrow columns within the processor's
 * cache while it is filled; much larger batches cost a measurable share of
 * scan speed (see bench/adbc-sqlite). */
#define ADBC_SQLITE_DEFAULT_BATCH_ROWS 16384
/* 4 MiB: rows of up to 256 bytes still fill 16384-row batches; at this size
 * what a consumer pays per batch (a gateway's round trip) is a small share of
 * moving its bytes; and a consumer that holds a batch, or an answer made of
 * one, holds a few MiB however wide the rows are. */
#define ADBC_SQLITE_BATCH_BYTES (4 * 1024 * 1024)

ADBC_EXPORT AdbcStatusCode AdbcDriverSqliteInit(int version, void* driver, struct AdbcError* error);

#ifdef __cplusplus
}
#endif

#endif /* CORVANE_ADBC_SQLITE_DRIVER_H */
