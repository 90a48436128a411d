// A scriptable ADBC driver for tests of the driver manager and the layers
// above it. Everything it does is steered through options, set on the
// database, the connection or the statement (a statement sees its own
// options first, then its connection's, then its database's):
//
//   mock.error.function     name of a function to fail ("StatementExecuteQuery",
//                           "DatabaseInit", ...), and how it fails:
//   mock.error.status       status code (default 9, INTERNAL)
//   mock.error.message      message (default "mock failure in <function>")
//   mock.error.vendor_code  vendor code (default 0)
//   mock.error.sqlstate     five characters
//   mock.error.detail.<key> an error detail <key> with the option's bytes
//                           (1.1 mode, when the caller prepared the error)
//   mock.sleep_ms.<function> milliseconds <function> waits before it answers;
//                           a cancel of the statement or connection ends the
//                           wait with ADBC_STATUS_CANCELLED (a cancel that
//                           comes while nothing waits ends the next wait)
//   mock.rows               rows of a query result (default 3): columns
//                           "value" (int64, 0..n-1) and "label" (utf8 "row-i")
//   mock.batch_rows         rows per batch (default: all in one batch)
//   mock.stream_fail_at     the stream's get_next fails (EIO) at this batch
//   mock.rows_affected      what executes report (default -1)
//   mock.partitions         number of partitions ExecutePartitions yields
//                           (default 2), descriptors "mock-partition-<i>";
//                           ReadPartition yields one row, value = i
//
// Read-only options (GetOption / GetOptionInt on any object):
//   mock.entrypoint         the entry point the driver was initialised through
//   mock.version            the ADBC version it was initialised for
//   mock.calls.<function>   how often <function> was called in this library
//   mock.bound_rows         (statement) rows received through Bind/BindStream
//   mock.query              (statement) the SQL text
//   mock.last_call_args     (connection) arguments of the last catalog call
// Any other option set on an object reads back with the type it was set with.
//
// Catalog calls answer simple fixed shapes, not the full standard schemas:
// GetInfo (info_name uint32, info_value utf8), GetObjects (catalog_name
// utf8), GetTableTypes (table_type utf8), GetStatisticNames
// (statistic_name utf8, statistic_key int16), GetStatistics (table_name
// utf8, statistic_key int16, statistic_value int64, statistic_is_approximate
// bool).
//
// Entry points:
//   AdbcDriverMockInit       ADBC 1.1 (and 1.0 when asked)
//   AdbcDriverInit           the same, recording "AdbcDriverInit"
//   MockDriverInitAlt        the same, recording "MockDriverInitAlt"
//   MockDriverInit10         refuses 1.1; a 1.0 driver
//   MockDriverInitNoRelease  1.1 driver whose table has no release
//   MockDriverInitSparse     1.1 driver leaving ConnectionCommit,
//                            ConnectionGetTableTypes, StatementPrepare and
//                            ConnectionCancel null
//   MockDriverInitFails      fails with INVALID_STATE "mock init refused"
// Exported helpers: MockDriverCallCount(name), MockDriverResetCounts().
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "adbc/adbc.h"

// Each ADBC call enters through a function table that an entry point fills, and the function finds
// its mock object behind the handle's private_data. Calls that can be scripted then pass through
// Script, which counts them, waits and fails as the options say, before the function does its own
// small piece of work. Results are built as in-memory tables and handed out as Arrow C streams and
// schemas that own their data. Call counts, the recorded entry point and the wake-up for cancels
// are shared by the whole process behind one mutex. An entry point has to run first, since it
// records the version that decides whether errors carry details, and ConnectionInit has to run
// before a connection sees its database's options.
#define MOCK_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// --- Counters and globals -------------------------------------------------------

// The driver's globals are never destroyed: a host may still call into the
// driver from a detached thread (a session's cleanup cancelling its
// connection) while the process runs its exit-time destructors.
struct Globals {
  // Also held while a cancel flag is set and while Script tests the flags, so a cancel cannot fall
  // between a waiter's test and its sleep.
  std::mutex mutex;
  std::map<std::string, int64_t> counts;  // guarded by mutex
  std::string entrypoint;                 // guarded by mutex
  std::condition_variable wake;           // notified on every cancel
};
// Only the pointer is static, so no destructor is registered for the object behind it. C++ makes
// the first initialisation thread safe, so any thread may be the first to call this.
Globals& G() {
  static Globals* globals = new Globals();
  return *globals;
}
// These names read like plain globals, but each use goes through G(), so the object exists however
// early the first use comes.
#define g_mutex (G().mutex)
#define g_counts (G().counts)
#define g_entrypoint (G().entrypoint)
#define g_wake (G().wake)
// The version of the last successful init, 0 before that. It belongs to the process and not to a
// table: initialising again for another version changes what existing objects report as
// "mock.version" and whether SetError attaches details.
int g_version = 0;

// Takes the mutex itself, and std::mutex is not recursive, so code that already holds it must
// raise the counter directly, as Record does. The first call for a name creates the entry at 0 and
// leaves it at 1.
void Count(const char* name) {
  std::lock_guard<std::mutex> lock(g_mutex);
  ++g_counts[name];
}

// Looks up with find and not with [], so asking about a function that was never called gives 0
// without adding an entry.
int64_t CountOf(const std::string& name) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_counts.find(name);
  return it == g_counts.end() ? 0 : it->second;
}

// --- Objects ------------------------------------------------------------------------

using Value = std::variant<std::string, std::vector<uint8_t>, int64_t, double>;

// Common base of the three mock objects. The parent links form the chain statement, connection,
// database, along which script options and cancel flags are looked up.
struct Object {
  // Not owned. ConnectionInit points it at the database and StatementNew at the connection, so a
  // parent must be released after its children. It stays null for a database and for a connection
  // that is not yet initialised.
  Object* parent = nullptr;
  // Holds what callers set and also what the driver publishes about itself, such as "mock.query"
  // and "mock.bound_rows", so the ordinary option getters can read both.
  std::map<std::string, Value> options;
  // Set by the cancel calls from another thread and cleared by Script when it has ended a wait. A
  // cancel that meets no wait stays set here until the next one.
  std::atomic<bool> cancelled{false};

  // The nearest object wins: with "mock.rows" 5 on the connection and 2 on the statement, the
  // statement gets 2. The pointer leads into the map's own entry, so a later SetOpt of the same
  // key changes what it points to.
  const Value* Find(const std::string& key) const {
    for (const Object* o = this; o != nullptr; o = o->parent) {
      auto it = o->options.find(key);
      if (it != o->options.end()) return &it->second;
    }
    return nullptr;
  }
  // Lets numeric settings come through any setter but the bytes one. A double is cut toward zero
  // (2.9 gives 2); a string is read as leading decimal digits, so "12" gives 12 and a text without
  // digits gives 0. Bytes count as not set, which makes callers use their default.
  std::optional<int64_t> Int(const std::string& key) const {
    const Value* v = Find(key);
    if (v == nullptr) return std::nullopt;
    if (auto* i = std::get_if<int64_t>(v)) return *i;
    if (auto* d = std::get_if<double>(v)) return static_cast<int64_t>(*d);
    if (auto* s = std::get_if<std::string>(v)) return std::strtoll(s->c_str(), nullptr, 10);
    return std::nullopt;
  }
  // Bytes are taken as characters, and numbers go through std::to_string, so the double 1.5
  // becomes "1.500000". The last std::get cannot throw, because the three other kinds have been
  // ruled out above it.
  std::optional<std::string> Text(const std::string& key) const {
    const Value* v = Find(key);
    if (v == nullptr) return std::nullopt;
    if (auto* s = std::get_if<std::string>(v)) return *s;
    if (auto* b = std::get_if<std::vector<uint8_t>>(v)) return std::string(b->begin(), b->end());
    if (auto* i = std::get_if<int64_t>(v)) return std::to_string(*i);
    return std::to_string(std::get<double>(*v));
  }
  // Looks upward only: cancelling a connection also reaches the statements made from it, while
  // cancelling a statement leaves its connection and its sibling statements alone.
  bool Cancelled() const {
    for (const Object* o = this; o != nullptr; o = o->parent)
      if (o->cancelled) return true;
    return false;
  }
};

struct MockDatabase : Object {};
struct MockConnection : Object {
  std::string last_call_args;
};
struct MockStatement : Object {
  MockConnection* connection = nullptr;
  // StatementExecuteQuery tests this member and not the "mock.query" option, so setting that
  // option by hand does not count as giving the statement a query.
  std::string query;
  // A running total over all binds of the statement: binding 2 rows and then 3 gives 5. The binds
  // copy it into the "mock.bound_rows" option, which is where callers read it.
  int64_t bound_rows = 0;
};

