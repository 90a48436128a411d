/*
 * Wraps the reader from execute() as a query result, passing its error on.
 */
#include "corvane_server/backend/backend.h"

#include <utility>

#include "expected/propagate.h"

namespace corvane_server::backend {

Result<QueryResult> BackendStatement::execute_query() {
  CORVANE_ASSIGN_OR_RETURN(BatchReaderPtr reader, execute());
  QueryResult result;
  // Read before the move below empties reader.
  result.schema = reader->schema();
  result.source.source = ResultSource::Reader{std::move(reader)};
  return result;
}

}  // namespace corvane_server::backend
