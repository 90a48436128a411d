// The SQLite connection handle shared by an ADBC connection, its statements
// and the result streams they produced.
//
// Result streams may outlive their statement and their ADBC connection: each
// holds a reference, and the handle is closed when the last one goes. The
// handle is opened in serialized mode (SQLITE_OPEN_FULLMUTEX), so a stream
// read on another thread than the connection is still safe; `Interrupt` may
// be called from any thread at any time while a reference is held.
#pragma once

#include <sqlite3.h>

#include <memory>

namespace adbc_sqlite {

struct ConnectionCore {
  explicit ConnectionCore(sqlite3* handle) : db(handle) {}
  ConnectionCore(const ConnectionCore&) = delete;
  ConnectionCore& operator=(const ConnectionCore&) = delete;
  ~ConnectionCore() {
    // v2 defers the close until stray statements are finalized.
    if (db != nullptr) sqlite3_close_v2(db);
  }

  // Makes running statements of this connection fail with SQLITE_INTERRUPT.
  void Interrupt() { sqlite3_interrupt(db); }

  sqlite3* const db;
};

}  // namespace adbc_sqlite
