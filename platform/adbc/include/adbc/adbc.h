/* The ADBC C API: the ABI between a database driver and its caller.
 *
 * These declarations are binary compatible with drivers built for ADBC
 * 1.0.0 and 1.1.0: the struct layouts, the order of the function table in
 * struct AdbcDriver, the status codes, the version numbers and the standard
 * option keys are fixed by the public API description. A driver is loaded
 * through its init function (AdbcDriverInitFunc), which fills a caller-owned
 * AdbcDriver for the version asked for.
 *
 * Ownership rules that every user of this header keeps:
 *  - A struct whose `release` is non-NULL is owned by whoever holds it; it is
 *    released exactly once, after which `release` is NULL.
 *  - An AdbcError filled by a driver call is released by the caller (through
 *    its `release`) before the struct is reused or dropped.
 *  - Databases, connections and statements are released child first:
 *    statements before their connection, connections before their database.
 *
 * Usable from C and C++. */
#ifndef CORVANE_ADBC_ADBC_H
#define CORVANE_ADBC_ADBC_H

#include <stddef.h>
#include <stdint.h>

#include "arrow/c_abi.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifndef ADBC
#define ADBC

/* Exported symbols of a driver library. */
#ifndef ADBC_EXPORT
#if defined(_WIN32)
#define ADBC_EXPORT __declspec(dllexport)
#else
/* Default visibility keeps these symbols exported when a library is built with
   -fvisibility=hidden. The surrounding #ifndef lets a build supply its own ADBC_EXPORT before
   including this header. */
#define ADBC_EXPORT __attribute__((visibility("default")))
#endif
#endif

/* ---------------------------------------------------------------------------
 * Status codes */

typedef uint8_t AdbcStatusCode;

/* Success is zero, so a status can be tested as a plain truth value. The codes cross the ABI as
   one byte, so they have to fit in uint8_t, and renumbering one would change what an already built
   driver appears to report. */
#define ADBC_STATUS_OK 0
#define ADBC_STATUS_UNKNOWN 1
/* Besides a missing feature, this is an init function's answer to an ADBC version it does not
   support, so the caller can ask again with an older version. */
#define ADBC_STATUS_NOT_IMPLEMENTED 2
#define ADBC_STATUS_NOT_FOUND 3
#define ADBC_STATUS_ALREADY_EXISTS 4
/* Manifest refusals carry this code too: the manifest fuzz target aborts when a refused manifest
   reports another status. */
#define ADBC_STATUS_INVALID_ARGUMENT 5
/* For calls made in the wrong order or at the wrong moment, such as using a connection before its
   Init, as opposed to a bad value in the call itself. */
#define ADBC_STATUS_INVALID_STATE 6
#define ADBC_STATUS_INVALID_DATA 7
#define ADBC_STATUS_INTEGRITY 8
#define ADBC_STATUS_INTERNAL 9
#define ADBC_STATUS_IO 10
#define ADBC_STATUS_CANCELLED 11
#define ADBC_STATUS_TIMEOUT 12
#define ADBC_STATUS_UNAUTHENTICATED 13
#define ADBC_STATUS_UNAUTHORIZED 14

/* ---------------------------------------------------------------------------
 * Errors */

/* A vendor_code of this value on a 1.1 error means private_data holds driver
 * state (error details) reachable through the driver's ErrorGetDetail*. */
#define ADBC_ERROR_VENDOR_CODE_PRIVATE_DATA INT32_MIN

/* AdbcError points to an AdbcDriver, and the driver's function table takes AdbcError pointers. The
   forward declaration breaks that circle, since a pointer needs no complete type. */
struct AdbcDriver;

/* Detailed error information filled by a failing call. `message` is
 * NUL-terminated or NULL; `sqlstate` holds five characters, not terminated
 * (all zero when there is none). */
struct AdbcError {
  /* The memory belongs to whoever filled the error and goes back through release. Calling free()
     on it directly would fail if the driver uses another allocator. */
  char* message;
  /* This field works in both directions. Before a call, the value INT32_MIN tells the driver that
     the 1.1 tail of the struct exists; with another value the driver must not touch private_data
     or private_driver, because a 1.0 caller may have allocated a struct that ends before them. */
  int32_t vendor_code;
  /* A code such as 42P01 fills the whole array and leaves no room for a NUL. Copy or print it with
     an explicit length of five, or the read runs on into whatever follows the array. */
  char sqlstate[5];
  /* NULL means there is nothing to release, which is also the state ADBC_ERROR_INIT sets up. Test
     it before calling. */
  void (*release)(struct AdbcError* error);

  /* ADBC 1.1.0 fields: only present when the caller zero-initialised the
   * whole struct and set vendor_code to ADBC_ERROR_VENDOR_CODE_PRIVATE_DATA. */
  void* private_data;
  /* AdbcErrorGetDetailCount and AdbcErrorGetDetail receive nothing but the error, so this pointer
     is what can lead from the error to the function table of the driver that filled it. */
  struct AdbcDriver* private_driver;
};

