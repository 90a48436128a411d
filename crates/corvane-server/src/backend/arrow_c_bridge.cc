#include "arrow_c_bridge.h"

namespace corvane_server::backend {

AdbcError ArrowFailure(const arrow::Error& error) {
  return MakeAdbcError(ADBC_STATUS_INTERNAL, error.ToString());
}

// TEMPORARY SEAM: the Arrow C data import and export are not available yet;
// until they are, converting a driver's streams, schemas and batches fails
// cleanly as an Arrow C data interface error.
namespace {
AdbcError NotAvailable() {
  return ArrowFailure(arrow::Error::CData("conversion is not available in this build"));
}
}  // namespace

Result<BatchReaderPtr> WrapDriverStream(adbc::BatchReader) { return std::unexpected(NotAvailable()); }

Result<arrow::SchemaPtr> ImportDriverSchema(adbc::OwnedSchema) { return std::unexpected(NotAvailable()); }

Result<std::pair<adbc::OwnedArray, adbc::OwnedSchema>> ExportBatch(const RecordBatchPtr&) {
  return std::unexpected(NotAvailable());
}

Result<adbc::OwnedArrayStream> ExportReader(BatchReaderPtr) { return std::unexpected(NotAvailable()); }

}  // namespace corvane_server::backend
