// Confining a connection to its own database.
//
// A gateway hands connections to callers who may open one database and no
// other. Left alone, SQLite's SQL reaches much further: ATTACH opens (and
// creates) any file the process may open, VACUUM INTO writes a copy
// anywhere, load_extension() runs a shared library, and a few pragmas set
// what every connection of the process shares (the temporary directory,
// the heap limits). Confine() closes those roads on one connection, for
// good:
//
// - ATTACH is refused, but the temporary database (the empty name) that
//   plain VACUUM attaches for itself while it runs: the attachment limit
//   leaves room for that one, and a client's ATTACH '' would take it.
//   VACUUM INTO, which attaches its target file the same way, is refused
//   with it. What the connection had attached before it was confined stays
//   attached.
// - load_extension() and fts3_tokenizer() (which takes a raw pointer) are
//   refused, and extension loading is off.
// - Setting temp_store_directory, data_store_directory, hard_heap_limit,
//   soft_heap_limit, writable_schema or trusted_schema is refused.
// - The connection runs in defensive mode (no writes to sqlite_master,
//   even with writable_schema) and does not trust its schema (functions
//   with side effects and unsafe virtual tables do not run from views and
//   triggers).
//
// The refusals are the connection's authorizer, which SQLite consults while
// it prepares a statement and while it runs one that attaches (VACUUM).
// Statements prepared before the authorizer was set would escape it, so a
// connection that still has prepared statements is not confined.
#pragma once

#include <optional>
#include <string>

#include "status.h"

struct sqlite3;

namespace adbc_sqlite {

Status Confine(sqlite3* db);

// What the confinement of `db` refused in the call that just failed on this
// thread with `rc` and SQLite's `message`, if that failure was its refusal.
// Any pending refusal of `db` is forgotten by the call, so a later failure
// is never explained by an earlier one.
std::optional<std::string> TakeRefusal(sqlite3* db, int rc, const char* message);

}  // namespace adbc_sqlite
