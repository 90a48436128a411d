// Upload URLs: presigned locations to which a client may upload a batch
// itself, handed out by the HTTP transport's upload-URL route.
#pragma once

#include <cstdint>
#include <string>

#include "arrow/schema.h"
#include "tazu_rpc/errors.h"

namespace tazu_rpc::external {

struct UploadUrl {
  // A presigned PUT URL.
  std::string upload_url;
  // A presigned GET URL of the same object.
  std::string download_url;
  // Microseconds since the UNIX epoch.
  int64_t expires_at = 0;
};

// Makes upload URLs. Called from several requests at once, from blocking
// sections.
class UploadUrlProvider {
 public:
  virtual ~UploadUrlProvider() = default;
  virtual Result<UploadUrl> generate_upload_url() = 0;
};

// Parameters of the upload-URL method: "count", Int64, nullable (how many
// URLs; null asks for one).
arrow::SchemaPtr upload_url_params_schema();

// Its answer, one row per UploadUrl: "upload_url" and "download_url", Utf8,
// and "expires_at", Timestamp(microsecond, "UTC"); none nullable.
arrow::SchemaPtr upload_url_response_schema();

}  // namespace tazu_rpc::external
