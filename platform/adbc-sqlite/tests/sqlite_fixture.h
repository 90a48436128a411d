// Test fixture: loads the built driver library the way a driver manager
// does (dlopen + entry point) and calls it only through its function table.
#pragma once

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adbc/adbc.h"

namespace adbc_sqlite_test {

// The driver library, loaded once per process.
inline AdbcDriverInitFunc EntryPoint(const char* name = "AdbcDriverSqliteInit") {
  // The static is initialised once, at the first call, and the handle is not closed, so function
  // pointers taken from the library stay valid until the process ends.
  static void* handle = dlopen(ADBC_SQLITE_DRIVER_PATH, RTLD_NOW | RTLD_LOCAL);
  // A null result covers both a library that does not load and a name it lacks; dlerror then holds
  // the reason, which LoadDriver prints.
  if (handle == nullptr) return nullptr;
  return reinterpret_cast<AdbcDriverInitFunc>(dlsym(handle, name));
}

// An AdbcError that releases itself.
struct Error {
  AdbcError e = ADBC_ERROR_INIT;
  ~Error() { Reset(); }
  // Call this before reusing an Error whose content matters. The fresh initial value also keeps
  // the destructor from releasing the same message twice.
  void Reset() {
    if (e.release) e.release(&e);
    e = ADBC_ERROR_INIT;
  }
  // Lets &err be passed straight to the C functions. Pass the object itself by reference: a copy
  // would carry the same release callback and run it a second time.
  AdbcError* operator&() { return &e; }
  std::string message() const { return e.message ? e.message : ""; }
  // The field has five characters and no terminator.
  std::string sqlstate() const { return std::string(e.sqlstate, 5); }
};

// One decoded batch column, every value as text ("<null>" for nulls).
struct Column {
  std::string name;
  std::string format;
  std::vector<std::string> values;
};

// Decodes the value at `i` of a flat array of `format` as text.
inline std::string ValueText(const ArrowArray* a, const char* format, int64_t i) {
  // The offset counts for the validity bits as well as for the values, so it is added before
  // either is read.
  i += a->offset;
  const std::string f = format;
  // An array of the null type has no buffers, so it must be answered before buffers[0] is touched.
  if (f == "n") return "<null>";
  const uint8_t* validity = static_cast<const uint8_t*>(a->buffers[0]);
  // A missing bitmap means no nulls. Bits run from the lowest up: for i = 10 the test looks at
  // byte 1, bit 2, and a set bit means valid.
  if (validity && !(validity[i / 8] & (1 << (i % 8)))) return "<null>";
  // The argument serves only to choose the type. The copy avoids reading through a cast pointer
  // that may not be aligned.
  auto fixed = [&](auto tag) {
    decltype(tag) v;
    std::memcpy(&v, static_cast<const uint8_t*>(a->buffers[1]) + i * sizeof(v), sizeof(v));
    return v;
  };
  if (f == "l") return std::to_string(fixed(int64_t{}));
  if (f == "i") return std::to_string(fixed(int32_t{}));
  if (f == "I") return std::to_string(fixed(uint32_t{}));
  if (f == "s") return std::to_string(fixed(int16_t{}));
  if (f == "g") {
    char buf[64];
    // Seventeen digits tell any two doubles apart, so expected texts must use that form: 0.1 reads
    // as 0.10000000000000001.
    snprintf(buf, sizeof buf, "%.17g", fixed(double{}));
    return buf;
  }
  if (f == "b") {
    const uint8_t* bits = static_cast<const uint8_t*>(a->buffers[1]);
    return (bits[i / 8] >> (i % 8)) & 1 ? "true" : "false";
  }
  if (f == "u" || f == "z") {
    // There is one more offset than there are values. For "a" and "bcd" the offsets are 0, 1, 4,
    // so value 1 starts at 1 and is 4 - 1 = 3 bytes long.
    const int32_t* off = static_cast<const int32_t*>(a->buffers[1]);
    return std::string(static_cast<const char*>(a->buffers[2]) + off[i],
                       static_cast<size_t>(off[i + 1] - off[i]));
  }
  // A format not handled above gives a visible text, so a comparison fails with the format's name
  // in it.
  return "<format " + f + ">";
}

// A fully read result: the schema's columns and each batch's length.
struct Result {
  std::vector<Column> columns;
  std::vector<int64_t> batch_lengths;
  // Counts from the batch lengths, so it also holds for a result without columns: batches of 2 and
  // 1 give 3.
  int64_t rows() const {
    int64_t n = 0;
    for (int64_t l : batch_lengths) n += l;
    return n;
  }
  const Column& col(size_t i) const { return columns.at(i); }
};

// Reads a stream of flat columns to its end and releases it. Returns the
// errno of a failed get_next in *rc (0 on success).
inline Result ReadAll(ArrowArrayStream* stream, int* rc = nullptr) {
  Result r;
  ArrowSchema schema;
  int status = stream->get_schema(stream, &schema);
  EXPECT_EQ(status, 0);
  if (status == 0) {
    for (int64_t c = 0; c < schema.n_children; ++c) {
      // Name and format are copied into strings here because the schema that owns them is released
      // right after the loop.
      r.columns.push_back({schema.children[c]->name, schema.children[c]->format, {}});
    }
    schema.release(&schema);
  }
  if (rc) *rc = 0;
  while (true) {
    ArrowArray batch;
    status = stream->get_next(stream, &batch);
    // A failed get_next delivers no batch, so there is none to release; the stream itself is still
    // released below. Without rc the failure counts against the test.
    if (status != 0) {
      if (rc)
        *rc = status;
      else
        ADD_FAILURE() << "get_next failed: " << stream->get_last_error(stream);
      break;
    }
    // The stream interface marks its end by success with a released, empty array.
    if (batch.release == nullptr) break;
    r.batch_lengths.push_back(batch.length);
    for (int64_t c = 0; c < batch.n_children; ++c) {
      for (int64_t i = 0; i < batch.length; ++i) {
        r.columns[c].values.push_back(ValueText(batch.children[c], r.columns[c].format.c_str(), i));
      }
    }
    batch.release(&batch);
  }
  stream->release(stream);
  return r;
}

// Owned struct batch for binding: columns of int64 / utf8 / double values
// built from text ("<null>" for null).
class BindBatch {
 public:
  BindBatch& AddInt64(std::string name, std::vector<std::optional<int64_t>> v) {
    Col c;
    c.name = std::move(name);
    c.format = "l";
    for (auto& x : v) {
      c.valid.push_back(x.has_value());
      // A null still takes up eight bytes, as zero, so that later rows stay at their index times
      // 8; the validity bit is what marks it.
      int64_t val = x.value_or(0);
      AppendBytes(c.values, &val, 8);
    }
    cols_.push_back(std::move(c));
    return *this;
  }
  BindBatch& AddUInt64(std::string name, std::vector<uint64_t> v) {
    Col c;
    c.name = std::move(name);
    c.format = "L";
    for (uint64_t x : v) {
      c.valid.push_back(true);
      AppendBytes(c.values, &x, 8);
    }
    cols_.push_back(std::move(c));
    return *this;
  }
  BindBatch& AddUtf8(std::string name, std::vector<std::optional<std::string>> v) {
    Col c;
    c.name = std::move(name);
    c.format = "u";
    int32_t off = 0;
    // The offsets start with a 0 before the first row. For "ab", null, "c" they become 0, 2, 2, 3
    // over the data "abc": the null repeats the offset before it.
    AppendBytes(c.values, &off, 4);
    for (auto& x : v) {
      c.valid.push_back(x.has_value());
      if (x) c.data.insert(c.data.end(), x->begin(), x->end());
      off = static_cast<int32_t>(c.data.size());
      AppendBytes(c.values, &off, 4);
    }
    cols_.push_back(std::move(c));
    return *this;
  }

