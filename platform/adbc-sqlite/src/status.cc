#include "status.h"

#include <sqlite3.h>

#include <cstring>

#include "confinement.h"

namespace adbc_sqlite {

Status Status::Error(Code code, std::string message, const char* sqlstate) {
  Status st;
  st.code = code;
  st.message = std::move(message);
  std::memcpy(st.sqlstate, sqlstate, 5);
  return st;
}

Code CodeForSqlite(int extended_code) {
  switch (extended_code & 0xff) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE: return Code::kOk;
    case SQLITE_CONSTRAINT: return Code::kIntegrity;
    case SQLITE_INTERRUPT: return Code::kCancelled;
    case SQLITE_BUSY:
      // The busy timeout (if any) ran out waiting for another connection.
      return Code::kTimeout;
    case SQLITE_LOCKED:
    case SQLITE_CANTOPEN:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_PROTOCOL:
    case SQLITE_NOLFS: return Code::kIo;
    case SQLITE_NOTFOUND: return Code::kNotFound;
    case SQLITE_MISUSE:
    case SQLITE_READONLY:
    case SQLITE_SCHEMA:
    case SQLITE_ABORT: return Code::kInvalidState;
    case SQLITE_ERROR:
    case SQLITE_TOOBIG:
    case SQLITE_RANGE: return Code::kInvalidArgument;
    case SQLITE_MISMATCH:
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_FORMAT: return Code::kInvalidData;
    case SQLITE_PERM:
    case SQLITE_AUTH: return Code::kUnauthorized;
    case SQLITE_NOMEM:
    case SQLITE_INTERNAL: return Code::kInternal;
    default: return Code::kUnknown;
  }
}

const char* SqlStateForSqlite(int extended_code) {
  switch (extended_code) {
    case SQLITE_CONSTRAINT_UNIQUE:
    case SQLITE_CONSTRAINT_PRIMARYKEY: return "23505";
    case SQLITE_CONSTRAINT_FOREIGNKEY: return "23503";
    case SQLITE_CONSTRAINT_NOTNULL: return "23502";
    case SQLITE_CONSTRAINT_CHECK: return "23514";
    default: break;
  }
  switch (extended_code & 0xff) {
    case SQLITE_CONSTRAINT: return "23000";
    case SQLITE_INTERRUPT: return "57014";  // query cancelled
    case SQLITE_BUSY: return "HYT00";       // timeout expired
    case SQLITE_LOCKED: return "55006";     // object in use
    case SQLITE_CANTOPEN: return "08001";   // unable to establish connection
    case SQLITE_IOERR:
    case SQLITE_PROTOCOL:
    case SQLITE_NOLFS: return "58030";     // I/O error
    case SQLITE_FULL: return "53100";      // disk full
    case SQLITE_READONLY: return "25006";  // read-only transaction
    case SQLITE_MISUSE: return "HY010";    // function sequence error
    case SQLITE_ERROR: return "42000";     // syntax error or access rule violation
    case SQLITE_TOOBIG: return "54000";
    case SQLITE_RANGE: return "07009";     // invalid descriptor (parameter) index
    case SQLITE_MISMATCH: return "42804";  // datatype mismatch
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB: return "XX001";  // data corrupted
    case SQLITE_PERM: return "42501";    // insufficient privilege
    case SQLITE_AUTH: return "28000";    // invalid authorization
    case SQLITE_NOMEM: return "53200";   // out of memory
    case SQLITE_SCHEMA:
    case SQLITE_ABORT: return "40000";  // transaction rollback
    default: return "HY000";
  }
}

Status SqliteError(sqlite3* db, int rc, const std::string& context) {
  int extended = db != nullptr ? sqlite3_extended_errcode(db) : rc;
  // A call can fail without the connection recording it (e.g. misuse); trust
  // the returned code when the connection says OK.
  if ((extended & 0xff) == SQLITE_OK || (extended & 0xff) != (rc & 0xff)) extended = rc;
  Status st;
  st.code = CodeForSqlite(extended);
  if (st.code == Code::kOk) st.code = Code::kUnknown;
  const char* msg = db != nullptr && extended == sqlite3_extended_errcode(db)
                        ? sqlite3_errmsg(db)
                        : sqlite3_errstr(extended);
  st.message = context + ": " + (msg ? msg : "unknown error");
  st.vendor_code = extended;
  // A refusal of the connection's confinement says what it refused; SQLite
  // only says "not authorized".
  if (auto refusal = TakeRefusal(db, extended, msg)) {
    st.code = Code::kUnauthorized;
    st.message = context + ": " + *refusal;
    st.vendor_code = SQLITE_AUTH;
    extended = SQLITE_AUTH;
  }
  std::memcpy(st.sqlstate, SqlStateForSqlite(extended), 5);
  return st;
}

}  // namespace adbc_sqlite
