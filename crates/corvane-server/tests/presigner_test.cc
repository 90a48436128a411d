// Presigned storage URLs: the AWS documentation example, then a table of our
// own compared whole with botocore's query-string signer (run on Debian's
// python3; the test fails without it).
#include "corvane_server/external_storage/presigner.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace corvane_server::external_storage {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

constexpr std::string_view kAccessKey = "AKIAIOSFODNN7EXAMPLE";
constexpr std::string_view kSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";

Presigner MakePresigner(std::string_view endpoint, std::string bucket, std::string region,
                        bool virtual_hosted) {
  auto parsed = url::Parse(endpoint);
  EXPECT_TRUE(parsed.has_value()) << endpoint;
  return Presigner{.endpoint = parsed.value_or(url::Url{}),
                   .bucket = std::move(bucket),
                   .region = std::move(region),
                   .access_key_id = std::string(kAccessKey),
                   .secret_access_key = std::string(kSecret),
                   .virtual_hosted_style = virtual_hosted};
}

system_clock::time_point At(std::chrono::sys_days day, std::chrono::seconds time_of_day) {
  return system_clock::time_point(day) + time_of_day;
}

std::string QueryParameter(std::string_view url, std::string_view name) {
  const std::string needle = std::string(name) + "=";
  size_t at = url.find("?");
  while (at != std::string_view::npos) {
    ++at;
    if (url.substr(at, needle.size()) == needle) {
      const size_t end = url.find('&', at);
      return std::string(url.substr(at + needle.size(), end - at - needle.size()));
    }
    at = url.find('&', at);
  }
  return {};
}

