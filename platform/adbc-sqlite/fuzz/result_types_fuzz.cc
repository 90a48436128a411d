// Fuzz target for result type inference and batching.
//
// The input describes a batch size and a column of SQLite values (nulls,
// integers, reals, texts, blobs in any mix). The values are stored through
// SQLite directly and read back through the driver. Invariants: the read
// either delivers every row, each value exactly as stored or in the exact
// form the type rules allow (a float64 equal to the integer, the decimal text
// of a number that parses back to it, the bytes of a text), or it fails with
// ADBC_STATUS_INVALID_DATA. Anything else aborts.
#include <dlfcn.h>
#include <sqlite3.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "adbc_sqlite/driver.h"

namespace {

// The type field says which of the others counts. It has no default, so each branch of Decode has
// to set it.
struct Value {
  int type;  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB, SQLITE_NULL
  int64_t i = 0;
  double d = 0;
  std::string bytes;
};

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant violated: %s\n", what);
    std::abort();
  }
}

// Loads the driver once per process and reuses its function table for each input. The library is
// never closed, since the table points into it.
const AdbcDriver& Driver() {
  static AdbcDriver drv = [] {
    AdbcDriver d;
    std::memset(&d, 0, sizeof d);
    void* lib = dlopen(ADBC_SQLITE_DRIVER_PATH, RTLD_NOW | RTLD_LOCAL);
    Check(lib != nullptr, "driver loads");
    auto init = reinterpret_cast<AdbcDriverInitFunc>(dlsym(lib, "AdbcDriverSqliteInit"));
    // Version 1.1.0 is needed: StatementSetOptionInt and ErrorFromArrayStream, both called below,
    // are not part of 1.0.0.
    Check(init != nullptr && init(ADBC_VERSION_1_1_0, &d, nullptr) == ADBC_STATUS_OK, "init");
    return d;
  }();
  return drv;
}

// Reads a tag byte per value, then its payload, until the input ends or 200 values exist. Bytes 3,
// 2, 0, 27 give tag 3 (text), length 2 and the letters 0 % 26 and 27 % 26, so the text "ab".
std::vector<Value> Decode(const uint8_t* data, size_t size) {
  std::vector<Value> values;
  size_t pos = 0;
  while (pos < size && values.size() < 200) {
    const uint8_t tag = data[pos++] % 5;
    Value v;
    // Clips n to what is left, so pos never passes size and a cut-off payload just comes out
    // short.
    auto take = [&](size_t n) {
      std::string s(reinterpret_cast<const char*>(data + pos), std::min(n, size - pos));
      pos += s.size();
      return s;
    };
    switch (tag) {
      case 0: v.type = SQLITE_NULL; break;
      case 1: {
        std::string b = take(8);
        // Zero padding lets a short payload at the end of the input still fill the 8 bytes that
        // memcpy reads.
        b.resize(8, '\0');
        std::memcpy(&v.i, b.data(), 8);
        // Small values are common in real data; keep some.
        if (b[7] & 1) v.i = static_cast<int8_t>(b[0]);
        v.type = SQLITE_INTEGER;
        break;
      }
      case 2: {
        std::string b = take(8);
        b.resize(8, '\0');
        std::memcpy(&v.d, b.data(), 8);
        if (b[7] & 1) v.d = static_cast<int8_t>(b[0]) / 4.0;
        if (std::isnan(v.d)) v.d = 0.5;  // SQLite stores NaN as NULL
        v.type = SQLITE_FLOAT;
        break;
      }
      default: {
        size_t n = pos < size ? data[pos++] % 16 : 0;
        v.bytes = take(n);
        v.type = tag == 3 ? SQLITE_TEXT : SQLITE_BLOB;
        if (v.type == SQLITE_TEXT) {
          // Mapping to a-z keeps the text valid UTF-8 without zero bytes; blobs keep their raw
          // bytes.
          for (char& c : v.bytes) c = static_cast<char>('a' + (static_cast<uint8_t>(c) % 26));
        }
        break;
      }
    }
    values.push_back(std::move(v));
  }
  return values;
}

