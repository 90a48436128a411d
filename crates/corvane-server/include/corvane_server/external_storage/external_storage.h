// The gateway's external storage: the `external_storage` section turned into
// the location settings of the HTTP transport's server (presigned uploads
// to the configured bucket, fetches limited to that bucket) and the
// upload-URL provider.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "corvane_server/config/external_storage_config.h"
#include "tazu_rpc/external/external.h"
#include "tazu_rpc/external/upload_url.h"
#include "tazu_rpc_s3/blocking_client.h"

namespace corvane_server::external_storage {

struct ExternalStorage {
  // Presigned storage, HTTP fetcher, the bucket validator, and the limits:
  // threshold_bytes as the threshold, max_upload_bytes as both the fetch
  // and the decompression cap; no compression, 5 redirects.
  tazu_rpc::external::ExternalLocationConfig location;
  // The same object as location.storage.
  std::shared_ptr<tazu_rpc::external::UploadUrlProvider> upload_url_provider;
  uint64_t max_upload_bytes = 0;

  // Builds the storage from a validated section. Errors are start-up
  // messages: the credentials error, the endpoint's parse error, a
  // virtual-hosted bucket that cannot prefix the endpoint's host, or "could
  // not build the object storage HTTP clients". The clients are built on a
  // thread of their own, never on the caller's.
  static std::expected<ExternalStorage, std::string> from_config(const config::ExternalStorageConfig& section);

  // The same with another client maker (tests: a CA file, a failure).
  using ClientMaker =
      std::function<std::expected<std::shared_ptr<tazu_rpc_s3::BlockingHttpClient>, std::string>()>;
  static std::expected<ExternalStorage, std::string> from_config(const config::ExternalStorageConfig& section,
                                                                 const ClientMaker& make_client);
};

}  // namespace corvane_server::external_storage
