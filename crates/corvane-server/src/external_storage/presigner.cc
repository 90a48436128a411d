/*
 * Builds presigned S3 URLs with AWS Signature Version 4 in its query-string form, so that a holder
 * of the URL can PUT or GET one object without other credentials. sign_upload_url reads the clock
 * once and calls presign for both methods. presign takes host and base path from bucket_url,
 * encodes the key with uri_encode, and signs the same host, path and query strings that it then
 * puts into the URL. Those strings must stay shared: a difference between what is signed and what
 * is sent makes the signature fail.
 */
#include "corvane_server/external_storage/presigner.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "tazu_rpc/crypto/digest.h"

namespace corvane_server::external_storage {
namespace {

using std::chrono::system_clock;

// The host as it goes into the Host header: with the port when the URL
// names one (the parser has already dropped a scheme's default port).
std::string HostValue(const url::Url& target) {
  if (!target.port) return target.host;
  return target.host + ":" + std::to_string(*target.port);
}

std::string Hex(const std::array<uint8_t, 32>& digest) {
  return tazu_rpc::crypto::LowerHex(digest.data(), digest.size());
}

// Views the digest without copying it, so the array must outlive the view. The explicit length
// keeps a zero byte from cutting the key short.
std::string_view AsText(const std::array<uint8_t, 32>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

struct SigningTime {
  std::string date;      // YYYYMMDD
  std::string amz_date;  // YYYYMMDDTHHMMSSZ
};

// Formats in UTC and drops fractions of a second. A time before 1970 becomes the epoch itself,
// 19700101T000000Z.
SigningTime FormatSigningTime(system_clock::time_point now) {
  auto seconds = std::chrono::floor<std::chrono::seconds>(now);
  if (seconds.time_since_epoch().count() < 0) seconds = {};
  const auto day = std::chrono::floor<std::chrono::days>(seconds);
  const std::chrono::year_month_day civil{day};
  const std::chrono::hh_mm_ss clock{seconds - day};
  char date[32];
  std::snprintf(date, sizeof date, "%04d%02u%02u", static_cast<int>(civil.year()),
                static_cast<unsigned>(civil.month()), static_cast<unsigned>(civil.day()));
  char time[16];
  std::snprintf(time, sizeof time, "T%02d%02d%02dZ", static_cast<int>(clock.hours().count()),
                static_cast<int>(clock.minutes().count()), static_cast<int>(clock.seconds().count()));
  return {date, std::string(date) + time};
}

}  // namespace

// Works byte by byte, so a multi-byte UTF-8 character becomes several escapes. With encode_slash
// false, "a/b c" gives "a/b%20c"; with true it gives "a%2Fb%20c". The signing scheme requires
// upper-case hex digits.
std::string uri_encode(std::string_view bytes, bool encode_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' ||
                            byte == '_' || byte == '~';
    if (unreserved || (byte == '/' && !encode_slash)) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    }
  }
  return out;
}

// The path ends in a slash, so presign can append the key directly. For an endpoint path of
// /store/ and a bucket b, path style gives /store/b/, while virtual-hosted style keeps /store/ and
// puts b in front of the host name.
url::Url Presigner::bucket_url() const {
  url::Url result = endpoint;
  std::string base = endpoint.pathname();
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (virtual_hosted_style) {
    // An address cannot take a bucket label: its host stays as it is. A
    // joined name the host parser refuses leaves the host unchanged too.
    if (endpoint.host_kind == url::HostKind::kDomain) {
      url::SetHostname(result, bucket + "." + endpoint.host);
    }
    url::SetPathname(result, base + "/");
  } else {
    url::SetPathname(result, base + "/" + uri_encode(bucket, true) + "/");
  }
  result.query.reset();
  result.fragment.reset();
  return result;
}

std::string Presigner::presign(std::string_view method, std::string_view key,
                               system_clock::time_point now, uint64_t expires_seconds) const {
  const url::Url bucket_location = bucket_url();
  const std::string canonical_uri = bucket_location.pathname() + uri_encode(key, false);
  const std::string host = HostValue(bucket_location);
  const SigningTime time = FormatSigningTime(now);
  const std::string scope = time.date + "/" + region + "/s3/aws4_request";

  const std::array<std::pair<std::string_view, std::string>, 5> parameters = {{
      {"X-Amz-Algorithm", "AWS4-HMAC-SHA256"},
      {"X-Amz-Credential", access_key_id + "/" + scope},
      {"X-Amz-Date", time.amz_date},
      {"X-Amz-Expires", std::to_string(expires_seconds)},
      {"X-Amz-SignedHeaders", "host"},
  }};
  std::vector<std::string> pairs;
  pairs.reserve(parameters.size());
  for (const auto& [name, value] : parameters) {
    pairs.push_back(uri_encode(name, true) + "=" + uri_encode(value, true));
  }
  // The canonical query needs its encoded pairs in byte order, so sorting comes after encoding and
  // a new parameter may be added anywhere in the array.
  std::sort(pairs.begin(), pairs.end());
  std::string canonical_query;
  for (const auto& pair : pairs) {
    if (!canonical_query.empty()) canonical_query.push_back('&');
    canonical_query += pair;
  }

  // Only the host header is signed, and UNSIGNED-PAYLOAD stands where a body hash would, so the
  // signature does not depend on the uploaded content. The empty line closes the header block.
  const std::string canonical_request = std::string(method) + "\n" + canonical_uri + "\n" +
                                        canonical_query + "\nhost:" + host + "\n\nhost\nUNSIGNED-PAYLOAD";
  const std::string string_to_sign = "AWS4-HMAC-SHA256\n" + time.amz_date + "\n" + scope + "\n" +
                                     tazu_rpc::crypto::Sha256Hex({canonical_request});

  using tazu_rpc::crypto::HmacSha256;
  std::string secret_key = "AWS4" + secret_access_key;
  // Each HMAC result is the raw key of the next, which ties the signing key to one day, region and
  // service. The order of these steps is fixed by the scheme.
  const auto k_date = HmacSha256(secret_key, time.date);
  std::fill(secret_key.begin(), secret_key.end(), '\0');
  const auto k_region = HmacSha256(AsText(k_date), region);
  const auto k_service = HmacSha256(AsText(k_region), "s3");
  const auto k_signing = HmacSha256(AsText(k_service), "aws4_request");
  const std::string signature = Hex(HmacSha256(AsText(k_signing), string_to_sign));

  // The signature goes on last because it cannot cover itself.
  return bucket_location.scheme + "://" + host + canonical_uri + "?" + canonical_query +
         "&X-Amz-Signature=" + signature;
}

WallClock system_wall_clock() {
  return [] { return system_clock::now(); };
}

// One clock reading serves both URLs and expires_at, so all three describe the same period.
// expires_at counts microseconds since the epoch, with 0 for an earlier time. The bucket argument
// is ignored; the presigner's own bucket is used.
tazu_rpc::external::UploadUrl sign_upload_url(const Presigner& presigner,
                                              std::chrono::seconds lifetime, const WallClock& clock,
                                              std::string_view /*bucket*/, std::string_view key) {
  const system_clock::time_point now = clock();
  const system_clock::time_point expiry = now + lifetime;
  const auto seconds = static_cast<uint64_t>(lifetime.count());
  tazu_rpc::external::UploadUrl result;
  result.upload_url = presigner.presign("PUT", key, now, seconds);
  result.download_url = presigner.presign("GET", key, now, seconds);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(expiry.time_since_epoch());
  result.expires_at = micros.count() < 0 ? 0 : micros.count();
  return result;
}

}  // namespace corvane_server::external_storage
