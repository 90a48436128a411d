#include "query_reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "adbc_sqlite/driver.h"

namespace adbc_sqlite {

// Ordered by width: a column of kind K accepts values of every kind <= K.
enum class Kind : uint8_t { kNull = 0, kInt64 = 1, kDouble = 2, kText = 3, kBlob = 4 };

struct QueryReader::Column {
  std::string name;
  std::string declared;
  bool has_declared = false;
  Kind kind = Kind::kNull;
  ValidityBitmap validity;
  ByteBuffer values;   // int64/double values, or the bytes of text/blob values
  ByteBuffer offsets;  // text/blob: int32 offsets, length + 1 entries
  size_t last_values_size = 0;
  size_t last_offsets_size = 0;
  // While the types settle past the first batch: the kind the column takes,
  // whether every integer seen converts to float64 exactly, and the text and
  // blob bytes seen.
  Kind settling = Kind::kNull;
  bool integers_exact = true;
  size_t settling_bytes = 0;
};

namespace {

using Column = QueryReader::Column;

constexpr size_t kBatchBytes = ADBC_SQLITE_BATCH_BYTES;
// A text or blob column of the first batch past this many bytes ended that
// batch before batches had a byte bound; the rows that settle the types end
// with it still.
constexpr size_t kLargeColumnBytes = size_t{1} << 30;

const char* KindName(Kind k) {
  switch (k) {
    case Kind::kNull: return "null";
    case Kind::kInt64: return "int64";
    case Kind::kDouble: return "float64";
    case Kind::kText: return "utf8";
    case Kind::kBlob: return "binary";
  }
  return "?";
}

const char* StorageName(int t) {
  switch (t) {
    case SQLITE_INTEGER: return "INTEGER";
    case SQLITE_FLOAT: return "REAL";
    case SQLITE_TEXT: return "TEXT";
    case SQLITE_BLOB: return "BLOB";
    default: return "NULL";
  }
}

Kind KindOfStorage(int t) {
  switch (t) {
    case SQLITE_INTEGER: return Kind::kInt64;
    case SQLITE_FLOAT: return Kind::kDouble;
    case SQLITE_TEXT: return Kind::kText;
    case SQLITE_BLOB: return Kind::kBlob;
    default: return Kind::kNull;
  }
}

const char* FormatOf(Kind k) {
  switch (k) {
    case Kind::kInt64: return "l";
    case Kind::kDouble: return "g";
    case Kind::kBlob: return "z";
    default: return "u";
  }
}

Kind KindForDeclared(const char* decl) {
  std::string_view f = FormatForDeclaredType(decl);
  if (f == "l") return Kind::kInt64;
  if (f == "g") return Kind::kDouble;
  if (f == "z") return Kind::kBlob;
  return Kind::kText;
}

// True when `v` survives the round trip through double.
bool ExactAsDouble(int64_t v) {
  double d = static_cast<double>(v);
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return false;
  return static_cast<int64_t>(d) == v;
}

std::string_view RenderInt(int64_t v, char* buf) {
  auto r = std::to_chars(buf, buf + 24, v);
  return {buf, static_cast<size_t>(r.ptr - buf)};
}

std::string_view RenderDouble(double v, char* buf) {
  auto r = std::to_chars(buf, buf + 40, v);
  return {buf, static_cast<size_t>(r.ptr - buf)};
}

int64_t Int64At(const Column& c, int64_t i) {
  int64_t v;
  std::memcpy(&v, c.values.data() + i * 8, 8);
  return v;
}
double DoubleAt(const Column& c, int64_t i) {
  double v;
  std::memcpy(&v, c.values.data() + i * 8, 8);
  return v;
}

void StartOffsets(Column& c) {
  c.offsets.Clear();
  c.offsets.AppendValue<int32_t>(0);
}

Status TooLarge(const Column& c) {
  return Status::Error(Code::kInvalidData,
                       "value in column '" + c.name + "' is too large for one Arrow batch", "22001");
}

// Appends bytes to a text/blob column. A batch ends at ADBC_SQLITE_BATCH_BYTES
// plus one row, so only a single value near SQLite's own length limit can
// take a column past what 32-bit offsets address.
inline Status AppendVar(Column& c, const void* p, size_t n) {
  if (c.values.size() + n > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    return TooLarge(c);
  }
  c.validity.AppendValid();
  c.values.Append(p, n);
  c.offsets.AppendValue<int32_t>(static_cast<int32_t>(c.values.size()));
  return Status::Ok();
}

// What a column's buffers count towards the batch's byte bound. A column
// with no value yet counts its nulls at the width they take once its type is
// settled (at most 8 bytes each), so that settling never takes a batch past
// the bound. Validity bits, at most a 33rd of any column, are not counted.
inline size_t CountedBytes(const Column& c) {
  if (c.kind == Kind::kNull) return static_cast<size_t>(c.validity.length()) * 8;
  return c.values.size() + c.offsets.size();
}

// The bytes a null adds to a column of kind `k`, as CountedBytes counts them.
inline size_t NullBytes(Kind k) { return k == Kind::kText || k == Kind::kBlob ? 4 : 8; }

inline void AppendNull(Column& c) {
  c.validity.AppendNull();
  switch (c.kind) {
    case Kind::kNull: break;
    case Kind::kInt64:
    case Kind::kDouble: c.values.AppendValue<int64_t>(0); break;
    case Kind::kText:
    case Kind::kBlob: c.offsets.AppendValue<int32_t>(static_cast<int32_t>(c.values.size())); break;
  }
}

// Widens `c` (first batch only) so that it can hold values of kind `target`.
Status Promote(Column& c, Kind target) {
  const int64_t n = c.validity.length();
  if (c.kind == Kind::kNull) {
    c.kind = target;
    if (target == Kind::kInt64 || target == Kind::kDouble) {
      c.values.AppendFill(static_cast<size_t>(n) * 8, 0);
    } else {
      c.offsets.Clear();
      c.offsets.AppendFill(static_cast<size_t>(n + 1) * 4, 0);
    }
    return Status::Ok();
  }
  if (c.kind == Kind::kInt64 && target == Kind::kDouble) {
    bool exact = true;
    for (int64_t i = 0; i < n && exact; ++i) exact = ExactAsDouble(Int64At(c, i));
    if (exact) {
      for (int64_t i = 0; i < n; ++i) {
        double d = static_cast<double>(Int64At(c, i));
        std::memcpy(c.values.data() + i * 8, &d, 8);
      }
      c.kind = Kind::kDouble;
      return Status::Ok();
    }
    target = Kind::kText;  // an integer would lose digits as float64
  }
  if (c.kind == Kind::kText && target == Kind::kBlob) {
    c.kind = Kind::kBlob;
    return Status::Ok();
  }
  // Numbers become their text.
  ByteBuffer data;
  ByteBuffer offsets;
  offsets.AppendValue<int32_t>(0);
  char buf[48];
  for (int64_t i = 0; i < n; ++i) {
    if (c.validity.IsValid(i)) {
      std::string_view s = c.kind == Kind::kInt64 ? RenderInt(Int64At(c, i), buf)
                                                  : RenderDouble(DoubleAt(c, i), buf);
      data.Append(s.data(), s.size());
    }
    offsets.AppendValue<int32_t>(static_cast<int32_t>(data.size()));
  }
  c.values = std::move(data);
  c.offsets = std::move(offsets);
  c.kind = target;
  return Status::Ok();
}

}  // namespace

// The non-fast-path append: conversions, first-batch widening, type errors.
static Status AppendSlow(Column& c, sqlite3_value* v, int t, bool fixed, int64_t row) {
  Kind vk = KindOfStorage(t);
  if (vk > c.kind ||
      (c.kind == Kind::kDouble && vk == Kind::kInt64 && !ExactAsDouble(sqlite3_value_int64(v)))) {
    if (fixed) {
      std::string msg = "result column '" + c.name + "' was inferred as " + KindName(c.kind) +
                        " from the first batch, but row " + std::to_string(row + 1) + " holds a " +
                        StorageName(t) +
                        " value that it cannot represent exactly; CAST the column in the query";
      return Status::Error(Code::kInvalidData, std::move(msg), "22000");
    }
    Kind target = vk;
    if (c.kind == Kind::kDouble && vk == Kind::kInt64) target = Kind::kText;
    ADBC_SQLITE_RETURN_NOT_OK(Promote(c, target));
  }
  char buf[48];
  switch (c.kind) {
    case Kind::kInt64:  // only INTEGER values reach here via the fast path
      c.validity.AppendValid();
      c.values.AppendValue<int64_t>(sqlite3_value_int64(v));
      return Status::Ok();
    case Kind::kDouble:
      c.validity.AppendValid();
      c.values.AppendValue<double>(vk == Kind::kInt64 ? static_cast<double>(sqlite3_value_int64(v))
                                                      : sqlite3_value_double(v));
      return Status::Ok();
    case Kind::kText:
    case Kind::kBlob: {
      std::string_view s;
      if (vk == Kind::kInt64) {
        s = RenderInt(sqlite3_value_int64(v), buf);
      } else if (vk == Kind::kDouble) {
        s = RenderDouble(sqlite3_value_double(v), buf);
      } else if (vk == Kind::kText) {
        const unsigned char* p = sqlite3_value_text(v);
        s = std::string_view(reinterpret_cast<const char*>(p), sqlite3_value_bytes(v));
      } else {
        const void* p = sqlite3_value_blob(v);
        s = std::string_view(static_cast<const char*>(p), sqlite3_value_bytes(v));
      }
      return AppendVar(c, s.data(), s.size());
    }
    case Kind::kNull: break;
  }
  return Status::Error(Code::kInternal, "unexpected column state", "HY000");
}

namespace {

// Appends `v` to `c`, adding what it takes to *bytes as CountedBytes counts
// it and its text or blob bytes to *row_bytes.
inline Status AppendValue(Column& c, sqlite3_value* v, bool fixed, int64_t row, size_t* bytes,
                          size_t* row_bytes) {
  const int t = sqlite3_value_type(v);
  if (t == SQLITE_NULL) {
    *bytes += NullBytes(c.kind);
    AppendNull(c);
    return Status::Ok();
  }
  if (c.kind == Kind::kInt64 && t == SQLITE_INTEGER) {
    c.validity.AppendValid();
    c.values.AppendValue<int64_t>(sqlite3_value_int64(v));
    *bytes += 8;
    return Status::Ok();
  }
  if (c.kind == Kind::kDouble && t == SQLITE_FLOAT) {
    c.validity.AppendValid();
    c.values.AppendValue<double>(sqlite3_value_double(v));
    *bytes += 8;
    return Status::Ok();
  }
  if (c.kind == Kind::kText && t == SQLITE_TEXT) {
    const unsigned char* p = sqlite3_value_text(v);
    const auto n = static_cast<size_t>(sqlite3_value_bytes(v));
    *row_bytes += n;
    *bytes += n + 4;
    return AppendVar(c, p, n);
  }
  if (t == SQLITE_TEXT || t == SQLITE_BLOB) *row_bytes += static_cast<size_t>(sqlite3_value_bytes(v));
  // Widening may rewrite the whole column: count what it holds now in place
  // of what it held (modulo arithmetic: it may shrink).
  const size_t before = CountedBytes(c);
  Status st = AppendSlow(c, v, t, fixed, row);
  *bytes = *bytes - before + CountedBytes(c);
  return st;
}

Status RowTooLarge(const Column& c, int64_t row, size_t bytes, int64_t bound) {
  return Status::Error(Code::kInvalidData,
                       "result row " + std::to_string(row + 1) + " holds " + std::to_string(bytes) +
                           " bytes of text and blobs up to column '" + c.name +
                           "', past the value bound of " + std::to_string(bound) + " bytes",
                       "54000");
}

// The kind `c` takes with `v` (of storage class `t`) among the rows that
// settle the types: AppendSlow's widening, without the values.
void WidenSettling(Column& c, sqlite3_value* v, int t) {
  const Kind vk = KindOfStorage(t);
  if (vk == Kind::kInt64 && !ExactAsDouble(sqlite3_value_int64(v))) c.integers_exact = false;
  Kind k = std::max(c.settling, vk);
  // An integer that float64 would round keeps numbers as text.
  if (k == Kind::kDouble && !c.integers_exact) k = Kind::kText;
  c.settling = k;
}

}  // namespace

const char* FormatForDeclaredType(const char* decl) {
  if (decl == nullptr) return "u";
  std::string up;
  for (const char* p = decl; *p; ++p)
    up.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(*p))));
  auto has = [&](const char* s) { return up.find(s) != std::string::npos; };
  if (has("INT")) return "l";
  if (has("CHAR") || has("CLOB") || has("TEXT")) return "u";
  if (has("BLOB")) return "z";
  if (has("REAL") || has("FLOA") || has("DOUB")) return "g";
  return "u";
}

