// The schema with no fields and no metadata.
#pragma once

#include "arrow/schema.h"

namespace tazu_rpc::stream {

// The shared schema with no fields and no metadata: the result schema of
// every stream method, the output schema of streams without data columns and
// the schema of error answers that belong to no method.
arrow::SchemaPtr empty_schema();

}  // namespace tazu_rpc::stream