/* Size of an AdbcError as the 1.0.0 and 1.1.0 APIs define it. */
#define ADBC_ERROR_1_0_0_SIZE (offsetof(struct AdbcError, private_data))
/* With 8-byte pointers, message takes bytes 0 to 7, vendor_code 8 to 11, sqlstate 12 to 16, and
   after padding release starts at 24. The 1.0.0 size is therefore 32 and the 1.1.0 size 48. */
#define ADBC_ERROR_1_1_0_SIZE (sizeof(struct AdbcError))

/* A zero-initialised error, prepared for 1.1 error details. */
#ifdef __cplusplus
#define ADBC_ERROR_INIT \
  (AdbcError{nullptr, ADBC_ERROR_VENDOR_CODE_PRIVATE_DATA, {0, 0, 0, 0, 0}, nullptr, nullptr, nullptr})
#else
/* C gets a compound literal, which standard C++ does not have, hence the two forms. Both
   initialise by position, so the values must stay in the order of the members of AdbcError. */
#define ADBC_ERROR_INIT \
  ((struct AdbcError){NULL, ADBC_ERROR_VENDOR_CODE_PRIVATE_DATA, {0, 0, 0, 0, 0}, NULL, NULL, NULL})
#endif

/* One key/value pair of extra error information (1.1.0). The pointers stay
 * valid until the error they came from is released. */
struct AdbcErrorDetail {
  const char* key;
  /* Raw bytes that may contain zeros and need not end in one, so value_length alone marks the end. */
  const uint8_t* value;
  size_t value_length;
};

/* ---------------------------------------------------------------------------
 * Versions */

#define ADBC_VERSION_1_0_0 1000000
/* The number is major * 1000000 + minor * 1000 + patch: 1.1.0 gives 1000000 + 1000 + 0 = 1001000.
   Versions can thus be compared as plain integers, with a newer one being larger. */
#define ADBC_VERSION_1_1_0 1001000

/* ---------------------------------------------------------------------------
 * Standard option keys and values */

#define ADBC_OPTION_VALUE_ENABLED "true"
/* Booleans travel as text, because the basic SetOption functions take the value as a const char*. */
#define ADBC_OPTION_VALUE_DISABLED "false"

/* These three are database options. They are set after AdbcDatabaseNew and before
   AdbcDatabaseInit, so that they are known by the time the database is initialised. */
#define ADBC_OPTION_URI "uri"
#define ADBC_OPTION_USERNAME "username"
#define ADBC_OPTION_PASSWORD "password"

/* Commit and Rollback are meant for connections where this is disabled. With autocommit on, each
   statement takes effect by itself and no open transaction is left to end. */
#define ADBC_CONNECTION_OPTION_AUTOCOMMIT "adbc.connection.autocommit"
#define ADBC_CONNECTION_OPTION_READ_ONLY "adbc.connection.readonly"
#define ADBC_CONNECTION_OPTION_CURRENT_CATALOG "adbc.connection.catalog"
#define ADBC_CONNECTION_OPTION_CURRENT_DB_SCHEMA "adbc.connection.db_schema"
/* The value must be one of the full strings below, not a short name: the key ends in
   isolation_level, while a value reads adbc.connection.transaction.isolation.snapshot. */
#define ADBC_CONNECTION_OPTION_ISOLATION_LEVEL "adbc.connection.transaction.isolation_level"

/* Leaves the choice of level to the driver or database, so it promises no particular guarantee. */
#define ADBC_OPTION_ISOLATION_LEVEL_DEFAULT "adbc.connection.transaction.isolation.default"
#define ADBC_OPTION_ISOLATION_LEVEL_READ_UNCOMMITTED \
  "adbc.connection.transaction.isolation.read_uncommitted"
#define ADBC_OPTION_ISOLATION_LEVEL_READ_COMMITTED \
  "adbc.connection.transaction.isolation.read_committed"
#define ADBC_OPTION_ISOLATION_LEVEL_REPEATABLE_READ \
  "adbc.connection.transaction.isolation.repeatable_read"
#define ADBC_OPTION_ISOLATION_LEVEL_SNAPSHOT "adbc.connection.transaction.isolation.snapshot"
#define ADBC_OPTION_ISOLATION_LEVEL_SERIALIZABLE \
  "adbc.connection.transaction.isolation.serializable"
#define ADBC_OPTION_ISOLATION_LEVEL_LINEARIZABLE \
  "adbc.connection.transaction.isolation.linearizable"

/* Setting this turns the statement into a bulk load. The caller names the table, binds data with
   Bind or BindStream and then runs ExecuteQuery, with no SQL text of its own. */
#define ADBC_INGEST_OPTION_TARGET_TABLE "adbc.ingest.target_table"
#define ADBC_INGEST_OPTION_MODE "adbc.ingest.mode"
/* Create expects the table to be absent, append expects it to exist, replace drops an existing one
   first, and create_append makes the table when it is missing. Compare the whole string, because
   this value is a prefix of the create_append one. */