// --- Errors --------------------------------------------------------------------------

struct ErrorDetails {
  // The position in this vector is the index that ErrorGetDetail is asked for.
  std::vector<std::pair<std::string, std::vector<uint8_t>>> items;
};

// The vendor code marker tells whether private_data holds an ErrorDetails, so both are tested
// before the delete. The vendor code itself is left as it is, which lets SetError still see the
// caller's marker after releasing an old error.
void ReleaseError(AdbcError* error) {
  std::free(error->message);
  error->message = nullptr;
  if (error->vendor_code == ADBC_ERROR_VENDOR_CODE_PRIVATE_DATA && error->private_data) {
    delete static_cast<ErrorDetails*>(error->private_data);
    error->private_data = nullptr;
  }
  error->release = nullptr;
}

// Takes ownership of `details` on every path, including those that drop them, so the caller must
// not touch them afterwards. The status is handed back unchanged so that callers can fail in a
// single return statement.
AdbcStatusCode SetError(AdbcError* error, AdbcStatusCode status, const std::string& message,
                        int32_t vendor_code = 0, const std::string& sqlstate = "",
                        ErrorDetails* details = nullptr) {
  // A caller may pass no error struct; it then learns the status alone.
  if (error == nullptr) {
    delete details;
    return status;
  }
  // An error left over from an earlier call is released first, otherwise its message and details
  // would leak when the fields are overwritten.
  if (error->release != nullptr) error->release(error);
  // Must be read before vendor_code is written below. The caller puts the marker there to say that
  // it can take details, and a driver initialised for 1.0 ignores it.
  bool wants_details = error->vendor_code == ADBC_ERROR_VENDOR_CODE_PRIVATE_DATA &&
                       g_version >= ADBC_VERSION_1_1_0;
  error->message = strdup(message.c_str());
  // SQLSTATE is five bytes without a terminator. A shorter text is padded with zero bytes ("42"
  // gives '4', '2' and three zeros) and a longer one is cut after five.
  std::memset(error->sqlstate, 0, sizeof(error->sqlstate));
  std::memcpy(error->sqlstate, sqlstate.data(), std::min<size_t>(5, sqlstate.size()));
  // One field serves as both marker and vendor code, so an error with details cannot also report
  // its scripted vendor code. With "mock.error.vendor_code" 7 and one detail the caller finds the
  // marker; without a detail it finds 7.
  if (wants_details && details != nullptr && !details->items.empty()) {
    error->vendor_code = ADBC_ERROR_VENDOR_CODE_PRIVATE_DATA;
    error->private_data = details;
  } else {
    delete details;
    error->vendor_code = vendor_code;
  }
  error->release = &ReleaseError;
  return status;
}

// The marker alone does not prove that there are details, since a caller sets it before the call;
// private_data must be there as well.
int ErrorGetDetailCount(const AdbcError* error) {
  Count("ErrorGetDetailCount");
  if (error->vendor_code != ADBC_ERROR_VENDOR_CODE_PRIVATE_DATA || !error->private_data) return 0;
  return static_cast<int>(static_cast<ErrorDetails*>(error->private_data)->items.size());
}

// The returned pointers lead into the error's own ErrorDetails and end with the error's release.
// An index outside the list gives an entry of nulls and not a failure.
AdbcErrorDetail ErrorGetDetail(const AdbcError* error, int index) {
  Count("ErrorGetDetail");
  if (error->vendor_code != ADBC_ERROR_VENDOR_CODE_PRIVATE_DATA || !error->private_data)
    return {nullptr, nullptr, 0};
  auto* details = static_cast<ErrorDetails*>(error->private_data);
  // The negative test comes first because the cast would turn -1 into a huge unsigned number.
  if (index < 0 || static_cast<size_t>(index) >= details->items.size())
    return {nullptr, nullptr, 0};
  const auto& item = details->items[static_cast<size_t>(index)];
  return {item.first.c_str(), item.second.data(), item.second.size()};
}

// The scripted behaviour of `function` on `object`: a sleep, then maybe a
// failure. Answers OK when the call should go on.
AdbcStatusCode Script(const Object* object, const char* function, AdbcError* error) {
  // Counting comes before the wait and the failure, so cancelled and failing calls are counted
  // too. Functions that go through Script therefore do not call Count themselves.
  Count(function);
  if (object == nullptr) return ADBC_STATUS_OK;
  // The key carries the function's name, as in "mock.sleep_ms.StatementExecuteQuery", so one call
  // can be slowed down while others on the same object run at once. Without such an option a
  // pending cancel is not looked at.
  if (auto sleep = object->Int(std::string("mock.sleep_ms.") + function)) {
    std::unique_lock<std::mutex> lock(g_mutex);
    // The wait gives up the mutex while it sleeps, so other threads can count calls and set cancel
    // flags. The condition is tested before sleeping, so a cancel that came earlier ends the wait
    // immediately, even one of 0 milliseconds.
    bool cancelled =
        g_wake.wait_for(lock, std::chrono::milliseconds(*sleep), [&] { return object->Cancelled(); });
    // The flags are cleared while the mutex is still held. When two statements wait and their
    // shared connection is cancelled, the first to wake clears the connection's flag and the other
    // goes on waiting.
    if (cancelled) {
      // A cancel ends one wait; later calls wait again.
      for (const Object* o = object; o != nullptr; o = o->parent)
        const_cast<Object*>(o)->cancelled = false;
      // SetError may call a release function left in the caller's error, and that should not run
      // while the driver's mutex is held.
      lock.unlock();
      return SetError(error, ADBC_STATUS_CANCELLED, std::string("mock ") + function + " cancelled");
    }
  }
  // The name is looked up like any other option, nearest object first. A statement that names one
  // function to fail therefore hides a different name set on its connection or database.
  auto failing = object->Text("mock.error.function");
  if (!failing || *failing != function) return ADBC_STATUS_OK;
  auto status =
      static_cast<AdbcStatusCode>(object->Int("mock.error.status").value_or(ADBC_STATUS_INTERNAL));
  std::string message =
      object->Text("mock.error.message").value_or(std::string("mock failure in ") + function);
  auto vendor = static_cast<int32_t>(object->Int("mock.error.vendor_code").value_or(0));
  std::string sqlstate = object->Text("mock.error.sqlstate").value_or("");
  // Ownership passes to SetError below, which also deletes the list when it is empty or the caller
  // cannot take details.
  auto* details = new ErrorDetails();
  // Unlike Find, this gathers from every level and lets none hide another: the same detail key on
  // a statement and its connection yields two details, the statement's first. Within one object
  // they come in key order.
  for (const Object* o = object; o != nullptr; o = o->parent) {
    for (const auto& [key, value] : o->options) {
      static const std::string prefix = "mock.error.detail.";
      // rfind with position 0 is a prefix test. The rest of the key names the detail:
      // "mock.error.detail.trace" gives a detail called "trace".
      if (key.rfind(prefix, 0) != 0) continue;
      std::vector<uint8_t> bytes;
      // An option set as an integer or a double still makes a detail, with an empty value.
      if (auto* b = std::get_if<std::vector<uint8_t>>(&value))
        bytes = *b;
      else if (auto* s = std::get_if<std::string>(&value))
        bytes.assign(s->begin(), s->end());
      details->items.emplace_back(key.substr(prefix.size()), std::move(bytes));
    }
  }
  return SetError(error, status, message, vendor, sqlstate, details);
}

// Returns from the function it is used in and expects a parameter called `error` there. A function
// that must release its arguments even after a scripted failure has to call Script directly, as
// the bind functions do.
#define MOCK_SCRIPT(object, name)                           \
  do {                                                      \
    AdbcStatusCode _status = Script((object), name, error); \
    if (_status != ADBC_STATUS_OK) return _status;          \
  } while (0)

// --- Arrow C data of the mock's results ---------------------------------------------------

struct Column {
  std::string name;
  std::string format;  // "l", "s", "I", "u", "b"
  // Serves every format but "u", which uses `strings`. ColumnArray narrows the values to the width
  // of the format.
  std::vector<int64_t> ints;
  std::vector<std::string> strings;
};

using Table = std::vector<Column>;

// Owns the texts and the child list that the raw pointers of an exported ArrowSchema lead into, so
// these last until the consumer releases the schema.
struct SchemaPrivate {
  std::string format, name;
  std::vector<ArrowSchema*> children;
};

