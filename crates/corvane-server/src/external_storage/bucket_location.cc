/*
 * Accepts an external location URL when its origin equals that of the gateway's bucket and its
 * path starts with the bucket's path, and returns the host and port of that origin. Other URLs get
 * a ValueError.
 */
#include "corvane_server/external_storage/bucket_location.h"

namespace corvane_server::external_storage {

using tazu_rpc::RpcError;
using tazu_rpc::external::VettedAddresses;

tazu_rpc::Result<VettedAddresses> check_bucket_location(const url::Url& bucket_url,
                                                        std::string_view location) {
  const auto parsed = url::Parse(location);
  if (!parsed) return tazu_rpc::errors::Fail("ValueError", "invalid external location URL");
  const auto origin = url::OriginOf(*parsed);
  const auto bucket_origin = url::OriginOf(bucket_url);
  // Both origins are tested for presence before they are dereferenced.
  if (!origin || !bucket_origin || *origin != *bucket_origin ||
      !parsed->pathname().starts_with(bucket_url.pathname())) {
    return tazu_rpc::errors::Fail("ValueError",
                                  "external location URL is not in this gateway's storage bucket");
  }
  VettedAddresses vetted;
  vetted.host = origin->host;
  vetted.port = origin->port;
  return vetted;
}

tazu_rpc::external::UrlValidator bucket_location_validator(url::Url bucket_url) {
  // The validator owns its bucket URL, so it can outlive the call that made it.
  return [bucket_url = std::move(bucket_url)](std::string_view location) {
    return check_bucket_location(bucket_url, location);
  };
}

}  // namespace corvane_server::external_storage