Status CancelledStatus(const char* context) {
  Status st = Status::Error(Code::kCancelled, std::string(context) + ": interrupted", "57014");
  st.vendor_code = SQLITE_INTERRUPT;
  return st;
}

Status QueryReader::Open(std::shared_ptr<ConnectionCore> core, CancelToken cancel,
                         sqlite3_stmt* stmt, std::unique_ptr<ParamSource> params,
                         int64_t batch_rows, std::unique_ptr<QueryReader>* out) {
  std::unique_ptr<QueryReader> r(new QueryReader());
  r->max_value_bytes_ = core->max_value_bytes;
  r->core_ = std::move(core);
  r->cancel_ = std::move(cancel);
  r->stmt_ = stmt;
  r->params_ = std::move(params);
  r->batch_rows_ = batch_rows > 0 ? batch_rows : 16384;
  const int n = sqlite3_column_count(stmt);
  r->columns_.resize(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    Column& c = r->columns_[static_cast<size_t>(i)];
    const char* name = sqlite3_column_name(stmt, i);
    c.name = name ? name : "";
    const char* decl = sqlite3_column_decltype(stmt, i);
    c.has_declared = decl != nullptr;
    if (decl) c.declared = decl;
  }
  ADBC_SQLITE_RETURN_NOT_OK(r->Fill());
  // The first batch ended at the byte bound: the rows up to the row bound
  // settle the types with it.
  bool large = false;
  for (const Column& c : r->columns_) large = large || c.values.size() > kLargeColumnBytes;
  const bool more = !r->exhausted_ || !r->deferred_.ok();
  if (more && r->pending_rows_ < r->batch_rows_ && !large) {
    // A failure among those rows fails the execution, as it did when they
    // were all one batch.
    if (!r->deferred_.ok()) return std::move(r->deferred_);
    ADBC_SQLITE_RETURN_NOT_OK(r->Settle());
  }
  ADBC_SQLITE_RETURN_NOT_OK(r->SettleColumns());
  r->schema_ = Field::Struct("", {}, false);
  for (Column& c : r->columns_) r->schema_.children.push_back(Field::Make(c.name, FormatOf(c.kind)));
  r->types_fixed_ = true;
  *out = std::move(r);
  return Status::Ok();
}