#define ADBC_INGEST_OPTION_MODE_CREATE "adbc.ingest.mode.create"
#define ADBC_INGEST_OPTION_MODE_APPEND "adbc.ingest.mode.append"
#define ADBC_INGEST_OPTION_MODE_REPLACE "adbc.ingest.mode.replace"
#define ADBC_INGEST_OPTION_MODE_CREATE_APPEND "adbc.ingest.mode.create_append"
/* This and the schema key below choose where the ingested table lives, separately from the
   connection's current catalog and schema, whose keys begin with adbc.connection. */
#define ADBC_INGEST_OPTION_TARGET_CATALOG "adbc.ingest.target_catalog"
#define ADBC_INGEST_OPTION_TARGET_DB_SCHEMA "adbc.ingest.target_db_schema"
#define ADBC_INGEST_OPTION_TEMPORARY "adbc.ingest.temporary"

/* When enabled, ExecutePartitions may return before the whole query has finished, handing out the
   partitions that are ready. The caller repeats the call until it gets an empty set. */
#define ADBC_STATEMENT_OPTION_INCREMENTAL "adbc.statement.exec.incremental"
#define ADBC_STATEMENT_OPTION_PROGRESS "adbc.statement.exec.progress"
/* The progress value that stands for a finished query, so the completed share is progress divided
   by this: 30 out of 120 means a quarter done. Zero or a negative number means that the maximum is
   unknown, so check before dividing. */
#define ADBC_STATEMENT_OPTION_MAX_PROGRESS "adbc.statement.exec.max_progress"

/* ---------------------------------------------------------------------------
 * GetInfo codes */

#define ADBC_INFO_VENDOR_NAME 0
/* Codes below 100 describe the database behind the driver, and those from 100 up describe the
   driver itself. Callers pass them to GetInfo as an array of uint32_t. */
#define ADBC_INFO_VENDOR_VERSION 1
#define ADBC_INFO_VENDOR_ARROW_VERSION 2
#define ADBC_INFO_VENDOR_SQL 3
#define ADBC_INFO_VENDOR_SUBSTRAIT 4
#define ADBC_INFO_VENDOR_SUBSTRAIT_MIN_VERSION 5
#define ADBC_INFO_VENDOR_SUBSTRAIT_MAX_VERSION 6
#define ADBC_INFO_DRIVER_NAME 100
#define ADBC_INFO_DRIVER_VERSION 101
#define ADBC_INFO_DRIVER_ARROW_VERSION 102
/* The reported value uses the ADBC_VERSION encoding, so a driver implementing 1.1.0 gives 1001000. */
#define ADBC_INFO_DRIVER_ADBC_VERSION 103

/* ---------------------------------------------------------------------------
 * GetObjects depth */

#define ADBC_OBJECT_DEPTH_ALL 0
/* Depths 1 to 3 go down one level at a time, but the deepest setting is 0. A test such as depth >=
   ADBC_OBJECT_DEPTH_TABLES therefore misses a request for everything, and ALL needs its own check. */
#define ADBC_OBJECT_DEPTH_CATALOGS 1
#define ADBC_OBJECT_DEPTH_DB_SCHEMAS 2
#define ADBC_OBJECT_DEPTH_TABLES 3
/* An alias for 0 rather than a fourth level, as columns are the lowest level. A switch with case
   labels for both ALL and COLUMNS does not compile, because the labels are equal. */
#define ADBC_OBJECT_DEPTH_COLUMNS ADBC_OBJECT_DEPTH_ALL

/* ---------------------------------------------------------------------------
 * Statistics (1.1.0): standard statistic keys and their names. Driver-specific
 * keys start at 1024. */

#define ADBC_STATISTIC_AVERAGE_BYTE_WIDTH_KEY 0
/* Statistics results identify a statistic by its number, and the name is the readable form of the
   same one. The two macros of a pair must stay in step. */
#define ADBC_STATISTIC_AVERAGE_BYTE_WIDTH_NAME "adbc.statistic.byte_width"
#define ADBC_STATISTIC_DISTINCT_COUNT_KEY 1
#define ADBC_STATISTIC_DISTINCT_COUNT_NAME "adbc.statistic.distinct_count"
#define ADBC_STATISTIC_MAX_BYTE_WIDTH_KEY 2
#define ADBC_STATISTIC_MAX_BYTE_WIDTH_NAME "adbc.statistic.max_byte_width"
#define ADBC_STATISTIC_MAX_VALUE_KEY 3
#define ADBC_STATISTIC_MAX_VALUE_NAME "adbc.statistic.max_value"
#define ADBC_STATISTIC_MIN_VALUE_KEY 4
#define ADBC_STATISTIC_MIN_VALUE_NAME "adbc.statistic.min_value"
#define ADBC_STATISTIC_NULL_COUNT_KEY 5
#define ADBC_STATISTIC_NULL_COUNT_NAME "adbc.statistic.null_count"
#define ADBC_STATISTIC_ROW_COUNT_KEY 6
#define ADBC_STATISTIC_ROW_COUNT_NAME "adbc.statistic.row_count"

/* ---------------------------------------------------------------------------
 * Handles. `private_data` belongs to the driver; `private_driver` is set by
 * the driver manager so that calls reach the right driver. */

