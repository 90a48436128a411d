#include "confinement.h"

#include <sqlite3.h>

#include <cctype>
#include <cstring>
#include <string_view>
#include <utility>

namespace adbc_sqlite {
namespace {

constexpr const char* kConfined = " is refused: this connection is confined to its own database";

// The reason of the last refusal, for the failure that the refused call is
// about to report. The authorizer runs inside that call, on its thread.
struct PendingRefusal {
  sqlite3* db = nullptr;
  std::string reason;
};
thread_local PendingRefusal pending;

bool Is(const char* name, const char* expected) {
  return name != nullptr && sqlite3_stricmp(name, expected) == 0;
}

// Pragmas whose setting reaches beyond the connection's own database: a
// directory or a limit every connection of the process shares, or the
// schema checks the confinement rests on.
bool IsRefusedPragma(const char* name) {
  for (const char* refused : {"temp_store_directory", "data_store_directory", "hard_heap_limit",
                              "soft_heap_limit", "writable_schema", "trusted_schema"}) {
    if (Is(name, refused)) return true;
  }
  return false;
}

bool IsRefusedFunction(const char* name) {
  return Is(name, "load_extension") || Is(name, "fts3_tokenizer");
}

// True when `sql` starts with the keyword VACUUM, after blanks and comments.
bool StartsWithVacuum(const char* sql) {
  std::string_view s = sql != nullptr ? sql : "";
  while (!s.empty()) {
    if (std::strchr(" \t\r\n\f;", s.front()) != nullptr) {
      s.remove_prefix(1);
    } else if (s.starts_with("--")) {
      const size_t end = s.find('\n');
      s.remove_prefix(end == std::string_view::npos ? s.size() : end + 1);
    } else if (s.starts_with("/*")) {
      const size_t end = s.find("*/", 2);
      s.remove_prefix(end == std::string_view::npos ? s.size() : end + 2);
    } else {
      break;
    }
  }
  if (s.size() < 6 || sqlite3_strnicmp(s.data(), "VACUUM", 6) != 0) return false;
  // The keyword ends where no identifier character follows (a comment may).
  const unsigned char next = s.size() > 6 ? static_cast<unsigned char>(s[6]) : ' ';
  return !(std::isalnum(next) || next == '_' || next == '$' || next >= 0x80);
}

// VACUUM attaches its temporary database, and VACUUM INTO its target, while
// it runs: a statement of the connection is then busy being a VACUUM. A
// client's ATTACH is refused while it is prepared, when none is (a VACUUM is
// busy only inside its one step, which holds the connection's mutex against
// other threads).
bool VacuumRunning(sqlite3* db) {
  for (sqlite3_stmt* s = sqlite3_next_stmt(db, nullptr); s != nullptr; s = sqlite3_next_stmt(db, s)) {
    if (sqlite3_stmt_busy(s) && StartsWithVacuum(sqlite3_sql(s))) return true;
  }
  return false;
}

std::string Quoted(const char* text) { return std::string("\"") + text + "\""; }

int Refuse(sqlite3* db, std::string reason) {
  pending.db = db;
  pending.reason = std::move(reason) + kConfined;
  return SQLITE_DENY;
}

// The authorizer: `arg1` and `arg2` are the action's two details (for
// ATTACH the file name when written as a literal, for a pragma its name and
// value, for a function its name in arg2).
int Authorize(void* user, int action, const char* arg1, const char* arg2, const char*, const char*) {
  auto* db = static_cast<sqlite3*>(user);
  switch (action) {
    case SQLITE_ATTACH:
      if (arg1 == nullptr) return Refuse(db, "ATTACH of a computed file name");
      // The empty name is a temporary database: plain VACUUM attaches one
      // for itself, into the one place the attachment limit leaves, so a
      // client's own would take it (TEMP tables serve the client instead).
      if (arg1[0] == '\0')
        return VacuumRunning(db) ? SQLITE_OK : Refuse(db, "ATTACH of a temporary database");
      if (VacuumRunning(db)) return Refuse(db, "VACUUM INTO " + Quoted(arg1));
      return Refuse(db, "ATTACH of " + Quoted(arg1));
    case SQLITE_PRAGMA:
      if (arg2 != nullptr && IsRefusedPragma(arg1)) {
        return Refuse(db, std::string("setting PRAGMA ") + arg1);
      }
      return SQLITE_OK;
    case SQLITE_FUNCTION:
      if (IsRefusedFunction(arg2)) return Refuse(db, std::string(arg2) + "()");
      return SQLITE_OK;
    default: return SQLITE_OK;
  }
}

Status SetFlag(sqlite3* db, int op, int value, const char* name) {
  int now = -1;
  const int rc = sqlite3_db_config(db, op, value, &now);
  if (rc != SQLITE_OK) return SqliteError(db, rc, std::string("failed to set ") + name);
  if (now != value) {
    return Status::Error(Code::kInternal, std::string("SQLite did not take the setting ") + name);
  }
  return Status::Ok();
}

}  // namespace

Status Confine(sqlite3* db) {
  if (sqlite3_next_stmt(db, nullptr) != nullptr) {
    return InvalidState(
        "a connection with prepared statements or open results cannot be confined: they were "
        "prepared without the confinement's checks");
  }
  ADBC_SQLITE_RETURN_NOT_OK(SetFlag(db, SQLITE_DBCONFIG_DEFENSIVE, 1, "defensive mode"));
  ADBC_SQLITE_RETURN_NOT_OK(SetFlag(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, "untrusted schema"));
  ADBC_SQLITE_RETURN_NOT_OK(
      SetFlag(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, "extension loading off"));
  ADBC_SQLITE_RETURN_NOT_OK(
      SetFlag(db, SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0, "fts3 tokenizer registration off"));
  // Schemas 0 and 1 are main and temp; the rest were attached. One more
  // attachment stays possible: the temporary database plain VACUUM uses.
  int attached = 0;
  while (sqlite3_db_name(db, attached + 2) != nullptr) ++attached;
  sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, attached + 1);
  const int rc = sqlite3_set_authorizer(db, Authorize, db);
  if (rc != SQLITE_OK) return SqliteError(db, rc, "failed to set the confinement's authorizer");
  return Status::Ok();
}

std::optional<std::string> TakeRefusal(sqlite3* db, int rc, const char* message) {
  if (db == nullptr || pending.db != db) return std::nullopt;
  std::string reason = std::move(pending.reason);
  pending = PendingRefusal{};
  // SQLite reports a denial as SQLITE_AUTH, or for a function as an error
  // whose text starts so.
  const bool denied = (rc & 0xff) == SQLITE_AUTH ||
                      (message != nullptr && std::strncmp(message, "not authorized", 14) == 0);
  if (!denied || reason.empty()) return std::nullopt;
  return reason;
}

}  // namespace adbc_sqlite
