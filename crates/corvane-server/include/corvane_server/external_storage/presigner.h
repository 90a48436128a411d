// Presigned object-storage URLs: AWS Signature Version 4 with the
// authentication in the query string, for the service "s3", an unsigned
// payload and `host` as the only signed header.
//
// Whoever holds a presigned URL may PUT or GET that one object until it
// expires; the gateway never sends its credentials to the storage itself.
// Presigning is pure computation: no network, no files, no shared state, so
// any number of threads may presign at once.
//
//   Presigner presigner{.endpoint = *url::Parse("https://s3.example.com"),
//                       .bucket = "data", .region = "auto", ...};
//   std::string url = presigner.presign("GET", "a/b.arrow", now, 900);
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "tazu_rpc/external/upload_url.h"
#include "url/url.h"

namespace corvane_server::external_storage {

struct Presigner {
  // Absolute http(s) URL with a host; may carry a port and a path.
  url::Url endpoint;
  std::string bucket;
  // Region of the credential scope, for example "auto".
  std::string region;
  std::string access_key_id;
  // Only ever HMAC key input: never written into a URL, a message or a log.
  std::string secret_access_key;
  // True: the bucket is a host label; false: the first path segment.
  bool virtual_hosted_style = false;

  // The bucket's own URL, its path ending in a slash, without query or
  // fragment. With virtual-hosted style and a bucket that cannot prefix the
  // endpoint's host (an IP-address endpoint, say), the host stays as it is.
  url::Url bucket_url() const;

  // The presigned URL for `method` on object `key`, signed at `now` (whole
  // seconds; an instant before 1970 signs as the epoch) and valid for
  // `expires_seconds`. Slashes in the key stay path separators.
  std::string presign(std::string_view method, std::string_view key,
                      std::chrono::system_clock::time_point now, uint64_t expires_seconds) const;
};

// Signature Version 4's UriEncode: unreserved bytes (A-Z a-z 0-9 - . _ ~)
// are copied, "/" too unless `encode_slash`, every other byte becomes "%XX"
// with upper-case hexadecimal digits.
std::string uri_encode(std::string_view bytes, bool encode_slash);

// The wall clock an upload signer reads; tests freeze it.
using WallClock = std::function<std::chrono::system_clock::time_point()>;
WallClock system_wall_clock();

// One upload URL for object `key`: the clock read once, a PUT and a GET URL
// signed at that instant and valid for `lifetime`, and the expiry in
// microseconds since the epoch (0 before it). The bucket argument is
// ignored: the presigner names the bucket. Never fails.
tazu_rpc::external::UploadUrl sign_upload_url(const Presigner& presigner,
                                              std::chrono::seconds lifetime, const WallClock& clock,
                                              std::string_view bucket, std::string_view key);

}  // namespace corvane_server::external_storage