struct AdbcDatabase {
  /* Opaque to the caller; the driver casts it back to its own state. Zero the struct before
     AdbcDatabaseNew so that no stale pointer is mistaken for a live handle. */
  void* private_data;
  struct AdbcDriver* private_driver;
};

/* The three handles have the same layout but are separate types, so the compiler rejects a
   statement passed where a connection is expected. */
struct AdbcConnection {
  void* private_data;
  struct AdbcDriver* private_driver;
};

struct AdbcStatement {
  void* private_data;
  /* A statement carries its own driver pointer, so a call on it can be dispatched without going
     through its connection. */
  struct AdbcDriver* private_driver;
};

/* The partitions of a distributed result. Each partition is an opaque
 * descriptor passed back to ConnectionReadPartition. */
struct AdbcPartitions {
  /* Counts the entries of both parallel arrays below. Entry i is the partition_lengths[i] bytes at
     partitions[i]: with lengths 16 and 40, partitions[1] has 40 bytes. */
  size_t num_partitions;
  const uint8_t** partitions;
  /* The lengths are needed because a descriptor is binary and may contain zero bytes. */
  const size_t* partition_lengths;
  void* private_data;
  /* Frees the arrays and the descriptors together, so copy a descriptor that must outlive this
     struct, for instance one to be sent to another process. */
  void (*release)(struct AdbcPartitions* partitions);
};

/* ---------------------------------------------------------------------------
 * The driver function table. The members are in the order of the public
 * ABI: the 1.0.0 members first, then the members added in 1.1.0. A driver
 * initialised for ADBC_VERSION_1_0_0 writes only the first
 * ADBC_DRIVER_1_0_0_SIZE bytes. */

struct AdbcDriver {
  void* private_data;
  /* Set aside for the driver manager's own bookkeeping; a driver should leave it alone. */
  void* private_manager;

  /* May be NULL in drivers that need no teardown. */
  AdbcStatusCode (*release)(struct AdbcDriver* driver, struct AdbcError* error);

  /* The order of the table is not the order of calls: a database goes through New, SetOption, Init
     and finally Release. Swapping members to match would shift the offsets that built drivers rely
     on. With 8-byte pointers this member sits at byte 24, after three pointers. */
  AdbcStatusCode (*DatabaseInit)(struct AdbcDatabase*, struct AdbcError*);
  AdbcStatusCode (*DatabaseNew)(struct AdbcDatabase*, struct AdbcError*);
  AdbcStatusCode (*DatabaseSetOption)(struct AdbcDatabase*, const char*, const char*, struct AdbcError*);
  AdbcStatusCode (*DatabaseRelease)(struct AdbcDatabase*, struct AdbcError*);

  AdbcStatusCode (*ConnectionCommit)(struct AdbcConnection*, struct AdbcError*);
  /* The array of codes is followed by its length; a NULL array asks for every code the driver
     knows. */
  AdbcStatusCode (*ConnectionGetInfo)(struct AdbcConnection*, const uint32_t*, size_t,
                                      struct ArrowArrayStream*, struct AdbcError*);
  /* The arguments after the connection are depth, catalog, schema, table name, table types, column
     name and the output stream. The unnamed parameters make it easy to swap two strings without a
     compiler error. */
  AdbcStatusCode (*ConnectionGetObjects)(struct AdbcConnection*, int, const char*, const char*,
                                         const char*, const char**, const char*,
                                         struct ArrowArrayStream*, struct AdbcError*);
  AdbcStatusCode (*ConnectionGetTableSchema)(struct AdbcConnection*, const char*, const char*,
                                             const char*, struct ArrowSchema*, struct AdbcError*);
  AdbcStatusCode (*ConnectionGetTableTypes)(struct AdbcConnection*, struct ArrowArrayStream*,
                                            struct AdbcError*);
  /* The database must already be initialised here and must outlive the connection. */
  AdbcStatusCode (*ConnectionInit)(struct AdbcConnection*, struct AdbcDatabase*, struct AdbcError*);
  AdbcStatusCode (*ConnectionNew)(struct AdbcConnection*, struct AdbcError*);
  AdbcStatusCode (*ConnectionSetOption)(struct AdbcConnection*, const char*, const char*,
                                        struct AdbcError*);
  /* Takes the bytes and length of one descriptor from AdbcPartitions. The connection need not be
     the one that produced it, which is what lets several workers share a result. */
  AdbcStatusCode (*ConnectionReadPartition)(struct AdbcConnection*, const uint8_t*, size_t,
                                            struct ArrowArrayStream*, struct AdbcError*);
  AdbcStatusCode (*ConnectionRelease)(struct AdbcConnection*, struct AdbcError*);
  AdbcStatusCode (*ConnectionRollback)(struct AdbcConnection*, struct AdbcError*);