Status QueryReader::Settle() {
  for (Column& c : columns_) {
    c.settling = c.kind;
    c.settling_bytes = c.kind == Kind::kText || c.kind == Kind::kBlob ? c.values.size() : 0;
    if (c.kind == Kind::kInt64) {
      for (int64_t i = 0; i < c.validity.length() && c.integers_exact; ++i)
        c.integers_exact = !c.validity.IsValid(i) || ExactAsDouble(Int64At(c, i));
    }
  }
  std::unique_ptr<SettlingStore> store;
  ADBC_SQLITE_RETURN_NOT_OK(SettlingStore::Open(&store));
  SteppingScope lock(*core_, cancel_);
  const int64_t first = rows_read_;
  for (int64_t rows = pending_rows_; rows < batch_rows_; ++rows) {
    if (!row_ready_) {
      ADBC_SQLITE_RETURN_NOT_OK(Advance(lock));
      if (exhausted_) break;
    }
    row_ready_ = false;
    size_t row_bytes = 0;
    bool large = false;
    for (int i = 0; i < static_cast<int>(columns_.size()); ++i) {
      Column& c = columns_[static_cast<size_t>(i)];
      sqlite3_value* v = sqlite3_column_value(stmt_, i);
      const int t = sqlite3_value_type(v);
      if (t == SQLITE_TEXT || t == SQLITE_BLOB) {
        const auto n = static_cast<size_t>(sqlite3_value_bytes(v));
        row_bytes += n;
        if (max_value_bytes_ > 0 && row_bytes > static_cast<size_t>(max_value_bytes_))
          return RowTooLarge(c, rows_read_, row_bytes, max_value_bytes_);
        c.settling_bytes += n;
        large = large || c.settling_bytes > kLargeColumnBytes;
      }
      WidenSettling(c, v, t);
      ADBC_SQLITE_RETURN_NOT_OK(store->Append(v));
    }
    ++rows_read_;
    if (large) break;
  }
  // Onto the row after them, as after every batch: a result that ends with
  // them lets go of its statement now.
  if (!exhausted_ && !row_ready_) deferred_ = Advance(lock);
  lock.Unlock();
  if (rows_read_ == first) {
    if (exhausted_) Finalize();
    return Status::Ok();
  }
  ADBC_SQLITE_RETURN_NOT_OK(store->StartReplay());
  settled_rows_ = std::move(store);
  settled_row_ = first;
  for (Column& c : columns_) {
    if (c.settling > c.kind) ADBC_SQLITE_RETURN_NOT_OK(Promote(c, c.settling));
  }
  if (exhausted_ || !deferred_.ok()) {
    // The statement is done; its rows are all kept.
    Finalize();
    exhausted_ = false;
  }
  return Status::Ok();
}

