// The optional `external_storage` section: the S3-compatible object storage
// that oversized HTTP responses move to and that presigned uploads go to.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace corvane_server::config {

// "auto": the default signing region.
std::string default_storage_region();

struct ExternalStorageConfig {
  // Base URL of the storage service, as written.
  std::string endpoint;
  std::string bucket;
  std::string region = default_storage_region();
  // Put in front of every object key.
  std::string prefix;
  // Absent: taken from the environment when the storage is built. The secret
  // is a credential: never logged or shown.
  std::optional<std::string> access_key_id;
  std::optional<std::string> secret_access_key;
  // True: bucket in the host name; false: first path segment.
  bool virtual_hosted_style = false;
  uint64_t url_ttl_seconds = 900;
  // Batches above this size leave the response for the storage.
  uint64_t threshold_bytes = 1048576;
  // Limit of one client upload through an upload URL.
  uint64_t max_upload_bytes = 268435456;

  bool operator==(const ExternalStorageConfig&) const = default;
};

}  // namespace corvane_server::config
