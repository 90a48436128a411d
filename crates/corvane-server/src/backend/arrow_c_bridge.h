// The driver manager's Arrow-level readers and sources behind the backend's
// BatchReader interface. Every Arrow failure becomes an ADBC error with
// ADBC_STATUS_INTERNAL carrying the Arrow error's text.
#pragma once

#include "adbc/batch_reader.h"
#include "arrow/c_data.h"
#include "corvane_server/backend/adbc_types.h"

namespace corvane_server::backend {

// A driver's result stream as a BatchReader; its schema was read at once.
BatchReaderPtr WrapDriverReader(adbc::BatchReader reader);

// A BatchReader as the batch source of a stream handed to a driver. Its
// errors reach the driver as the stream's error text.
arrow::RecordBatchSource AsBatchSource(BatchReaderPtr reader);

// An Arrow error as the ADBC error the backend reports for it.
AdbcError ArrowFailure(const arrow::Error& error);

}  // namespace corvane_server::backend