// Parses `text` fully as a number equal to `v`.
bool TextIsNumber(std::string_view text, const Value& v) {
  // Integers are parsed as int64, not double, or 9007199254740993 would pass for 9007199254740992.
  // Parsing must also reach the end of the text, so "1.0" is refused for the integer 1.
  if (v.type == SQLITE_INTEGER) {
    int64_t x;
    auto r = std::from_chars(text.data(), text.data() + text.size(), x);
    return r.ec == std::errc() && r.ptr == text.data() + text.size() && x == v.i;
  }
  double x;
  auto r = std::from_chars(text.data(), text.data() + text.size(), x);
  if (std::isinf(v.d)) return text == (v.d > 0 ? "inf" : "-inf");
  return r.ec == std::errc() && r.ptr == text.data() + text.size() && x == v.d;
}

// Compares row i of one column, counted within its batch, with the stored value. Buffers are
// indexed without a->offset, which ExportArray sets to 0.
void CheckValue(const ArrowArray* a, const char* format, int64_t i, const Value& v) {
  const uint8_t* validity = static_cast<const uint8_t*>(a->buffers[0]);
  // A missing bitmap means no nulls. Bits run from the lowest up: row 10 is byte 1, mask 4.
  const bool is_null = validity != nullptr && !(validity[i / 8] & (1 << (i % 8)));
  Check(is_null == (v.type == SQLITE_NULL), "nulls stay nulls");
  if (is_null) return;
  const std::string_view f = format;
  if (f == "l") {
    Check(v.type == SQLITE_INTEGER, "int64 column holds integers only");
    Check(static_cast<const int64_t*>(a->buffers[1])[i] == v.i, "integer exact");
  } else if (f == "g") {
    const double got = static_cast<const double*>(a->buffers[1])[i];
    Check(v.type == SQLITE_INTEGER || v.type == SQLITE_FLOAT, "float64 column holds numbers");
    if (v.type == SQLITE_FLOAT)
      Check(got == v.d || (std::isnan(got) && std::isnan(v.d)), "real exact");
    // The bound is tested before the cast back, because INT64_MAX becomes 2^63 as a double and
    // converting that to int64_t is undefined. 9007199254740993 fails the last test, as it rounds
    // to 9007199254740992.
    if (v.type == SQLITE_INTEGER) {
      Check(got == static_cast<double>(v.i) && got < 9223372036854775808.0 &&
                static_cast<int64_t>(got) == v.i,
            "int as exact float64");
    }
  } else if (f == "u" || f == "z") {
    const int32_t* off = static_cast<const int32_t*>(a->buffers[1]);
    std::string_view got(static_cast<const char*>(a->buffers[2]) + off[i],
                         static_cast<size_t>(off[i + 1] - off[i]));
    if (v.type == SQLITE_TEXT || v.type == SQLITE_BLOB) {
      Check(f == "z" || v.type == SQLITE_TEXT, "blob only in binary column");
      Check(got == v.bytes, "bytes exact");
    } else {
      Check(TextIsNumber(got, v), "number as its exact text");
    }
  } else {
    Check(false, "known column format");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // Gives 1 to 8 rows, as the option must be positive. With up to 200 values, such small batches
  // can put many rows after the ones that fix the column type.
  const int64_t batch_rows = 1 + data[0] % 8;
  const std::vector<Value> values = Decode(data + 1, size - 1);
  const AdbcDriver& drv = Driver();

  // One shared in-memory database, seen by this harness and the driver.
  static int counter = 0;
  // A fresh name per input keeps the rows of earlier inputs out. The database lives only while
  // some connection to it is open, so db stays open until the driver is done.
  const std::string uri = "file:fuzz" + std::to_string(++counter) + "?mode=memory&cache=shared";
  sqlite3* db = nullptr;
  Check(sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI,
                        nullptr) == SQLITE_OK,
        "harness open");
  // Without a declared type the column converts nothing, so each value keeps the type it was bound
  // with.
  Check(sqlite3_exec(db, "CREATE TABLE t(v)", nullptr, nullptr, nullptr) == SQLITE_OK, "create");
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?)", -1, &insert, nullptr);
  for (const Value& v : values) {
    if (v.type == SQLITE_INTEGER) sqlite3_bind_int64(insert, 1, v.i);
    if (v.type == SQLITE_FLOAT) sqlite3_bind_double(insert, 1, v.d);
    // SQLITE_STATIC makes no copy; values outlives the insert. The data() of an empty string is
    // not null, so an empty text is not stored as NULL.
    if (v.type == SQLITE_TEXT)
      sqlite3_bind_text(insert, 1, v.bytes.data(), static_cast<int>(v.bytes.size()), SQLITE_STATIC);
    if (v.type == SQLITE_BLOB)
      sqlite3_bind_blob(insert, 1, v.bytes.data(), static_cast<int>(v.bytes.size()), SQLITE_STATIC);
    if (v.type == SQLITE_NULL) sqlite3_bind_null(insert, 1);
    Check(sqlite3_step(insert) == SQLITE_DONE, "insert");
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);

  AdbcError err{};
  AdbcDatabase database{};
  AdbcConnection conn{};
  AdbcStatement stmt{};
  Check(drv.DatabaseNew(&database, &err) == ADBC_STATUS_OK, "db new");
  Check(drv.DatabaseSetOption(&database, "uri", uri.c_str(), &err) == ADBC_STATUS_OK, "uri");
  Check(drv.DatabaseInit(&database, &err) == ADBC_STATUS_OK, "db init");
  Check(drv.ConnectionNew(&conn, &err) == ADBC_STATUS_OK, "conn new");
  Check(drv.ConnectionInit(&conn, &database, &err) == ADBC_STATUS_OK, "conn init");
  Check(drv.StatementNew(&conn, &stmt, &err) == ADBC_STATUS_OK, "stmt new");
  // Rowid order is insertion order here, so result row n can be compared with values[n].
  Check(drv.StatementSetSqlQuery(&stmt, "SELECT v FROM t ORDER BY rowid", &err) == ADBC_STATUS_OK, "sql");
  Check(drv.StatementSetOptionInt(&stmt, ADBC_SQLITE_OPTION_BATCH_ROWS, batch_rows, &err) == ADBC_STATUS_OK,
        "batch rows");
  ArrowArrayStream stream;
  AdbcStatusCode st = drv.StatementExecuteQuery(&stmt, &stream, nullptr, &err);
  Check(st == ADBC_STATUS_OK, "the first batch always fits its inferred type");
  ArrowSchema schema;
  Check(stream.get_schema(&stream, &schema) == 0, "schema");
  // Copied, since releasing the schema frees the string.
  const std::string format = schema.children[0]->format;
  schema.release(&schema);
  size_t row = 0;
  while (true) {
    ArrowArray batch;
    int rc = stream.get_next(&stream, &batch);
    if (rc != 0) {
      AdbcStatusCode status = ADBC_STATUS_OK;
      // The error belongs to the stream, so it is read before the release below. Rows delivered
      // earlier have been compared already; their total is not checked, as a failed read stops
      // short.
      Check(drv.ErrorFromArrayStream(&stream, &status) != nullptr, "stream error kept");
      Check(status == ADBC_STATUS_INVALID_DATA, "only type misfits fail");
      break;
    }
    if (batch.release == nullptr) {
      Check(row == values.size(), "every row delivered");
      break;
    }
    Check(batch.length <= batch_rows, "batch bound");
    for (int64_t i = 0; i < batch.length; ++i, ++row) {
      Check(row < values.size(), "no extra rows");
      CheckValue(batch.children[0], format.c_str(), i, values[row]);
    }
    batch.release(&batch);
  }
  stream.release(&stream);
  drv.StatementRelease(&stmt, &err);
  drv.ConnectionRelease(&conn, &err);
  drv.DatabaseRelease(&database, &err);
  if (err.release) err.release(&err);
  sqlite3_close(db);
  return 0;
}
