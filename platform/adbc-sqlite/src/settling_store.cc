#include "settling_store.h"

namespace adbc_sqlite {

Status SettlingStore::Open(std::unique_ptr<SettlingStore>* out) {
  std::unique_ptr<SettlingStore> store(new SettlingStore());
  // The empty name is a temporary database on disk, removed as it is
  // opened; one thread uses it, so it needs no mutex of its own.
  int rc = sqlite3_open_v2("", &store->db_,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) return store->Fail(rc, "opening the store of a result's first rows");
  // Values up to SQLite's own ceiling, whatever the limit of the connection
  // they come from (they passed that one already).
  sqlite3_limit(store->db_, SQLITE_LIMIT_LENGTH, 0x7fffffff);
  // Nothing here outlives the reader: no journal, no syncs, one transaction.
  rc = sqlite3_exec(store->db_,
                    "PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF; "
                    "PRAGMA locking_mode = EXCLUSIVE; CREATE TABLE kept(v); BEGIN",
                    nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return store->Fail(rc, "preparing the store of a result's first rows");
  rc = sqlite3_prepare_v2(store->db_, "INSERT INTO kept VALUES (?1)", -1, &store->insert_, nullptr);
  if (rc != SQLITE_OK) return store->Fail(rc, "preparing the store of a result's first rows");
  *out = std::move(store);
  return Status::Ok();
}

SettlingStore::~SettlingStore() {
  sqlite3_finalize(insert_);
  sqlite3_finalize(replay_);
  sqlite3_close_v2(db_);
}

Status SettlingStore::Fail(int rc, const char* context) {
  return SqliteError(db_, rc, context);
}

Status SettlingStore::Append(sqlite3_value* value) {
  int rc = sqlite3_bind_value(insert_, 1, value);
  if (rc == SQLITE_OK) rc = sqlite3_step(insert_);
  sqlite3_reset(insert_);
  if (rc != SQLITE_DONE && rc != SQLITE_OK) return Fail(rc, "keeping a result's first rows");
  return Status::Ok();
}

Status SettlingStore::StartReplay() {
  sqlite3_finalize(insert_);
  insert_ = nullptr;
  int rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_prepare_v2(db_, "SELECT v FROM kept ORDER BY rowid", -1, &replay_, nullptr);
  if (rc != SQLITE_OK) return Fail(rc, "reading back a result's first rows");
  return Status::Ok();
}

Status SettlingStore::Next(sqlite3_value** value) {
  *value = nullptr;
  const int rc = sqlite3_step(replay_);
  if (rc == SQLITE_ROW) {
    *value = sqlite3_column_value(replay_, 0);
    return Status::Ok();
  }
  if (rc != SQLITE_DONE) return Fail(rc, "reading back a result's first rows");
  return Status::Ok();
}

}  // namespace adbc_sqlite