// A consumer may have moved a child out, which leaves that child's release null; its contents are
// then no longer ours, but the struct itself was allocated here and is still deleted. Nulling
// `release` marks the schema as released.
void ReleaseSchema(ArrowSchema* schema) {
  auto* priv = static_cast<SchemaPrivate*>(schema->private_data);
  for (ArrowSchema* child : priv->children) {
    if (child->release) child->release(child);
    delete child;
  }
  delete priv;
  schema->release = nullptr;
}

// Takes over the children, which must have been allocated with new because ReleaseSchema deletes
// them.
void MakeSchema(ArrowSchema* out, const std::string& format, const std::string& name, int64_t flags,
                std::vector<ArrowSchema*> children) {
  auto* priv = new SchemaPrivate{format, name, std::move(children)};
  // The pointers are taken from the private copy and not from the parameters, which end when this
  // function returns.
  out->format = priv->format.c_str();
  out->name = priv->name.c_str();
  out->metadata = nullptr;
  out->flags = flags;
  out->n_children = static_cast<int64_t>(priv->children.size());
  out->children = priv->children.empty() ? nullptr : priv->children.data();
  out->dictionary = nullptr;
  out->release = &ReleaseSchema;
  out->private_data = priv;
}

// Wraps the columns as children of one struct ("+s"), the form in which Arrow's C interface passes
// a record batch. The columns are flagged nullable although the arrays made here contain no nulls.
void TableSchema(const Table& table, ArrowSchema* out) {
  std::vector<ArrowSchema*> children;
  for (const auto& column : table) {
    auto* child = new ArrowSchema();
    MakeSchema(child, column.format, column.name, ARROW_FLAG_NULLABLE, {});
    children.push_back(child);
  }
  MakeSchema(out, "+s", "", 0, std::move(children));
}

// Keeps everything an exported ArrowArray points to. `pointers` is the very list handed out as the
// array's `buffers`, so it must not grow after FinishArray has taken its address.
struct ArrayPrivate {
  std::vector<std::vector<uint8_t>> buffers;
  std::vector<const void*> pointers;
  std::vector<ArrowArray*> children;
};

// Works like ReleaseSchema: children that were moved out are not released again, but their structs
// are freed.
void ReleaseArray(ArrowArray* array) {
  auto* priv = static_cast<ArrayPrivate*>(array->private_data);
  for (ArrowArray* child : priv->children) {
    if (child->release) child->release(child);
    delete child;
  }
  delete priv;
  array->release = nullptr;
}

// Call it last, when all buffers and children are in place, because it takes their addresses. With
// the validity slot in front, an integer column ends with 2 buffers, a text column with 3
// (validity, offsets, characters) and the outer struct with 1.
void FinishArray(ArrowArray* out, ArrayPrivate* priv, int64_t length) {
  for (auto& buffer : priv->buffers)
    priv->pointers.push_back(buffer.empty() ? nullptr : buffer.data());
  // Arrow wants the validity buffer first. The insertion may move the list's storage, so it has to
  // come before data() is read below.
  priv->pointers.insert(priv->pointers.begin(), nullptr);  // validity: no nulls
  out->length = length;
  out->null_count = 0;
  out->offset = 0;
  out->n_buffers = static_cast<int64_t>(priv->pointers.size());
  out->n_children = static_cast<int64_t>(priv->children.size());
  out->buffers = priv->pointers.data();
  out->children = priv->children.empty() ? nullptr : priv->children.data();
  out->dictionary = nullptr;
  out->release = &ReleaseArray;
  out->private_data = priv;
}

// Copies rows [begin, end) into a buffer that starts again at 0, narrowing each value to T.
// Because the batch has its own copy, its offset can stay 0 and it does not depend on the stream's
// table.
template <typename T>
std::vector<uint8_t> Pack(const std::vector<int64_t>& values, size_t begin, size_t end) {
  std::vector<uint8_t> bytes((end - begin) * sizeof(T));
  for (size_t i = begin; i < end; ++i) {
    T v = static_cast<T>(values[i]);
    std::memcpy(bytes.data() + (i - begin) * sizeof(T), &v, sizeof(T));
  }
  return bytes;
}

void ColumnArray(const Column& column, size_t begin, size_t end, ArrowArray* out) {
  auto* priv = new ArrayPrivate();
  const auto length = static_cast<int64_t>(end - begin);
  if (column.format == "l") {
    priv->buffers.push_back(Pack<int64_t>(column.ints, begin, end));
  } else if (column.format == "s") {
    priv->buffers.push_back(Pack<int16_t>(column.ints, begin, end));
  } else if (column.format == "I") {
    priv->buffers.push_back(Pack<uint32_t>(column.ints, begin, end));
  } else if (column.format == "b") {
    // One bit per row, rounded up to bytes, plus a spare byte: 3 rows take 2 bytes and 9 rows take
    // 3. The spare keeps the buffer from being empty for 0 rows, which FinishArray would turn into
    // a null pointer.
    std::vector<uint8_t> bits((end - begin + 7) / 8 + 1, 0);
    // Bits fill from the lowest upward, as Arrow lays out booleans. The row at position 9 of the
    // batch lands in byte 1, bit 1.
    for (size_t i = begin; i < end; ++i)
      if (column.ints[i]) bits[(i - begin) / 8] |= static_cast<uint8_t>(1u << ((i - begin) % 8));
    priv->buffers.push_back(std::move(bits));
  } else {  // "u"
    // There is one more offset than there are rows, starting at 0: "row-0" and "row-1" give 0, 5,
    // 10, and a row's text lies between its offset and the next. They count from the start of this
    // batch, not of the whole column.
    std::vector<int32_t> offsets{0};
    std::string data;
    for (size_t i = begin; i < end; ++i) {
      data += column.strings[i];
      offsets.push_back(static_cast<int32_t>(data.size()));
    }
    std::vector<uint8_t> offset_bytes(offsets.size() * 4);
    std::memcpy(offset_bytes.data(), offsets.data(), offset_bytes.size());
    priv->buffers.push_back(std::move(offset_bytes));
    priv->buffers.emplace_back(data.begin(), data.end());
    // When all texts of the batch are empty, one dummy byte keeps the character buffer's pointer
    // from being null; the offsets still say that every text has length 0.
    if (priv->buffers.back().empty()) priv->buffers.back().push_back(0);
  }
  FinishArray(out, priv, length);
}

// Cuts the same row range out of every column, so each column needs at least `end` rows.
void TableArray(const Table& table, size_t begin, size_t end, ArrowArray* out) {
  auto* priv = new ArrayPrivate();
  for (const auto& column : table) {
    auto* child = new ArrowArray();
    ColumnArray(column, begin, end, child);
    priv->children.push_back(child);
  }
  FinishArray(out, priv, static_cast<int64_t>(end - begin));
}

// Reads the count from the first column alone, so whoever builds a table must give all its columns
// the same length.
size_t Rows(const Table& table) {
  if (table.empty()) return 0;
  const Column& c = table.front();
  return c.format == "u" ? c.strings.size() : c.ints.size();
}

// The stream has its own copy of the table and its settings, so it can still be read after the
// statement that made it is released or has its options changed.
struct StreamPrivate {
  Table table;
  size_t batch_rows;
  std::optional<int64_t> fail_at;
  size_t next_row = 0;
  int64_t next_batch = 0;
  // Kept here because get_last_error hands out a pointer into it, which has to stay valid after
  // the failing call returns.
  std::string last_error;
};

// Builds a new schema for each call, which the caller must release; calling it does not move the
// stream's position.
int StreamGetSchema(ArrowArrayStream* stream, ArrowSchema* out) {
  auto* priv = static_cast<StreamPrivate*>(stream->private_data);
  TableSchema(priv->table, out);
  return 0;
}

int StreamGetNext(ArrowArrayStream* stream, ArrowArray* out) {
  auto* priv = static_cast<StreamPrivate*>(stream->private_data);
  // Tested before the end of the table. With 5 rows in batches of 2 there are batches 0, 1 and 2;
  // failing at 2 loses the last row, and failing at 3 puts an error where the end would be.
  // next_batch does not advance here, so further reads fail again.
  if (priv->fail_at && priv->next_batch == *priv->fail_at) {
    priv->last_error = "mock stream failed at batch " + std::to_string(priv->next_batch);
    return EIO;
  }
  size_t rows = Rows(priv->table);
  if (priv->next_row >= rows) {
    // An array whose release is null, with a return of 0, is how an Arrow C stream says that it
    // has ended.
    out->release = nullptr;
    return 0;
  }
  // The last batch may be shorter: 5 rows in batches of 2 come out as 2, 2 and 1.
  size_t end = std::min(rows, priv->next_row + priv->batch_rows);
  TableArray(priv->table, priv->next_row, end, out);
  priv->next_row = end;
  ++priv->next_batch;
  return 0;
}

