// Fetching externalised batches over HTTP(S) with a blocking GET.
//
// fetch_with_policy checks the URL and every redirect target through the
// configured validator before requesting it, connects only to the
// addresses the validator vetted, follows redirects itself (at most
// max_redirects), refuses a body over the cap (a declared Content-Length
// before reading, an undeclared one while reading) and reports whether the
// object was stored as a zstd frame ("content-encoding: zstd"). Errors name
// URLs only redacted: no signature, credential or query reaches a message.
#pragma once

#include <memory>

#include "tazu_rpc/external/external.h"
#include "tazu_rpc_s3/blocking_client.h"

namespace tazu_rpc_s3 {

class HttpFetcher final : public tazu_rpc::external::Fetcher {
 public:
  // A fetcher with a client of its own (default_blocking_client).
  static std::expected<std::shared_ptr<HttpFetcher>, std::string> New();
  explicit HttpFetcher(std::shared_ptr<BlockingHttpClient> client) : client_(std::move(client)) {}

  // One GET of `url` as it is: no checks, no redirects, no zstd flag.
  tazu_rpc::Result<std::vector<uint8_t>> fetch(std::string_view url,
                                               std::optional<int32_t> compression,
                                               uint64_t max_bytes) override;

  tazu_rpc::Result<tazu_rpc::external::FetchedPayload> fetch_with_policy(
      std::string_view url, std::optional<int32_t> compression, uint64_t max_fetch_bytes,
      const tazu_rpc::external::UrlValidator& validator, uint64_t max_redirects) override;

 private:
  std::shared_ptr<BlockingHttpClient> client_;
};

// True when `value` is exactly "zstd" in any letter case.
bool IsZstdEncoding(std::string_view value);

}  // namespace tazu_rpc_s3
