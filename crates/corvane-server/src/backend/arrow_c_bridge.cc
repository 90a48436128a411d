#include "arrow_c_bridge.h"

#include <memory>
#include <utility>

namespace corvane_server::backend {
namespace {

// Owns the manager's reader, which owns the driver's stream and keeps the
// statement or connection that produced it alive.
class DriverReader : public BatchReader {
 public:
  explicit DriverReader(adbc::BatchReader reader) : reader_(std::move(reader)) {}

  arrow::SchemaPtr schema() const override { return reader_.schema(); }

  Result<RecordBatchPtr> next() override {
    auto batch = reader_.Next();
    if (!batch) return std::unexpected(ArrowFailure(batch.error()));
    return std::move(*batch);
  }

 private:
  adbc::BatchReader reader_;
};

}  // namespace

AdbcError ArrowFailure(const arrow::Error& error) {
  return MakeAdbcError(ADBC_STATUS_INTERNAL, error.ToString());
}

BatchReaderPtr WrapDriverReader(adbc::BatchReader reader) {
  return std::make_unique<DriverReader>(std::move(reader));
}

arrow::RecordBatchSource AsBatchSource(BatchReaderPtr reader) {
  // RecordBatchSource is copyable; the reader is shared by its copies.
  std::shared_ptr<BatchReader> shared(std::move(reader));
  return [shared]() -> arrow::Result<arrow::RecordBatchPtr> {
    auto batch = shared->next();
    if (!batch)
      return std::unexpected(arrow::Error(arrow::ErrorKind::kExternal, batch.error().message()));
    return std::move(*batch);
  };
}

}  // namespace corvane_server::backend