const char* StreamGetLastError(ArrowArrayStream* stream) {
  auto* priv = static_cast<StreamPrivate*>(stream->private_data);
  return priv->last_error.empty() ? nullptr : priv->last_error.c_str();
}

void StreamRelease(ArrowArrayStream* stream) {
  Count("StreamRelease");
  delete static_cast<StreamPrivate*>(stream->private_data);
  stream->release = nullptr;
}

// The stream takes over the table. A batch_rows of 0 means one batch with all the rows, which is
// what the catalog calls use.
void MakeStream(Table table, ArrowArrayStream* out, size_t batch_rows = 0,
                std::optional<int64_t> fail_at = std::nullopt) {
  auto* priv = new StreamPrivate();
  // Must be read before the table is moved away on the next line.
  size_t rows = Rows(table);
  priv->table = std::move(table);
  // The size has to stay above 0, or StreamGetNext would hand out empty batches without ever
  // advancing. A table with no rows yields no batch at all: the first read reports the end.
  priv->batch_rows = batch_rows > 0 ? batch_rows : std::max<size_t>(rows, 1);
  priv->fail_at = fail_at;
  out->get_schema = &StreamGetSchema;
  out->get_next = &StreamGetNext;
  out->get_last_error = &StreamGetLastError;
  out->release = &StreamRelease;
  out->private_data = priv;
}

// The one source of the result's shape, shared by ExecuteQuery, ExecuteSchema, ExecutePartitions
// and GetTableSchema, so the schemas they report agree. "mock.rows" may come from any level of the
// chain; zero or a negative number gives two empty columns.
Table QueryTable(const Object* object) {
  int64_t rows = object->Int("mock.rows").value_or(3);
  Column value{"value", "l", {}, {}};
  Column label{"label", "u", {}, {}};
  for (int64_t i = 0; i < rows; ++i) {
    value.ints.push_back(i);
    label.strings.push_back("row-" + std::to_string(i));
  }
  return {value, label};
}

// --- Options ---------------------------------------------------------------------

AdbcStatusCode SetOpt(Object* object, const char* key, Value value, AdbcError* error) {
  if (key == nullptr) return SetError(error, ADBC_STATUS_INVALID_ARGUMENT, "option key is null");
  // Setting a key again replaces both its value and its type: after "5" as a string and then 5 as
  // an integer, only the integer remains. The value goes to this object alone; its children find
  // it through their parent link.
  object->options[key] = std::move(value);
  return ADBC_STATUS_OK;
}

// Special read-only keys, then the object's own options.
// Each value is made in the optional's own storage: no variant is moved.
std::optional<Value> GetOpt(const Object* object, const std::string& key) {
  // The read-only keys are answered before the stored options are searched, so an option that a
  // caller sets under the same name does not hide them.
  if (key == "mock.entrypoint") {
    std::lock_guard<std::mutex> lock(g_mutex);
    return std::optional<Value>(std::in_place, std::in_place_type<std::string>, g_entrypoint);
  }
  if (key == "mock.version")
    return std::optional<Value>(std::in_place, std::in_place_type<int64_t>,
                                static_cast<int64_t>(g_version));
  // 11 is the length of "mock.calls."; the rest is the function's name. CountOf takes the mutex,
  // so this branch must not hold it.
  if (key.rfind("mock.calls.", 0) == 0)
    return std::optional<Value>(std::in_place, std::in_place_type<int64_t>, CountOf(key.substr(11)));
  // Searches this object alone, unlike Find. "mock.rows" set on the database steers its
  // connections' results, yet reading it from a connection answers NOT_FOUND.
  auto it = object->options.find(key);
  if (it == object->options.end()) return std::nullopt;
  return it->second;
}

// Also the answer when the option exists but has a type the getter does not convert.
AdbcStatusCode NotFound(AdbcError* error, const char* key) {
  return SetError(error, ADBC_STATUS_NOT_FOUND, std::string("option ") + key + " is not set");
}

// Gives strings as they are and integers as decimal text, which makes the "mock.calls." counters
// readable as strings too. Options stored as bytes or doubles are reported as not found.
AdbcStatusCode GetString(const Object* object, const char* key, char* value, size_t* length,
                         AdbcError* error) {
  auto found = GetOpt(object, key);
  if (!found) return NotFound(error, key);
  std::string text;
  if (auto* s = std::get_if<std::string>(&*found))
    text = *s;
  else if (auto* i = std::get_if<int64_t>(&*found))
    text = std::to_string(*i);
  else
    return NotFound(error, key);
  // The size includes the closing NUL: "abc" needs 4. If the caller's buffer holds only 3, nothing
  // is written, the call still answers OK and *length becomes 4, so the caller can retry with
  // enough room.
  size_t needed = text.size() + 1;
  if (*length >= needed) std::memcpy(value, text.c_str(), needed);
  *length = needed;
  return ADBC_STATUS_OK;
}

AdbcStatusCode GetBytes(const Object* object, const char* key, uint8_t* value, size_t* length,
                        AdbcError* error) {
  auto found = GetOpt(object, key);
  if (!found) return NotFound(error, key);
  auto* bytes = std::get_if<std::vector<uint8_t>>(&*found);
  if (bytes == nullptr) return NotFound(error, key);
  // No terminator is added, so the length is exactly the number of bytes. As with strings, a
  // buffer that is too small is left untouched and only the needed size is reported.
  if (*length >= bytes->size() && !bytes->empty()) std::memcpy(value, bytes->data(), bytes->size());
  *length = bytes->size();
  return ADBC_STATUS_OK;
}

AdbcStatusCode GetInt(const Object* object, const char* key, int64_t* value, AdbcError* error) {
  auto found = GetOpt(object, key);
  if (!found) return NotFound(error, key);
  // No conversion here: an option set as the string "5" is not found as an integer, although Int
  // reads it as 5 when it scripts a call.
  auto* number = std::get_if<int64_t>(&*found);
  if (number == nullptr) return NotFound(error, key);
  *value = *number;
  return ADBC_STATUS_OK;
}

AdbcStatusCode GetDouble(const Object* object, const char* key, double* value, AdbcError* error) {
  auto found = GetOpt(object, key);
  if (!found) return NotFound(error, key);
  // An integer option is widened to a double. GetInt does not do the reverse, since a fraction
  // would be lost.
  if (auto* d = std::get_if<double>(&*found))
    *value = *d;
  else if (auto* i = std::get_if<int64_t>(&*found))
    *value = static_cast<double>(*i);
  else
    return NotFound(error, key);
  return ADBC_STATUS_OK;
}

// These casts undo the assignments in the New functions and must name exactly the type created
// there. They give null once the handle has been released.
MockDatabase* Db(AdbcDatabase* d) { return static_cast<MockDatabase*>(d->private_data); }
MockConnection* Conn(AdbcConnection* c) { return static_cast<MockConnection*>(c->private_data); }
MockStatement* Stmt(AdbcStatement* s) { return static_cast<MockStatement*>(s->private_data); }

// Answers INVALID_STATE for a handle whose private_data is null, as it is after release. Like
// MOCK_SCRIPT it returns from the function it is used in and needs a parameter called `error`.
#define MOCK_REQUIRE(ptr, what) \
  if ((ptr) == nullptr)         \
  return SetError(error, ADBC_STATUS_INVALID_STATE, std::string(what) + " is not initialised")

// --- Database ------------------------------------------------------------------------

