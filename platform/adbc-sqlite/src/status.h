// The driver's internal error value, and the mapping from SQLite result codes.
//
// `Status` carries what an AdbcError needs: the ADBC status code, a message,
// a vendor code (SQLite's extended result code, or 0 for errors the driver
// itself raises) and a five-character SQLSTATE. It is converted into an
// AdbcError only at the C entry points, so the rest of the driver needs no
// ADBC header.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

struct sqlite3;

namespace adbc_sqlite {

// ADBC status codes (their numeric values are fixed by the ADBC C API).
enum class Code : uint8_t {
  kOk = 0,
  kUnknown = 1,
  kNotImplemented = 2,
  kNotFound = 3,
  kAlreadyExists = 4,
  kInvalidArgument = 5,
  kInvalidState = 6,
  kInvalidData = 7,
  kIntegrity = 8,
  kInternal = 9,
  kIo = 10,
  kCancelled = 11,
  kTimeout = 12,
  kUnauthenticated = 13,
  kUnauthorized = 14,
};

struct Status {
  Code code = Code::kOk;
  std::string message;
  int32_t vendor_code = 0;
  char sqlstate[5] = {0, 0, 0, 0, 0};

  bool ok() const { return code == Code::kOk; }
  static Status Ok() { return {}; }
  // An error raised by the driver itself (vendor code 0).
  static Status Error(Code code, std::string message, const char* sqlstate = "HY000");
};

inline Status NotImplemented(std::string what) {
  return Status::Error(Code::kNotImplemented, std::move(what), "HYC00");
}
inline Status InvalidArgument(std::string what) {
  return Status::Error(Code::kInvalidArgument, std::move(what), "HY024");
}
inline Status InvalidState(std::string what) {
  return Status::Error(Code::kInvalidState, std::move(what), "HY010");
}
inline Status NotFound(std::string what) {
  return Status::Error(Code::kNotFound, std::move(what), "HY000");
}

// The ADBC status and SQLSTATE for an (extended) SQLite result code.
Code CodeForSqlite(int extended_code);
const char* SqlStateForSqlite(int extended_code);

// A Status for a failed SQLite call on `db`: "<context>: <sqlite3_errmsg>",
// with the connection's extended result code as the vendor code. `rc` is the
// code the failing call returned (used when `db` is null, e.g. a failed open
// that left no handle).
Status SqliteError(sqlite3* db, int rc, const std::string& context);

#define ADBC_SQLITE_RETURN_NOT_OK(expr) \
  do {                                  \
    ::adbc_sqlite::Status _st = (expr); \
    if (!_st.ok()) return _st;          \
  } while (0)

}  // namespace adbc_sqlite
