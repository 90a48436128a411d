// A driver's Arrow C stream as an owned, movable reader.
#pragma once

#include <memory>

#include "adbc/adbc.h"
#include "adbc/c_owned.h"
#include "adbc/error.h"
#include "arrow/c_data.h"
#include "arrow/error.h"
#include "arrow/record_batch.h"
#include "arrow/schema.h"

namespace adbc {

// Owns one ArrowArrayStream and releases it when destroyed. The stream's
// schema is read and imported once, when the reader is made; batches are
// imported zero copy as they are read (each keeps its C array alive until
// its buffers are dropped). A reader also keeps the
// object that produced the stream (a statement or a connection) alive, since
// drivers may read from it until the stream is released; the reader may move
// to another thread, but is used by one thread at a time.
class BatchReader {
 public:
  // Takes over `*stream` (left released) and reads its schema. `keepalive`
  // is held until the stream is released; `driver` (may be null) is the
  // producing driver's table. A schema that cannot be read or imported is an
  // ADBC_STATUS_INTERNAL error with the Arrow error's text.
  static Result<BatchReader> Make(ArrowArrayStream* stream, std::shared_ptr<void> keepalive,
                                  const AdbcDriver* driver);

  BatchReader(BatchReader&&) noexcept = default;
  BatchReader& operator=(BatchReader&&) noexcept;
  ~BatchReader();

  // The stream's schema.
  const arrow::SchemaPtr& schema() const { return arrow_schema_; }
  // The same as a C schema (exported from schema()).
  const ArrowSchema& c_schema() const { return *schema_.get(); }

  // The next batch, or a null pointer at the end of the stream. Stream
  // failures and arrays that do not match the schema are arrow::Errors
  // (kind kCDataInterface).
  arrow::Result<arrow::RecordBatchPtr> Next();

  // The next array into `*out`; false at the end of the stream (then `out`
  // is left empty). A stream failure is an arrow::Error of kind
  // kCDataInterface with the stream's last error text.
  arrow::Result<bool> NextCArray(OwnedArray* out);

  // Hands the stream itself to `*out` (for example to bind it to another
  // statement). The reader is empty afterwards; the keepalive stays with it.
  void MoveStreamTo(ArrowArrayStream* out);

 private:
  BatchReader() = default;
  void Close();

  OwnedArrayStream stream_;
  OwnedSchema schema_;
  arrow::SchemaPtr arrow_schema_;
  std::shared_ptr<void> keepalive_;
  const AdbcDriver* driver_ = nullptr;
  bool finished_ = false;
};

}  // namespace adbc
