/*
 * Builds the object storage setup from its configuration section. Credentials and endpoint become
 * a Presigner, a short-lived thread makes the upload signer and two HTTP clients, and the results
 * are put together in an ExternalStorage. The bucket URL derived from the presigner also feeds the
 * validator that ties fetched locations to that bucket.
 */
#include "corvane_server/external_storage/external_storage.h"

#include <chrono>
#include <optional>
#include <thread>

#include "ascii/case.h"
#include "corvane_server/external_storage/bucket_location.h"
#include "corvane_server/external_storage/presigner.h"
#include "tazu_rpc_s3/http_fetcher.h"
#include "tazu_rpc_s3/presigned_storage.h"
#include "url/url.h"

namespace corvane_server::external_storage {
namespace {

// Set as a pair by the builder thread, so an empty optional means that one of the two HTTP clients
// could not be made.
struct Clients {
  std::shared_ptr<tazu_rpc_s3::PresignedS3Storage> storage;
  std::shared_ptr<tazu_rpc_s3::HttpFetcher> fetcher;
};

// The bucket became exactly the first label of the endpoint's domain.
bool PrefixesHost(const Presigner& presigner, const url::Url& bucket_url) {
  // An IP address cannot take a label in front. For bucket "Logs" and endpoint host "store.test",
  // the bucket URL's host must be "logs.store.test", as the expected text is lowercased before the
  // comparison.
  if (presigner.endpoint.host_kind != url::HostKind::kDomain) return false;
  return bucket_url.host == ascii::Lower(presigner.bucket + "." + presigner.endpoint.host);
}

}  // namespace

std::expected<ExternalStorage, std::string> ExternalStorage::from_config(
    const config::ExternalStorageConfig& section) {
  return from_config(section, [] { return tazu_rpc_s3::default_blocking_client(); });
}

std::expected<ExternalStorage, std::string> ExternalStorage::from_config(
    const config::ExternalStorageConfig& section, const ClientMaker& make_client) {
  auto credentials = section.credentials();
  if (!credentials) return std::unexpected(std::move(credentials).error());
  auto endpoint = url::Parse(section.endpoint);
  if (!endpoint) return std::unexpected(std::string(url::Describe(endpoint.error())));

  Presigner presigner{.endpoint = std::move(*endpoint),
                      .bucket = section.bucket,
                      .region = section.region,
                      .access_key_id = std::move(credentials->access_key_id),
                      .secret_access_key = std::move(credentials->secret_access_key),
                      .virtual_hosted_style = section.virtual_hosted_style};
  // Taken before the presigner is moved into the thread below, since it is derived from the
  // presigner's fields.
  url::Url bucket_url = presigner.bucket_url();
  // A bucket that cannot become a label of the endpoint's host would be
  // named nowhere in the URLs, and every bucket there would pass the check.
  if (section.virtual_hosted_style && !PrefixesHost(presigner, bucket_url)) {
    return std::unexpected(std::string(
        "external_storage.virtual_hosted_style needs a domain endpoint host that the bucket can "
        "prefix"));
  }

  // libcurl's handles are made away from the caller, which may be a
  // runtime thread that must not block on their set-up.
  std::optional<Clients> clients;
  // The reference captures stay valid because join() runs before this function returns. The lambda
  // is mutable so that the captured presigner can be moved into the signer.
  std::thread builder([&, presigner = std::move(presigner),
                       lifetime = std::chrono::seconds(section.url_ttl_seconds)]() mutable {
    tazu_rpc_s3::UploadSigner signer =
        [presigner = std::move(presigner), lifetime, clock = system_wall_clock()](
            std::string_view bucket,
            std::string_view key) -> tazu_rpc::Result<tazu_rpc::external::UploadUrl> {
      return sign_upload_url(presigner, lifetime, clock, bucket, key);
    };
    auto storage_client = make_client();
    // Returning early leaves clients empty, which is how the failure reaches the calling thread.
    if (!storage_client) return;
    auto fetch_client = make_client();
    if (!fetch_client) return;
    clients = Clients{std::make_shared<tazu_rpc_s3::PresignedS3Storage>(
                          std::move(*storage_client), section.bucket, section.prefix, std::move(signer)),
                      std::make_shared<tazu_rpc_s3::HttpFetcher>(std::move(*fetch_client))};
  });
  // Once join() returns, clients can be read without a lock, as the thread that wrote it has
  // ended.
  builder.join();
  if (!clients)
    return std::unexpected(std::string("could not build the object storage HTTP clients"));

  ExternalStorage built;
  built.location = tazu_rpc::external::ExternalLocationConfig::New(clients->storage, clients->fetcher);
  built.location.externalize_threshold_bytes = section.threshold_bytes;
  built.location.url_validator = bucket_location_validator(std::move(bucket_url));
  // The same limit bounds the fetched bytes and their decompressed size, so a small compressed
  // object may not grow past it.
  built.location.max_decompressed_bytes = section.max_upload_bytes;
  built.location.max_fetch_bytes = section.max_upload_bytes;
  // The storage object is shared: the location uses it too, and both keep it alive.
  built.upload_url_provider = clients->storage;
  built.max_upload_bytes = section.max_upload_bytes;
  return built;
}

}  // namespace corvane_server::external_storage
