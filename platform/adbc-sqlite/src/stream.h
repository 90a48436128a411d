// Result streams handed out as ArrowArrayStream.
//
// A stream owns its source. get_schema may be called any number of times;
// get_next yields the source's batches and then a released array. After a
// failure every later get_next reports the same failure, and the ADBC error
// behind it (status, message, vendor code, SQLSTATE) stays readable through
// `ErrorOfStream` (the driver's ErrorFromArrayStream) until the next call on
// the stream or its release.
#pragma once

#include <memory>
#include <vector>

#include "adbc/adbc.h"
#include "arrow_data.h"
#include "status.h"

namespace adbc_sqlite {

class StreamSource {
 public:
  virtual ~StreamSource() = default;
  // The record batch schema ("+s" with one child per column).
  virtual const Field& schema() const = 0;
  // The next batch, or null at the end.
  virtual Status Next(std::unique_ptr<ArrayData>* out) = 0;
};

// A source over batches built up front (catalog results).
std::unique_ptr<StreamSource> MakeBatchesSource(Field schema,
                                                std::vector<std::unique_ptr<ArrayData>> batches);

// Moves `source` into `out`.
void ExportStream(std::unique_ptr<StreamSource> source, ArrowArrayStream* out);

// The last error of a stream that this driver produced, or null (also for a
// stream of another producer, or one without a failure).
const AdbcError* ErrorOfStream(ArrowArrayStream* stream, AdbcStatusCode* status);

// errno-style code for a failed status, as get_next/get_schema return it.
int ErrnoForStatus(const Status& st);

}  // namespace adbc_sqlite