TEST(PresignerTest, MatchesTheAwsDocumentationExample) {
  const Presigner presigner =
      MakePresigner("https://s3.amazonaws.com", "examplebucket", "us-east-1", true);
  const std::string url =
      presigner.presign("GET", "test.txt", At(std::chrono::sys_days{2013y / 5 / 24}, 0s), 86400);
  EXPECT_EQ(url,
            "https://examplebucket.s3.amazonaws.com/test.txt"
            "?X-Amz-Algorithm=AWS4-HMAC-SHA256"
            "&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2Faws4_request"
            "&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host"
            "&X-Amz-Signature=aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
}

TEST(PresignerTest, UriEncodeKeepsOnlyUnreservedBytes) {
  EXPECT_EQ(uri_encode("a b+c~d/e\xC3\xA9-._", false), "a%20b%2Bc~d/e%C3%A9-._");
  EXPECT_EQ(uri_encode("a/b=c&d", true), "a%2Fb%3Dc%26d");
  EXPECT_EQ(uri_encode(std::string_view("\0\xFF", 2), true), "%00%FF");
}

TEST(PresignerTest, BucketUrlJoinsThePathAndHost) {
  struct Case {
    std::string_view endpoint;
    std::string bucket;
    bool virtual_hosted;
    std::string_view href;
  };
  const Case cases[] = {
      {"https://s3.example.com", "data", false, "https://s3.example.com/data/"},
      {"https://s3.example.com/minio/?q#f", "my bucket", false, "https://s3.example.com/minio/my%20bucket/"},
      {"http://u:p@s3.example.com:9000/a//", "b/c", false, "http://u:p@s3.example.com:9000/a/b%2Fc/"},
      {"https://s3.example.com:443/base/", "data", true, "https://data.s3.example.com/base/"},
      {"http://s3.example.com:9000", "data", true, "http://data.s3.example.com:9000/"},
      // A bucket cannot prefix an address: the host stays as it was.
      {"http://127.0.0.1:9000", "data", true, "http://127.0.0.1:9000/"},
      {"http://[::1]:9000", "data", true, "http://[::1]:9000/"},
  };
  for (const Case& c : cases) {
    const Presigner presigner = MakePresigner(c.endpoint, c.bucket, "auto", c.virtual_hosted);
    EXPECT_EQ(presigner.bucket_url().href(), c.href) << c.endpoint;
  }
}

TEST(PresignerTest, SignsTheDateAndHostAsWritten) {
  const Presigner presigner = MakePresigner("https://s3.example.com:443/base/", "b", "auto", false);
  const std::string leap =
      presigner.presign("GET", "k", At(std::chrono::sys_days{2024y / 2 / 29}, 5h + 6min + 7s), 60);
  EXPECT_EQ(QueryParameter(leap, "X-Amz-Date"), "20240229T050607Z");
  EXPECT_EQ(QueryParameter(leap, "X-Amz-Credential"),
            "AKIAIOSFODNN7EXAMPLE%2F20240229%2Fauto%2Fs3%2Faws4_request");
  EXPECT_TRUE(leap.starts_with("https://s3.example.com/base/b/k?")) << leap;

  const std::string midnight =
      presigner.presign("GET", "k", At(std::chrono::sys_days{2025y / 1 / 1}, 0s), 60);
  EXPECT_EQ(QueryParameter(midnight, "X-Amz-Date"), "20250101T000000Z");

  // Before the epoch: signed as the epoch itself.
  const std::string early = presigner.presign("GET", "k", system_clock::time_point{} - 5s, 60);
  EXPECT_EQ(QueryParameter(early, "X-Amz-Date"), "19700101T000000Z");
}

TEST(PresignerTest, UploadUrlsShareTheirInstantAndDifferOnlyInSignature) {
  const Presigner presigner = MakePresigner("http://127.0.0.1:9000/base/", "my bucket", "auto", false);
  const auto now = At(std::chrono::sys_days{2024y / 2 / 29}, 5h + 6min + 7s) + 123456789ns;
  int reads = 0;
  const WallClock clock = [&] {
    ++reads;
    return now;
  };
  const auto upload = sign_upload_url(presigner, 900s, clock, "ignored", "dir/a b");
  EXPECT_EQ(reads, 1);
  const auto epoch_micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  EXPECT_EQ(upload.expires_at, epoch_micros + 900'000'000);

  const std::string prefix = "http://127.0.0.1:9000/base/my%20bucket/dir/a%20b?";
  EXPECT_TRUE(upload.upload_url.starts_with(prefix)) << upload.upload_url;
  EXPECT_EQ(QueryParameter(upload.upload_url, "X-Amz-Expires"), "900");
  const size_t signature_at = upload.upload_url.find("&X-Amz-Signature=");
  ASSERT_NE(signature_at, std::string::npos);
  EXPECT_EQ(upload.upload_url.substr(0, signature_at), upload.download_url.substr(0, signature_at));
  EXPECT_NE(upload.upload_url, upload.download_url);
  const std::string signature = QueryParameter(upload.upload_url, "X-Amz-Signature");
  EXPECT_EQ(signature.size(), 64u);
  EXPECT_EQ(signature.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(std::count(upload.upload_url.begin(), upload.upload_url.end(), '&'), 5);

  // The secret is only key material: never in a URL, raw or encoded.
  for (const std::string& url : {upload.upload_url, upload.download_url}) {
    EXPECT_EQ(url.find(kSecret), std::string::npos);
    EXPECT_EQ(url.find(uri_encode(kSecret, true)), std::string::npos);
  }
}

struct OracleCase {
  std::string endpoint;
  std::string bucket;
  std::string key;
  std::string region;
  std::string method;
  bool virtual_hosted;
  system_clock::time_point now;
  uint64_t expires;
};

std::vector<std::string> BotocoreUrls(const std::vector<OracleCase>& cases,
                                      const std::vector<std::string>& amz_dates) {
  nlohmann::json input = nlohmann::json::array();
  for (size_t i = 0; i < cases.size(); ++i) {
    const OracleCase& c = cases[i];
    input.push_back({{"endpoint", c.endpoint},
                     {"bucket", c.bucket},
                     {"key", c.key},
                     {"region", c.region},
                     {"method", c.method},
                     {"access_key_id", kAccessKey},
                     {"secret_access_key", kSecret},
                     {"amz_date", amz_dates[i]},
                     {"expires", c.expires},
                     {"virtual_hosted", c.virtual_hosted}});
  }
  char path[] = "/tmp/presign_cases_XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return {};
  const std::string text = input.dump();
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  std::vector<std::string> lines;
  if (written) {
    const std::string command = "/usr/bin/python3 " + std::string(CORVANE_SERVER_TEST_DIR) +
                                "/presign_oracle.py < " + path + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string output;
    char buffer[4096];
    while (pipe != nullptr && ::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    const int status = pipe == nullptr ? -1 : ::pclose(pipe);
    if (status != 0) ADD_FAILURE() << "botocore oracle failed: " << output;
    std::istringstream stream(output);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
  }
  ::unlink(path);
  return lines;
}

TEST(PresignerTest, MatchesBotocoreWholeUrls) {
  const auto leap = At(std::chrono::sys_days{2024y / 2 / 29}, 5h + 6min + 7s);
  const std::vector<OracleCase> cases = {
      {"http://127.0.0.1:9000/base/", "my bucket", "dir/a b+c~d/\xC3\xA9.arrow", "auto", "PUT",
       false, leap, 900},
      {"http://127.0.0.1:9000/base/", "my bucket", "dir/a b+c~d/\xC3\xA9.arrow", "auto", "GET",
       false, leap, 900},
      {"https://storage.example.com", "data", "batches/0001 (1).arrow", "us-west-2", "GET", true,
       leap, 3600},
      {"https://storage.example.com:8443/minio", "data", "k", "auto", "PUT", true,
       At(std::chrono::sys_days{2025y / 1 / 1}, 0s), 604800},
      {"http://localhost:9000", "bucket", "a//b/", "eu-central-1", "GET", false, leap, 1},
  };
  const std::vector<std::string> amz_dates = {"20240229T050607Z", "20240229T050607Z", "20240229T050607Z",
                                              "20250101T000000Z", "20240229T050607Z"};
  const std::vector<std::string> expected = BotocoreUrls(cases, amz_dates);
  ASSERT_EQ(expected.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const OracleCase& c = cases[i];
    const Presigner presigner = MakePresigner(c.endpoint, c.bucket, c.region, c.virtual_hosted);
    EXPECT_EQ(presigner.presign(c.method, c.key, c.now, c.expires), expected[i])
        << c.endpoint << " " << c.method << " " << c.key;
  }
}

}  // namespace
}  // namespace corvane_server::external_storage