  /* A successful bind hands the array and schema over to the driver, which releases them itself,
     perhaps not before the statement is released. */
  AdbcStatusCode (*StatementBind)(struct AdbcStatement*, struct ArrowArray*, struct ArrowSchema*,
                                  struct AdbcError*);
  AdbcStatusCode (*StatementBindStream)(struct AdbcStatement*, struct ArrowArrayStream*,
                                        struct AdbcError*);
  AdbcStatusCode (*StatementExecuteQuery)(struct AdbcStatement*, struct ArrowArrayStream*, int64_t*,
                                          struct AdbcError*);
  /* The schema comes back separately because no stream is opened here; the data is fetched later
     through ConnectionReadPartition. */
  AdbcStatusCode (*StatementExecutePartitions)(struct AdbcStatement*, struct ArrowSchema*,
                                               struct AdbcPartitions*, int64_t*, struct AdbcError*);
  AdbcStatusCode (*StatementGetParameterSchema)(struct AdbcStatement*, struct ArrowSchema*,
                                                struct AdbcError*);
  /* Statements have no Init step, unlike databases and connections: after New, options and a query
     can be set at once. */
  AdbcStatusCode (*StatementNew)(struct AdbcConnection*, struct AdbcStatement*, struct AdbcError*);
  AdbcStatusCode (*StatementPrepare)(struct AdbcStatement*, struct AdbcError*);
  AdbcStatusCode (*StatementRelease)(struct AdbcStatement*, struct AdbcError*);
  AdbcStatusCode (*StatementSetOption)(struct AdbcStatement*, const char*, const char*,
                                       struct AdbcError*);
  AdbcStatusCode (*StatementSetSqlQuery)(struct AdbcStatement*, const char*, struct AdbcError*);
  /* A Substrait plan is serialised protobuf, which can contain zero bytes, hence the explicit
     length where StatementSetSqlQuery takes a terminated string. */
  AdbcStatusCode (*StatementSetSubstraitPlan)(struct AdbcStatement*, const uint8_t*, size_t,
                                              struct AdbcError*);

  /* --- ADBC 1.1.0 --- */

  int (*ErrorGetDetailCount)(const struct AdbcError* error);
  /* Valid indexes run from 0 to ErrorGetDetailCount minus 1. The struct is returned by value, but
     its pointers still refer to memory held by the error. */
  struct AdbcErrorDetail (*ErrorGetDetail)(const struct AdbcError* error, int index);
  /* A stream's own callbacks report failure as an errno value and a text. This recovers the full
     AdbcError and status behind them, or NULL when the stream has none to offer. The result
     belongs to the stream, so do not release it. */
  const struct AdbcError* (*ErrorFromArrayStream)(struct ArrowArrayStream* stream, AdbcStatusCode* status);

  /* The size_t is both input and output: the buffer's capacity going in, the size needed,
     including the NUL, coming out. For the value main the driver reports 5. A buffer that is too
     small is left unwritten and the call still succeeds, so compare the two sizes and retry with a
     larger buffer. */
  AdbcStatusCode (*DatabaseGetOption)(struct AdbcDatabase*, const char*, char*, size_t*,
                                      struct AdbcError*);
  /* Same length protocol as DatabaseGetOption, but no terminator is counted: a four-byte value
     reports 4. */
  AdbcStatusCode (*DatabaseGetOptionBytes)(struct AdbcDatabase*, const char*, uint8_t*, size_t*,
                                           struct AdbcError*);
  AdbcStatusCode (*DatabaseGetOptionDouble)(struct AdbcDatabase*, const char*, double*,
                                            struct AdbcError*);
  AdbcStatusCode (*DatabaseGetOptionInt)(struct AdbcDatabase*, const char*, int64_t*, struct AdbcError*);
  AdbcStatusCode (*DatabaseSetOptionBytes)(struct AdbcDatabase*, const char*, const uint8_t*,
                                           size_t, struct AdbcError*);
  AdbcStatusCode (*DatabaseSetOptionDouble)(struct AdbcDatabase*, const char*, double, struct AdbcError*);
  AdbcStatusCode (*DatabaseSetOptionInt)(struct AdbcDatabase*, const char*, int64_t, struct AdbcError*);

  /* May be called from another thread while an operation on the connection is running; the
     interrupted call can then report ADBC_STATUS_CANCELLED. */
  AdbcStatusCode (*ConnectionCancel)(struct AdbcConnection*, struct AdbcError*);
  AdbcStatusCode (*ConnectionGetOption)(struct AdbcConnection*, const char*, char*, size_t*,
                                        struct AdbcError*);
  AdbcStatusCode (*ConnectionGetOptionBytes)(struct AdbcConnection*, const char*, uint8_t*, size_t*,
                                             struct AdbcError*);
  AdbcStatusCode (*ConnectionGetOptionDouble)(struct AdbcConnection*, const char*, double*,
                                              struct AdbcError*);
  AdbcStatusCode (*ConnectionGetOptionInt)(struct AdbcConnection*, const char*, int64_t*,
                                           struct AdbcError*);
  /* The char is a flag: nonzero accepts estimates or cached figures, while zero asks for exact
     values, which may be costly to compute. */
  AdbcStatusCode (*ConnectionGetStatistics)(struct AdbcConnection*, const char*, const char*,
                                            const char*, char, struct ArrowArrayStream*,
                                            struct AdbcError*);
  /* Gives the names behind driver-specific keys, which have no macros in this header. */
  AdbcStatusCode (*ConnectionGetStatisticNames)(struct AdbcConnection*, struct ArrowArrayStream*,
                                                struct AdbcError*);
  AdbcStatusCode (*ConnectionSetOptionBytes)(struct AdbcConnection*, const char*, const uint8_t*,
                                             size_t, struct AdbcError*);
  AdbcStatusCode (*ConnectionSetOptionDouble)(struct AdbcConnection*, const char*, double,
                                              struct AdbcError*);
  AdbcStatusCode (*ConnectionSetOptionInt)(struct AdbcConnection*, const char*, int64_t,
                                           struct AdbcError*);

