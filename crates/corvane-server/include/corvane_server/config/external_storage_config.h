// The optional `external_storage` section: the S3-compatible object storage
// that oversized HTTP responses move to and that presigned uploads go to.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace corvane_server::config {

// The access key pair the request signer uses. The secret is a credential:
// never logged, shown or put into an error.
struct StorageCredentials {
  std::string access_key_id;
  std::string secret_access_key;
};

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

  // The first failing rule's message: the endpoint an absolute http(s) URL
  // with a host and without query or fragment, bucket and region not blank,
  // url_ttl_seconds 1..604800, both sizes positive.
  std::expected<void, std::string> validate() const;

  // The key pair, each half from the configuration when given (a given empty
  // value fails without looking further) or else from AWS_ACCESS_KEY_ID /
  // AWS_SECRET_ACCESS_KEY, read from the environment at the call. The
  // identifier is resolved first; the error names the variable.
  std::expected<StorageCredentials, std::string> credentials() const;

  bool operator==(const ExternalStorageConfig&) const = default;
};

}  // namespace corvane_server::config