AdbcStatusCode DatabaseNew(AdbcDatabase* database, AdbcError* error) {
  Count("DatabaseNew");
  // Creation is counted but does not go through Script, because a new object has no options that
  // could script it.
  database->private_data = new MockDatabase();
  return ADBC_STATUS_OK;
}
AdbcStatusCode DatabaseSetOption(AdbcDatabase* d, const char* key, const char* value, AdbcError* error) {
  Count("DatabaseSetOption");
  MOCK_REQUIRE(Db(d), "database");
  // A null value is stored as an empty string, since a std::string cannot be built from null.
  return SetOpt(Db(d), key, std::string(value ? value : ""), error);
}
AdbcStatusCode DatabaseInit(AdbcDatabase* d, AdbcError* error) {
  MOCK_REQUIRE(Db(d), "database");
  // Runs after the options have been set, so a test makes opening fail by giving the database
  // "mock.error.function" = "DatabaseInit" beforehand.
  MOCK_SCRIPT(Db(d), "DatabaseInit");
  return ADBC_STATUS_OK;
}
// Releasing twice answers OK, because deleting null does nothing. Connections hold a plain pointer
// to this object, so they have to be released first.
AdbcStatusCode DatabaseRelease(AdbcDatabase* d, AdbcError* error) {
  Count("DatabaseRelease");
  delete Db(d);
  d->private_data = nullptr;
  return ADBC_STATUS_OK;
}
// The option getters are not counted, so reading "mock.calls.<function>" does not disturb the
// numbers that a test is checking.
AdbcStatusCode DatabaseGetOption(AdbcDatabase* d, const char* key, char* value, size_t* length,
                                 AdbcError* error) {
  MOCK_REQUIRE(Db(d), "database");
  return GetString(Db(d), key, value, length, error);
}
AdbcStatusCode DatabaseGetOptionBytes(AdbcDatabase* d, const char* key, uint8_t* value,
                                      size_t* length, AdbcError* error) {
  MOCK_REQUIRE(Db(d), "database");
  return GetBytes(Db(d), key, value, length, error);
}
AdbcStatusCode DatabaseGetOptionInt(AdbcDatabase* d, const char* key, int64_t* value, AdbcError* error) {
  MOCK_REQUIRE(Db(d), "database");
  return GetInt(Db(d), key, value, error);
}
AdbcStatusCode DatabaseGetOptionDouble(AdbcDatabase* d, const char* key, double* value, AdbcError* error) {
  MOCK_REQUIRE(Db(d), "database");
  return GetDouble(Db(d), key, value, error);
}
AdbcStatusCode DatabaseSetOptionBytes(AdbcDatabase* d, const char* key, const uint8_t* value,
                                      size_t length, AdbcError* error) {
  Count("DatabaseSetOptionBytes");
  MOCK_REQUIRE(Db(d), "database");
  // The bytes are copied, so the caller may reuse its buffer after the call.
  return SetOpt(Db(d), key, std::vector<uint8_t>(value, value + length), error);
}
AdbcStatusCode DatabaseSetOptionInt(AdbcDatabase* d, const char* key, int64_t value, AdbcError* error) {
  Count("DatabaseSetOptionInt");
  MOCK_REQUIRE(Db(d), "database");
  return SetOpt(Db(d), key, value, error);
}
AdbcStatusCode DatabaseSetOptionDouble(AdbcDatabase* d, const char* key, double value, AdbcError* error) {
  Count("DatabaseSetOptionDouble");
  MOCK_REQUIRE(Db(d), "database");
  return SetOpt(Db(d), key, value, error);
}

// --- Connection -------------------------------------------------------------------------

AdbcStatusCode ConnectionNew(AdbcConnection* c, AdbcError* error) {
  Count("ConnectionNew");
  // There is no parent yet, so until ConnectionInit the connection knows only its own options;
  // those set in between are kept.
  c->private_data = new MockConnection();
  return ADBC_STATUS_OK;
}
AdbcStatusCode ConnectionSetOption(AdbcConnection* c, const char* key, const char* value,
                                   AdbcError* error) {
  Count("ConnectionSetOption");
  MOCK_REQUIRE(Conn(c), "connection");
  return SetOpt(Conn(c), key, std::string(value ? value : ""), error);
}
AdbcStatusCode ConnectionInit(AdbcConnection* c, AdbcDatabase* d, AdbcError* error) {
  MOCK_REQUIRE(Conn(c), "connection");
  MOCK_REQUIRE(Db(d), "database");
  // Linked before the script runs, so failures and sleeps set on the database already apply to
  // ConnectionInit.
  Conn(c)->parent = Db(d);
  MOCK_SCRIPT(Conn(c), "ConnectionInit");
  return ADBC_STATUS_OK;
}
// Statements point to their connection without owning it, so they must be released before it.
AdbcStatusCode ConnectionRelease(AdbcConnection* c, AdbcError* error) {
  Count("ConnectionRelease");
  delete Conn(c);
  c->private_data = nullptr;
  return ADBC_STATUS_OK;
}
AdbcStatusCode ConnectionCommit(AdbcConnection* c, AdbcError* error) {
  MOCK_REQUIRE(Conn(c), "connection");
  MOCK_SCRIPT(Conn(c), "ConnectionCommit");
  return ADBC_STATUS_OK;
}
AdbcStatusCode ConnectionRollback(AdbcConnection* c, AdbcError* error) {
  MOCK_REQUIRE(Conn(c), "connection");
  MOCK_SCRIPT(Conn(c), "ConnectionRollback");
  return ADBC_STATUS_OK;
}
// Counted directly and not scripted, so a cancel cannot itself be made to wait or fail.
AdbcStatusCode ConnectionCancel(AdbcConnection* c, AdbcError* error) {
  Count("ConnectionCancel");
  MOCK_REQUIRE(Conn(c), "connection");
  {
    // The flag is atomic, but it is still set under the mutex: otherwise it could change just
    // after a waiter has tested it and before that waiter sleeps, and the wake-up would be missed.
    std::lock_guard<std::mutex> lock(g_mutex);
    Conn(c)->cancelled = true;
  }
  // All waits share one condition variable, so everyone is woken; each waiter tests its own chain
  // and goes back to sleep if it was not meant.
  g_wake.notify_all();
  return ADBC_STATUS_OK;
}

// Makes null visible in the recorded arguments, so a test can tell a missing filter from an empty
// one.
std::string Arg(const char* text) { return text == nullptr ? "(null)" : text; }