  AdbcStatusCode (*StatementCancel)(struct AdbcStatement*, struct AdbcError*);
  /* Yields the schema of the result without running the query. */
  AdbcStatusCode (*StatementExecuteSchema)(struct AdbcStatement*, struct ArrowSchema*, struct AdbcError*);
  AdbcStatusCode (*StatementGetOption)(struct AdbcStatement*, const char*, char*, size_t*,
                                       struct AdbcError*);
  AdbcStatusCode (*StatementGetOptionBytes)(struct AdbcStatement*, const char*, uint8_t*, size_t*,
                                            struct AdbcError*);
  /* Suits numeric options such as the progress keys, with no text to parse and no buffer to size. */
  AdbcStatusCode (*StatementGetOptionDouble)(struct AdbcStatement*, const char*, double*,
                                             struct AdbcError*);
  AdbcStatusCode (*StatementGetOptionInt)(struct AdbcStatement*, const char*, int64_t*,
                                          struct AdbcError*);
  AdbcStatusCode (*StatementSetOptionBytes)(struct AdbcStatement*, const char*, const uint8_t*,
                                            size_t, struct AdbcError*);
  AdbcStatusCode (*StatementSetOptionDouble)(struct AdbcStatement*, const char*, double,
                                             struct AdbcError*);
  /* The last 1.1.0 member. Adding one after it would enlarge ADBC_DRIVER_1_1_0_SIZE, which is a
     plain sizeof, and so change the size that 1.1.0 drivers and callers agree on. */
  AdbcStatusCode (*StatementSetOptionInt)(struct AdbcStatement*, const char*, int64_t, struct AdbcError*);
};

/* Size of the function table as the 1.0.0 and 1.1.0 APIs define it. */
#define ADBC_DRIVER_1_0_0_SIZE (offsetof(struct AdbcDriver, ErrorGetDetailCount))
/* The table has 29 pointers up to ErrorGetDetailCount and 29 from there on. With 8-byte pointers
   that makes 232 bytes for 1.0.0 and 464 for 1.1.0. A caller that asked for 1.0.0 must not read
   past byte 231 unless it filled the rest itself. */
#define ADBC_DRIVER_1_1_0_SIZE (sizeof(struct AdbcDriver))

/* A driver's entry point: fills `driver` (a struct AdbcDriver* for the
 * versions declared here) for `version`. Answers ADBC_STATUS_NOT_IMPLEMENTED
 * when it does not support that version, so the caller can try an older one. */
typedef AdbcStatusCode (*AdbcDriverInitFunc)(int version, void* driver, struct AdbcError* error);

/* ---------------------------------------------------------------------------
 * The API as free functions. A driver library may export these (with
 * ADBC_EXPORT) besides its init function; the driver manager never defines
 * them and always calls through struct AdbcDriver. */

ADBC_EXPORT AdbcStatusCode AdbcDatabaseNew(struct AdbcDatabase* database, struct AdbcError* error);
ADBC_EXPORT AdbcStatusCode AdbcDatabaseSetOption(struct AdbcDatabase* database, const char* key,
                                                 const char* value, struct AdbcError* error);
ADBC_EXPORT AdbcStatusCode AdbcDatabaseInit(struct AdbcDatabase* database, struct AdbcError* error);
ADBC_EXPORT AdbcStatusCode AdbcDatabaseRelease(struct AdbcDatabase* database, struct AdbcError* error);

ADBC_EXPORT AdbcStatusCode AdbcConnectionNew(struct AdbcConnection* connection, struct AdbcError* error);
ADBC_EXPORT AdbcStatusCode AdbcConnectionSetOption(struct AdbcConnection* connection, const char* key,
                                                   const char* value, struct AdbcError* error);
/* Options needed to connect go in through AdbcConnectionSetOption before this call. */
ADBC_EXPORT AdbcStatusCode AdbcConnectionInit(struct AdbcConnection* connection,
                                              struct AdbcDatabase* database, struct AdbcError* error);
ADBC_EXPORT AdbcStatusCode AdbcConnectionRelease(struct AdbcConnection* connection,
                                                 struct AdbcError* error);
ADBC_EXPORT AdbcStatusCode AdbcConnectionCommit(struct AdbcConnection* connection,
                                                struct AdbcError* error);