  // Moves the batch into (array, schema); the receiver releases them.
  void Export(ArrowArray* array, ArrowSchema* schema) {
    // Everything the exported structs point to lives in this one heap object, so the BindBatch may
    // be a temporary that ends with the statement.
    auto* holder = new Holder();
    // The move comes before any pointer is taken, since the buffers must be those of the holder's
    // columns. It leaves this BindBatch without columns.
    holder->cols = std::move(cols_);
    const size_t n = holder->cols.size();
    // Sized in full beforehand because addresses of the elements are stored below; growing the
    // vectors later would move them.
    holder->child_arrays.resize(n);
    holder->child_schemas.resize(n);
    for (size_t i = 0; i < n; ++i) {
      Col& c = holder->cols[i];
      for (size_t r = 0; r < c.valid.size(); ++r) {
        // Adds a zero byte at every eighth row, so nine rows take two bytes. Rows that are null
        // leave their bit at 0.
        if (r / 8 >= c.bitmap.size()) c.bitmap.push_back(0);
        if (c.valid[r]) c.bitmap[r / 8] |= static_cast<uint8_t>(1 << (r % 8));
      }
      int64_t nulls = 0;
      for (bool v : c.valid) nulls += v ? 0 : 1;
      c.buffers = {c.bitmap.empty() ? nullptr : c.bitmap.data(), c.values.data()};
      // Text has a third buffer for its characters. With no characters at all it gets the address
      // of an empty literal, so the pointer is not null.
      if (c.format == "u") c.buffers.push_back(c.data.empty() ? "" : c.data.data());
      ArrowArray& a = holder->child_arrays[i];
      // The child points into the holder and owns nothing, hence the release function that merely
      // marks it as released.
      a = ArrowArray{static_cast<int64_t>(c.valid.size()),
                     nulls,
                     0,
                     static_cast<int64_t>(c.buffers.size()),
                     0,
                     c.buffers.data(),
                     nullptr,
                     nullptr,
                     NoopArrayRelease,
                     nullptr};
      ArrowSchema& s = holder->child_schemas[i];
      s = ArrowSchema{c.format.c_str(), c.name.c_str(),    nullptr, ARROW_FLAG_NULLABLE, 0, nullptr,
                      nullptr,          NoopSchemaRelease, nullptr};
      holder->array_ptrs.push_back(&a);
      holder->schema_ptrs.push_back(&s);
    }
    // The first column decides the row count, so the columns added must be equally long. No
    // columns means no rows.
    const int64_t rows = n ? holder->child_arrays[0].length : 0;
    *array = ArrowArray{rows,
                        0,
                        0,
                        1,
                        static_cast<int64_t>(n),
                        holder->struct_buffers,
                        holder->array_ptrs.data(),
                        nullptr,
                        ReleaseArray,
                        holder};
    // The schema shares the holder; it owns nothing itself.
    *schema = ArrowSchema{"+s",
                          "",
                          nullptr,
                          0,
                          static_cast<int64_t>(n),
                          holder->schema_ptrs.data(),
                          nullptr,
                          ReleaseSchema,
                          holder};
    // One reference for the array and one for the schema, so they may be released in either order
    // and the second release frees the holder.
    holder->refs = 2;
  }