Status QueryReader::SettleColumns() {
  // A column with no value among the rows that settle the types takes its
  // declared type's.
  for (Column& c : columns_) {
    if (c.kind == Kind::kNull) {
      ADBC_SQLITE_RETURN_NOT_OK(
          Promote(c, KindForDeclared(c.has_declared ? c.declared.c_str() : nullptr)));
    }
  }
  return Status::Ok();
}

QueryReader::~QueryReader() { Finalize(); }

void QueryReader::Finalize() {
  if (stmt_ != nullptr) {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
  }
  params_.reset();
  row_ready_ = false;
  if (!settled_rows_) exhausted_ = true;
}

Status QueryReader::Advance(SteppingScope& lock) {
  while (true) {
    if (!running_) {
      sqlite3_reset(stmt_);
      bool has_row = false;
      lock.Unlock();
      Status st = params_->Next(stmt_, &has_row);
      lock.Lock();
      if (!st.ok()) return st;
      if (!has_row) {
        exhausted_ = true;
        return Status::Ok();
      }
      running_ = true;
    }
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) {
      row_ready_ = true;
      return Status::Ok();
    }
    if (rc != SQLITE_DONE) return StepError(rc);
    running_ = false;
  }
}

Status QueryReader::StepError(int rc) const {
  Status st = SqliteError(core_->db, rc, "query failed");
  if ((rc & 0xff) == SQLITE_TOOBIG && max_value_bytes_ > 0) {
    st.message = "query failed: a value is larger than the value bound of " +
                 std::to_string(max_value_bytes_) + " bytes (" + st.message.substr(14) + ")";
  }
  return st;
}

