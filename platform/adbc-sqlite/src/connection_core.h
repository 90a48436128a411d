// The SQLite connection handle shared by an ADBC connection, its statements
// and the result streams they produced.
//
// Result streams may outlive their statement and their ADBC connection: each
// holds a reference, and the handle is closed when the last one goes. The
// handle is opened in serialized mode (SQLITE_OPEN_FULLMUTEX), so a stream
// read on another thread than the connection is still safe.
//
// Cancellation. sqlite3_interrupt would stop every statement of the
// connection and keep stopping new ones for as long as any statement is
// active (an open, unread result stream counts), so one cancel could break
// unrelated later queries. Instead each operation carries a CancelToken
// taken when it starts: the generation counters of the connection and of
// its statement. Cancel bumps a counter from any thread; a progress handler
// fails the operation that is stepping when its token went stale, and a
// stream checks its token before each batch. Operations started after the
// cancel carry fresh tokens and run normally.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <memory>

namespace adbc_sqlite {

using CancelCounter = std::atomic<uint64_t>;

struct ConnectionCore;

struct CancelToken {
  const CancelCounter* connection = nullptr;
  uint64_t connection_start = 0;
  std::shared_ptr<const CancelCounter> statement;  // may be null
  uint64_t statement_start = 0;

  bool cancelled() const {
    if (connection && connection->load(std::memory_order_relaxed) != connection_start) return true;
    return statement && statement->load(std::memory_order_relaxed) != statement_start;
  }
};

struct ConnectionCore {
  explicit ConnectionCore(sqlite3* handle) : db(handle) {
    // Checked every few hundred virtual machine steps.
    sqlite3_progress_handler(db, 256, &ConnectionCore::Progress, this);
  }
  ConnectionCore(const ConnectionCore&) = delete;
  ConnectionCore& operator=(const ConnectionCore&) = delete;
  ~ConnectionCore() {
    // v2 defers the close until stray statements are finalized.
    if (db != nullptr) sqlite3_close_v2(db);
  }

  // Cancels every operation of the connection that is running or open now.
  void CancelAll() { cancel_generation.fetch_add(1, std::memory_order_relaxed); }

  CancelToken Token(std::shared_ptr<const CancelCounter> statement = nullptr) const {
    CancelToken t;
    t.connection = &cancel_generation;
    t.connection_start = cancel_generation.load(std::memory_order_relaxed);
    if (statement) {
      t.statement_start = statement->load(std::memory_order_relaxed);
      t.statement = std::move(statement);
    }
    return t;
  }

  sqlite3* const db;
  CancelCounter cancel_generation{0};
  // The token of the operation stepping now; written and read only while the
  // connection mutex is held (the progress handler runs inside a step).
  const CancelToken* stepping = nullptr;
  // The value bound (0: SQLite's own length limit alone): the length limit
  // of the handle, and the bound on the text and blob bytes of one result
  // row. Set on the connection's thread before the statements that read it.
  int64_t max_value_bytes = 0;

 private:
  static int Progress(void* self) {
    const CancelToken* t = static_cast<ConnectionCore*>(self)->stepping;
    return t != nullptr && t->cancelled() ? 1 : 0;
  }
};

// Holds the connection mutex and marks `token` as the stepping operation.
// Unlock/Lock release and retake both (e.g. around reading a caller's
// parameter stream, which must never run under the connection's mutex).
class SteppingScope {
 public:
  SteppingScope(ConnectionCore& core, const CancelToken& token)
      : core_(core), token_(token), mutex_(sqlite3_db_mutex(core.db)) {
    Lock();
  }
  ~SteppingScope() { Unlock(); }
  SteppingScope(const SteppingScope&) = delete;
  SteppingScope& operator=(const SteppingScope&) = delete;

  void Lock() {
    if (held_) return;
    sqlite3_mutex_enter(mutex_);
    previous_ = core_.stepping;
    core_.stepping = &token_;
    held_ = true;
  }
  void Unlock() {
    if (!held_) return;
    core_.stepping = previous_;
    sqlite3_mutex_leave(mutex_);
    held_ = false;
  }

 private:
  ConnectionCore& core_;
  const CancelToken& token_;
  sqlite3_mutex* mutex_;
  const CancelToken* previous_ = nullptr;
  bool held_ = false;
};

}  // namespace adbc_sqlite
