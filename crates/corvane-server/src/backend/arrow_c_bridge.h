// Conversions between the Arrow C data interface and this system's Arrow
// types, as the driver-manager backend needs them. Every failure is an ADBC
// error with ADBC_STATUS_INTERNAL carrying the Arrow error's text.
#pragma once

#include "adbc/batch_reader.h"
#include "adbc/c_owned.h"
#include "corvane_server/backend/adbc_types.h"

namespace corvane_server::backend {

// A driver's result stream as a BatchReader; the schema is read at once.
Result<BatchReaderPtr> WrapDriverStream(adbc::BatchReader reader);

// A schema the driver returned.
Result<arrow::SchemaPtr> ImportDriverSchema(adbc::OwnedSchema schema);

// A batch to bind, as a struct array and its schema.
Result<std::pair<adbc::OwnedArray, adbc::OwnedSchema>> ExportBatch(const RecordBatchPtr& batch);

// A reader to bind, as a C stream that owns it.
Result<adbc::OwnedArrayStream> ExportReader(BatchReaderPtr reader);

// An Arrow error as the ADBC error the backend reports for it.
AdbcError ArrowFailure(const arrow::Error& error);

}  // namespace corvane_server::backend