AdbcStatusCode ConnectionGetInfo(AdbcConnection* c, const uint32_t* codes, size_t length,
                                 ArrowArrayStream* out, AdbcError* error) {
  MOCK_REQUIRE(Conn(c), "connection");
  MOCK_SCRIPT(Conn(c), "ConnectionGetInfo");
  std::map<uint32_t, std::string> known{{ADBC_INFO_VENDOR_NAME, "Mock"},
                                        {ADBC_INFO_DRIVER_NAME, "ADBC Mock Driver"}};
  Column name{"info_name", "I", {}, {}};
  Column value{"info_value", "u", {}, {}};
  std::string args = "codes=";
  // A null list asks for everything, and the map yields that in ascending code order.
  if (codes == nullptr) {
    args += "all";
    for (const auto& [code, text] : known) {
      name.ints.push_back(code);
      value.strings.push_back(text);
    }
  } else {
    // Rows follow the order of the request. Unknown codes produce no row but are still recorded in
    // the arguments, so a test sees precisely what reached the driver.
    for (size_t i = 0; i < length; ++i) {
      args += (i ? "," : "") + std::to_string(codes[i]);
      auto it = known.find(codes[i]);
      if (it == known.end()) continue;
      name.ints.push_back(it->first);
      value.strings.push_back(it->second);
    }
  }
  Conn(c)->last_call_args = args;
  // Stored as an option so that ConnectionGetOption can read it back; the next recording call
  // replaces it.
  Conn(c)->options["mock.last_call_args"] = args;
  MakeStream({name, value}, out);
  return ADBC_STATUS_OK;
}
AdbcStatusCode ConnectionGetObjects(AdbcConnection* c, int depth, const char* catalog,
                                    const char* db_schema, const char* table_name,
                                    const char** table_types, const char* column_name,
                                    ArrowArrayStream* out, AdbcError* error) {
  MOCK_REQUIRE(Conn(c), "connection");
  MOCK_SCRIPT(Conn(c), "ConnectionGetObjects");
  // Keeps three cases apart: no list gives "(null)", an empty list gives an empty text, and
  // "table" with "view" gives "table,view".
  std::string types = "(null)";
  if (table_types != nullptr) {
    types.clear();
    // The list has no length; it ends at its first null pointer.
    for (const char** t = table_types; *t != nullptr; ++t)
      types += (types.empty() ? "" : ",") + std::string(*t);
  }
  std::string args = "depth=" + std::to_string(depth) + ";catalog=" + Arg(catalog) +
                     ";db_schema=" + Arg(db_schema) + ";table=" + Arg(table_name) +
                     ";types=" + types + ";column=" + Arg(column_name);
  Conn(c)->options["mock.last_call_args"] = args;
  MakeStream({Column{"catalog_name", "u", {}, {"mock_catalog"}}}, out);
  return ADBC_STATUS_OK;
}
AdbcStatusCode ConnectionGetTableSchema(AdbcConnection* c, const char* catalog, const char* db_schema,
                                        const char* table_name, ArrowSchema* schema, AdbcError* error) {
  MOCK_REQUIRE(Conn(c), "connection");
  MOCK_SCRIPT(Conn(c), "ConnectionGetTableSchema");
  // "missing" is the one name reserved for the not-found case. Any other table name is accepted
  // and gets the schema of the query result.
  if (table_name == nullptr || std::string(table_name) == "missing")
    return SetError(error, ADBC_STATUS_NOT_FOUND, "table " + Arg(table_name) + " not found");
  TableSchema(QueryTable(Conn(c)), schema);
  return ADBC_STATUS_OK;
}
AdbcStatusCode ConnectionGetTableTypes(AdbcConnection* c, ArrowArrayStream* out, AdbcError* error) {
  MOCK_REQUIRE(Conn(c), "connection");
  MOCK_SCRIPT(Conn(c), "ConnectionGetTableTypes");
  MakeStream({Column{"table_type", "u", {}, {"table", "view"}}}, out);
  return ADBC_STATUS_OK;
}
AdbcStatusCode ConnectionGetStatisticNames(AdbcConnection* c, ArrowArrayStream* out, AdbcError* error) {
  MOCK_REQUIRE(Conn(c), "connection");
  MOCK_SCRIPT(Conn(c), "ConnectionGetStatisticNames");
  MakeStream({Column{"statistic_name", "u", {}, {"mock.statistic"}},
              Column{"statistic_key", "s", {1024}, {}}},
             out);
  return ADBC_STATUS_OK;
}
AdbcStatusCode ConnectionGetStatistics(AdbcConnection* c, const char* catalog,
                                       const char* db_schema, const char* table_name,
                                       char approximate, ArrowArrayStream* out, AdbcError* error) {
  MOCK_REQUIRE(Conn(c), "connection");
  MOCK_SCRIPT(Conn(c), "ConnectionGetStatistics");
  // The flag arrives as a char, so any nonzero value is recorded as 1.
  Conn(c)->options["mock.last_call_args"] =
      "catalog=" + Arg(catalog) + ";db_schema=" + Arg(db_schema) + ";table=" + Arg(table_name) +
      ";approximate=" + std::to_string(approximate ? 1 : 0);
  MakeStream({Column{"table_name", "u", {}, {Arg(table_name)}},
              Column{"statistic_key", "s", {ADBC_STATISTIC_ROW_COUNT_KEY}, {}},
              Column{"statistic_value", "l", {Conn(c)->Int("mock.rows").value_or(3)}, {}},
              Column{"statistic_is_approximate", "b", {approximate ? 1 : 0}, {}}},
             out);
  return ADBC_STATUS_OK;
}
AdbcStatusCode ConnectionReadPartition(AdbcConnection* c, const uint8_t* partition, size_t length,
                                       ArrowArrayStream* out, AdbcError* error) {
  MOCK_REQUIRE(Conn(c), "connection");
  MOCK_SCRIPT(Conn(c), "ConnectionReadPartition");
  // The descriptor comes with a length and no terminator, so it is copied whole before it is
  // parsed.
  std::string descriptor(reinterpret_cast<const char*>(partition), length);
  static const std::string prefix = "mock-partition-";
  if (descriptor.rfind(prefix, 0) != 0)
    return SetError(error, ADBC_STATUS_INVALID_ARGUMENT, "unknown partition " + descriptor);
  // "mock-partition-1" gives value 1, with the full descriptor as label. The index is not compared
  // with "mock.partitions", and no statement is needed, so any initialised connection can read a
  // descriptor.
  int64_t index = std::strtoll(descriptor.c_str() + prefix.size(), nullptr, 10);
  MakeStream({Column{"value", "l", {index}, {}}, Column{"label", "u", {}, {descriptor}}}, out);
  return ADBC_STATUS_OK;
}
AdbcStatusCode ConnectionGetOption(AdbcConnection* c, const char* key, char* value, size_t* length,
                                   AdbcError* error) {
  MOCK_REQUIRE(Conn(c), "connection");
  return GetString(Conn(c), key, value, length, error);
}
AdbcStatusCode ConnectionGetOptionBytes(AdbcConnection* c, const char* key, uint8_t* value,
                                        size_t* length, AdbcError* error) {
  MOCK_REQUIRE(Conn(c), "connection");
  return GetBytes(Conn(c), key, value, length, error);
}
AdbcStatusCode ConnectionGetOptionInt(AdbcConnection* c, const char* key, int64_t* value,
                                      AdbcError* error) {
  MOCK_REQUIRE(Conn(c), "connection");
  return GetInt(Conn(c), key, value, error);
}
AdbcStatusCode ConnectionGetOptionDouble(AdbcConnection* c, const char* key, double* value,
                                         AdbcError* error) {
  MOCK_REQUIRE(Conn(c), "connection");
  return GetDouble(Conn(c), key, value, error);
}
AdbcStatusCode ConnectionSetOptionBytes(AdbcConnection* c, const char* key, const uint8_t* value,
                                        size_t length, AdbcError* error) {
  Count("ConnectionSetOptionBytes");
  MOCK_REQUIRE(Conn(c), "connection");
  return SetOpt(Conn(c), key, std::vector<uint8_t>(value, value + length), error);
}
AdbcStatusCode ConnectionSetOptionInt(AdbcConnection* c, const char* key, int64_t value,
                                      AdbcError* error) {
  Count("ConnectionSetOptionInt");
  MOCK_REQUIRE(Conn(c), "connection");
  return SetOpt(Conn(c), key, value, error);
}
AdbcStatusCode ConnectionSetOptionDouble(AdbcConnection* c, const char* key, double value,
                                         AdbcError* error) {
  Count("ConnectionSetOptionDouble");
  MOCK_REQUIRE(Conn(c), "connection");
  return SetOpt(Conn(c), key, value, error);
}

// --- Statement ---------------------------------------------------------------------------

