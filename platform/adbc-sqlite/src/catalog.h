// Catalog operations of a connection: driver information, the object tree,
// table schemas and types.
//
// SQLite's model mapped onto ADBC's: every attached database ("main",
// "temp", attached names) is a catalog; SQLite has no schemas, so each
// catalog holds exactly one database schema whose name is the empty string.
// Tables and views are the object types ("table" covers virtual tables too);
// SQLite's internal tables (names beginning with "sqlite_") are not listed.
//
// Filters are LIKE-style patterns ('%' any run, '_' one character, ASCII
// case-insensitive like SQLite identifiers) and are matched in the driver:
// no caller text is ever placed into SQL. Table and database names reach
// SQLite only as bound parameters of its pragma table-valued functions.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "arrow/c_abi.h"
#include "status.h"

namespace adbc_sqlite {

// LIKE-style match of `text` against `pattern` (see above).
bool LikeMatch(std::string_view pattern, std::string_view text);

// `codes` null means every code the driver knows; otherwise the listed codes
// in order, skipping codes it does not know.
Status GetInfo(const uint32_t* codes, size_t n_codes, ArrowArrayStream* out);

// `table_types` is null or a null-terminated list of exact type names.
Status GetObjects(sqlite3* db, int depth, const char* catalog, const char* db_schema,
                  const char* table_name, const char** table_types, const char* column_name,
                  ArrowArrayStream* out);

// The schema of one table or view; NOT_FOUND when there is none. Column types
// follow the declared types' affinities (as for result columns without
// values); NOT NULL columns are non-nullable.
Status GetTableSchema(sqlite3* db, const char* catalog, const char* db_schema,
                      const char* table_name, ArrowSchema* out);

Status GetTableTypes(ArrowArrayStream* out);
Status GetStatisticNames(ArrowArrayStream* out);

}  // namespace adbc_sqlite