Status QueryReader::Fill() {
  pending_rows_ = 0;
  pending_ = true;
  for (Column& c : columns_) {
    const bool variable = c.kind == Kind::kText || c.kind == Kind::kBlob;
    // Room for a batch like the last one is reserved only now that one is
    // built, and the buffers of batches handed out are freed, not kept for
    // the next: a reader that stops after a batch leaves nothing held here
    // but the batches its consumer still holds.
    if (!exhausted_) {
      if (!c.values.allocated()) c.values.Reserve(c.last_values_size);
      if (variable && !c.offsets.allocated()) c.offsets.Reserve(c.last_offsets_size);
    }
    if (variable && c.offsets.size() == 0) StartOffsets(c);
  }
  if (exhausted_) return Status::Ok();

  if (cancel_.cancelled()) {
    settled_rows_.reset();
    Finalize();
    return CancelledStatus("query failed");
  }
  // What the batch's buffers hold, counted as CountedBytes counts them. The
  // batch ends with the row that takes it to the bound.
  size_t bytes = 0;
  Status st;
  const int ncols = static_cast<int>(columns_.size());
  // The rows kept while the types settled come first, one value at a time.
  while (settled_rows_ && settled_row_ < rows_read_ && pending_rows_ < batch_rows_ &&
         bytes < kBatchBytes) {
    size_t row_bytes = 0;
    for (int i = 0; i < ncols && st.ok(); ++i) {
      sqlite3_value* v = nullptr;
      st = settled_rows_->Next(&v);
      if (st.ok() && v == nullptr)
        st = Status::Error(Code::kInternal, "a kept result row is missing", "HY000");
      if (st.ok())
        st = AppendValue(columns_[static_cast<size_t>(i)], v, true, settled_row_, &bytes, &row_bytes);
    }
    if (!st.ok()) {
      settled_rows_.reset();
      Finalize();
      return st;
    }
    ++pending_rows_;
    ++settled_row_;
  }
  if (settled_rows_ && settled_row_ == rows_read_) settled_rows_.reset();
  if (settled_rows_ || stmt_ == nullptr) {
    if (!settled_rows_) exhausted_ = true;
    return Status::Ok();
  }
  // Holding the connection mutex for the whole batch makes the per-value
  // calls below cheap and keeps the column values protected while we read
  // them through sqlite3_column_value. The caller's parameter stream is read
  // with the mutex released, so a stream that waits on another thread can
  // never hold up this connection.
  SteppingScope lock(*core_, cancel_);
  const bool fixed = types_fixed_;
  const size_t row_bound =
      max_value_bytes_ > 0 ? static_cast<size_t>(max_value_bytes_) : std::numeric_limits<size_t>::max();
  while (pending_rows_ < batch_rows_ && bytes < kBatchBytes) {
    if (!row_ready_) {
      // Within a run a row is one step; Advance for the rest.
      const int rc = running_ ? sqlite3_step(stmt_) : SQLITE_DONE;
      if (rc != SQLITE_ROW) {
        if (rc != SQLITE_DONE) {
          st = StepError(rc);
          break;
        }
        running_ = false;
        st = Advance(lock);
        if (!st.ok() || exhausted_) break;
      }
    }
    row_ready_ = false;
    // The text and blob bytes of the row, against the value bound.
    size_t row_bytes = 0;
    for (int i = 0; i < ncols; ++i) {
      Column& c = columns_[static_cast<size_t>(i)];
      sqlite3_value* v = sqlite3_column_value(stmt_, i);
      const int t = sqlite3_value_type(v);
      if (t == SQLITE_NULL) {
        bytes += NullBytes(c.kind);
        AppendNull(c);
        continue;
      }
      if (c.kind == Kind::kInt64 && t == SQLITE_INTEGER) {
        c.validity.AppendValid();
        c.values.AppendValue<int64_t>(sqlite3_value_int64(v));
        bytes += 8;
      } else if (c.kind == Kind::kDouble && t == SQLITE_FLOAT) {
        c.validity.AppendValid();
        c.values.AppendValue<double>(sqlite3_value_double(v));
        bytes += 8;
      } else if (c.kind == Kind::kText && t == SQLITE_TEXT) {
        const unsigned char* p = sqlite3_value_text(v);
        const auto n = static_cast<size_t>(sqlite3_value_bytes(v));
        row_bytes += n;
        st = row_bytes > row_bound ? RowTooLarge(c, rows_read_, row_bytes, max_value_bytes_)
                                   : AppendVar(c, p, n);
        bytes += n + 4;
      } else {
        if (t == SQLITE_TEXT || t == SQLITE_BLOB) row_bytes += static_cast<size_t>(sqlite3_value_bytes(v));
        if (row_bytes > row_bound) {
          st = RowTooLarge(c, rows_read_, row_bytes, max_value_bytes_);
          break;
        }
        // Widening may rewrite the whole column: count what it holds now
        // in place of what it held (modulo arithmetic: it may shrink).
        const size_t before = CountedBytes(c);
        st = AppendSlow(c, v, t, fixed, rows_read_);
        bytes = bytes - before + CountedBytes(c);
      }
      if (!st.ok()) break;
    }
    if (!st.ok()) break;
    ++pending_rows_;
    ++rows_read_;
  }
  // Onto the row that starts the next batch: a result whose last row is
  // in this batch lets go of its statement now, and an error there is the
  // next batch's.
  if (st.ok() && !exhausted_ && !row_ready_) deferred_ = Advance(lock);
  lock.Unlock();
  if (!st.ok() || !deferred_.ok() || exhausted_) Finalize();
  return st;
}