ADBC_EXPORT AdbcStatusCode AdbcConnectionRollback(struct AdbcConnection* connection,
                                                  struct AdbcError* error);
ADBC_EXPORT AdbcStatusCode AdbcConnectionGetInfo(struct AdbcConnection* connection,
                                                 const uint32_t* info_codes, size_t info_codes_length,
                                                 struct ArrowArrayStream* out, struct AdbcError* error);
/* A NULL filter means no restriction, while an empty catalog or schema string selects objects that
   have none. Name filters are search patterns, and table_type is an array closed by a NULL entry,
   since no count is passed. */
ADBC_EXPORT AdbcStatusCode AdbcConnectionGetObjects(struct AdbcConnection* connection, int depth,
                                                    const char* catalog, const char* db_schema,
                                                    const char* table_name, const char** table_type,
                                                    const char* column_name, struct ArrowArrayStream* out,
                                                    struct AdbcError* error);
ADBC_EXPORT AdbcStatusCode AdbcConnectionGetTableSchema(struct AdbcConnection* connection,
                                                        const char* catalog, const char* db_schema,
                                                        const char* table_name, struct ArrowSchema* schema,
                                                        struct AdbcError* error);
ADBC_EXPORT AdbcStatusCode AdbcConnectionGetTableTypes(struct AdbcConnection* connection,
                                                       struct ArrowArrayStream* out,
                                                       struct AdbcError* error);
ADBC_EXPORT AdbcStatusCode AdbcConnectionReadPartition(struct AdbcConnection* connection,
                                                       const uint8_t* serialized_partition,
                                                       size_t serialized_length,
                                                       struct ArrowArrayStream* out,
                                                       struct AdbcError* error);

ADBC_EXPORT AdbcStatusCode AdbcStatementNew(struct AdbcConnection* connection,
                                            struct AdbcStatement* statement, struct AdbcError* error);
ADBC_EXPORT AdbcStatusCode AdbcStatementRelease(struct AdbcStatement* statement, struct AdbcError* error);
/* Pass NULL for out when no result set is wanted, and NULL for rows_affected when the count does
   not matter. A driver that cannot tell the count writes -1. A returned stream must be released by
   the caller. */
ADBC_EXPORT AdbcStatusCode AdbcStatementExecuteQuery(struct AdbcStatement* statement,
                                                     struct ArrowArrayStream* out,
                                                     int64_t* rows_affected, struct AdbcError* error);
/* Call it after setting the query and before binding parameters, so that the same statement can be
   run repeatedly with new values. */
ADBC_EXPORT AdbcStatusCode AdbcStatementPrepare(struct AdbcStatement* statement, struct AdbcError* error);
ADBC_EXPORT AdbcStatusCode AdbcStatementSetSqlQuery(struct AdbcStatement* statement,
                                                    const char* query, struct AdbcError* error);
ADBC_EXPORT AdbcStatusCode AdbcStatementSetSubstraitPlan(struct AdbcStatement* statement,
                                                         const uint8_t* plan, size_t length,
                                                         struct AdbcError* error);
ADBC_EXPORT AdbcStatusCode AdbcStatementBind(struct AdbcStatement* statement, struct ArrowArray* values,
                                             struct ArrowSchema* schema, struct AdbcError* error);
/* Supplies parameters or ingest data in batches, where AdbcStatementBind takes a single array. The
   stream passes to the driver in the same way. */
ADBC_EXPORT AdbcStatusCode AdbcStatementBindStream(struct AdbcStatement* statement,
                                                   struct ArrowArrayStream* stream,
                                                   struct AdbcError* error);
ADBC_EXPORT AdbcStatusCode AdbcStatementGetParameterSchema(struct AdbcStatement* statement,
                                                           struct ArrowSchema* schema,
                                                           struct AdbcError* error);
ADBC_EXPORT AdbcStatusCode AdbcStatementSetOption(struct AdbcStatement* statement, const char* key,
                                                  const char* value, struct AdbcError* error);
ADBC_EXPORT AdbcStatusCode AdbcStatementExecutePartitions(struct AdbcStatement* statement,
                                                          struct ArrowSchema* schema,
                                                          struct AdbcPartitions* partitions,
                                                          int64_t* rows_affected,
                                                          struct AdbcError* error);

/* --- ADBC 1.1.0 --- */

ADBC_EXPORT int AdbcErrorGetDetailCount(const struct AdbcError* error);
ADBC_EXPORT struct AdbcErrorDetail AdbcErrorGetDetail(const struct AdbcError* error, int index);
ADBC_EXPORT const struct AdbcError* AdbcErrorFromArrayStream(struct ArrowArrayStream* stream,
                                                             AdbcStatusCode* status);

ADBC_EXPORT AdbcStatusCode AdbcDatabaseGetOption(struct AdbcDatabase* database, const char* key,
                                                 char* value, size_t* length, struct AdbcError* error);
ADBC_EXPORT AdbcStatusCode AdbcDatabaseGetOptionBytes(struct AdbcDatabase* database,
                                                      const char* key, uint8_t* value,
                                                      size_t* length, struct AdbcError* error);