 private:
  struct Col {
    std::string name, format;
    std::vector<bool> valid;
    std::vector<uint8_t> bitmap;
    std::vector<uint8_t> values;
    std::vector<char> data;
    std::vector<const void*> buffers;
  };
  struct Holder {
    std::vector<Col> cols;
    std::vector<ArrowArray> child_arrays;
    std::vector<ArrowSchema> child_schemas;
    std::vector<ArrowArray*> array_ptrs;
    std::vector<ArrowSchema*> schema_ptrs;
    // The outer struct has a single buffer, its validity bitmap; null means that no row as a whole
    // is null.
    const void* struct_buffers[1] = {nullptr};
    int refs = 0;
  };
  static void AppendBytes(std::vector<uint8_t>& v, const void* p, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    v.insert(v.end(), b, b + n);
  }
  static void NoopArrayRelease(ArrowArray* a) { a->release = nullptr; }
  static void NoopSchemaRelease(ArrowSchema* s) { s->release = nullptr; }
  static void Unref(Holder* h) {
    // The count is a plain int, so the array and the schema must not be released from two threads
    // at once.
    if (--h->refs == 0) delete h;
  }
  static void ReleaseArray(ArrowArray* a) {
    a->release = nullptr;
    Unref(static_cast<Holder*>(a->private_data));
  }
  static void ReleaseSchema(ArrowSchema* s) {
    s->release = nullptr;
    Unref(static_cast<Holder*>(s->private_data));
  }
  std::vector<Col> cols_;
};

// Open loads the driver, then opens a database and one connection; Close undoes this in TearDown.
// A derived fixture may override SetUp to open another URI, and has to fill set_up_sql_ before it
// calls Open. The helpers report unexpected failures themselves, except OpenDatabase,
// OpenConnection and Fails, which return the driver's status.
class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(":memory:"); }
  void TearDown() override { Close(); }

  void LoadDriver() {
    // Lets Open be called again after Close without repeating the driver's init.
    if (loaded_) return;
    AdbcDriverInitFunc init = EntryPoint();
    ASSERT_NE(init, nullptr) << dlerror();
    // The init function fills a table that starts out all null, so an entry it leaves out is null
    // and not garbage.
    std::memset(&drv_, 0, sizeof drv_);
    Error err;
    ASSERT_EQ(init(ADBC_VERSION_1_1_0, &drv_, &err), ADBC_STATUS_OK) << err.message();
    loaded_ = true;
  }

  AdbcStatusCode OpenDatabase(AdbcDatabase* db, const std::string& uri, Error& err) {
    std::memset(db, 0, sizeof *db);
    AdbcStatusCode st = drv_.DatabaseNew(db, &err);
    if (st != ADBC_STATUS_OK) return st;
    // The URI must be set between New and Init, because Init is what acts on the options.
    st = drv_.DatabaseSetOption(db, "uri", uri.c_str(), &err);
    if (st != ADBC_STATUS_OK) return st;
    return drv_.DatabaseInit(db, &err);
  }

  // With ADBC_SQLITE_TEST_CONFINED set, every connection is confined to its
  // database, so that the same tests show ordinary SQL unchanged by the
  // confinement: from the start, or after set_up_sql_ when there is some.
  AdbcStatusCode OpenConnection(AdbcDatabase* db, AdbcConnection* conn, Error& err) {
    std::memset(conn, 0, sizeof *conn);
    AdbcStatusCode st = drv_.ConnectionNew(conn, &err);
    if (st != ADBC_STATUS_OK) return st;
    // Read for each connection, so it applies to second connections as well as to conn_.
    const bool confined = getenv("ADBC_SQLITE_TEST_CONFINED") != nullptr;
    if (confined && set_up_sql_.empty()) {
      st = drv_.ConnectionSetOption(conn, "adbc.sqlite.connection.confined", "true", &err);
      if (st != ADBC_STATUS_OK) return st;
    }
    st = drv_.ConnectionInit(conn, db, &err);
    // Without set-up SQL the work ends here: in confined mode the option was already given before
    // Init.
    if (st != ADBC_STATUS_OK || set_up_sql_.empty()) return st;
    // Has to run between Init and the confinement: it needs an open connection, and may contain
    // the ATTACH that is refused afterwards.
    Exec(set_up_sql_, conn);
    if (!confined) return st;
    return drv_.ConnectionSetOption(conn, "adbc.sqlite.connection.confined", "true", &err);
  }

  void Open(const std::string& uri) {
    LoadDriver();
    Error err;
    ASSERT_EQ(OpenDatabase(&db_, uri, err), ADBC_STATUS_OK) << err.message();
    ASSERT_EQ(OpenConnection(&db_, &conn_, err), ADBC_STATUS_OK) << err.message();
    // Reached only when both opens succeeded, as a failed ASSERT returns before it; Close then
    // does nothing.
    open_ = true;
  }

  void Close() {
    // Makes a second Close harmless, so a test may close by itself before TearDown does.
    if (!open_) return;
    Error err;
    // The connection goes first, since it was initialised on the database.
    EXPECT_EQ(drv_.ConnectionRelease(&conn_, &err), ADBC_STATUS_OK) << err.message();
    EXPECT_EQ(drv_.DatabaseRelease(&db_, &err), ADBC_STATUS_OK) << err.message();
    open_ = false;
  }

  // A statement with `sql` set; released by the caller via Release().
  AdbcStatement NewStatement(const std::string& sql, AdbcConnection* conn = nullptr) {
    AdbcStatement stmt;
    std::memset(&stmt, 0, sizeof stmt);
    Error err;
    // A null conn stands for the fixture's own connection, so tests name one only when they opened
    // a second.
    EXPECT_EQ(drv_.StatementNew(conn ? conn : &conn_, &stmt, &err), ADBC_STATUS_OK) << err.message();
    EXPECT_EQ(drv_.StatementSetSqlQuery(&stmt, sql.c_str(), &err), ADBC_STATUS_OK) << err.message();
    return stmt;
  }
  void Release(AdbcStatement* stmt) {
    Error err;
    EXPECT_EQ(drv_.StatementRelease(stmt, &err), ADBC_STATUS_OK) << err.message();
  }

  // Runs `sql` without a result stream; returns the rows affected.
  int64_t Exec(const std::string& sql, AdbcConnection* conn = nullptr) {
    AdbcStatement stmt = NewStatement(sql, conn);
    Error err;
    // ADBC uses -1 for an unknown count, so -2 in a result shows that the driver wrote no count.
    int64_t rows = -2;
    EXPECT_EQ(drv_.StatementExecuteQuery(&stmt, nullptr, &rows, &err), ADBC_STATUS_OK)
        << sql << ": " << err.message();
    Release(&stmt);
    return rows;
  }

  // Runs `sql` with a result stream and reads it.
  Result Query(const std::string& sql, AdbcConnection* conn = nullptr) {
    AdbcStatement stmt = NewStatement(sql, conn);
    Error err;
    ArrowArrayStream stream;
    Result r;
    AdbcStatusCode st = drv_.StatementExecuteQuery(&stmt, &stream, nullptr, &err);
    EXPECT_EQ(st, ADBC_STATUS_OK) << sql << ": " << err.message();
    // The stream is filled in only on success, so it is neither read nor released after a failure.
    // ReadAll releases it before the statement goes.
    if (st == ADBC_STATUS_OK) r = ReadAll(&stream);
    Release(&stmt);
    return r;
  }

  // Expects `sql` to fail; returns the status and fills `err`.
  AdbcStatusCode Fails(const std::string& sql, Error& err, bool with_stream = true) {
    AdbcStatement stmt = NewStatement(sql);
    ArrowArrayStream stream;
    AdbcStatusCode st =
        drv_.StatementExecuteQuery(&stmt, with_stream ? &stream : nullptr, nullptr, &err);
    // Reached when the SQL unexpectedly succeeds: the caller's check on the status reports that,
    // but the open stream must still be released before its statement.
    if (st == ADBC_STATUS_OK && with_stream) stream.release(&stream);
    Release(&stmt);
    return st;
  }

  // What each new connection runs before it is confined, as a gateway's
  // set-up does: what a confined connection may not do itself (attach).
  std::string set_up_sql_;
  AdbcDriver drv_{};
  AdbcDatabase db_{};
  AdbcConnection conn_{};
  bool loaded_ = false;
  bool open_ = false;
};

}  // namespace adbc_sqlite_test
