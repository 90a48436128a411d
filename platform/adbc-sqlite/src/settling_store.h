// SettlingStore: the values of a result's first rows, kept on disk while the
// result's column types settle.
//
// A result's column types settle from its first `batch_rows` rows, however
// wide they are, while batches end at ADBC_SQLITE_BATCH_BYTES. Rows past the
// first batch that still settle the types are read before any batch can be
// handed out, and must wait somewhere until the types are known: here, in a
// private temporary SQLite database, one value per row in the order read, so
// that they come back with their storage class and bytes unchanged and what
// they hold is on disk (SQLite's temporary folder), not in memory. The file
// has no name from the moment it is opened and goes with the store.
//
// Not thread-safe: the reader that owns it calls it on one thread at a time.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>

#include "status.h"

namespace adbc_sqlite {

class SettlingStore {
 public:
  static Status Open(std::unique_ptr<SettlingStore>* out);
  ~SettlingStore();
  SettlingStore(const SettlingStore&) = delete;
  SettlingStore& operator=(const SettlingStore&) = delete;

  // Keeps a copy of `value` after those kept before.
  Status Append(sqlite3_value* value);
  // Ends the appends; Next then reads the values back in order.
  Status StartReplay();
  // The next value kept (valid until the next call), or null after the last.
  Status Next(sqlite3_value** value);

 private:
  SettlingStore() = default;
  Status Fail(int rc, const char* context);

  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* replay_ = nullptr;
};

}  // namespace adbc_sqlite