AdbcStatusCode StatementNew(AdbcConnection* c, AdbcStatement* s, AdbcError* error) {
  MOCK_REQUIRE(Conn(c), "connection");
  // Scripted on the connection, as there is no statement yet. A failure returns before anything is
  // allocated and leaves the caller's handle as it was.
  MOCK_SCRIPT(Conn(c), "StatementNew");
  auto* statement = new MockStatement();
  statement->parent = Conn(c);
  statement->connection = Conn(c);
  s->private_data = statement;
  return ADBC_STATUS_OK;
}
// Streams already handed out stay readable, because each has its own copy of the table.
AdbcStatusCode StatementRelease(AdbcStatement* s, AdbcError* error) {
  Count("StatementRelease");
  delete Stmt(s);
  s->private_data = nullptr;
  return ADBC_STATUS_OK;
}
AdbcStatusCode StatementSetSqlQuery(AdbcStatement* s, const char* query, AdbcError* error) {
  MOCK_REQUIRE(Stmt(s), "statement");
  MOCK_SCRIPT(Stmt(s), "StatementSetSqlQuery");
  // A null query becomes an empty text, which StatementExecuteQuery later refuses as not set.
  Stmt(s)->query = query ? query : "";
  Stmt(s)->options["mock.query"] = Stmt(s)->query;
  return ADBC_STATUS_OK;
}
AdbcStatusCode StatementSetSubstraitPlan(AdbcStatement* s, const uint8_t* plan, size_t length,
                                         AdbcError* error) {
  MOCK_REQUIRE(Stmt(s), "statement");
  MOCK_SCRIPT(Stmt(s), "StatementSetSubstraitPlan");
  // The prefix tells a plan from SQL text in "mock.query". It also keeps the query from being
  // empty, so even a plan of zero bytes can be executed.
  Stmt(s)->query = "substrait:" + std::string(reinterpret_cast<const char*>(plan), length);
  Stmt(s)->options["mock.query"] = Stmt(s)->query;
  return ADBC_STATUS_OK;
}
AdbcStatusCode StatementPrepare(AdbcStatement* s, AdbcError* error) {
  MOCK_REQUIRE(Stmt(s), "statement");
  MOCK_SCRIPT(Stmt(s), "StatementPrepare");
  return ADBC_STATUS_OK;
}
AdbcStatusCode StatementBind(AdbcStatement* s, ArrowArray* values, ArrowSchema* schema, AdbcError* error) {
  MOCK_REQUIRE(Stmt(s), "statement");
  // MOCK_SCRIPT would return on a scripted failure before the array and schema below are released,
  // so the status is kept and returned at the end.
  AdbcStatusCode status = Script(Stmt(s), "StatementBind", error);
  // The driver owns what it was given, whatever the outcome.
  if (status == ADBC_STATUS_OK && values != nullptr && values->release != nullptr)
    Stmt(s)->bound_rows += values->length;
  // Comes after the length has been read, since a released array's fields may no longer be used.
  if (values != nullptr && values->release != nullptr) values->release(values);
  if (schema != nullptr && schema->release != nullptr) schema->release(schema);
  if (status == ADBC_STATUS_OK) Stmt(s)->options["mock.bound_rows"] = Stmt(s)->bound_rows;
  return status;
}
AdbcStatusCode StatementBindStream(AdbcStatement* s, ArrowArrayStream* stream, AdbcError* error) {
  MOCK_REQUIRE(Stmt(s), "statement");
  AdbcStatusCode status = Script(Stmt(s), "StatementBindStream", error);
  // Reads the whole stream during the bind, so errors of the source show up here and not at
  // execution.
  if (status == ADBC_STATUS_OK && stream != nullptr && stream->release != nullptr) {
    ArrowSchema schema;
    std::memset(&schema, 0, sizeof(schema));
    if (stream->get_schema(stream, &schema) != 0) {
      stream->release(stream);
      return SetError(error, ADBC_STATUS_INVALID_DATA, "bound stream has no schema");
    }
    // The schema is a copy owned by this function. Its contents are not used; fetching it checks
    // that the stream can describe itself.
    if (schema.release) schema.release(&schema);
    while (true) {
      ArrowArray array;
      std::memset(&array, 0, sizeof(array));
      int code = stream->get_next(stream, &array);
      if (code != 0) {
        const char* last = stream->get_last_error ? stream->get_last_error(stream) : nullptr;
        // The error text belongs to the stream, so it is copied into the message before the stream
        // is released.
        std::string message = std::string("bound stream failed: ") + (last ? last : "unknown error");
        stream->release(stream);
        return SetError(error, ADBC_STATUS_IO, message);
      }
      // A successful read that leaves release null means that the stream has ended.
      if (array.release == nullptr) break;
      Stmt(s)->bound_rows += array.length;
      array.release(&array);
    }
    Stmt(s)->options["mock.bound_rows"] = Stmt(s)->bound_rows;
  }
  // Reached with a live stream after a normal end and after a scripted failure; the error returns
  // above have released it themselves.
  if (stream != nullptr && stream->release != nullptr) stream->release(stream);
  return status;
}
AdbcStatusCode StatementExecuteQuery(AdbcStatement* s, ArrowArrayStream* out,
                                     int64_t* rows_affected, AdbcError* error) {
  MOCK_REQUIRE(Stmt(s), "statement");
  MOCK_SCRIPT(Stmt(s), "StatementExecuteQuery");
  MockStatement* statement = Stmt(s);
  // Checked after the script, so a scripted failure shows even when no query was set.
  if (statement->query.empty())
    return SetError(error, ADBC_STATUS_INVALID_STATE, "no query has been set");
  if (rows_affected != nullptr) *rows_affected = statement->Int("mock.rows_affected").value_or(-1);
  // A null `out` means that the caller wants no result, only the affected-row count.
  if (out != nullptr) {
    auto batch_rows = statement->Int("mock.batch_rows").value_or(0);
    // A negative batch size is raised to 0 before the cast, since -1 would turn into an enormous
    // size_t; 0 then means one batch with all the rows.
    MakeStream(QueryTable(statement), out, static_cast<size_t>(std::max<int64_t>(batch_rows, 0)),
               statement->Int("mock.stream_fail_at"));
  }
  return ADBC_STATUS_OK;
}
AdbcStatusCode StatementExecuteSchema(AdbcStatement* s, ArrowSchema* schema, AdbcError* error) {
  MOCK_REQUIRE(Stmt(s), "statement");
  MOCK_SCRIPT(Stmt(s), "StatementExecuteSchema");
  // Does not ask for a query first: the mock's result shape does not depend on the SQL text.
  TableSchema(QueryTable(Stmt(s)), schema);
  return ADBC_STATUS_OK;
}

// Owns the descriptor texts along with the pointer and length lists that AdbcPartitions refers to;
// all of them end with ReleasePartitions.
struct PartitionsPrivate {
  std::vector<std::string> descriptors;
  std::vector<const uint8_t*> pointers;
  std::vector<size_t> lengths;
};

void ReleasePartitions(AdbcPartitions* partitions) {
  Count("PartitionsRelease");
  delete static_cast<PartitionsPrivate*>(partitions->private_data);
  partitions->release = nullptr;
}

AdbcStatusCode StatementExecutePartitions(AdbcStatement* s, ArrowSchema* schema,
                                          AdbcPartitions* partitions, int64_t* rows_affected,
                                          AdbcError* error) {
  MOCK_REQUIRE(Stmt(s), "statement");
  MOCK_SCRIPT(Stmt(s), "StatementExecutePartitions");
  auto* priv = new PartitionsPrivate();
  int64_t count = Stmt(s)->Int("mock.partitions").value_or(2);
  for (int64_t i = 0; i < count; ++i)
    priv->descriptors.push_back("mock-partition-" + std::to_string(i));
  // A separate loop, because adding descriptors can move the strings to new storage and leave
  // earlier pointers dangling. Pointers are taken only once the list is complete.
  for (const auto& d : priv->descriptors) {
    priv->pointers.push_back(reinterpret_cast<const uint8_t*>(d.data()));
    priv->lengths.push_back(d.size());
  }
  partitions->num_partitions = priv->descriptors.size();
  partitions->partitions = priv->pointers.data();
  partitions->partition_lengths = priv->lengths.data();
  partitions->private_data = priv;
  partitions->release = &ReleasePartitions;
  // Optional for the caller, as in StatementExecuteQuery; -1 means that the number is not known.
  if (rows_affected != nullptr) *rows_affected = Stmt(s)->Int("mock.rows_affected").value_or(-1);
  TableSchema(QueryTable(Stmt(s)), schema);
  return ADBC_STATUS_OK;
}
AdbcStatusCode StatementGetParameterSchema(AdbcStatement* s, ArrowSchema* schema, AdbcError* error) {
  MOCK_REQUIRE(Stmt(s), "statement");
  MOCK_SCRIPT(Stmt(s), "StatementGetParameterSchema");
  // Always a single int64 parameter named "0", whatever the query text says.
  TableSchema({Column{"0", "l", {}, {}}}, schema);
  return ADBC_STATUS_OK;
}
AdbcStatusCode StatementCancel(AdbcStatement* s, AdbcError* error) {
  Count("StatementCancel");
  MOCK_REQUIRE(Stmt(s), "statement");
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Marks this statement alone. The mutex is held for the same reason as in ConnectionCancel.
    Stmt(s)->cancelled = true;
  }
  g_wake.notify_all();
  return ADBC_STATUS_OK;
}
AdbcStatusCode StatementSetOption(AdbcStatement* s, const char* key, const char* value, AdbcError* error) {
  Count("StatementSetOption");
  MOCK_REQUIRE(Stmt(s), "statement");
  return SetOpt(Stmt(s), key, std::string(value ? value : ""), error);
}
AdbcStatusCode StatementSetOptionBytes(AdbcStatement* s, const char* key, const uint8_t* value,
                                       size_t length, AdbcError* error) {
  Count("StatementSetOptionBytes");
  MOCK_REQUIRE(Stmt(s), "statement");
  return SetOpt(Stmt(s), key, std::vector<uint8_t>(value, value + length), error);
}
AdbcStatusCode StatementSetOptionInt(AdbcStatement* s, const char* key, int64_t value, AdbcError* error) {
  Count("StatementSetOptionInt");
  MOCK_REQUIRE(Stmt(s), "statement");
  return SetOpt(Stmt(s), key, value, error);
}
AdbcStatusCode StatementSetOptionDouble(AdbcStatement* s, const char* key, double value,
                                        AdbcError* error) {
  Count("StatementSetOptionDouble");
  MOCK_REQUIRE(Stmt(s), "statement");
  return SetOpt(Stmt(s), key, value, error);
}
AdbcStatusCode StatementGetOption(AdbcStatement* s, const char* key, char* value, size_t* length,
                                  AdbcError* error) {
  MOCK_REQUIRE(Stmt(s), "statement");
  return GetString(Stmt(s), key, value, length, error);
}
AdbcStatusCode StatementGetOptionBytes(AdbcStatement* s, const char* key, uint8_t* value,
                                       size_t* length, AdbcError* error) {
  MOCK_REQUIRE(Stmt(s), "statement");
  return GetBytes(Stmt(s), key, value, length, error);
}
AdbcStatusCode StatementGetOptionInt(AdbcStatement* s, const char* key, int64_t* value, AdbcError* error) {
  MOCK_REQUIRE(Stmt(s), "statement");
  return GetInt(Stmt(s), key, value, error);
}
AdbcStatusCode StatementGetOptionDouble(AdbcStatement* s, const char* key, double* value,
                                        AdbcError* error) {
  MOCK_REQUIRE(Stmt(s), "statement");
  return GetDouble(Stmt(s), key, value, error);
}

