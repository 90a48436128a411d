/*
 * Feeds Arrow data to SQLite one parameter row at a time. The caller resets its statement, calls
 * Next on a ParamSource, and steps the statement until Next reports no row. ParamBatch::Make takes
 * over an array and checks its shape once, so that BindRow can index the column buffers directly.
 * The sources differ in where rows come from: a single execution that binds nothing, one shared
 * batch, or batches pulled from a stream as they are needed. Ownership moves by copying the C
 * struct and nulling the source's release pointer.
 */
#include "params.h"

#include <cstring>
#include <limits>
#include <string>
#include <string_view>

namespace adbc_sqlite {
namespace {

// Number of buffers the C data interface gives each supported format.
int ExpectedBuffers(std::string_view f) {
  if (f == "n") return 0;
  // Validity bitmap, offsets, data bytes.
  if (f == "u" || f == "U" || f == "z" || f == "Z") return 3;
  // Validity bitmap and values.
  if (f == "b" || f == "c" || f == "C" || f == "s" || f == "S" || f == "i" || f == "I" ||
      f == "l" || f == "L" || f == "f" || f == "g")
    return 2;
  // ValidateParamSchema turns this into a NotImplemented error.
  return -1;
}

// `i` already includes the column's offset. Bits run from the least significant and a set bit
// means valid: i = 10 reads bit 2 of byte 1. Not for format "n", which has no buffers at all.
bool IsNull(const ArrowArray* a, int64_t i) {
  // A null_count of -1 means "not computed" in Arrow, so only an exact 0 skips the bitmap.
  if (a->null_count == 0) return false;
  const uint8_t* validity = static_cast<const uint8_t*>(a->buffers[0]);
  if (validity == nullptr) return false;
  return (validity[i / 8] & (1u << (i % 8))) == 0;
}

// T must have the width of the column's format. memcpy avoids relying on the buffer being aligned
// for T.
template <typename T>
T ValueAt(const ArrowArray* a, int64_t i) {
  T v;
  std::memcpy(&v, static_cast<const uint8_t*>(a->buffers[1]) + i * sizeof(T), sizeof(T));
  return v;
}

Status BindError(sqlite3_stmt* stmt, int rc, int index) {
  return SqliteError(sqlite3_db_handle(stmt), rc, "failed to bind parameter " + std::to_string(index));
}

class SingleExecution final : public ParamSource {
 public:
  // Reports a row once without binding anything; the second call ends the sequence.
  Status Next(sqlite3_stmt* stmt, bool* has_row) override {
    *has_row = !done_;
    done_ = true;
    return Status::Ok();
  }

 private:
  bool done_ = false;
};

class BatchParams final : public ParamSource {
 public:
  explicit BatchParams(std::shared_ptr<const ParamBatch> batch) : batch_(std::move(batch)) {}
  Status Next(sqlite3_stmt* stmt, bool* has_row) override {
    if (row_ >= batch_->rows()) {
      // sqlite3_reset keeps bindings, so the last row's values would otherwise stay on the
      // statement.
      sqlite3_clear_bindings(stmt);
      *has_row = false;
      return Status::Ok();
    }
    *has_row = true;
    return batch_->BindRow(stmt, row_++);
  }

 private:
  std::shared_ptr<const ParamBatch> batch_;
  int64_t row_ = 0;
};

class StreamParams final : public ParamSource {
 public:
  // Nulling `release` marks the caller's struct as released, so the stream is released once, by
  // the destructor.
  explicit StreamParams(ArrowArrayStream* stream) : stream_(*stream) { stream->release = nullptr; }
  ~StreamParams() override {
    batch_.reset();
    if (stream_.release != nullptr) stream_.release(&stream_);
  }

  Status Next(sqlite3_stmt* stmt, bool* has_row) override {
    *has_row = false;
    // The schema is read on the first call, so a bad stream fails here and not at construction.
    if (!schema_) {
      schema_ = std::make_shared<OwnedSchema>();
      int rc = stream_.get_schema(&stream_, &schema_->schema);
      if (rc != 0) return StreamError("failed to read the schema of the bound stream", rc);
      ADBC_SQLITE_RETURN_NOT_OK(ValidateParamSchema(schema_->schema));
    }
    // A loop, because a batch may be empty: with batches of 2, 0 and 3 rows, the third call passes
    // over the empty one and binds row 0 of the last.
    while (!batch_ || row_ >= batch_->rows()) {
      // Keeps get_next from being called again after the end of the stream.
      if (finished_) {
        sqlite3_clear_bindings(stmt);
        return Status::Ok();
      }
      ArrowArray next;
      next.release = nullptr;
      int rc = stream_.get_next(&stream_, &next);
      if (rc != 0) return StreamError("failed to read the next bound batch", rc);
      // The statement may still hold values of the old batch; they were
      // copied on binding, so the old batch can go.
      batch_.reset();
      row_ = 0;
      // A successful get_next that leaves the array released is how the stream signals its end.
      if (next.release == nullptr) {
        finished_ = true;
        continue;
      }
      ADBC_SQLITE_RETURN_NOT_OK(ParamBatch::Make(&next, schema_, &batch_));
    }
    *has_row = true;
    return batch_->BindRow(stmt, row_++);
  }

