#include "tazu_rpc/stream/empty_schema.h"

namespace tazu_rpc::stream {

arrow::SchemaPtr empty_schema() { return arrow::schema({}); }

}  // namespace tazu_rpc::stream