// Nothing is freed here; the count lets a test check that the table was released. Counters and the
// recorded entry point live on, so they can still be read afterwards.
AdbcStatusCode DriverRelease(AdbcDriver* driver, AdbcError* error) {
  Count("DriverRelease");
  driver->private_data = nullptr;
  return ADBC_STATUS_OK;
}

// --- Init -----------------------------------------------------------------------------------

void Fill10(AdbcDriver* d) {
  // Sets nothing but slots of the 1.0 table, because a caller asking for 1.0 may have provided a
  // struct of just that size.
  d->release = &DriverRelease;
  d->DatabaseInit = &DatabaseInit;
  d->DatabaseNew = &DatabaseNew;
  d->DatabaseSetOption = &DatabaseSetOption;
  d->DatabaseRelease = &DatabaseRelease;
  d->ConnectionCommit = &ConnectionCommit;
  d->ConnectionGetInfo = &ConnectionGetInfo;
  d->ConnectionGetObjects = &ConnectionGetObjects;
  d->ConnectionGetTableSchema = &ConnectionGetTableSchema;
  d->ConnectionGetTableTypes = &ConnectionGetTableTypes;
  d->ConnectionInit = &ConnectionInit;
  d->ConnectionNew = &ConnectionNew;
  d->ConnectionSetOption = &ConnectionSetOption;
  d->ConnectionReadPartition = &ConnectionReadPartition;
  d->ConnectionRelease = &ConnectionRelease;
  d->ConnectionRollback = &ConnectionRollback;
  d->StatementBind = &StatementBind;
  d->StatementBindStream = &StatementBindStream;
  d->StatementExecuteQuery = &StatementExecuteQuery;
  d->StatementExecutePartitions = &StatementExecutePartitions;
  d->StatementGetParameterSchema = &StatementGetParameterSchema;
  d->StatementNew = &StatementNew;
  d->StatementPrepare = &StatementPrepare;
  d->StatementRelease = &StatementRelease;
  d->StatementSetOption = &StatementSetOption;
  d->StatementSetSqlQuery = &StatementSetSqlQuery;
  d->StatementSetSubstraitPlan = &StatementSetSubstraitPlan;
}

void Fill11(AdbcDriver* d) {
  // The 1.1 table begins with the 1.0 slots, so the shared part is filled in one place.
  Fill10(d);
  d->ErrorGetDetailCount = &ErrorGetDetailCount;
  d->ErrorGetDetail = &ErrorGetDetail;
  d->ErrorFromArrayStream = nullptr;  // left for the manager to fill
  d->DatabaseGetOption = &DatabaseGetOption;
  d->DatabaseGetOptionBytes = &DatabaseGetOptionBytes;
  d->DatabaseGetOptionDouble = &DatabaseGetOptionDouble;
  d->DatabaseGetOptionInt = &DatabaseGetOptionInt;
  d->DatabaseSetOptionBytes = &DatabaseSetOptionBytes;
  d->DatabaseSetOptionDouble = &DatabaseSetOptionDouble;
  d->DatabaseSetOptionInt = &DatabaseSetOptionInt;
  d->ConnectionCancel = &ConnectionCancel;
  d->ConnectionGetOption = &ConnectionGetOption;
  d->ConnectionGetOptionBytes = &ConnectionGetOptionBytes;
  d->ConnectionGetOptionDouble = &ConnectionGetOptionDouble;
  d->ConnectionGetOptionInt = &ConnectionGetOptionInt;
  d->ConnectionGetStatistics = &ConnectionGetStatistics;
  d->ConnectionGetStatisticNames = &ConnectionGetStatisticNames;
  d->ConnectionSetOptionBytes = &ConnectionSetOptionBytes;
  d->ConnectionSetOptionDouble = &ConnectionSetOptionDouble;
  d->ConnectionSetOptionInt = &ConnectionSetOptionInt;
  d->StatementCancel = &StatementCancel;
  d->StatementExecuteSchema = &StatementExecuteSchema;
  d->StatementGetOption = &StatementGetOption;
  d->StatementGetOptionBytes = &StatementGetOptionBytes;
  d->StatementGetOptionDouble = &StatementGetOptionDouble;
  d->StatementGetOptionInt = &StatementGetOptionInt;
  d->StatementSetOptionBytes = &StatementSetOptionBytes;
  d->StatementSetOptionDouble = &StatementSetOptionDouble;
  d->StatementSetOptionInt = &StatementSetOptionInt;
}

void Record(const char* entrypoint, int version) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_entrypoint = entrypoint;
  g_version = version;
  // Raised directly because the mutex is already held and Count would lock it a second time. The
  // entry "DriverInit" counts successful inits through whichever entry point.
  ++g_counts["DriverInit"];
}

AdbcStatusCode InitAny(const char* entrypoint, int version, void* raw, AdbcError* error) {
  auto* d = static_cast<AdbcDriver*>(raw);
  if (version == ADBC_VERSION_1_1_0) {
    // Clears as many bytes as the requested version defines, so slots that are not filled read as
    // null and nothing past the caller's struct is touched.
    std::memset(d, 0, ADBC_DRIVER_1_1_0_SIZE);
    Fill11(d);
  } else if (version == ADBC_VERSION_1_0_0) {
    std::memset(d, 0, ADBC_DRIVER_1_0_0_SIZE);
    Fill10(d);
  } else {
    // The table is left untouched and nothing is recorded. NOT_IMPLEMENTED is the status that
    // tells a manager to try an older version.
    return SetError(error, ADBC_STATUS_NOT_IMPLEMENTED,
                    "unsupported ADBC version " + std::to_string(version));
  }
  Record(entrypoint, version);
  return ADBC_STATUS_OK;
}

}  // namespace

// The recorded name is what "mock.entrypoint" answers, which lets a test prove which of the
// exported functions the loader chose.
MOCK_EXPORT AdbcStatusCode AdbcDriverMockInit(int version, void* driver, AdbcError* error) {
  return InitAny("AdbcDriverMockInit", version, driver, error);
}

MOCK_EXPORT AdbcStatusCode AdbcDriverInit(int version, void* driver, AdbcError* error) {
  return InitAny("AdbcDriverInit", version, driver, error);
}

MOCK_EXPORT AdbcStatusCode MockDriverInitAlt(int version, void* driver, AdbcError* error) {
  return InitAny("MockDriverInitAlt", version, driver, error);
}

MOCK_EXPORT AdbcStatusCode MockDriverInit10(int version, void* driver, AdbcError* error) {
  // Counted before the refusal: a manager that asks for 1.1 and then falls back to 1.0 leaves this
  // count at 2, while "DriverInit" rises by 1.
  Count("MockDriverInit10");
  if (version != ADBC_VERSION_1_0_0)
    return SetError(error, ADBC_STATUS_NOT_IMPLEMENTED, "only ADBC 1.0.0 is supported");
  return InitAny("MockDriverInit10", version, driver, error);
}

MOCK_EXPORT AdbcStatusCode MockDriverInitNoRelease(int version, void* driver, AdbcError* error) {
  AdbcStatusCode status = InitAny("MockDriverInitNoRelease", version, driver, error);
  // Cleared after InitAny has filled it, which gives a table that has no release for the manager
  // to call.
  static_cast<AdbcDriver*>(driver)->release = nullptr;
  return status;
}

MOCK_EXPORT AdbcStatusCode MockDriverInitSparse(int version, void* driver, AdbcError* error) {
  AdbcStatusCode status = InitAny("MockDriverInitSparse", version, driver, error);
  auto* d = static_cast<AdbcDriver*>(driver);
  // These slots are emptied after the normal fill, so the manager has to put its own stubs there.
  d->ConnectionCommit = nullptr;
  d->ConnectionGetTableTypes = nullptr;
  d->StatementPrepare = nullptr;
  d->ConnectionCancel = nullptr;
  return status;
}

MOCK_EXPORT AdbcStatusCode MockDriverInitFails(int version, void* driver, AdbcError* error) {
  // Refuses every version. The status is not NOT_IMPLEMENTED, so it does not invite a second try
  // with 1.0; vendor code 7 and SQLSTATE "HY000" let a test check that both reach the caller.
  return SetError(error, ADBC_STATUS_INVALID_STATE, "mock init refused", 7, "HY000");
}

// Reads the same counters as "mock.calls.<function>" but needs no database or connection, so a
// test can check releases after everything is closed.
MOCK_EXPORT int64_t MockDriverCallCount(const char* name) { return CountOf(name); }

// Counts are shared by all objects in the process, so a test calls this to start from zero. The
// recorded entry point and version are kept.
MOCK_EXPORT void MockDriverResetCounts() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_counts.clear();
}
