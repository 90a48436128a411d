// The ADBC entry points of the SQLite driver.
//
// Every entry point catches what the C++ code below may throw (allocation
// failure) and turns each internal Status into an ADBC status plus AdbcError;
// nothing crosses the C ABI as an exception.
#include "adbc_sqlite/driver.h"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "catalog.h"
#include "confinement.h"
#include "connection_core.h"
#include "params.h"
#include "query_reader.h"
#include "status.h"
#include "stream.h"

namespace adbc_sqlite {
namespace {

// ---------------------------------------------------------------------------
// Errors

void ReleaseError(AdbcError* error) {
  // Every field is guarded by the null check, and clearing `release` marks the struct as empty, so
  // SetError can fill it again without freeing the message twice.
  if (error == nullptr) return;
  std::free(error->message);
  error->message = nullptr;
  error->release = nullptr;
}

// Fills the caller's error from a Status and returns its code, so each entry point reports the
// same failure both ways. With an ok status the struct is left as it was, and with a null `error`
// the caller still gets the code.
AdbcStatusCode SetError(const Status& st, AdbcError* error) {
  if (st.ok() || error == nullptr) return static_cast<AdbcStatusCode>(st.code);
  // The struct may still hold the error of an earlier call. It is released through its own
  // callback, since that message may come from another allocator. This relies on the caller having
  // set `release` to null before the first use.
  if (error->release != nullptr) error->release(error);
  // Only the 1.0.0 fields are written: a 1.0 caller's struct ends there.
  error->message = static_cast<char*>(std::malloc(st.message.size() + 1));
  // When even this allocation fails the message stays null, and the code, vendor code and SQLSTATE
  // are still reported.
  if (error->message != nullptr)
    std::memcpy(error->message, st.message.c_str(), st.message.size() + 1);
  error->vendor_code = st.vendor_code;
  // A SQLSTATE is exactly five characters and the field has no room for a NUL, so it must be
  // copied by length and not as a C string.
  std::memcpy(error->sqlstate, st.sqlstate, 5);
  // Hands the caller the matching free() for the malloc() above. The message must never be freed
  // by any other allocator, as the caller may use a different C runtime.
  error->release = ReleaseError;
  return static_cast<AdbcStatusCode>(st.code);
}

// Runs `body`, a lambda returning a Status, and turns its result or its exception into the ADBC
// code. An entry point that does work which may throw belongs inside it, because an exception
// leaving through the C function table would end the process or worse.
template <typename F>
AdbcStatusCode Guard(AdbcError* error, F&& body) {
  try {
    return SetError(body(), error);
  } catch (const std::bad_alloc&) {
    // This handler has to stand before the one for std::exception, from which bad_alloc derives.
    // In the other order running out of memory would be reported with the general state HY000
    // instead of 53200.
    return SetError(Status::Error(Code::kInternal, "out of memory", "53200"), error);
  } catch (const std::exception& e) {
    return SetError(Status::Error(Code::kInternal, e.what(), "HY000"), error);
  } catch (...) {
    return SetError(Status::Error(Code::kInternal, "unexpected failure", "HY000"), error);
  }
}

// Copies `value` under the buffer-length protocol of the GetOption calls:
// *length is always set to the size needed (with the NUL for strings); the
// value is written only when it fits.
Status CopyOut(std::string_view value, bool nul, void* out, size_t* length) {
  // The length pointer is both input (the buffer's size) and output (the size needed), so nothing
  // can be reported without it.
  if (length == nullptr) return InvalidArgument("option length pointer is null");
  const size_t needed = value.size() + (nul ? 1 : 0);
  // A null or short buffer is not an error: the call succeeds and tells the size to come back
  // with. For "main" with a NUL, needed is 5; a buffer of 4 is left untouched and *length becomes
  // 5, so the caller compares the two and retries.
  if (out != nullptr && *length >= needed) {
    std::memcpy(out, value.data(), value.size());
    if (nul) static_cast<char*>(out)[value.size()] = '\0';
  }
  *length = needed;
  // The status is ok whether or not the value was written, so callers must look at the length and
  // not at the code.
  return Status::Ok();
}

// Setting an unknown option answers "not implemented", while reading one answers "not found"
// through OptionNotFound. A null key is shown as an empty name, since building a std::string from
// a null pointer is undefined.
Status UnknownOption(const char* kind, const char* key) {
  return NotImplemented(std::string("unknown ") + kind + " option '" + (key ? key : "") + "'");
}
Status OptionNotFound(const char* kind, const char* key) {
  return NotFound(std::string(kind) + " option '" + (key ? key : "") + "' is not set or unknown");
}

// Accepts just the two ADBC spellings, case included, so "1" or "TRUE" is refused. On failure *out
// keeps its value, and the caller must report the bad option rather than go on with its default.
bool ParseBool(const char* value, bool* out) {
  if (value == nullptr) return false;
  if (std::strcmp(value, ADBC_OPTION_VALUE_ENABLED) == 0) {
    *out = true;
    return true;
  }
  if (std::strcmp(value, ADBC_OPTION_VALUE_DISABLED) == 0) {
    *out = false;
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Objects

struct DatabaseImpl {
  // With this default each connection has a private database of its own, because every
  // ConnectionInit opens a new handle and a plain ":memory:" database belongs to one handle.
  std::string uri = ":memory:";
  // Set once DatabaseInit has opened the URI successfully. From then on the URI is frozen, so all
  // connections made from this object open the same one.
  bool initialised = false;
};

// What an AdbcConnection points to between New and Release. `core` is null until ConnectionInit
// succeeds; options set before that are only stored here and applied at init, while later ones act
// on the open handle at once.
struct ConnectionImpl {
  std::shared_ptr<ConnectionCore> core;
  // The mode the client asked for, which may differ from the handle's real state: a client can run
  // COMMIT as plain SQL while this is false. Code that is about to end a transaction therefore
  // asks sqlite3_get_autocommit as well.
  bool autocommit = true;
  bool confined = false;  // applied at init when set before it
  // Zero means no bound was asked for. Once the handle is open it holds the limit SQLite really
  // applied, which may be below the request.
  int64_t max_value_bytes = 0;  // likewise
};

// What an AdbcStatement points to. Two rules hold: `prepared` and `prepared_tail` always belong to
// the current `sql`, and at most one of `bound_batch` and `bound_stream` is set, since each bind
// clears the other first.
struct StatementImpl {
  // A reference of its own, so a statement stays usable after its ADBC connection is released.
  std::shared_ptr<ConnectionCore> core;
  // Bumped by StatementCancel; executions and their streams watch it.
  std::shared_ptr<CancelCounter> cancel_generation = std::make_shared<CancelCounter>(0);
  std::optional<std::string> sql;
  // Owned here until an execution takes it and sets this to null. Preparing ahead therefore saves
  // work for one execution, and the next one prepares `sql` again.
  sqlite3_stmt* prepared = nullptr;  // first statement of `sql`, when prepared
  size_t prepared_tail = 0;          // offset in `sql` after it
  std::shared_ptr<const ParamBatch> bound_batch;
  ArrowArrayStream bound_stream{};
  int64_t batch_rows = ADBC_SQLITE_DEFAULT_BATCH_ROWS;
  // A bound stream is read once. Executing again without binding anew must
  // not silently run the statement with NULL parameters.
  bool stream_consumed = false;

  StatementImpl() { bound_stream.release = nullptr; }
  ~StatementImpl() {
    // The destructor's body runs before the members go, so the prepared statement is finalized
    // while `core` still holds the handle open.
    DropPrepared();
    ClearBinding();
  }
  void DropPrepared() {
    if (prepared != nullptr) sqlite3_finalize(prepared);
    prepared = nullptr;
    prepared_tail = 0;
  }
  // Returns the statement to the unbound state. Resetting `stream_consumed` here is what lets a
  // statement run again after its stream was read, as both bind calls come through this method.
  void ClearBinding() {
    stream_consumed = false;
    bound_batch.reset();
    // The Arrow C interface marks a released struct by a null `release`, so testing it and
    // clearing it afterwards keeps the stream from being released twice.
    if (bound_stream.release != nullptr) bound_stream.release(&bound_stream);
    bound_stream.release = nullptr;
  }
  // A consumed stream still counts as a binding: the client meant this statement to run with
  // parameters, even though none are left to read.
  bool has_binding() const {
    return bound_batch != nullptr || bound_stream.release != nullptr || stream_consumed;
  }
};

// This and the two functions below return null both for a null handle and for one that was never
// created or was already released, since Release clears `private_data`. One null check in the
// caller covers all these cases.
DatabaseImpl* Db(AdbcDatabase* d) {
  return d ? static_cast<DatabaseImpl*>(d->private_data) : nullptr;
}
ConnectionImpl* Conn(AdbcConnection* c) {
  return c ? static_cast<ConnectionImpl*>(c->private_data) : nullptr;
}
StatementImpl* Stmt(AdbcStatement* s) {
  return s ? static_cast<StatementImpl*>(s->private_data) : nullptr;
}

// Must come before any use of `c->core`, which is null until init. The two messages tell a client
// whether the New or the Init call is missing.
Status NeedConnection(ConnectionImpl* c) {
  if (c == nullptr) return InvalidState("connection is not created");
  if (!c->core) return InvalidState("connection is not initialised");
  return Status::Ok();
}
Status NeedStatement(StatementImpl* s) {
  if (s == nullptr) return InvalidState("statement is not created");
  return Status::Ok();
}

// Runs SQL whose rows do not matter, such as BEGIN and COMMIT. It takes no cancel token, so these
// transaction steps are not tied to the cancelling of any statement.
Status Exec(sqlite3* db, const char* sql) {
  char* msg = nullptr;
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, &msg);
  // The text was allocated by SQLite and must go back through sqlite3_free, which accepts null. It
  // is not needed here, since the Status is built from the handle and the result code.
  sqlite3_free(msg);
  if (rc != SQLITE_OK) return SqliteError(db, rc, std::string(sql) + " failed");
  return Status::Ok();
}

// Opens one handle, used by DatabaseInit as a probe and by ConnectionInit for real. *out is
// written on success only, and the caller then owns the handle.
Status OpenHandle(const std::string& uri, sqlite3** out) {
  sqlite3* db = nullptr;
  // SQLITE_OPEN_URI lets the option carry parameters, as in file:data.db?mode=ro.
  // SQLITE_OPEN_FULLMUTEX gives the handle the mutex that SteppingScope enters, which streams read
  // on other threads depend on.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX;
  int rc = sqlite3_open_v2(uri.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually returns a handle even when opening fails, and that handle holds the error.
    // The Status must be built before the close below, and the close must not be skipped or the
    // handle leaks.
    Status st = SqliteError(db, rc, "failed to open database '" + uri + "'");
    sqlite3_close_v2(db);
    return st;
  }
  // From here on result codes carry detail in their upper bits: a broken UNIQUE constraint arrives
  // as 2067, which is 8 * 256 + 19, and not as plain SQLITE_CONSTRAINT (19). Code that wants the
  // basic kind must look at the low byte.
  sqlite3_extended_result_codes(db, 1);
  *out = db;
  return Status::Ok();
}

// True when `sql` from `pos` holds only blanks, semicolons and comments.
bool OnlyTrivia(std::string_view sql, size_t pos) {
  // Tells ExecuteQuery whether another statement follows. For "SELECT 1; -- done" SQLite stops
  // after the semicolon, at offset 9; the loop steps over the blank, finds "--" with no newline
  // after it and returns true, so SELECT 1 is the last statement.
  while (pos < sql.size()) {
    char c = sql[pos];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == ';') {
      ++pos;
    } else if (sql.compare(pos, 2, "--") == 0) {
      size_t nl = sql.find('\n', pos);
      // A line comment without a newline runs to the end of the text, so nothing can follow it.
      if (nl == std::string_view::npos) return true;
      pos = nl + 1;
    } else if (sql.compare(pos, 2, "/*") == 0) {
      size_t end = sql.find("*/", pos + 2);
      // SQLite also lets a block comment that is never closed run to the end of the input, so this
      // is trivia and not a syntax error.
      if (end == std::string_view::npos) return true;
      pos = end + 2;
    } else {
      return false;
    }
  }
  return true;
}

// Prepares the SQL statement that starts at `pos`; *stmt may come back null
// when only trivia is left.
Status PrepareAt(sqlite3* db, const std::string& sql, size_t pos, sqlite3_stmt** stmt, size_t* tail) {
  // `end` will point into this same buffer, so the string must not change between the prepare and
  // the subtraction that gives the tail.
  const char* begin = sql.c_str() + pos;
  const char* end = nullptr;
  // The cast to int cannot overflow for a client's query, because StatementSetSqlQuery refuses
  // text longer than an int can count.
  int rc = sqlite3_prepare_v3(db, begin, static_cast<int>(sql.size() - pos), 0, stmt, &end);
  if (rc != SQLITE_OK) return SqliteError(db, rc, "failed to prepare statement");
  *tail = pos + static_cast<size_t>(end - begin);
  return Status::Ok();
}

// Prepares the first statement of the query unless that is already done, and on success guarantees
// that `prepared` is not null. Prepare, parameter schema, result schema and execution all go
// through it, so any of them may come first.
Status EnsurePrepared(StatementImpl* s) {
  if (!s->sql) return InvalidState("no SQL query was set");
  if (s->prepared != nullptr) return Status::Ok();
  ADBC_SQLITE_RETURN_NOT_OK(PrepareAt(s->core->db, *s->sql, 0, &s->prepared, &s->prepared_tail));
  // SQLite succeeds with a null statement when the text is empty or holds only comments. Catching
  // it here spares the callers a null check before they use the statement.
  if (s->prepared == nullptr) return InvalidArgument("the SQL query holds no statement");
  return Status::Ok();
}

// Chooses where the parameter rows come from: the bound batch, the bound stream, or a single run
// without parameters.
std::unique_ptr<ParamSource> TakeParams(StatementImpl* s) {
  // The batch is shared and stays bound, so the statement can be executed again with the same
  // rows, and a result stream still reading it is not disturbed by a new bind.
  if (s->bound_batch) return MakeBatchParams(s->bound_batch);
  if (s->bound_stream.release != nullptr) {
    // Set before the stream is read, so an execution that fails halfway also counts as having used
    // it. The client must bind again before a retry, as the rows already read cannot be had back.
    s->stream_consumed = true;
    return MakeStreamParams(&s->bound_stream);
  }
  return MakeSingleExecution();
}

// Runs the query text, which may be a script: all statements but the last run to completion, and
// the last either runs as an update (`out` is null) or becomes the result stream. A failure stops
// the script at that statement, and nothing here undoes the ones before it.
Status ExecuteQuery(StatementImpl* s, ArrowArrayStream* out, int64_t* rows_affected) {
  // Checked before anything is prepared or run, so the refusal has no side effect.
  if (s->stream_consumed) {
    return InvalidState("the bound stream was consumed by the previous execution; bind again");
  }
  ADBC_SQLITE_RETURN_NOT_OK(EnsurePrepared(s));
  sqlite3* db = s->core->db;
  const std::string& sql = *s->sql;
  // The statement is moved out of `s`, so a result stream that keeps it cannot be disturbed by a
  // later execution, a new query text or the release of `s`. Each path below has to finalize it or
  // pass it on.
  sqlite3_stmt* stmt = s->prepared;
  size_t tail = s->prepared_tail;
  s->prepared = nullptr;  // owned by this execution from here on
  s->prepared_tail = 0;
  // One token covers the whole script and the result stream. A cancel during the first statement
  // also stops those that follow, as they compare against the same starting counters.
  const CancelToken cancel = s->core->Token(s->cancel_generation);

  // Leading statements of a script run to completion first.
  int64_t script_changes = 0;
  bool script_changed = false;
  while (!OnlyTrivia(sql, tail)) {
    // The binding does not change inside the loop, so a script with parameters is refused in the
    // first round, before any of its statements has run. The statement was not handed on yet and
    // must be finalized here.
    if (s->has_binding()) {
      sqlite3_finalize(stmt);
      return InvalidArgument("parameters can be bound only to a single SQL statement");
    }
    // Stays -1 when the statement reports no count, which keeps "no count" apart from "zero rows
    // changed".
    int64_t changes = -1;
    auto once = MakeSingleExecution();
    // Hands over `stmt`, which is why it is set to null afterwards and not finalized here.
    ADBC_SQLITE_RETURN_NOT_OK(ExecuteUpdate(*s->core, cancel, stmt, *once, &changes));
    if (changes >= 0) {
      script_changed = true;
      script_changes += changes;
    }
    stmt = nullptr;
    // `tail` is passed by value as the start and by pointer as the result, so each round moves on
    // from the end of the statement before. For "A;B;C" the tail goes from 2 to 4 to 5, and the
    // loop ends when only trivia is left.
    ADBC_SQLITE_RETURN_NOT_OK(PrepareAt(db, sql, tail, &stmt, &tail));
    if (stmt == nullptr) break;
  }
  if (stmt == nullptr) {  // the script ended with trivia the check missed
    if (out != nullptr) return InvalidArgument("the SQL query holds no statement");
    // With no last statement to run, the total is that of the leading ones, or -1 if none of them
    // reported a count.
    if (rows_affected) *rows_affected = script_changed ? script_changes : -1;
    return Status::Ok();
  }

  // Taken only now, after the script check, so a refused script does not use up the bound stream.
  std::unique_ptr<ParamSource> params = TakeParams(s);
  if (out == nullptr) {
    int64_t changes = -1;
    ADBC_SQLITE_RETURN_NOT_OK(ExecuteUpdate(*s->core, cancel, stmt, *params, &changes));
    // Adds the leading statements' count. With 2 and 3 rows before and a last statement that
    // reports -1, the -1 is read as 0 and the total is 5; adding it as it stands would give 4.
    if (script_changed) changes = (changes < 0 ? 0 : changes) + script_changes;
    if (rows_affected) *rows_affected = changes;
    return Status::Ok();
  }
  std::unique_ptr<QueryReader> reader;
  // The reader is given its own reference to the core, the token and the statement, so the stream
  // can outlive both ADBC objects.
  ADBC_SQLITE_RETURN_NOT_OK(
      QueryReader::Open(s->core, cancel, stmt, std::move(params), s->batch_rows, &reader));
  ExportStream(std::move(reader), out);
  // The rows of a stream are not known before it is read, so -1 is reported, even if leading
  // statements changed some.
  if (rows_affected) *rows_affected = -1;
  return Status::Ok();
}

// Shared by the text and the integer option, so both keep the same rule. The size is passed on
// when a query opens its reader, so a change affects later executions and not streams already
// open.
Status SetBatchRows(StatementImpl* s, int64_t v) {
  if (v <= 0)
    return InvalidArgument(std::string(ADBC_SQLITE_OPTION_BATCH_ROWS) + " must be positive");
  s->batch_rows = v;
  return Status::Ok();
}

// ---------------------------------------------------------------------------
// Database

AdbcStatusCode DatabaseNew(AdbcDatabase* database, AdbcError* error) {
  return Guard(error, [&] {
    if (database == nullptr) return InvalidArgument("database is null");
    // Creating over a live object would lose the pointer to it, so a non-null `private_data` is
    // refused. The caller must therefore zero the struct before the first New.
    if (database->private_data != nullptr) return InvalidState("database is already created");
    database->private_data = new DatabaseImpl();
    return Status::Ok();
  });
}

AdbcStatusCode DatabaseSetOption(AdbcDatabase* database, const char* key, const char* value,
                                 AdbcError* error) {
  return Guard(error, [&] {
    DatabaseImpl* d = Db(database);
    if (d == nullptr) return InvalidState("database is not created");
    if (key != nullptr && std::strcmp(key, ADBC_OPTION_URI) == 0) {
      if (d->initialised)
        return InvalidState("uri cannot change after the database is initialised");
      if (value == nullptr) return InvalidArgument("uri must not be null");
      d->uri = value;
      return Status::Ok();
    }
    return UnknownOption("database", key);
  });
}

AdbcStatusCode DatabaseSetOptionBytes(AdbcDatabase* database, const char* key, const uint8_t* value,
                                      size_t length, AdbcError* error) {
  return Guard(error, [&] { return UnknownOption("database", key); });
}
AdbcStatusCode DatabaseSetOptionInt(AdbcDatabase* database, const char* key, int64_t value,
                                    AdbcError* error) {
  return Guard(error, [&] { return UnknownOption("database", key); });
}
AdbcStatusCode DatabaseSetOptionDouble(AdbcDatabase* database, const char* key, double value,
                                       AdbcError* error) {
  return Guard(error, [&] { return UnknownOption("database", key); });
}

AdbcStatusCode DatabaseGetOption(AdbcDatabase* database, const char* key, char* value,
                                 size_t* length, AdbcError* error) {
  return Guard(error, [&] {
    DatabaseImpl* d = Db(database);
    if (d == nullptr) return InvalidState("database is not created");
    if (key != nullptr && std::strcmp(key, ADBC_OPTION_URI) == 0) {
      return CopyOut(d->uri, true, value, length);
    }
    return OptionNotFound("database", key);
  });
}
AdbcStatusCode DatabaseGetOptionBytes(AdbcDatabase* database, const char* key, uint8_t* value,
                                      size_t* length, AdbcError* error) {
  return Guard(error, [&] { return OptionNotFound("database", key); });
}
AdbcStatusCode DatabaseGetOptionInt(AdbcDatabase* database, const char* key, int64_t* value,
                                    AdbcError* error) {
  return Guard(error, [&] { return OptionNotFound("database", key); });
}
AdbcStatusCode DatabaseGetOptionDouble(AdbcDatabase* database, const char* key, double* value,
                                       AdbcError* error) {
  return Guard(error, [&] { return OptionNotFound("database", key); });
}

AdbcStatusCode DatabaseInit(AdbcDatabase* database, AdbcError* error) {
  return Guard(error, [&] {
    DatabaseImpl* d = Db(database);
    if (d == nullptr) return InvalidState("database is not created");
    if (d->initialised) return InvalidState("database is already initialised");
    // Open once so that a bad path or URI fails here, and a mode=rwc URI
    // creates its file now.
    sqlite3* db = nullptr;
    // The probe handle is closed again at once and serves no connection. `initialised` is set only
    // after it opened, so after a failure the client can correct the URI and call init again.
    ADBC_SQLITE_RETURN_NOT_OK(OpenHandle(d->uri, &db));
    sqlite3_close_v2(db);
    d->initialised = true;
    return Status::Ok();
  });
}

AdbcStatusCode DatabaseRelease(AdbcDatabase* database, AdbcError* error) {
  return Guard(error, [&] {
    DatabaseImpl* d = Db(database);
    if (d == nullptr) return InvalidState("database is not created");
    // Connections copy nothing from this object and keep no pointer to it: the URI is read once,
    // in ConnectionInit. The database may be released while its connections are still open.
    delete d;
    database->private_data = nullptr;
    return Status::Ok();
  });
}

// ---------------------------------------------------------------------------
// Connection

AdbcStatusCode ConnectionNew(AdbcConnection* connection, AdbcError* error) {
  return Guard(error, [&] {
    if (connection == nullptr) return InvalidArgument("connection is null");
    if (connection->private_data != nullptr) return InvalidState("connection is already created");
    connection->private_data = new ConnectionImpl();
    return Status::Ok();
  });
}

Status SetAutocommit(ConnectionImpl* c, bool on) {
  // Before init there is no handle, and the wish is only recorded for ConnectionInit. Setting the
  // mode it already has does nothing, so repeating "true" commits nothing and repeating "false"
  // starts no second transaction.
  if (c->core && on != c->autocommit) {
    sqlite3* db = c->core->db;
    if (on) {
      // Commit what the transaction did so far.
      if (!sqlite3_get_autocommit(db)) ADBC_SQLITE_RETURN_NOT_OK(Exec(db, "COMMIT"));
    } else {
      // A plain BEGIN is deferred: SQLite takes no lock until the first read or write, so a
      // connection that sits idle in manual mode does not block others.
      ADBC_SQLITE_RETURN_NOT_OK(Exec(db, "BEGIN"));
    }
  }
  // Reached only when the COMMIT or BEGIN above succeeded, so a failure leaves the old mode in
  // force.
  c->autocommit = on;
  return Status::Ok();
}

// An integer option given as text; `key` names it in the refusal.
Status ParseInteger(const char* key, const char* value, int64_t* n) {
  // A null value becomes empty text and is refused below like an empty one.
  const std::string_view v = value ? value : "";
  auto r = std::from_chars(v.data(), v.data() + v.size(), *n);
  // The whole text must be one number: "12x" stops at the x, and a number beyond 64 bits sets an
  // error code. "-5" passes here, and it is the callers' setters that refuse values of zero or
  // less.
  if (v.empty() || r.ec != std::errc() || r.ptr != v.data() + v.size())
    return InvalidArgument(std::string(key) + " must be a positive integer");
  return Status::Ok();
}

// One way only: a confinement that SQL's caller could lift would guard
// nothing.
Status SetConfined(ConnectionImpl* c, bool on) {
  // Setting the same value again succeeds, so a client may repeat "true" on a confined connection,
  // or "false" on one that never was.
  if (on == c->confined) return Status::Ok();
  if (!on) return InvalidState("a confined connection cannot be released from its confinement");
  // On an open connection this can fail, since Confine refuses while statements are still
  // prepared. The flag is set only afterwards, so reading the option never claims a confinement
  // that did not happen.
  if (c->core) ADBC_SQLITE_RETURN_NOT_OK(Confine(c->core->db));
  c->confined = true;
  return Status::Ok();
}

// One way too: a bound that SQL's caller could raise would bound nothing.
Status SetMaxValueBytes(ConnectionImpl* c, int64_t bytes) {
  if (bytes <= 0) {
    return InvalidArgument(std::string(ADBC_SQLITE_OPTION_MAX_VALUE_BYTES) + " must be a positive integer");
  }
  // Zero means unbounded, so the first bound may be any positive number. After 1000, a request for
  // 500 or 1000 passes and one for 2000 is refused.
  if (c->max_value_bytes > 0 && bytes > c->max_value_bytes)
    return InvalidState("the value bound of a connection can only be lowered");
  // SQLite keeps its length limit within the ceiling it was built with.
  if (c->core) {
    // sqlite3_limit takes an int, so a larger request is cut first: 5000000000 becomes 2147483647
    // rather than wrapping to some other number.
    sqlite3_limit(c->core->db, SQLITE_LIMIT_LENGTH, static_cast<int>(std::min<int64_t>(bytes, INT32_MAX)));
    // A limit of -1 changes nothing and returns the current value. Reading it back records what
    // SQLite applied: where its ceiling is 1000000000, that is what both fields hold and not the
    // number asked for.
    bytes = sqlite3_limit(c->core->db, SQLITE_LIMIT_LENGTH, -1);
    c->core->max_value_bytes = bytes;
  }
  c->max_value_bytes = bytes;
  return Status::Ok();
}

AdbcStatusCode ConnectionSetOption(AdbcConnection* connection, const char* key, const char* value,
                                   AdbcError* error) {
  return Guard(error, [&] {
    ConnectionImpl* c = Conn(connection);
    if (c == nullptr) return InvalidState("connection is not created");
    const std::string_view k = key ? key : "";
    if (k == ADBC_CONNECTION_OPTION_AUTOCOMMIT) {
      bool on = true;
      if (!ParseBool(value, &on)) {
        return InvalidArgument(std::string("invalid value for ") + key +
                               ": expected \"true\" or \"false\"");
      }
      return SetAutocommit(c, on);
    }
    if (k == ADBC_SQLITE_OPTION_CONFINED) {
      bool on = false;
      if (!ParseBool(value, &on)) {
        return InvalidArgument(std::string("invalid value for ") + key +
                               ": expected \"true\" or \"false\"");
      }
      return SetConfined(c, on);
    }
    if (k == ADBC_SQLITE_OPTION_MAX_VALUE_BYTES) {
      int64_t n = 0;
      ADBC_SQLITE_RETURN_NOT_OK(ParseInteger(ADBC_SQLITE_OPTION_MAX_VALUE_BYTES, value, &n));
      return SetMaxValueBytes(c, n);
    }
    if (k == ADBC_CONNECTION_OPTION_CURRENT_CATALOG) {
      // Naming the catalog already in use is accepted, so generic clients that set it on every
      // connection still work. Any other name is refused, as nothing here can switch it.
      if (value != nullptr && std::strcmp(value, "main") == 0) return Status::Ok();
      return NotImplemented("the current catalog of a SQLite connection is always \"main\"");
    }
    return UnknownOption("connection", key);
  });
}

AdbcStatusCode ConnectionSetOptionBytes(AdbcConnection* connection, const char* key,
                                        const uint8_t* value, size_t length, AdbcError* error) {
  return Guard(error, [&] { return UnknownOption("connection", key); });
}
AdbcStatusCode ConnectionSetOptionInt(AdbcConnection* connection, const char* key, int64_t value,
                                      AdbcError* error) {
  return Guard(error, [&] {
    ConnectionImpl* c = Conn(connection);
    if (c == nullptr) return InvalidState("connection is not created");
    // The integer form goes through the same setter as the text form, so neither offers a way
    // around the rule that the bound can only go down.
    if (key != nullptr && std::strcmp(key, ADBC_SQLITE_OPTION_MAX_VALUE_BYTES) == 0)
      return SetMaxValueBytes(c, value);
    return UnknownOption("connection", key);
  });
}
AdbcStatusCode ConnectionSetOptionDouble(AdbcConnection* connection, const char* key, double value,
                                         AdbcError* error) {
  return Guard(error, [&] { return UnknownOption("connection", key); });
}

AdbcStatusCode ConnectionGetOption(AdbcConnection* connection, const char* key, char* value,
                                   size_t* length, AdbcError* error) {
  return Guard(error, [&] {
    ConnectionImpl* c = Conn(connection);
    if (c == nullptr) return InvalidState("connection is not created");
    const std::string_view k = key ? key : "";
    if (k == ADBC_CONNECTION_OPTION_AUTOCOMMIT) {
      return CopyOut(c->autocommit ? ADBC_OPTION_VALUE_ENABLED : ADBC_OPTION_VALUE_DISABLED, true,
                     value, length);
    }
    if (k == ADBC_CONNECTION_OPTION_CURRENT_CATALOG) return CopyOut("main", true, value, length);
    if (k == ADBC_SQLITE_OPTION_MAX_VALUE_BYTES) {
      // The value is read from the live handle and not from the stored field, so it needs an
      // initialised connection. It also gives SQLite's own limit when no bound was ever set.
      ADBC_SQLITE_RETURN_NOT_OK(NeedConnection(c));
      return CopyOut(std::to_string(sqlite3_limit(c->core->db, SQLITE_LIMIT_LENGTH, -1)), true, value,
                     length);
    }
    if (k == ADBC_SQLITE_OPTION_CONFINED) {
      return CopyOut(c->confined ? ADBC_OPTION_VALUE_ENABLED : ADBC_OPTION_VALUE_DISABLED, true,
                     value, length);
    }
    if (k == ADBC_CONNECTION_OPTION_READ_ONLY) {
      ADBC_SQLITE_RETURN_NOT_OK(NeedConnection(c));
      // The call returns 1 for read-only, 0 for writable and -1 for an unknown database name.
      // Comparing with 1 keeps -1 from counting as true.
      bool ro = sqlite3_db_readonly(c->core->db, "main") == 1;
      return CopyOut(ro ? ADBC_OPTION_VALUE_ENABLED : ADBC_OPTION_VALUE_DISABLED, true, value, length);
    }
    return OptionNotFound("connection", key);
  });
}
AdbcStatusCode ConnectionGetOptionBytes(AdbcConnection* connection, const char* key, uint8_t* value,
                                        size_t* length, AdbcError* error) {
  return Guard(error, [&] { return OptionNotFound("connection", key); });
}
AdbcStatusCode ConnectionGetOptionInt(AdbcConnection* connection, const char* key, int64_t* value,
                                      AdbcError* error) {
  return Guard(error, [&] {
    ConnectionImpl* c = Conn(connection);
    if (c == nullptr) return InvalidState("connection is not created");
    if (key != nullptr && std::strcmp(key, ADBC_SQLITE_OPTION_MAX_VALUE_BYTES) == 0) {
      if (value == nullptr) return InvalidArgument("value pointer is null");
      ADBC_SQLITE_RETURN_NOT_OK(NeedConnection(c));
      *value = sqlite3_limit(c->core->db, SQLITE_LIMIT_LENGTH, -1);
      return Status::Ok();
    }
    return OptionNotFound("connection", key);
  });
}
AdbcStatusCode ConnectionGetOptionDouble(AdbcConnection* connection, const char* key, double* value,
                                         AdbcError* error) {
  return Guard(error, [&] { return OptionNotFound("connection", key); });
}

AdbcStatusCode ConnectionInit(AdbcConnection* connection, AdbcDatabase* database, AdbcError* error) {
  return Guard(error, [&] {
    ConnectionImpl* c = Conn(connection);
    DatabaseImpl* d = Db(database);
    if (c == nullptr) return InvalidState("connection is not created");
    if (c->core) return InvalidState("connection is already initialised");
    if (d == nullptr || !d->initialised) return InvalidState("database is not initialised");
    sqlite3* db = nullptr;
    ADBC_SQLITE_RETURN_NOT_OK(OpenHandle(d->uri, &db));
    // The core owns the handle from here on. Every early return below drops the last reference,
    // which closes the handle, so no path needs a close of its own.
    auto core = std::make_shared<ConnectionCore>(db);
    // Done first, while the handle is fresh and the client has had no chance to prepare a
    // statement that would make Confine refuse.
    if (c->confined) ADBC_SQLITE_RETURN_NOT_OK(Confine(db));
    if (c->max_value_bytes > 0) {
      // SetMaxValueBytes reaches the handle only through `c->core`, so the core is lent to it and
      // taken back before its status is looked at. Without the reset a failed init would leave the
      // connection looking initialised.
      c->core = core;
      Status bounded = SetMaxValueBytes(c, c->max_value_bytes);
      c->core.reset();
      ADBC_SQLITE_RETURN_NOT_OK(bounded);
    }
    if (!c->autocommit) ADBC_SQLITE_RETURN_NOT_OK(Exec(db, "BEGIN"));
    // Published last, so a connection counts as initialised only when every stored option took
    // effect. After a failure, init can be called again.
    c->core = std::move(core);
    return Status::Ok();
  });
}

AdbcStatusCode ConnectionRelease(AdbcConnection* connection, AdbcError* error) {
  return Guard(error, [&] {
    ConnectionImpl* c = Conn(connection);
    if (c == nullptr) return InvalidState("connection is not created");
    // Open statements and result streams keep the handle; an open
    // transaction is rolled back when the handle closes.
    delete c;
    connection->private_data = nullptr;
    return Status::Ok();
  });
}

// Ends the current transaction and opens the next, since a connection in manual mode is meant to
// be inside one at all times. `verb` selects the SQL and also words the refusal.
Status EndTransaction(ConnectionImpl* c, const char* verb) {
  ADBC_SQLITE_RETURN_NOT_OK(NeedConnection(c));
  if (c->autocommit)
    return InvalidState(std::string("cannot ") + verb + " with autocommit enabled");
  sqlite3* db = c->core->db;
  // The transaction may already be gone, because the client ran COMMIT as SQL or SQLite rolled it
  // back after an error. A second COMMIT would fail then, so only the new BEGIN is run.
  if (!sqlite3_get_autocommit(db)) {
    ADBC_SQLITE_RETURN_NOT_OK(Exec(db, std::strcmp(verb, "commit") == 0 ? "COMMIT" : "ROLLBACK"));
  }
  return Exec(db, "BEGIN");
}

AdbcStatusCode ConnectionCommit(AdbcConnection* connection, AdbcError* error) {
  return Guard(error, [&] { return EndTransaction(Conn(connection), "commit"); });
}
AdbcStatusCode ConnectionRollback(AdbcConnection* connection, AdbcError* error) {
  return Guard(error, [&] { return EndTransaction(Conn(connection), "rollback"); });
}

AdbcStatusCode ConnectionCancel(AdbcConnection* connection, AdbcError* error) {
  return Guard(error, [&] {
    ConnectionImpl* c = Conn(connection);
    ADBC_SQLITE_RETURN_NOT_OK(NeedConnection(c));
    // Only bumps a counter and takes no mutex, so it returns at once while another thread is
    // stepping a statement. All operations holding a token from before the bump see it, whichever
    // statement they came from.
    c->core->CancelAll();
    return Status::Ok();
  });
}

AdbcStatusCode ConnectionGetInfo(AdbcConnection* connection, const uint32_t* info_codes,
                                 size_t info_codes_length, ArrowArrayStream* out, AdbcError* error) {
  return Guard(error, [&] {
    ADBC_SQLITE_RETURN_NOT_OK(NeedConnection(Conn(connection)));
    if (out == nullptr) return InvalidArgument("out stream is null");
    return GetInfo(info_codes, info_codes_length, out);
  });
}

AdbcStatusCode ConnectionGetObjects(AdbcConnection* connection, int depth, const char* catalog,
                                    const char* db_schema, const char* table_name,
                                    const char** table_type, const char* column_name,
                                    ArrowArrayStream* out, AdbcError* error) {
  return Guard(error, [&] {
    ConnectionImpl* c = Conn(connection);
    ADBC_SQLITE_RETURN_NOT_OK(NeedConnection(c));
    if (out == nullptr) return InvalidArgument("out stream is null");
    // Works on the connection's own handle, so the listing sees what this connection sees,
    // including its temporary tables and uncommitted changes.
    return GetObjects(c->core->db, depth, catalog, db_schema, table_name, table_type, column_name, out);
  });
}

AdbcStatusCode ConnectionGetTableSchema(AdbcConnection* connection, const char* catalog,
                                        const char* db_schema, const char* table_name,
                                        ArrowSchema* schema, AdbcError* error) {
  return Guard(error, [&] {
    ConnectionImpl* c = Conn(connection);
    ADBC_SQLITE_RETURN_NOT_OK(NeedConnection(c));
    if (schema == nullptr) return InvalidArgument("out schema is null");
    return GetTableSchema(c->core->db, catalog, db_schema, table_name, schema);
  });
}

AdbcStatusCode ConnectionGetTableTypes(AdbcConnection* connection, ArrowArrayStream* out,
                                       AdbcError* error) {
  return Guard(error, [&] {
    ADBC_SQLITE_RETURN_NOT_OK(NeedConnection(Conn(connection)));
    if (out == nullptr) return InvalidArgument("out stream is null");
    return GetTableTypes(out);
  });
}

AdbcStatusCode ConnectionGetStatisticNames(AdbcConnection* connection, ArrowArrayStream* out,
                                           AdbcError* error) {
  return Guard(error, [&] {
    ADBC_SQLITE_RETURN_NOT_OK(NeedConnection(Conn(connection)));
    if (out == nullptr) return InvalidArgument("out stream is null");
    return GetStatisticNames(out);
  });
}

AdbcStatusCode ConnectionGetStatistics(AdbcConnection* connection, const char* catalog,
                                       const char* db_schema, const char* table_name,
                                       char approximate, ArrowArrayStream* out, AdbcError* error) {
  return Guard(error, [&] { return NotImplemented("statistics are not supported by SQLite"); });
}

AdbcStatusCode ConnectionReadPartition(AdbcConnection* connection, const uint8_t* partition,
                                       size_t length, ArrowArrayStream* out, AdbcError* error) {
  return Guard(error, [&] { return NotImplemented("partitioned results are not supported"); });
}

// ---------------------------------------------------------------------------
// Statement

AdbcStatusCode StatementNew(AdbcConnection* connection, AdbcStatement* statement, AdbcError* error) {
  return Guard(error, [&] {
    ConnectionImpl* c = Conn(connection);
    ADBC_SQLITE_RETURN_NOT_OK(NeedConnection(c));
    if (statement == nullptr) return InvalidArgument("statement is null");
    if (statement->private_data != nullptr) return InvalidState("statement is already created");
    auto* s = new StatementImpl();
    // Shares the handle with the connection and its other statements, and with it the transaction
    // and the connection-wide cancel counter.
    s->core = c->core;
    statement->private_data = s;
    return Status::Ok();
  });
}

AdbcStatusCode StatementRelease(AdbcStatement* statement, AdbcError* error) {
  return Guard(error, [&] {
    StatementImpl* s = Stmt(statement);
    ADBC_SQLITE_RETURN_NOT_OK(NeedStatement(s));
    // Frees the query, an unused prepared statement and the binding. Result streams are
    // unaffected, as ExecuteQuery moved their statement out of this object.
    delete s;
    statement->private_data = nullptr;
    return Status::Ok();
  });
}

AdbcStatusCode StatementSetSqlQuery(AdbcStatement* statement, const char* query, AdbcError* error) {
  return Guard(error, [&] {
    StatementImpl* s = Stmt(statement);
    ADBC_SQLITE_RETURN_NOT_OK(NeedStatement(s));
    if (query == nullptr) return InvalidArgument("query is null");
    // The length is later passed to SQLite as an int, and a longer text would turn into a negative
    // or wrong length there.
    if (std::strlen(query) > static_cast<size_t>(std::numeric_limits<int>::max())) {
      return InvalidArgument("query text is too long");
    }
    // The old prepared statement belongs to the old text, and its tail offset would point into the
    // wrong string. The binding is kept, so parameters may be bound before or after the query is
    // set.
    s->DropPrepared();
    s->sql = query;
    return Status::Ok();
  });
}

AdbcStatusCode StatementSetSubstraitPlan(AdbcStatement* statement, const uint8_t* plan,
                                         size_t length, AdbcError* error) {
  return Guard(error, [&] { return NotImplemented("Substrait plans are not supported"); });
}

AdbcStatusCode StatementPrepare(AdbcStatement* statement, AdbcError* error) {
  return Guard(error, [&] {
    StatementImpl* s = Stmt(statement);
    ADBC_SQLITE_RETURN_NOT_OK(NeedStatement(s));
    return EnsurePrepared(s);
  });
}

AdbcStatusCode StatementGetParameterSchema(AdbcStatement* statement, ArrowSchema* schema,
                                           AdbcError* error) {
  return Guard(error, [&] {
    StatementImpl* s = Stmt(statement);
    ADBC_SQLITE_RETURN_NOT_OK(NeedStatement(s));
    if (schema == nullptr) return InvalidArgument("out schema is null");
    // Describes the parameters of the first statement only, which is enough because a script of
    // several statements cannot be run with parameters.
    ADBC_SQLITE_RETURN_NOT_OK(EnsurePrepared(s));
    Field f = Field::Struct("", {}, false);
    // This is the highest parameter index and not the number of markers. "SELECT ?3" gives 3, so
    // the schema has three fields: "?1" and "?2" made up below for the unnamed gaps, and "?3" as
    // named by SQLite.
    const int n = sqlite3_bind_parameter_count(s->prepared);
    for (int i = 1; i <= n; ++i) {
      const char* name = sqlite3_bind_parameter_name(s->prepared, i);
      // SQLite knows no parameter types: every parameter is of null type.
      f.children.push_back(Field::Make(name ? name : "?" + std::to_string(i), "n"));
    }
    ExportSchema(f, schema);
    return Status::Ok();
  });
}

AdbcStatusCode StatementBind(AdbcStatement* statement, ArrowArray* values, ArrowSchema* schema,
                             AdbcError* error) {
  return Guard(error, [&] {
    StatementImpl* s = Stmt(statement);
    if (values == nullptr || schema == nullptr)
      return InvalidArgument("values and schema are required");
    auto owned = std::make_shared<OwnedSchema>();
    // Moves the schema by the Arrow rule: copy the struct, then clear the source's `release`, so
    // the caller's copy counts as released and cannot free the same memory again.
    owned->schema = *schema;
    schema->release = nullptr;
    // Checked after the move because bind takes over both structs even when it is refused. Only
    // the array is released by hand here; the schema is already held by `owned`.
    if (s == nullptr) {
      if (values->release) values->release(values);
      return InvalidState("statement is not created");
    }
    std::unique_ptr<ParamBatch> batch;
    Status st = ParamBatch::Make(values, std::move(owned), &batch);
    if (!st.ok()) return st;
    // Comes after the new batch was built, so a bind that fails leaves the earlier binding in
    // place.
    s->ClearBinding();
    s->bound_batch = std::move(batch);
    return Status::Ok();
  });
}

AdbcStatusCode StatementBindStream(AdbcStatement* statement, ArrowArrayStream* stream, AdbcError* error) {
  return Guard(error, [&] {
    StatementImpl* s = Stmt(statement);
    if (stream == nullptr) return InvalidArgument("stream is required");
    if (s == nullptr) {
      // The stream was handed over with the call, so it is released even though there is no
      // statement to bind it to.
      if (stream->release) stream->release(stream);
      return InvalidState("statement is not created");
    }
    s->ClearBinding();
    // Moves the stream in the same way as the schema in StatementBind. Nothing is read from it
    // yet, so errors of the producer show up at execution.
    s->bound_stream = *stream;
    stream->release = nullptr;
    return Status::Ok();
  });
}

AdbcStatusCode StatementExecuteQuery(AdbcStatement* statement, ArrowArrayStream* out,
                                     int64_t* rows_affected, AdbcError* error) {
  return Guard(error, [&] {
    StatementImpl* s = Stmt(statement);
    ADBC_SQLITE_RETURN_NOT_OK(NeedStatement(s));
    return ExecuteQuery(s, out, rows_affected);
  });
}

AdbcStatusCode StatementExecuteSchema(AdbcStatement* statement, ArrowSchema* schema, AdbcError* error) {
  return Guard(error, [&] {
    StatementImpl* s = Stmt(statement);
    ADBC_SQLITE_RETURN_NOT_OK(NeedStatement(s));
    if (schema == nullptr) return InvalidArgument("out schema is null");
    ADBC_SQLITE_RETURN_NOT_OK(EnsurePrepared(s));
    // Leading statements of a script may create or alter the tables the last one reads, so its
    // columns cannot be told in advance. For a single statement the text after it is only trivia
    // and the call goes on.
    if (!OnlyTrivia(*s->sql, s->prepared_tail)) {
      return NotImplemented(
          "the result schema of a script of several statements is not known before it runs");
    }
    // Without running the query only the declared types are known.
    Field f = Field::Struct("", {}, false);
    const int n = sqlite3_column_count(s->prepared);
    for (int i = 0; i < n; ++i) {
      const char* name = sqlite3_column_name(s->prepared, i);
      // The declared type is null for a column that is an expression, such as count(*), and
      // FormatForDeclaredType is given that null. As SQLite does not hold a value to its column's
      // declared type, the schema of a real execution may differ.
      f.children.push_back(Field::Make(
          name ? name : "", FormatForDeclaredType(sqlite3_column_decltype(s->prepared, i))));
    }
    ExportSchema(f, schema);
    return Status::Ok();
  });
}

AdbcStatusCode StatementExecutePartitions(AdbcStatement* statement, ArrowSchema* schema,
                                          AdbcPartitions* partitions, int64_t* rows_affected,
                                          AdbcError* error) {
  return Guard(error, [&] { return NotImplemented("partitioned execution is not supported"); });
}

// Matches the prefix, so every ingest option gets an answer that names the alternative instead of
// a plain "unknown option".
bool IsIngestOption(std::string_view k) { return k.starts_with("adbc.ingest."); }

AdbcStatusCode StatementSetOption(AdbcStatement* statement, const char* key, const char* value,
                                  AdbcError* error) {
  return Guard(error, [&] {
    StatementImpl* s = Stmt(statement);
    ADBC_SQLITE_RETURN_NOT_OK(NeedStatement(s));
    const std::string_view k = key ? key : "";
    if (k == ADBC_SQLITE_OPTION_BATCH_ROWS) {
      int64_t n = 0;
      ADBC_SQLITE_RETURN_NOT_OK(ParseInteger(ADBC_SQLITE_OPTION_BATCH_ROWS, value, &n));
      return SetBatchRows(s, n);
    }
    if (IsIngestOption(k))
      return NotImplemented("bulk ingestion is not supported; use INSERT with bound parameters");
    return UnknownOption("statement", key);
  });
}

AdbcStatusCode StatementSetOptionInt(AdbcStatement* statement, const char* key, int64_t value,
                                     AdbcError* error) {
  return Guard(error, [&] {
    StatementImpl* s = Stmt(statement);
    ADBC_SQLITE_RETURN_NOT_OK(NeedStatement(s));
    if (key != nullptr && std::strcmp(key, ADBC_SQLITE_OPTION_BATCH_ROWS) == 0) {
      return SetBatchRows(s, value);
    }
    return UnknownOption("statement", key);
  });
}
AdbcStatusCode StatementSetOptionBytes(AdbcStatement* statement, const char* key,
                                       const uint8_t* value, size_t length, AdbcError* error) {
  return Guard(error, [&] { return UnknownOption("statement", key); });
}
AdbcStatusCode StatementSetOptionDouble(AdbcStatement* statement, const char* key, double value,
                                        AdbcError* error) {
  return Guard(error, [&] { return UnknownOption("statement", key); });
}

AdbcStatusCode StatementGetOption(AdbcStatement* statement, const char* key, char* value,
                                  size_t* length, AdbcError* error) {
  return Guard(error, [&] {
    StatementImpl* s = Stmt(statement);
    ADBC_SQLITE_RETURN_NOT_OK(NeedStatement(s));
    if (key != nullptr && std::strcmp(key, ADBC_SQLITE_OPTION_BATCH_ROWS) == 0) {
      return CopyOut(std::to_string(s->batch_rows), true, value, length);
    }
    return OptionNotFound("statement", key);
  });
}
AdbcStatusCode StatementGetOptionInt(AdbcStatement* statement, const char* key, int64_t* value,
                                     AdbcError* error) {
  return Guard(error, [&] {
    StatementImpl* s = Stmt(statement);
    ADBC_SQLITE_RETURN_NOT_OK(NeedStatement(s));
    if (key != nullptr && std::strcmp(key, ADBC_SQLITE_OPTION_BATCH_ROWS) == 0) {
      if (value == nullptr) return InvalidArgument("value pointer is null");
      *value = s->batch_rows;
      return Status::Ok();
    }
    return OptionNotFound("statement", key);
  });
}
AdbcStatusCode StatementGetOptionBytes(AdbcStatement* statement, const char* key, uint8_t* value,
                                       size_t* length, AdbcError* error) {
  return Guard(error, [&] { return OptionNotFound("statement", key); });
}
AdbcStatusCode StatementGetOptionDouble(AdbcStatement* statement, const char* key, double* value,
                                        AdbcError* error) {
  return Guard(error, [&] { return OptionNotFound("statement", key); });
}

AdbcStatusCode StatementCancel(AdbcStatement* statement, AdbcError* error) {
  return Guard(error, [&] {
    StatementImpl* s = Stmt(statement);
    ADBC_SQLITE_RETURN_NOT_OK(NeedStatement(s));
    // Needs no mutex, so it may run on another thread during an execution. If that execution
    // started at counter 3, the bump to 4 makes its token stale; the next execution starts at 4
    // and runs normally. Other statements of the connection do not watch this counter.
    s->cancel_generation->fetch_add(1, std::memory_order_relaxed);
    return Status::Ok();
  });
}

// ---------------------------------------------------------------------------
// Errors (1.1)

int ErrorGetDetailCount(const AdbcError* error) { return 0; }
AdbcErrorDetail ErrorGetDetail(const AdbcError* error, int index) {
  return AdbcErrorDetail{nullptr, nullptr, 0};
}
const AdbcError* ErrorFromArrayStream(ArrowArrayStream* stream, AdbcStatusCode* status) {
  return ErrorOfStream(stream, status);
}

AdbcStatusCode DriverRelease(AdbcDriver* driver, AdbcError* error) {
  // The driver keeps no state of its own in the table, so there is nothing to free. Databases,
  // connections and statements are released by their own calls.
  if (driver != nullptr) driver->private_data = nullptr;
  return ADBC_STATUS_OK;
}

// Fills the caller's function table for the version it asks for. The version is checked before the
// table is touched, because it decides how large the caller's struct is and so how much may be
// written.
AdbcStatusCode Init(int version, void* raw_driver, AdbcError* error) {
  if (version != ADBC_VERSION_1_0_0 && version != ADBC_VERSION_1_1_0) {
    return SetError(NotImplemented("ADBC version " + std::to_string(version) +
                                   " is not supported (1.0.0 and 1.1.0 are)"),
                    error);
  }
  if (raw_driver == nullptr) return SetError(InvalidArgument("driver is null"), error);
  auto* driver = static_cast<AdbcDriver*>(raw_driver);
  // A 1.0.0 caller's table ends before the 1.1.0 functions: never write past it.
  std::memset(driver, 0, version == ADBC_VERSION_1_1_0 ? ADBC_DRIVER_1_1_0_SIZE : ADBC_DRIVER_1_0_0_SIZE);
  driver->release = DriverRelease;
  driver->DatabaseInit = DatabaseInit;
  driver->DatabaseNew = DatabaseNew;
  driver->DatabaseSetOption = DatabaseSetOption;
  driver->DatabaseRelease = DatabaseRelease;
  driver->ConnectionCommit = ConnectionCommit;
  driver->ConnectionGetInfo = ConnectionGetInfo;
  driver->ConnectionGetObjects = ConnectionGetObjects;
  driver->ConnectionGetTableSchema = ConnectionGetTableSchema;
  driver->ConnectionGetTableTypes = ConnectionGetTableTypes;
  driver->ConnectionInit = ConnectionInit;
  driver->ConnectionNew = ConnectionNew;
  driver->ConnectionSetOption = ConnectionSetOption;
  driver->ConnectionReadPartition = ConnectionReadPartition;
  driver->ConnectionRelease = ConnectionRelease;
  driver->ConnectionRollback = ConnectionRollback;
  driver->StatementBind = StatementBind;
  driver->StatementBindStream = StatementBindStream;
  driver->StatementExecuteQuery = StatementExecuteQuery;
  driver->StatementExecutePartitions = StatementExecutePartitions;
  driver->StatementGetParameterSchema = StatementGetParameterSchema;
  driver->StatementNew = StatementNew;
  driver->StatementPrepare = StatementPrepare;
  driver->StatementRelease = StatementRelease;
  driver->StatementSetOption = StatementSetOption;
  driver->StatementSetSqlQuery = StatementSetSqlQuery;
  driver->StatementSetSubstraitPlan = StatementSetSubstraitPlan;
  // These slots exist only in the larger 1.1.0 struct. A new function of that version must be
  // assigned inside this block, as outside it the write would land beyond a 1.0.0 caller's memory.
  if (version == ADBC_VERSION_1_1_0) {
    driver->ErrorGetDetailCount = ErrorGetDetailCount;
    driver->ErrorGetDetail = ErrorGetDetail;
    driver->ErrorFromArrayStream = ErrorFromArrayStream;
    driver->DatabaseGetOption = DatabaseGetOption;
    driver->DatabaseGetOptionBytes = DatabaseGetOptionBytes;
    driver->DatabaseGetOptionDouble = DatabaseGetOptionDouble;
    driver->DatabaseGetOptionInt = DatabaseGetOptionInt;
    driver->DatabaseSetOptionBytes = DatabaseSetOptionBytes;
    driver->DatabaseSetOptionDouble = DatabaseSetOptionDouble;
    driver->DatabaseSetOptionInt = DatabaseSetOptionInt;
    driver->ConnectionCancel = ConnectionCancel;
    driver->ConnectionGetOption = ConnectionGetOption;
    driver->ConnectionGetOptionBytes = ConnectionGetOptionBytes;
    driver->ConnectionGetOptionDouble = ConnectionGetOptionDouble;
    driver->ConnectionGetOptionInt = ConnectionGetOptionInt;
    driver->ConnectionGetStatistics = ConnectionGetStatistics;
    driver->ConnectionGetStatisticNames = ConnectionGetStatisticNames;
    driver->ConnectionSetOptionBytes = ConnectionSetOptionBytes;
    driver->ConnectionSetOptionDouble = ConnectionSetOptionDouble;
    driver->ConnectionSetOptionInt = ConnectionSetOptionInt;
    driver->StatementCancel = StatementCancel;
    driver->StatementExecuteSchema = StatementExecuteSchema;
    driver->StatementGetOption = StatementGetOption;
    driver->StatementGetOptionBytes = StatementGetOptionBytes;
    driver->StatementGetOptionDouble = StatementGetOptionDouble;
    driver->StatementGetOptionInt = StatementGetOptionInt;
    driver->StatementSetOptionBytes = StatementSetOptionBytes;
    driver->StatementSetOptionDouble = StatementSetOptionDouble;
    driver->StatementSetOptionInt = StatementSetOptionInt;
  }
  return ADBC_STATUS_OK;
}

}  // namespace
}  // namespace adbc_sqlite

extern "C" {

// The name particular to this driver, which lets a program link several ADBC drivers and still
// choose one. It leads to the same Init as the general name below.
ADBC_EXPORT AdbcStatusCode AdbcDriverSqliteInit(int version, void* driver, AdbcError* error) {
  return adbc_sqlite::Init(version, driver, error);
}

// The general entry point name that ADBC driver managers look for in a loaded library when no
// other name is given.
ADBC_EXPORT AdbcStatusCode AdbcDriverInit(int version, void* driver, AdbcError* error) {
  return adbc_sqlite::Init(version, driver, error);
}

}  // extern "C"
