// Parameter rows taken from Arrow data and bound to a prepared SQLite
// statement.
//
// A bound record batch is a struct array whose children are the parameters
// in position order: child i binds to parameter i + 1, whatever the
// parameter's name. Supported child types: null, boolean (bound as 0/1),
// signed and unsigned integers up to 64 bits (a uint64 above INT64_MAX is an
// error, never wrapped), float32, float64, utf8, large utf8, binary and large
// binary. Other types are refused when the data is bound.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "arrow/c_abi.h"
#include "status.h"

namespace adbc_sqlite {

// Owns an ArrowSchema received from a caller.
struct OwnedSchema {
  ArrowSchema schema{};
  OwnedSchema() { schema.release = nullptr; }
  OwnedSchema(const OwnedSchema&) = delete;
  OwnedSchema& operator=(const OwnedSchema&) = delete;
  ~OwnedSchema() {
    if (schema.release != nullptr) schema.release(&schema);
  }
};

// One bound record batch (owned), validated against its schema.
class ParamBatch {
 public:
  // Takes ownership of `*array` (marked released on return, also on error).
  static Status Make(ArrowArray* array, std::shared_ptr<OwnedSchema> schema,
                     std::unique_ptr<ParamBatch>* out);
  ~ParamBatch();

  int64_t rows() const { return array_.length; }
  int columns() const { return static_cast<int>(columns_.size()); }
  // Binds row `row` to `stmt`; the values are copied into the statement.
  Status BindRow(sqlite3_stmt* stmt, int64_t row) const;

 private:
  struct Column {
    const char* format;
    const ArrowArray* array;
    int64_t offset;  // parent offset + child offset
  };
  ParamBatch() = default;
  ArrowArray array_{};
  std::shared_ptr<OwnedSchema> schema_;
  std::vector<Column> columns_;
};

// Checks that `schema` describes a parameter batch this driver can bind.
Status ValidateParamSchema(const ArrowSchema& schema);

// A sequence of parameter rows for repeated executions of one statement.
class ParamSource {
 public:
  virtual ~ParamSource() = default;
  // Binds the next row to `stmt` (after a reset) and sets *has_row; at the
  // end of the rows *has_row is false and the statement's bindings are
  // cleared.
  virtual Status Next(sqlite3_stmt* stmt, bool* has_row) = 0;
};

// One execution without parameters.
std::unique_ptr<ParamSource> MakeSingleExecution();
// Every row of one batch (shared with the statement, which may re-execute).
std::unique_ptr<ParamSource> MakeBatchParams(std::shared_ptr<const ParamBatch> batch);
// Every row of every batch of a stream; takes ownership of `*stream`.
std::unique_ptr<ParamSource> MakeStreamParams(ArrowArrayStream* stream);

}  // namespace adbc_sqlite
