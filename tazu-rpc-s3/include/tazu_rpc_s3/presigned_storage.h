// Storing externalised batches in object storage through presigned URLs.
//
// The storage holds no credentials: its owner supplies a signer that turns
// an object key into a presigned PUT URL and a GET URL of the same object.
// Every payload goes to a fresh object, named by the prefix, a random UUID
// and ".arrow"; nothing is overwritten or deleted. The same signer answers
// the upload-URL method, for clients that upload batches themselves.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "logging/burst_log.h"
#include "tazu_rpc/external/external.h"
#include "tazu_rpc/external/upload_url.h"
#include "tazu_rpc_s3/blocking_client.h"

namespace tazu_rpc_s3 {

// (bucket, object key) -> the object's presigned URLs. Called from several
// threads at once.
using UploadSigner =
    std::function<tazu_rpc::Result<tazu_rpc::external::UploadUrl>(std::string_view bucket, std::string_view key)>;

inline constexpr std::string_view kPutFailedMessage = "object storage PUT failed";

class PresignedPutStorage : public tazu_rpc::external::ExternalStorage,
                            public tazu_rpc::external::UploadUrlProvider {
 public:
  // `label` is the first word of PUT failures ("s3 PUT failed"). `prefix`
  // is put before each key unchanged: a directory prefix ends in "/".
  // `burst_clock` tells the failure log's bursts apart.
  PresignedPutStorage(std::shared_ptr<BlockingHttpClient> client, std::string bucket,
                      std::string prefix, std::string label, UploadSigner signer,
                      logging::BurstClock burst_clock = logging::SteadyNow);

  // The signer's URLs for a fresh object key.
  tazu_rpc::Result<tazu_rpc::external::UploadUrl> generate_upload_url() override;

  // PUTs the payload (content-type application/vnd.apache.arrow.stream,
  // content-encoding zstd when `compression` is present) and answers the
  // object's GET URL. Any status outside 2xx fails, redirects included.
  // A failure is also the operator's to see: logged once per burst of them
  // (kPutFailedMessage {endpoint, bucket, reason}, warn, target
  // "tazu_rpc.s3"), the endpoint as scheme, host and port only.
  tazu_rpc::Result<std::string> upload(std::span<const uint8_t> payload,
                                       std::optional<int32_t> compression) override;
  // The same; the pieces go out one after the other, not joined first.
  tazu_rpc::Result<std::string> upload_pieces(std::span<const std::span<const uint8_t>> pieces,
                                              std::optional<int32_t> compression) override;

  // prefix, a random version-4 UUID, ".arrow".
  std::string new_object_key() const;

 private:
  std::shared_ptr<BlockingHttpClient> client_;
  std::string bucket_;
  std::string prefix_;
  std::string label_;
  UploadSigner signer_;
  // A store that is down fails every upload; one line stands for a burst.
  logging::BurstLog put_failures_;
};

// The PresignedPutStorage of S3-compatible services: label "s3".
class PresignedS3Storage final : public PresignedPutStorage {
 public:
  PresignedS3Storage(std::shared_ptr<BlockingHttpClient> client, std::string bucket, std::string prefix,
                     UploadSigner signer, logging::BurstClock burst_clock = logging::SteadyNow)
      : PresignedPutStorage(std::move(client), std::move(bucket), std::move(prefix), "s3",
                            std::move(signer), std::move(burst_clock)) {}
};

}  // namespace tazu_rpc_s3
