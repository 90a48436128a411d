#include "tazu_rpc/stream/empty_schema.h"

namespace tazu_rpc::stream {

// One shared instance: a schema is immutable, and a stream writer knows an
// answer's schema message by its schema object, so that every error answer
// and every answer of a stream method reuses the encoded message.
arrow::SchemaPtr empty_schema() {
  static const arrow::SchemaPtr schema = arrow::schema({});
  return schema;
}

}  // namespace tazu_rpc::stream