ADBC_EXPORT AdbcStatusCode AdbcDatabaseGetOptionDouble(struct AdbcDatabase* database, const char* key,
                                                       double* value, struct AdbcError* error);
ADBC_EXPORT AdbcStatusCode AdbcDatabaseGetOptionInt(struct AdbcDatabase* database, const char* key,
                                                    int64_t* value, struct AdbcError* error);
ADBC_EXPORT AdbcStatusCode AdbcDatabaseSetOptionBytes(struct AdbcDatabase* database,
                                                      const char* key, const uint8_t* value,
                                                      size_t length, struct AdbcError* error);
ADBC_EXPORT AdbcStatusCode AdbcDatabaseSetOptionDouble(struct AdbcDatabase* database, const char* key,
                                                       double value, struct AdbcError* error);
ADBC_EXPORT AdbcStatusCode AdbcDatabaseSetOptionInt(struct AdbcDatabase* database, const char* key,
                                                    int64_t value, struct AdbcError* error);

ADBC_EXPORT AdbcStatusCode AdbcConnectionCancel(struct AdbcConnection* connection,
                                                struct AdbcError* error);
ADBC_EXPORT AdbcStatusCode AdbcConnectionGetOption(struct AdbcConnection* connection,
                                                   const char* key, char* value, size_t* length,
                                                   struct AdbcError* error);
ADBC_EXPORT AdbcStatusCode AdbcConnectionGetOptionBytes(struct AdbcConnection* connection,
                                                        const char* key, uint8_t* value,
                                                        size_t* length, struct AdbcError* error);
ADBC_EXPORT AdbcStatusCode AdbcConnectionGetOptionDouble(struct AdbcConnection* connection,
                                                         const char* key, double* value,
                                                         struct AdbcError* error);
ADBC_EXPORT AdbcStatusCode AdbcConnectionGetOptionInt(struct AdbcConnection* connection, const char* key,
                                                      int64_t* value, struct AdbcError* error);
ADBC_EXPORT AdbcStatusCode AdbcConnectionGetStatistics(struct AdbcConnection* connection,
                                                       const char* catalog, const char* db_schema,
                                                       const char* table_name, char approximate,
                                                       struct ArrowArrayStream* out,
                                                       struct AdbcError* error);
ADBC_EXPORT AdbcStatusCode AdbcConnectionGetStatisticNames(struct AdbcConnection* connection,
                                                           struct ArrowArrayStream* out,
                                                           struct AdbcError* error);
ADBC_EXPORT AdbcStatusCode AdbcConnectionSetOptionBytes(struct AdbcConnection* connection,
                                                        const char* key, const uint8_t* value,
                                                        size_t length, struct AdbcError* error);
ADBC_EXPORT AdbcStatusCode AdbcConnectionSetOptionDouble(struct AdbcConnection* connection,
                                                         const char* key, double value,
                                                         struct AdbcError* error);
ADBC_EXPORT AdbcStatusCode AdbcConnectionSetOptionInt(struct AdbcConnection* connection, const char* key,
                                                      int64_t value, struct AdbcError* error);

ADBC_EXPORT AdbcStatusCode AdbcStatementCancel(struct AdbcStatement* statement, struct AdbcError* error);
ADBC_EXPORT AdbcStatusCode AdbcStatementExecuteSchema(struct AdbcStatement* statement,
                                                      struct ArrowSchema* schema,
                                                      struct AdbcError* error);
ADBC_EXPORT AdbcStatusCode AdbcStatementGetOption(struct AdbcStatement* statement, const char* key,
                                                  char* value, size_t* length, struct AdbcError* error);
ADBC_EXPORT AdbcStatusCode AdbcStatementGetOptionBytes(struct AdbcStatement* statement,
                                                       const char* key, uint8_t* value,
                                                       size_t* length, struct AdbcError* error);
ADBC_EXPORT AdbcStatusCode AdbcStatementGetOptionDouble(struct AdbcStatement* statement, const char* key,
                                                        double* value, struct AdbcError* error);
ADBC_EXPORT AdbcStatusCode AdbcStatementGetOptionInt(struct AdbcStatement* statement, const char* key,
                                                     int64_t* value, struct AdbcError* error);
ADBC_EXPORT AdbcStatusCode AdbcStatementSetOptionBytes(struct AdbcStatement* statement,
                                                       const char* key, const uint8_t* value,
                                                       size_t length, struct AdbcError* error);
ADBC_EXPORT AdbcStatusCode AdbcStatementSetOptionDouble(struct AdbcStatement* statement, const char* key,
                                                        double value, struct AdbcError* error);
/* The typed setters spare both sides a text conversion, but a driver may support a key in one form
   alone, so a refusal here does not show that the key is unknown. */
ADBC_EXPORT AdbcStatusCode AdbcStatementSetOptionInt(struct AdbcStatement* statement, const char* key,
                                                     int64_t value, struct AdbcError* error);

#endif /* ADBC */

#ifdef __cplusplus
}
#endif

#endif /* CORVANE_ADBC_ADBC_H */
