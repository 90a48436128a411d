/*
 * Wraps the driver's C databases, connections, statements and result streams in C++ objects with
 * shared state. A statement's state holds its connection's, which holds its database's, which
 * holds the driver, so a parent is released only after its children. Calls go through the driver's
 * function table, with failures converted to Error values and output structs owned from the start.
 * Readers hold the state that produced them, and the stream is released before that hold is
 * dropped. Cancel handles share just a small locked target, which a dying object retires before
 * the driver releases it.
 */
#include <cstring>

#include "adbc/manager.h"
#include "handles.h"

namespace adbc {

namespace internal {

// Waits for a Cancel in progress, which holds the same mutex, and makes later ones do nothing. It
// has to run before the driver releases the object that the target points to.
void Retire(CancelTarget& target) {
  std::lock_guard<std::mutex> lock(target.mutex);
  target.alive = false;
}

DatabaseState::~DatabaseState() {
  // If DatabaseNew never succeeded there is nothing to release. The driver member is destroyed
  // after this body, so the table is still there for the call.
  if (!created) return;
  CallError error;
  table()->DatabaseRelease(&database, error.get());
}

namespace {

struct Unwinding {};

// Releases the connection from a destructor that runs while an exception of
// ours unwinds the stack, caught at once below.
struct ReleaseOnUnwind {
  // A reference, because the guard lives only inside ~ConnectionState, while the state still
  // exists.
  ConnectionState& state;
  // Runs while the Unwinding exception is in flight, so std::uncaught_exceptions() is above zero
  // during the driver's release call.
  ~ReleaseOnUnwind() {
    CallError error;
    state.table()->ConnectionRelease(&state.connection, error.get());
  }
};

// Runs `sql` on the connection, reading its result to the end; whatever
// fails is let go of.
void Settle(ConnectionState& state, const std::string& sql) {
  const AdbcDriver* d = state.table();
  AdbcStatement statement{};
  statement.private_driver = const_cast<AdbcDriver*>(d);
  CallError error;
  // A statement that was not created must not be released, hence the early return.
  if (d->StatementNew(&state.connection, &statement, error.get()) != ADBC_STATUS_OK) return;
  CallError set_error;
  if (d->StatementSetSqlQuery(&statement, sql.c_str(), set_error.get()) == ADBC_STATUS_OK) {
    // The stream is scoped to this block, so it is released before the statement that produced it.
    OwnedArrayStream stream;
    int64_t rows = -1;
    CallError execute_error;
    if (d->StatementExecuteQuery(&statement, stream.get(), &rows, execute_error.get()) == ADBC_STATUS_OK &&
        stream.valid()) {
      // Reads batches until the driver reports an error or hands back an empty array, which is the
      // end of the stream. Each batch is released before the next is requested.
      for (OwnedArray array; stream->get_next(stream.get(), array.get()) == 0 && array.valid();
           array.reset()) {}
    }
  }
  CallError release_error;
  d->StatementRelease(&statement, release_error.get());
}

}  // namespace

ConnectionState::~ConnectionState() {
  // Comes before the settling query and the release, so no cancel from another thread can reach
  // the connection while it goes down.
  Retire(*cancel);
  if (!created) return;
  if (release_while_unwinding) {
    // The query runs before the throw, so only the release itself happens during unwinding.
    Settle(*this, settling_sql);
    try {
      ReleaseOnUnwind release{*this};
      throw Unwinding{};
    } catch (const Unwinding&) {}
    return;
  }
  CallError error;
  table()->ConnectionRelease(&connection, error.get());
}

// Statement and connection are let go in order: the driver releases the statement here, and the
// hold on the connection's state ends with the members afterwards.
StatementState::~StatementState() {
  Retire(*cancel);
  if (created) {
    CallError error;
    table()->StatementRelease(&statement, error.get());
  }
  // The driver is done with any bound structs now; the owners release what
  // it left unreleased.
}

}  // namespace internal

namespace {

using internal::ConnectionState;
using internal::DatabaseState;
using internal::StatementState;
using Status = std::expected<void, Error>;

// The common answer of methods whose handle no longer has a state, so they do not follow a null
// pointer.
std::unexpected<Error> Released(const char* what) {
  return Fail(ADBC_STATUS_INVALID_STATE, std::string(what) + " has been released or moved from");
}

// Text goes to the driver as a C string and would be cut at an embedded NUL: a name "a\0b" would
// arrive as "a". Refusing it keeps the call from acting on a different name.
std::expected<void, Error> CheckText(const std::string& text, const char* what) {
  if (text.find('\0') != std::string::npos)
    return Fail(ADBC_STATUS_INVALID_ARGUMENT, std::string(what) + " contains a NUL byte");
  return {};
}

// Null stands for an absent value, while an empty string stays an empty string. The pointer is
// borrowed, so the optional must live until the call returns.
const char* OptionalText(const std::optional<std::string>& text) {
  return text ? text->c_str() : nullptr;
}

// Calls `fn(error)` and turns a failure into an Error read through `driver`.
template <typename Fn>
Status Call(const AdbcDriver* driver, Fn&& fn) {
  // A fresh struct for each call. If the driver reports success but still left something in it,
  // the destructor releases that.
  CallError error;
  AdbcStatusCode status = fn(error.get());
  if (status != ADBC_STATUS_OK) return std::unexpected(error.Take(status, driver));
  return {};
}

// The four typed setters and getters, the same for all three object kinds.
template <typename Handle>
struct OptionFunctions {
  // The eight pointer types all differ, so a brace list in the wrong order in one of the Functions
  // overloads does not compile.
  AdbcStatusCode (*set_string)(Handle*, const char*, const char*, AdbcError*);
  AdbcStatusCode (*set_bytes)(Handle*, const char*, const uint8_t*, size_t, AdbcError*);
  AdbcStatusCode (*set_int)(Handle*, const char*, int64_t, AdbcError*);
  AdbcStatusCode (*set_double)(Handle*, const char*, double, AdbcError*);
  AdbcStatusCode (*get_string)(Handle*, const char*, char*, size_t*, AdbcError*);
  AdbcStatusCode (*get_bytes)(Handle*, const char*, uint8_t*, size_t*, AdbcError*);
  AdbcStatusCode (*get_int)(Handle*, const char*, int64_t*, AdbcError*);
  AdbcStatusCode (*get_double)(Handle*, const char*, double*, AdbcError*);
};

// The handle parameter only selects the overload for the kind of object; its value is not used.
OptionFunctions<AdbcDatabase> Functions(const AdbcDriver* d, AdbcDatabase*) {
  return {d->DatabaseSetOption,       d->DatabaseSetOptionBytes, d->DatabaseSetOptionInt,
          d->DatabaseSetOptionDouble, d->DatabaseGetOption,      d->DatabaseGetOptionBytes,
          d->DatabaseGetOptionInt,    d->DatabaseGetOptionDouble};
}
OptionFunctions<AdbcConnection> Functions(const AdbcDriver* d, AdbcConnection*) {
  return {d->ConnectionSetOption,       d->ConnectionSetOptionBytes, d->ConnectionSetOptionInt,
          d->ConnectionSetOptionDouble, d->ConnectionGetOption,      d->ConnectionGetOptionBytes,
          d->ConnectionGetOptionInt,    d->ConnectionGetOptionDouble};
}
OptionFunctions<AdbcStatement> Functions(const AdbcDriver* d, AdbcStatement*) {
  return {d->StatementSetOption,       d->StatementSetOptionBytes, d->StatementSetOptionInt,
          d->StatementSetOptionDouble, d->StatementGetOption,      d->StatementGetOptionBytes,
          d->StatementGetOptionInt,    d->StatementGetOptionDouble};
}

template <typename Handle>
Status SetOptionOn(const AdbcDriver* driver, Handle* handle, const std::string& key,
                   const OptionValue& value) {
  // Checks the key alone. SetOptionChecked looks at a string value first, and byte values may
  // contain NULs because they travel with a length.
  if (auto ok = CheckText(key, "option key"); !ok) return ok;
  auto fns = Functions(driver, handle);
  // Picks the setter by the type the variant holds. The last line takes double for granted, so a
  // further alternative in OptionValue needs its own branch here.
  return Call(driver, [&](AdbcError* error) -> AdbcStatusCode {
    if (const auto* text = std::get_if<std::string>(&value))
      return fns.set_string(handle, key.c_str(), text->c_str(), error);
    if (const auto* bytes = std::get_if<std::vector<uint8_t>>(&value))
      return fns.set_bytes(handle, key.c_str(), bytes->data(), bytes->size(), error);
    if (const auto* number = std::get_if<int64_t>(&value))
      return fns.set_int(handle, key.c_str(), *number, error);
    return fns.set_double(handle, key.c_str(), std::get<double>(value), error);
  });
}

// The entry used by the public setters and by both Open functions; a refused value does not reach
// the driver.
template <typename Handle>
Status SetOptionChecked(const AdbcDriver* driver, Handle* handle, const std::string& key,
                        const OptionValue& value) {
  if (const auto* text = std::get_if<std::string>(&value))
    if (auto ok = CheckText(*text, "option value"); !ok) return ok;
  return SetOptionOn(driver, handle, key, value);
}

// GetOption and GetOptionBytes: ask with a buffer; a driver reporting a
// larger length is asked again with a buffer of that length.
template <typename Handle, typename Byte, typename Getter>
Result<std::vector<Byte>> GetBuffer(const AdbcDriver* driver, Handle* handle,
                                    const std::string& key, Getter getter) {
  if (auto ok = CheckText(key, "option key"); !ok) return std::unexpected(ok.error());
  // Most calls are meant to fit at once. A value of 1000 bytes reports length 1000 on the first
  // call, which exceeds 256, so the buffer grows to 1000 and the second call fills it.
  std::vector<Byte> buffer(256);
  // The value can grow between two calls, so one retry may not be enough. Four attempts bound the
  // loop against a driver whose reported length keeps growing.
  for (int attempt = 0; attempt < 4; ++attempt) {
    // An in-and-out argument: the buffer's capacity on the way in, the value's length on the way
    // out. It has to be set again for each attempt.
    size_t length = buffer.size();
    auto status = Call(driver, [&](AdbcError* error) {
      return getter(handle, key.c_str(), buffer.data(), &length, error);
    });
    if (!status) return std::unexpected(status.error());
    if (length <= buffer.size()) {
      // Cuts the buffer to what the driver wrote; a length of zero gives an empty result.
      buffer.resize(length);
      return buffer;
    }
    buffer.assign(length, Byte{});
  }
  return Fail(ADBC_STATUS_INTERNAL, "option " + key + " kept changing its length");
}

template <typename Handle>
Result<std::string> GetStringOn(const AdbcDriver* driver, Handle* handle, const std::string& key) {
  auto buffer = GetBuffer<Handle, char>(driver, handle, key, Functions(driver, handle).get_string);
  if (!buffer) return std::unexpected(buffer.error());
  // The reported length counts the terminating NUL.
  std::string text(buffer->data(), buffer->size());
  // Drops one NUL if it is there: "abc" reported with length 4 becomes three characters. A driver
  // that leaves the NUL out of its count loses nothing.
  if (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

template <typename Handle>
Result<std::vector<uint8_t>> GetBytesOn(const AdbcDriver* driver, Handle* handle, const std::string& key) {
  return GetBuffer<Handle, uint8_t>(driver, handle, key, Functions(driver, handle).get_bytes);
}

template <typename Handle>
Result<int64_t> GetIntOn(const AdbcDriver* driver, Handle* handle, const std::string& key) {
  if (auto ok = CheckText(key, "option key"); !ok) return std::unexpected(ok.error());
  int64_t value = 0;
  // The getter writes straight into value, which is returned only when the call succeeded.
  auto status = Call(driver, [&](AdbcError* error) {
    return Functions(driver, handle).get_int(handle, key.c_str(), &value, error);
  });
  if (!status) return std::unexpected(status.error());
  return value;
}

template <typename Handle>
Result<double> GetDoubleOn(const AdbcDriver* driver, Handle* handle, const std::string& key) {
  if (auto ok = CheckText(key, "option key"); !ok) return std::unexpected(ok.error());
  double value = 0;
  auto status = Call(driver, [&](AdbcError* error) {
    return Functions(driver, handle).get_double(handle, key.c_str(), &value, error);
  });
  if (!status) return std::unexpected(status.error());
  return value;
}

// Wraps a stream filled by a driver call as a reader.
template <typename Fn>
Result<BatchReader> StreamCall(const AdbcDriver* driver, std::shared_ptr<void> keepalive, Fn&& fn) {
  // Owned before the call, so a stream that the driver filled is released even if the call then
  // reports failure.
  OwnedArrayStream stream;
  auto status = Call(driver, [&](AdbcError* error) { return fn(stream.get(), error); });
  if (!status) return std::unexpected(status.error());
  // Checked separately because a success status does not prove that the struct was filled.
  if (!stream.valid())
    return Fail(ADBC_STATUS_INTERNAL, "driver reported success but returned no stream");
  // The keepalive goes into the reader, which keeps the producing connection or statement alive
  // while batches are still being read.
  return BatchReader::Make(stream.get(), std::move(keepalive), driver);
}

template <typename Fn>
Result<OwnedSchema> SchemaCall(const AdbcDriver* driver, Fn&& fn) {
  // Works like StreamCall, but the schema is returned without a keepalive.
  OwnedSchema schema;
  auto status = Call(driver, [&](AdbcError* error) { return fn(schema.get(), error); });
  if (!status) return std::unexpected(status.error());
  if (!schema.valid())
    return Fail(ADBC_STATUS_INTERNAL, "driver reported success but returned no schema");
  return schema;
}

}  // namespace

// --- CancelHandle --------------------------------------------------------------

std::expected<void, Error> CancelHandle::Cancel() const {
  // An empty handle or a retired target counts as success: there is nothing left to cancel.
  if (target_ == nullptr) return {};
  // Held across the driver call. Retire needs the same mutex, so the object cannot be released
  // while the driver is cancelling it.
  std::lock_guard<std::mutex> lock(target_->mutex);
  if (!target_->alive) return {};
  const AdbcDriver* driver = target_->driver;
  return Call(driver, [&](AdbcError* error) {
    // A target belongs to either a statement or a connection; the statement pointer being set
    // decides which function is called.
    return target_->statement != nullptr ? driver->StatementCancel(target_->statement, error)
                                         : driver->ConnectionCancel(target_->connection, error);
  });
}

// --- BatchReader -----------------------------------------------------------------

Result<BatchReader> BatchReader::Make(ArrowArrayStream* stream, std::shared_ptr<void> keepalive,
                                      const AdbcDriver* driver) {
  // The reader takes the stream first, so that on any failure below its destructor releases it.
  BatchReader reader;
  reader.stream_ = OwnedArrayStream(stream);
  reader.keepalive_ = std::move(keepalive);
  reader.driver_ = driver;
  if (!reader.stream_.valid() || reader.stream_->get_schema == nullptr)
    return Fail(ADBC_STATUS_INTERNAL, "C Data interface error: stream is released");
  int code = reader.stream_->get_schema(reader.stream_.get(), reader.schema_.get());
  // A zero code with an empty schema is a failure too, since the later import needs a schema.
  if (code != 0 || !reader.schema_.valid()) {
    const char* last = reader.stream_->get_last_error != nullptr
                           ? reader.stream_->get_last_error(reader.stream_.get())
                           : nullptr;
    const std::string failed = "get_schema failed with error " + std::to_string(code);
    // The driver's text is copied here, while the stream that owns it is still open. The numbered
    // text replaces a message that is missing or is only a trace.
    std::string message = last != nullptr ? WithoutNativeTrace(last, failed) : failed;
    return Fail(ADBC_STATUS_INTERNAL, arrow::Error::CData(message).ToString());
  }
  // The driver's schema is imported (and so released); c_schema() shows the
  // same schema exported again.
  auto imported = arrow::ImportSchema(reader.schema_.get());
  if (!imported) return Fail(ADBC_STATUS_INTERNAL, imported.error().ToString());
  if (auto ok = arrow::ExportSchema(**imported, reader.schema_.get()); !ok)
    return Fail(ADBC_STATUS_INTERNAL, ok.error().ToString());
  // Kept for Next, which needs the schema to import each batch.
  reader.arrow_schema_ = std::move(*imported);
  return reader;
}

BatchReader& BatchReader::operator=(BatchReader&& other) noexcept {
  // Assigning a reader to itself must not run Close, which would throw away the stream it is about
  // to keep.
  if (this != &other) {
    // Closes the old stream before any member is replaced. Plain member assignment leaves the old
    // stream's order against its keepalive to the sequence of the lines below.
    Close();
    stream_ = std::move(other.stream_);
    schema_ = std::move(other.schema_);
    arrow_schema_ = std::move(other.arrow_schema_);
    keepalive_ = std::move(other.keepalive_);
    driver_ = other.driver_;
    finished_ = other.finished_;
  }
  return *this;
}

BatchReader::~BatchReader() { Close(); }

void BatchReader::Close() {
  // The stream goes before the object that produced it.
  stream_.reset();
  schema_.reset();
  // Dropping the keepalive may be what finally releases the connection or statement, if no other
  // owner is left.
  keepalive_.reset();
}

// Has three outcomes: true with a batch in out, false at the end, or an error. A closed reader
// gives an error even if it had reached the end before, because the stream is tested first.
arrow::Result<bool> BatchReader::NextCArray(OwnedArray* out) {
  out->reset();
  if (!stream_.valid()) return arrow::Fail(arrow::Error::CData("stream is released"));
  if (finished_) return false;
  int code = stream_->get_next(stream_.get(), out->get());
  if (code != 0) {
    // A failed call may have left something in the array, so it is emptied before the caller can
    // look at it.
    out->reset();
    const char* last = stream_->get_last_error != nullptr ? stream_->get_last_error(stream_.get())
                                                          : nullptr;
    const std::string failed = "get_next failed with error " + std::to_string(code);
    return arrow::Fail(arrow::Error::CData(last != nullptr ? WithoutNativeTrace(last, failed) : failed));
  }
  if (!out->valid()) {
    // Remembers the end, so that further calls return false without asking the driver again.
    finished_ = true;
    return false;
  }
  return true;
}

arrow::Result<arrow::RecordBatchPtr> BatchReader::Next() {
  OwnedArray array;
  ARROW_ASSIGN_OR_RETURN(bool more, NextCArray(&array));
  // A null batch means the end of the stream and is not an error.
  if (!more) return arrow::RecordBatchPtr();
  return arrow::ImportRecordBatch(array.get(), arrow_schema_);
}

// Only the stream struct moves out. The keepalive stays in this reader, so whoever uses the moved
// stream has to see to it that the producing object lives on.
void BatchReader::MoveStreamTo(ArrowArrayStream* out) { stream_.MoveTo(out); }

// Takes the schema by value, so whatever the import does not consume is released when the function
// returns.
Result<arrow::SchemaPtr> ToArrowSchema(OwnedSchema schema) {
  auto imported = arrow::ImportSchema(schema.get());
  if (!imported) return Fail(ADBC_STATUS_INTERNAL, imported.error().ToString());
  return std::move(*imported);
}

// --- Database --------------------------------------------------------------------

Result<Database> Database::Open(std::shared_ptr<Driver> driver, std::span<const Option> options) {
  if (driver == nullptr) return Fail(ADBC_STATUS_INVALID_ARGUMENT, "driver is null");
  // The driver is given pointers into this state. On the heap they stay the same when the Database
  // object itself is moved.
  auto state = std::make_shared<DatabaseState>();
  state->driver = std::move(driver);
  const AdbcDriver* d = state->table();
  state->database.private_driver = const_cast<AdbcDriver*>(d);
  if (auto ok = Call(d, [&](AdbcError* e) { return d->DatabaseNew(&state->database, e); }); !ok)
    return std::unexpected(ok.error());
  // Set right after DatabaseNew succeeds and before the options, so that a failing option or
  // DatabaseInit still leads to DatabaseRelease in the destructor.
  state->created = true;
  // Set a second time in case DatabaseNew rewrote the whole struct and dropped the pointer.
  state->database.private_driver = const_cast<AdbcDriver*>(d);
  // Options go in between New and Init, in the order given; the first one that fails ends the
  // opening.
  for (const auto& [key, value] : options)
    if (auto ok = SetOptionChecked(d, &state->database, key, value); !ok)
      return std::unexpected(ok.error());
  if (auto ok = Call(d, [&](AdbcError* e) { return d->DatabaseInit(&state->database, e); }); !ok)
    return std::unexpected(ok.error());
  return Database(std::move(state));
}

Database::~Database() = default;

void Database::HoldUntilReleased(std::shared_ptr<void> held) {
  // The object is kept by the shared state, so it lasts as long as the last Database, connection,
  // statement or reader that holds this state. A second call replaces the earlier object, and a
  // released Database ignores the call.
  if (state_) state_->held_until_released = std::move(held);
}

// Does not keep the database open. After a move the state is null, and Lock then gives nullopt.
WeakDatabase Database::Watch() const { return WeakDatabase(state_); }

std::optional<Database> WeakDatabase::Lock() const {
  // Taking a strong reference in one step means the state cannot disappear between the test and
  // its use.
  auto state = state_.lock();
  if (!state) return std::nullopt;
  return Database(std::move(state));
}

const std::shared_ptr<Driver>& Database::driver() const {
  // Gives the returned reference something to point at when there is no state.
  static const std::shared_ptr<Driver> none;
  return state_ ? state_->driver : none;
}

Status Database::SetOption(const std::string& key, const OptionValue& value) {
  // Like the other calls on a handle, this fails with INVALID_STATE after a move instead of
  // reaching the driver.
  if (!state_) return Released("database");
  return SetOptionChecked(state_->table(), &state_->database, key, value);
}
Result<std::string> Database::GetOption(const std::string& key) {
  if (!state_) return Released("database");
  return GetStringOn(state_->table(), &state_->database, key);
}
Result<std::vector<uint8_t>> Database::GetOptionBytes(const std::string& key) {
  if (!state_) return Released("database");
  return GetBytesOn(state_->table(), &state_->database, key);
}
Result<int64_t> Database::GetOptionInt(const std::string& key) {
  if (!state_) return Released("database");
  return GetIntOn(state_->table(), &state_->database, key);
}
Result<double> Database::GetOptionDouble(const std::string& key) {
  if (!state_) return Released("database");
  return GetDoubleOn(state_->table(), &state_->database, key);
}

// --- Connection --------------------------------------------------------------------

Result<Connection> Connection::Open(const Database& database, std::span<const Option> options) {
  if (!database.state_) return Released("database");
  auto state = std::make_shared<ConnectionState>();
  // The connection shares the database's state, so the caller may drop its Database while the
  // connection is in use.
  state->database = database.state_;
  const AdbcDriver* d = state->table();
  state->connection.private_driver = const_cast<AdbcDriver*>(d);
  if (auto ok = Call(d, [&](AdbcError* e) { return d->ConnectionNew(&state->connection, e); }); !ok)
    return std::unexpected(ok.error());
  // From here on an early return releases the connection through ~ConnectionState, even if
  // ConnectionInit has not run.
  state->created = true;
  // Restored after ConnectionNew for the same reason as in Database::Open.
  state->connection.private_driver = const_cast<AdbcDriver*>(d);
  for (const auto& [key, value] : options)
    if (auto ok = SetOptionChecked(d, &state->connection, key, value); !ok)
      return std::unexpected(ok.error());
  if (auto ok = Call(d,
                     [&](AdbcError* e) {
                       return d->ConnectionInit(&state->connection, &state->database->database, e);
                     });
      !ok)
    return std::unexpected(ok.error());
  // The cancel target is filled last, when the connection is ready for use. Its pointer leads into
  // the state, whose destructor retires the target first.
  state->cancel->driver = d;
  state->cancel->connection = &state->connection;
  return Connection(std::move(state));
}

Connection::~Connection() = default;

// Only records the wish; ~ConnectionState acts on it. That may be later than the end of this
// Connection, because statements and readers share the state.
void Connection::ReleaseWhileUnwinding(std::string settling_sql) {
  if (!state_) return;
  state_->release_while_unwinding = true;
  state_->settling_sql = std::move(settling_sql);
}

const std::shared_ptr<Driver>& Connection::driver() const {
  static const std::shared_ptr<Driver> none;
  return state_ ? state_->database->driver : none;
}

Result<Statement> Connection::NewStatement() {
  if (!state_) return Released("connection");
  auto state = std::make_shared<StatementState>();
  // The statement holds the connection's state, so the driver's connection is released after the
  // statement even if the Connection object goes first.
  state->connection = state_;
  const AdbcDriver* d = state->table();
  state->statement.private_driver = const_cast<AdbcDriver*>(d);
  if (auto ok = Call(
          d, [&](AdbcError* e) { return d->StatementNew(&state_->connection, &state->statement, e); });
      !ok)
    return std::unexpected(ok.error());
  state->created = true;
  state->statement.private_driver = const_cast<AdbcDriver*>(d);
  state->cancel->driver = d;
  // Setting the statement pointer makes CancelHandle::Cancel choose StatementCancel over
  // ConnectionCancel.
  state->cancel->statement = &state->statement;
  return Statement(std::move(state));
}

CancelHandle Connection::cancel_handle() const {
  // The handle shares the cancel target and not the state, so holding one does not keep the
  // connection open.
  return state_ ? CancelHandle(state_->cancel) : CancelHandle();
}

Status Connection::SetOption(const std::string& key, const OptionValue& value) {
  if (!state_) return Released("connection");
  return SetOptionChecked(state_->table(), &state_->connection, key, value);
}
Result<std::string> Connection::GetOption(const std::string& key) {
  if (!state_) return Released("connection");
  return GetStringOn(state_->table(), &state_->connection, key);
}
Result<std::vector<uint8_t>> Connection::GetOptionBytes(const std::string& key) {
  if (!state_) return Released("connection");
  return GetBytesOn(state_->table(), &state_->connection, key);
}
Result<int64_t> Connection::GetOptionInt(const std::string& key) {
  if (!state_) return Released("connection");
  return GetIntOn(state_->table(), &state_->connection, key);
}
Result<double> Connection::GetOptionDouble(const std::string& key) {
  if (!state_) return Released("connection");
  return GetDoubleOn(state_->table(), &state_->connection, key);
}

Result<BatchReader> Connection::GetInfo(std::optional<std::span<const uint32_t>> codes) {
  if (!state_) return Released("connection");
  const AdbcDriver* d = state_->table();
  return StreamCall(d, state_, [&](ArrowArrayStream* out, AdbcError* e) {
    // Without codes the driver gets a null pointer and a count of zero, which asks for all the
    // info it has.
    return d->ConnectionGetInfo(&state_->connection, codes ? codes->data() : nullptr,
                                codes ? codes->size() : 0, out, e);
  });
}

Result<BatchReader> Connection::GetObjects(int depth, const std::optional<std::string>& catalog,
                                           const std::optional<std::string>& db_schema,
                                           const std::optional<std::string>& table_name,
                                           const std::optional<std::vector<std::string>>& table_types,
                                           const std::optional<std::string>& column_name) {
  if (!state_) return Released("connection");
  // The filters are checked before anything is built, and absent ones are skipped. They reach the
  // driver as null, which means no restriction.
  for (const auto* text : {&catalog, &db_schema, &table_name, &column_name})
    if (*text)
      if (auto ok = CheckText(**text, "filter"); !ok) return std::unexpected(ok.error());
  // The driver expects a list of C strings ended by null, so {"TABLE", "VIEW"} becomes three
  // pointers. An absent list is passed as null, while an empty one is a list with only its end
  // mark.
  std::vector<const char*> types;
  if (table_types) {
    for (const auto& type : *table_types) {
      if (auto ok = CheckText(type, "table type"); !ok) return std::unexpected(ok.error());
      // The pointers are borrowed from table_types, which outlives the call below.
      types.push_back(type.c_str());
    }
    types.push_back(nullptr);
  }
  const AdbcDriver* d = state_->table();
  return StreamCall(d, state_, [&](ArrowArrayStream* out, AdbcError* e) {
    return d->ConnectionGetObjects(&state_->connection, depth, OptionalText(catalog),
                                   OptionalText(db_schema), OptionalText(table_name),
                                   table_types ? types.data() : nullptr, OptionalText(column_name),
                                   out, e);
  });
}

Result<OwnedSchema> Connection::GetTableSchema(const std::optional<std::string>& catalog,
                                               const std::optional<std::string>& db_schema,
                                               const std::string& table_name) {
  if (!state_) return Released("connection");
  for (const auto* text : {&catalog, &db_schema})
    if (*text)
      if (auto ok = CheckText(**text, "name"); !ok) return std::unexpected(ok.error());
  // The table name is required here, so it is checked without a test for absence.
  if (auto ok = CheckText(table_name, "table name"); !ok) return std::unexpected(ok.error());
  const AdbcDriver* d = state_->table();
  return SchemaCall(d, [&](ArrowSchema* out, AdbcError* e) {
    return d->ConnectionGetTableSchema(&state_->connection, OptionalText(catalog),
                                       OptionalText(db_schema), table_name.c_str(), out, e);
  });
}

Result<BatchReader> Connection::GetTableTypes() {
  if (!state_) return Released("connection");
  const AdbcDriver* d = state_->table();
  return StreamCall(d, state_, [&](ArrowArrayStream* out, AdbcError* e) {
    return d->ConnectionGetTableTypes(&state_->connection, out, e);
  });
}

Result<BatchReader> Connection::GetStatisticNames() {
  if (!state_) return Released("connection");
  const AdbcDriver* d = state_->table();
  return StreamCall(d, state_, [&](ArrowArrayStream* out, AdbcError* e) {
    return d->ConnectionGetStatisticNames(&state_->connection, out, e);
  });
}

Result<BatchReader> Connection::GetStatistics(const std::optional<std::string>& catalog,
                                              const std::optional<std::string>& db_schema,
                                              const std::optional<std::string>& table_name,
                                              bool approximate) {
  if (!state_) return Released("connection");
  for (const auto* text : {&catalog, &db_schema, &table_name})
    if (*text)
      if (auto ok = CheckText(**text, "name"); !ok) return std::unexpected(ok.error());
  const AdbcDriver* d = state_->table();
  return StreamCall(d, state_, [&](ArrowArrayStream* out, AdbcError* e) {
    // The C function takes a number for the flag, so the bool is passed as 1 or 0.
    return d->ConnectionGetStatistics(&state_->connection, OptionalText(catalog),
                                      OptionalText(db_schema), OptionalText(table_name),
                                      approximate ? 1 : 0, out, e);
  });
}

Status Connection::Commit() {
  if (!state_) return Released("connection");
  const AdbcDriver* d = state_->table();
  return Call(d, [&](AdbcError* e) { return d->ConnectionCommit(&state_->connection, e); });
}

Status Connection::Rollback() {
  if (!state_) return Released("connection");
  const AdbcDriver* d = state_->table();
  return Call(d, [&](AdbcError* e) { return d->ConnectionRollback(&state_->connection, e); });
}

Result<BatchReader> Connection::ReadPartition(std::span<const uint8_t> partition) {
  if (!state_) return Released("connection");
  const AdbcDriver* d = state_->table();
  return StreamCall(d, state_, [&](ArrowArrayStream* out, AdbcError* e) {
    // The partition is opaque bytes with a length, as Statement::ExecutePartitions returns them,
    // so it needs no check for NULs.
    return d->ConnectionReadPartition(&state_->connection, partition.data(), partition.size(), out, e);
  });
}

// --- Statement ---------------------------------------------------------------------

Statement::~Statement() = default;

CancelHandle Statement::cancel_handle() const {
  return state_ ? CancelHandle(state_->cancel) : CancelHandle();
}

Status Statement::SetOption(const std::string& key, const OptionValue& value) {
  if (!state_) return Released("statement");
  return SetOptionChecked(state_->table(), &state_->statement, key, value);
}
Result<std::string> Statement::GetOption(const std::string& key) {
  if (!state_) return Released("statement");
  return GetStringOn(state_->table(), &state_->statement, key);
}
Result<std::vector<uint8_t>> Statement::GetOptionBytes(const std::string& key) {
  if (!state_) return Released("statement");
  return GetBytesOn(state_->table(), &state_->statement, key);
}
Result<int64_t> Statement::GetOptionInt(const std::string& key) {
  if (!state_) return Released("statement");
  return GetIntOn(state_->table(), &state_->statement, key);
}
Result<double> Statement::GetOptionDouble(const std::string& key) {
  if (!state_) return Released("statement");
  return GetDoubleOn(state_->table(), &state_->statement, key);
}

Status Statement::Bind(OwnedArray values, OwnedSchema schema) {
  if (!state_) return Released("statement");
  // Each struct gets its own heap allocation because the driver may keep the pointer. Moving the
  // unique_ptr into the state's list leaves that address unchanged.
  auto array = std::make_unique<OwnedArray>(std::move(values));
  auto array_schema = std::make_unique<OwnedSchema>(std::move(schema));
  const AdbcDriver* d = state_->table();
  auto status = Call(d, [&](AdbcError* e) {
    return d->StatementBind(&state_->statement, array->get(), array_schema->get(), e);
  });
  // A driver that accepted the structs without moving them may still read
  // them: keep them until the statement goes. After a failure they are ours.
  if (status && array->valid()) state_->bound_arrays.push_back(std::move(array));
  // Array and schema are tested one by one, since a driver may take over one and leave the other.
  // What it took is no longer valid here and is not kept.
  if (status && array_schema->valid()) state_->bound_schemas.push_back(std::move(array_schema));
  return status;
}

Status Statement::BindStream(OwnedArrayStream stream) {
  if (!state_) return Released("statement");
  auto owned = std::make_unique<OwnedArrayStream>(std::move(stream));
  const AdbcDriver* d = state_->table();
  auto status = Call(
      d, [&](AdbcError* e) { return d->StatementBindStream(&state_->statement, owned->get(), e); });
  // Kept under the same rule as in Bind: the driver may read the stream as late as execution.
  if (status && owned->valid()) state_->bound_streams.push_back(std::move(owned));
  return status;
}

Status Statement::Bind(const arrow::RecordBatch& batch) {
  // Tested before the export, so a released statement costs no conversion work.
  if (!state_) return Released("statement");
  OwnedArray array;
  OwnedSchema schema;
  if (auto ok = arrow::ExportRecordBatch(batch, array.get(), schema.get()); !ok)
    return Fail(ADBC_STATUS_INTERNAL, ok.error().ToString());
  // The exported structs go through the other Bind, which decides how long they are kept.
  return Bind(std::move(array), std::move(schema));
}

Status Statement::BindStream(arrow::SchemaPtr schema, arrow::RecordBatchSource source) {
  if (!state_) return Released("statement");
  OwnedArrayStream stream;
  if (auto ok = arrow::ExportRecordBatchStream(std::move(schema), std::move(source), stream.get()); !ok)
    return Fail(ADBC_STATUS_INTERNAL, ok.error().ToString());
  // Hands over to the other BindStream, so both ways of binding a stream follow the same ownership
  // rule.
  return BindStream(std::move(stream));
}

Status Statement::SetSqlQuery(const std::string& query) {
  if (!state_) return Released("statement");
  // A query cut at a NUL could still be valid SQL with another meaning, so it is refused rather
  // than shortened.
  if (auto ok = CheckText(query, "SQL query"); !ok) return ok;
  const AdbcDriver* d = state_->table();
  return Call(
      d, [&](AdbcError* e) { return d->StatementSetSqlQuery(&state_->statement, query.c_str(), e); });
}

Status Statement::SetSubstraitPlan(std::span<const uint8_t> plan) {
  if (!state_) return Released("statement");
  const AdbcDriver* d = state_->table();
  return Call(d, [&](AdbcError* e) {
    // A plan is binary and passed with its size, so zero bytes in it do no harm.
    return d->StatementSetSubstraitPlan(&state_->statement, plan.data(), plan.size(), e);
  });
}

Status Statement::Prepare() {
  if (!state_) return Released("statement");
  const AdbcDriver* d = state_->table();
  return Call(d, [&](AdbcError* e) { return d->StatementPrepare(&state_->statement, e); });
}

Result<QueryOutput> Statement::ExecuteQuery() {
  if (!state_) return Released("statement");
  const AdbcDriver* d = state_->table();
  // The value -1 means that the count is unknown and remains if the driver does not write one.
  int64_t rows_affected = -1;
  // The statement's state is the keepalive, so the returned reader goes on working after the
  // Statement object is gone.
  auto reader = StreamCall(d, state_, [&](ArrowArrayStream* out, AdbcError* e) {
    return d->StatementExecuteQuery(&state_->statement, out, &rows_affected, e);
  });
  if (!reader) return std::unexpected(reader.error());
  return QueryOutput{std::move(*reader), rows_affected};
}

Result<int64_t> Statement::ExecuteUpdate() {
  if (!state_) return Released("statement");
  const AdbcDriver* d = state_->table();
  int64_t rows_affected = -1;
  auto status = Call(d, [&](AdbcError* e) {
    // A null stream tells the driver that no result set is wanted, only the row count.
    return d->StatementExecuteQuery(&state_->statement, nullptr, &rows_affected, e);
  });
  if (!status) return std::unexpected(status.error());
  return rows_affected;
}

Result<OwnedSchema> Statement::ExecuteSchema() {
  if (!state_) return Released("statement");
  const AdbcDriver* d = state_->table();
  return SchemaCall(d, [&](ArrowSchema* out, AdbcError* e) {
    return d->StatementExecuteSchema(&state_->statement, out, e);
  });
}

Result<PartitionedOutput> Statement::ExecutePartitions() {
  if (!state_) return Released("statement");
  const AdbcDriver* d = state_->table();
  OwnedSchema schema;
  AdbcPartitions partitions;
  // Zeroed so that a null release after the call shows that the driver filled nothing in.
  std::memset(&partitions, 0, sizeof(partitions));
  int64_t rows_affected = -1;
  auto status = Call(d, [&](AdbcError* e) {
    return d->StatementExecutePartitions(&state_->statement, schema.get(), &partitions,
                                         &rows_affected, e);
  });
  PartitionedOutput output{OwnedSchema(), {}, rows_affected};
  // Copies the partitions while the driver still owns them: lengths 3 and 5 give two vectors of 3
  // and 5 bytes. After a failure the struct's counts and pointers are not read.
  if (status) {
    output.partitions.reserve(partitions.num_partitions);
    for (size_t i = 0; i < partitions.num_partitions; ++i) {
      const uint8_t* bytes = partitions.partitions[i];
      size_t length = partitions.partition_lengths[i];
      output.partitions.emplace_back(bytes, bytes + length);
    }
  }
  // Runs after the copy and before the returns below, so the driver's memory is freed on success
  // and failure alike.
  if (partitions.release != nullptr) partitions.release(&partitions);
  if (!status) return std::unexpected(status.error());
  if (!schema.valid())
    return Fail(ADBC_STATUS_INTERNAL, "driver reported success but returned no schema");
  // Moved in last, once it is known to be valid; until then the local owner releases it on an
  // early return.
  output.schema = std::move(schema);
  return output;
}

Result<OwnedSchema> Statement::GetParameterSchema() {
  if (!state_) return Released("statement");
  const AdbcDriver* d = state_->table();
  // Depends on what the driver can tell about the parameters; a driver without this function
  // answers through its stub with NOT_IMPLEMENTED.
  return SchemaCall(d, [&](ArrowSchema* out, AdbcError* e) {
    return d->StatementGetParameterSchema(&state_->statement, out, e);
  });
}

}  // namespace adbc
