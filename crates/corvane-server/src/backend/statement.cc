#include "corvane_server/backend/backend.h"

#include <utility>

namespace corvane_server::backend {

Result<session::QueryResult> BackendStatement::execute_query() {
  Result<BatchReaderPtr> reader = execute();
  if (!reader) return std::unexpected(std::move(reader).error());
  session::QueryResult result;
  result.schema = (*reader)->schema();
  result.source.source = session::ResultSource::Reader{std::move(*reader)};
  return result;
}

}  // namespace corvane_server::backend
