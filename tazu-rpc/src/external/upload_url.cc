/*
 * Defines the Arrow schemas for requesting upload URLs and for the answer; the count may be null,
 * while both URLs and the UTC microsecond expiry may not.
 */
#include "tazu_rpc/external/upload_url.h"

#include "arrow/field.h"
#include "arrow/type.h"

namespace tazu_rpc::external {

arrow::SchemaPtr upload_url_params_schema() {
  return arrow::schema({arrow::field("count", arrow::int64(), true)});
}

arrow::SchemaPtr upload_url_response_schema() {
  return arrow::schema({
      arrow::field("upload_url", arrow::utf8(), false),
      arrow::field("download_url", arrow::utf8(), false),
      arrow::field("expires_at", arrow::timestamp(arrow::TimeUnit::kMicro, "UTC"), false),
  });
}

}  // namespace tazu_rpc::external
