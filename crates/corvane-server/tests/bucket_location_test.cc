// The gateway's bucket check of external locations, over bucket URLs made by
// the presigner for path-style and virtual-hosted endpoints.
#include "corvane_server/external_storage/bucket_location.h"

#include <gtest/gtest.h>

#include "corvane_server/external_storage/presigner.h"

namespace corvane_server::external_storage {
namespace {

// Builds a bucket URL with a Presigner and holds location texts against it, first as a table run
// through check_bucket_location, then through the callable that bucket_location_validator returns.
// The presigner puts the bucket in the path or in the host name, as virtual_hosted says, and that
// decides which part of a location has to match. Nothing is signed here: only bucket_url() is
// taken from the presigner. Both tests expect the same refusal text for a location that parses but
// lies elsewhere.
url::Url BucketUrl(std::string_view endpoint, std::string bucket, bool virtual_hosted) {
  Presigner presigner{.endpoint = url::Parse(endpoint).value(),
                      .bucket = std::move(bucket),
                      .region = "auto",
                      .access_key_id = "id",
                      .secret_access_key = "secret",
                      .virtual_hosted_style = virtual_hosted};
  return presigner.bucket_url();
}

constexpr std::string_view kOutside = "external location URL is not in this gateway's storage bucket";

TEST(BucketLocation, OnlyObjectsOfTheBucketPass) {
  struct Case {
    std::string_view endpoint;
    std::string_view bucket;
    bool virtual_hosted;
    std::string_view location;
    bool accepted;
  };
  // Rows compare parsed URLs, not raw text: H.EXAMPLE:443 equals h.example under https, [0:0::1]
  // equals [::1], a raw space equals %20, and /B/../other/k has become /other/k. Path-style needs
  // a whole segment and something after it, so /B2/k and /B are refused. Virtual-hosted, bucket
  // "B" turns into the host b.h.example and any path passes, even "/".
  const Case cases[] = {
      {"https://h.example", "B", false, "https://h.example/B/k", true},
      {"https://h.example", "B", false, "https://h.example/B/k?X-Amz-Signature=s", true},
      {"https://h.example", "B", false, "https://u:p@H.EXAMPLE:443/B/dir/k", true},
      {"https://h.example", "B", false, "https://h.example/B", false},
      {"https://h.example", "B", false, "https://h.example/B2/k", false},
      {"https://h.example", "B", false, "https://h.example/B/../other/k", false},
      {"https://h.example", "B", false, "http://h.example/B/k", false},
      {"https://h.example", "B", false, "https://h.example:8443/B/k", false},
      {"https://h.example", "B", false, "https://other.example/B/k", false},
      {"https://h.example/base/", "B", false, "https://h.example/base/B/k", true},
      {"https://h.example/base/", "B", false, "https://h.example/B/k", false},
      {"http://127.0.0.1:9000", "my bucket", false, "http://127.0.0.1:9000/my%20bucket/k", true},
      {"http://127.0.0.1:9000", "my bucket", false, "http://127.0.0.1:9000/my bucket/k", true},
      {"http://127.0.0.1:9000", "my bucket", false, "http://127.0.0.2:9000/my%20bucket/k", false},
      {"http://[::1]:9000", "b", false, "http://[0:0::1]:9000/b/k", true},
      {"https://h.example", "B", true, "https://b.h.example/any/path", true},
      {"https://h.example", "B", true, "https://b.h.example/", true},
      {"https://h.example", "B", true, "https://h.example/B/k", false},
      {"https://h.example", "B", true, "file:///B/k", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.endpoint) + " " + std::string(c.location));
    const auto verdict = check_bucket_location(
        BucketUrl(c.endpoint, std::string(c.bucket), c.virtual_hosted), c.location);
    // Fatal on a mismatch, so the branch below inspects the outcome the row expects; the rows
    // after it are then not run.
    ASSERT_EQ(verdict.has_value(), c.accepted);
    if (verdict) {
      EXPECT_TRUE(verdict->addresses.empty());  // nothing resolved, nothing pinned
    } else {
      EXPECT_EQ(verdict.error().error_type, "ValueError");
      EXPECT_EQ(verdict.error().message, kOutside);
    }
  }
}

TEST(BucketLocation, TextsThatDoNotParseAndRedaction) {
  const auto validator = bucket_location_validator(BucketUrl("https://h.example", "B", false));
  // Without a scheme or a base this text is no URL, so it fails in parsing, before any bucket
  // comparison, and gets its own message.
  const auto relative = validator("/B/k");
  ASSERT_FALSE(relative.has_value());
  EXPECT_EQ(relative.error().message, "invalid external location URL");
  // Through the one entry point, a refusal names no signature.
  const auto refused = tazu_rpc::external::validate_external_url(
      validator, "https://other.example/B/k?X-Amz-Signature=s");
  ASSERT_FALSE(refused.has_value());
  // Comparing the whole message, not a part of it, is what shows that the query is absent.
  EXPECT_EQ(refused.error().message, kOutside);
}

}  // namespace
}  // namespace corvane_server::external_storage
