/*
 * Stores a payload by sending it in a PUT to a freshly signed URL, then returns the GET URL from
 * the same signing. Whole payloads and payloads in pieces take one path: upload wraps its span as
 * a single piece, and upload_pieces obtains the URLs, sends the request and judges the answer by
 * its status alone. Failed requests are both returned to the caller and recorded in put_failures_,
 * which collects them across uploads.
 */
#include "tazu_rpc_s3/presigned_storage.h"

#include "tazu_rpc/crypto/uuid.h"
#include "tazu_rpc/http/status_text.h"

namespace tazu_rpc_s3 {

using tazu_rpc::RpcError;

namespace {

// Scheme, host and port of a URL: where the store is, without the object's
// path or the signature in the query.
std::string Origin(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return "<invalid URL>";
  const size_t end = url.find_first_of("/?#", scheme + 3);
  std::string_view origin = url.substr(0, end);
  // User information never reaches a log.
  if (const size_t at = origin.rfind('@'); at != std::string_view::npos && at > scheme)
    return std::string(origin.substr(0, scheme + 3)) + std::string(origin.substr(at + 1));
  return std::string(origin);
}

}  // namespace

PresignedPutStorage::PresignedPutStorage(std::shared_ptr<BlockingHttpClient> client,
                                         std::string bucket, std::string prefix, std::string label,
                                         UploadSigner signer, logging::BurstClock burst_clock)
    : client_(std::move(client)),
      bucket_(std::move(bucket)),
      prefix_(std::move(prefix)),
      label_(std::move(label)),
      signer_(std::move(signer)),
      put_failures_(logging::Level::kWarn, "tazu_rpc.s3", kPutFailedMessage, std::move(burst_clock)) {}

std::string PresignedPutStorage::new_object_key() const {
  return prefix_ + tazu_rpc::crypto::RandomUuidV4() + ".arrow";
}

tazu_rpc::Result<tazu_rpc::external::UploadUrl> PresignedPutStorage::generate_upload_url() {
  // Each call makes a new key, so repeating an upload writes another object.
  return signer_(bucket_, new_object_key());
}

tazu_rpc::Result<std::string> PresignedPutStorage::upload(std::span<const uint8_t> payload,
                                                          std::optional<int32_t> compression) {
  // The array lives on this stack frame, which is enough because upload_pieces returns only after
  // the transfer.
  const std::span<const uint8_t> one[1] = {payload};
  return upload_pieces(one, compression);
}

tazu_rpc::Result<std::string> PresignedPutStorage::upload_pieces(
    std::span<const std::span<const uint8_t>> pieces, std::optional<int32_t> compression) {
  // A signer's error goes back unchanged and is not recorded as a PUT failure.
  TAZU_ASSIGN_OR_RETURN(tazu_rpc::external::UploadUrl target, generate_upload_url());
  HttpRequest request;
  request.method = "PUT";
  request.url = target.upload_url;
  request.body = pieces;
  request.headers.emplace_back("content-type", "application/vnd.apache.arrow.stream");
  // Only the presence of `compression` counts, not its value. Nothing is compressed here, so the
  // pieces must already form the zstd data.
  if (compression) request.headers.emplace_back("content-encoding", "zstd");
  // The response body is never read.
  const ExchangeOutcome outcome = client_->Exchange(
      request, [](const ResponseHead&) { return false; }, nullptr);
  const auto logged = [&](std::string reason) {
    put_failures_.Record(
        {{"endpoint", Origin(target.upload_url)}, {"bucket", bucket_}, {"reason", std::move(reason)}});
  };
  // The head handler declines every body, so even a successful PUT ends as kStopped. Testing for
  // kComplete here would reject it.
  if (outcome.kind == ExchangeOutcome::Kind::kNoResponse) {
    // The detailed reason goes to the log only; the caller's error just names the label.
    logged(outcome.failure.empty() ? "no response" : outcome.failure);
    return tazu_rpc::errors::Fail(RpcError::WithMessage("RuntimeError", label_ + " PUT failed"));
  }
  const long status = outcome.head.status;
  if (status < 200 || status > 299) {
    logged("HTTP " + tazu_rpc::http::StatusText(status));
    return tazu_rpc::errors::Fail(RpcError::WithMessage(
        "RuntimeError", label_ + " PUT returned " + tazu_rpc::http::StatusText(status) + " for " +
                            tazu_rpc::external::redact_external_url(target.upload_url)));
  }
  return std::move(target.download_url);
}

}  // namespace tazu_rpc_s3