std::unique_ptr<ArrayData> QueryReader::TakeBatch() {
  auto batch = std::make_unique<ArrayData>();
  batch->length = pending_rows_;
  batch->buffers.emplace_back();  // no validity: rows are never null
  for (Column& c : columns_) {
    auto col = std::make_unique<ArrayData>();
    col->length = c.validity.length();
    col->null_count = c.validity.null_count();
    col->buffers.push_back(c.validity.Take());
    c.values.EnsureAllocated();
    if (c.kind == Kind::kText || c.kind == Kind::kBlob) {
      c.last_offsets_size = c.offsets.size();
      col->buffers.push_back(std::move(c.offsets));
    }
    c.last_values_size = c.values.size();
    col->buffers.push_back(std::move(c.values));
    batch->children.push_back(std::move(col));
  }
  pending_ = false;
  pending_rows_ = 0;
  return batch;
}

void QueryReader::FreeColumns() {
  pending_ = false;
  pending_rows_ = 0;
  for (Column& c : columns_) {
    c.validity.Take();
    c.values = ByteBuffer();
    c.offsets = ByteBuffer();
  }
}

Status QueryReader::Next(std::unique_ptr<ArrayData>* out) {
  out->reset();
  if (!pending_) {
    if (exhausted_ && deferred_.ok()) return Status::Ok();
    if (Status st = Fill(); !st.ok()) {
      FreeColumns();
      return st;
    }
  }
  // The first batch is returned even when empty (it fixed the schema);
  // a later empty fill means the end, and what was reserved for it goes;
  // a failure met past the rows handed out comes in its place.
  if (pending_rows_ == 0 && returned_any_) {
    FreeColumns();
    return std::exchange(deferred_, Status::Ok());
  }
  returned_any_ = true;
  *out = TakeBatch();
  return Status::Ok();
}

Status ExecuteUpdate(ConnectionCore& core, const CancelToken& cancel, sqlite3_stmt* stmt,
                     ParamSource& params, int64_t* rows_affected) {
  sqlite3* db = core.db;
  int64_t changed = 0;
  bool changes_data = false;
  Status st;
  SteppingScope lock(core, cancel);
  while (true) {
    sqlite3_reset(stmt);
    bool has_row = false;
    lock.Unlock();
    st = params.Next(stmt, &has_row);
    lock.Lock();
    if (!st.ok() || !has_row) break;
    if (cancel.cancelled()) {
      st = CancelledStatus("statement failed");
      break;
    }
    const int64_t before = sqlite3_total_changes64(db);
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {}
    if (rc != SQLITE_DONE) {
      st = SqliteError(db, rc, "statement failed");
      break;
    }
    if (!sqlite3_stmt_readonly(stmt)) {
      changes_data = true;
      if (sqlite3_total_changes64(db) != before) changed += sqlite3_changes64(db);
    }
  }
  lock.Unlock();
  sqlite3_finalize(stmt);
  if (st.ok() && rows_affected != nullptr) *rows_affected = changes_data ? changed : -1;
  return st;
}

}  // namespace adbc_sqlite