 private:
  // Falls back to the errno text when the stream offers no message. The detail belongs to the
  // stream, so it is copied into the status at once.
  Status StreamError(const char* what, int rc) {
    const char* detail = stream_.get_last_error ? stream_.get_last_error(&stream_) : nullptr;
    std::string msg = std::string(what) + ": " + (detail ? detail : std::strerror(rc));
    return Status::Error(Code::kIo, std::move(msg), "HY000");
  }

  ArrowArrayStream stream_;
  std::shared_ptr<OwnedSchema> schema_;
  std::unique_ptr<ParamBatch> batch_;
  int64_t row_ = 0;
  bool finished_ = false;
};

}  // namespace

Status ValidateParamSchema(const ArrowSchema& schema) {
  if (schema.format == nullptr || std::string_view(schema.format) != "+s") {
    return InvalidArgument("bound parameters must be a record batch (struct array), got format '" +
                           std::string(schema.format ? schema.format : "") + "'");
  }
  for (int64_t i = 0; i < schema.n_children; ++i) {
    const ArrowSchema* child = schema.children[i];
    // A dictionary column's format describes its indices; without this test the indices would be
    // bound in place of the values.
    if (child->dictionary != nullptr || ExpectedBuffers(child->format) < 0) {
      return NotImplemented("parameter " + std::to_string(i + 1) + " has unsupported Arrow type '" +
                            std::string(child->format) + "'");
    }
  }
  return Status::Ok();
}

Status ParamBatch::Make(ArrowArray* array, std::shared_ptr<OwnedSchema> schema,
                        std::unique_ptr<ParamBatch>* out) {
  std::unique_ptr<ParamBatch> batch(new ParamBatch());
  // Taken over before the first check, so that each early return below releases the array through
  // the destructor.
  batch->array_ = *array;
  array->release = nullptr;
  batch->schema_ = std::move(schema);
  const ArrowSchema& s = batch->schema_->schema;
  ADBC_SQLITE_RETURN_NOT_OK(ValidateParamSchema(s));
  const ArrowArray& a = batch->array_;
  // The loop below indexes the schema's children by the array's count.
  if (a.n_children != s.n_children) {
    return InvalidArgument("bound batch has " + std::to_string(a.n_children) +
                           " columns but its schema has " + std::to_string(s.n_children));
  }
  if (a.length < 0 || a.offset < 0) return InvalidArgument("bound batch has a negative length");
  for (int64_t i = 0; i < a.n_children; ++i) {
    const ArrowArray* child = a.children[i];
    const char* format = s.children[i]->format;
    int expected = ExpectedBuffers(format);
    if (child->n_buffers != expected) {
      return InvalidArgument("bound column " + std::to_string(i + 1) + " has " +
                             std::to_string(child->n_buffers) + " buffers, expected " +
                             std::to_string(expected));
    }
    // A child's length excludes its own offset but must cover the parent's: offset 2 and length 3
    // need at least 5 elements.
    if (child->offset < 0 || child->length < a.offset + a.length) {
      return InvalidArgument("bound column " + std::to_string(i + 1) + " is shorter than the batch");
    }
    // Starts at 1 because the validity buffer may be absent.
    for (int b = 1; b < expected; ++b) {
      if (child->buffers[b] == nullptr && a.length > 0) {
        return InvalidArgument("bound column " + std::to_string(i + 1) + " has a null buffer");
      }
    }
    // With a parent offset of 2 and a child offset of 4, row 0 reads element 6. The raw pointers
    // stay valid because the batch holds both array_ and schema_.
    batch->columns_.push_back(Column{format, child, child->offset + a.offset});
  }
  *out = std::move(batch);
  return Status::Ok();
}

ParamBatch::~ParamBatch() {
  if (array_.release != nullptr) array_.release(&array_);
}

Status ParamBatch::BindRow(sqlite3_stmt* stmt, int64_t row) const {
  // SQLite returns the highest parameter number, so a statement using only ?3 needs three columns.
  const int expected = sqlite3_bind_parameter_count(stmt);
  if (expected != columns()) {
    return InvalidArgument("statement has " + std::to_string(expected) +
                           " parameters but the bound data has " + std::to_string(columns()) +
                           " columns");
  }
  for (int c = 0; c < columns(); ++c) {
    const Column& col = columns_[static_cast<size_t>(c)];
    const ArrowArray* a = col.array;
    const int64_t i = col.offset + row;
    const int index = c + 1;
    const std::string_view f(col.format);
    int rc = SQLITE_OK;
    // "n" is tested first, since IsNull would read a validity buffer that such a column lacks.
    if (f == "n" || IsNull(a, i)) {
      rc = sqlite3_bind_null(stmt, index);
    } else if (f == "b") {
      const uint8_t* bits = static_cast<const uint8_t*>(a->buffers[1]);
      rc = sqlite3_bind_int64(stmt, index, (bits[i / 8] >> (i % 8)) & 1);
    } else if (f == "c") {
      rc = sqlite3_bind_int64(stmt, index, ValueAt<int8_t>(a, i));
    } else if (f == "C") {
      rc = sqlite3_bind_int64(stmt, index, ValueAt<uint8_t>(a, i));
    } else if (f == "s") {
      rc = sqlite3_bind_int64(stmt, index, ValueAt<int16_t>(a, i));
    } else if (f == "S") {
      rc = sqlite3_bind_int64(stmt, index, ValueAt<uint16_t>(a, i));
    } else if (f == "i") {
      rc = sqlite3_bind_int64(stmt, index, ValueAt<int32_t>(a, i));
    } else if (f == "I") {
      rc = sqlite3_bind_int64(stmt, index, ValueAt<uint32_t>(a, i));
    } else if (f == "l") {
      rc = sqlite3_bind_int64(stmt, index, ValueAt<int64_t>(a, i));
    } else if (f == "L") {
      uint64_t v = ValueAt<uint64_t>(a, i);
      // Compared while unsigned: 9223372036854775807 is bound, 9223372036854775808 is refused.
      if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return InvalidArgument("parameter " + std::to_string(index) + " value " +
                               std::to_string(v) + " does not fit a 64-bit signed integer");
      }
      rc = sqlite3_bind_int64(stmt, index, static_cast<int64_t>(v));
    } else if (f == "f") {
      rc = sqlite3_bind_double(stmt, index, ValueAt<float>(a, i));
    } else if (f == "g") {
      rc = sqlite3_bind_double(stmt, index, ValueAt<double>(a, i));
    } else {
      // Variable-length: utf8/binary with 32-bit offsets, large with 64-bit.
      const bool large = f == "U" || f == "Z";
      // Value i spans offsets i to i + 1: offsets 0, 3, 3, 8 give an empty value at i = 1 and five
      // bytes from 3 at i = 2.
      int64_t start, end;
      if (large) {
        start = static_cast<const int64_t*>(a->buffers[1])[i];
        end = static_cast<const int64_t*>(a->buffers[1])[i + 1];
      } else {
        start = static_cast<const int32_t*>(a->buffers[1])[i];
        end = static_cast<const int32_t*>(a->buffers[1])[i + 1];
      }
      // Must precede the unsigned cast below, where a negative length would become a huge one.
      if (start < 0 || end < start) {
        return InvalidArgument("parameter " + std::to_string(index) + " has invalid offsets");
      }
      const char* data = static_cast<const char*>(a->buffers[2]) + start;
      const sqlite3_uint64 n = static_cast<sqlite3_uint64>(end - start);
      if (f == "u" || f == "U") {
        // SQLite binds NULL for a null pointer, so an empty value passes a non-null one.
        // SQLITE_TRANSIENT makes SQLite copy the bytes before returning, which lets StreamParams
        // drop a batch while the statement is still bound.
        rc = sqlite3_bind_text64(stmt, index, n == 0 ? "" : data, n, SQLITE_TRANSIENT, SQLITE_UTF8);
      } else {
        rc = sqlite3_bind_blob64(stmt, index, n == 0 ? "" : data, n, SQLITE_TRANSIENT);
      }
    }
    // Columns before the failing one stay bound.
    if (rc != SQLITE_OK) return BindError(stmt, rc, index);
  }
  return Status::Ok();
}

std::unique_ptr<ParamSource> MakeSingleExecution() { return std::make_unique<SingleExecution>(); }

// The row position lives in the source, not the batch, so a new source over the same batch starts
// again at row 0.
std::unique_ptr<ParamSource> MakeBatchParams(std::shared_ptr<const ParamBatch> batch) {
  return std::make_unique<BatchParams>(std::move(batch));
}

std::unique_ptr<ParamSource> MakeStreamParams(ArrowArrayStream* stream) {
  return std::make_unique<StreamParams>(stream);
}

}  // namespace adbc_sqlite
