// The HTTP fetcher and the presigned storage against the object-store stub:
// caps, redirects, encodings, status handling, pinning to vetted addresses
// over TLS, and messages that never show a signature.
#include "tazu_rpc_s3/http_fetcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "openssl_workdir.h"
#include "s3_stub.h"
#include "tazu_rpc/crypto/digest.h"
#include "tazu_rpc_s3/presigned_storage.h"
#include "url/url.h"

namespace tazu_rpc_s3 {
namespace {

using tazu_rpc::Result;
using tazu_rpc::external::VettedAddresses;
using testing::S3Stub;

// Admits what the stub serves (http on loopback) and counts its checks; a
// URL whose path holds "forbidden" is refused, naming the URL.
struct CountingValidator {
  // Holds the URLs in the order they were checked, refused ones and repeats included, because each
  // is recorded before it is judged.
  std::vector<std::string> checked;
  // The returned function keeps a pointer to this object, so the validator must stay alive and in
  // place for as long as a fetch may call it.
  tazu_rpc::external::UrlValidator get() {
    return [this](std::string_view url) -> Result<VettedAddresses> {
      checked.emplace_back(url);
      const auto parsed = url::Parse(url);
      if (parsed && parsed->pathname().find("forbidden") != std::string::npos) {
        // The message deliberately carries the whole URL, query included. The redirect test relies
        // on this to show that the query is cut on the way out through the fetcher.
        return tazu_rpc::errors::Fail("ValueError", "refused " + std::string(url));
      }
      // An empty value admits the URL without naming a host, port or address, unlike the pinning
      // test's validators, which fill in all three.
      return VettedAddresses{};
    };
  }
};

// Reads the stub's own record of requests, so a test can tell what really went out from what was
// only checked. It uses the plain fetch, which leaves the validator's list untouched, and a failed
// read yields the error's text in place of the log.
std::string Log(const S3Stub& stub, HttpFetcher& fetcher) {
  auto log = fetcher.fetch(stub.base() + "/__log__", std::nullopt, 1 << 20);
  return log ? std::string(log->begin(), log->end()) : log.error().message;
}

int Count(const std::string& log, std::string_view needle) {
  int n = 0;
  // The search resumes one character after each match, so overlapping matches count too: "aa" is
  // found twice in "aaa".
  for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
  return n;
}

// GoogleTest builds a new fixture for each test, so every test starts with its own stub process
// and an empty list of checked URLs; the exact counts below depend on that.
class FetcherTest : public ::testing::Test {
 protected:
  S3Stub stub;
  std::shared_ptr<HttpFetcher> fetcher = HttpFetcher::New().value();
  CountingValidator validator;

  // The path is appended to the stub's base as it stands, so callers must write any query and
  // percent-escapes themselves.
  Result<tazu_rpc::external::FetchedPayload> Get(std::string_view path, uint64_t cap = 1000,
                                                 uint64_t redirects = 5) {
    return fetcher->fetch_with_policy(stub.base() + std::string(path), std::nullopt, cap,
                                      validator.get(), redirects);
  }
};

TEST_F(FetcherTest, CapsStatusesAndEncodings) {
  struct Case {
    std::string_view path;
    uint64_t cap;
    // Matched as a prefix, since some messages go on to name a URL whose port differs from run to
    // run.
    std::string_view error;  // empty: success
    // Read only for rows that succeed, so the failing rows leave it out.
    size_t size = 0;
  };
  // The 1000 and 1001 rows sit on either side of the cap: a body exactly at the cap passes and one
  // byte more fails. A declared length is quoted in the error, while a chunked body is caught as
  // it exceeds the cap, with no total to quote.
  const Case cases[] = {
      {"/fault/length/1000", 1000, "", 1000},
      {"/fault/length/1001", 1000, "external payload Content-Length 1001 exceeds max_fetch_bytes=1000"},
      {"/fault/chunked/1000", 1000, "", 1000},
      {"/fault/chunked/1001", 1000, "external payload exceeds max_fetch_bytes=1000"},
      {"/fault/chunked/300000", 300000, "", 300000},
      {"/fault/short/1000", 1000, "external GET body read failed"},
      {"/fault/status/404", 1000, "external GET returned 404 Not Found for "},
      {"/fault/status/503", 1000, "external GET returned 503 Service Unavailable for "},
      {"/fault/status/599", 1000, "external GET returned 599 <unknown status code> for "},
      {"/fault/304", 1000, "external redirect missing Location"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = Get(c.path, c.cap);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(got->bytes.size(), c.size);
      EXPECT_FALSE(got->compressed);
      // Worked out as the body arrived (declared or chunked): that of the
      // bytes answered.
      EXPECT_EQ(got->sha256_hex, tazu_rpc::crypto::Sha256Hex({std::string_view(
                                     reinterpret_cast<const char*>(got->bytes.data()), got->bytes.size())}));
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().error_type, "RuntimeError");
      EXPECT_TRUE(got.error().message.starts_with(c.error)) << got.error().message;
    }
  }
  // The table compares prefixes only; this checks one message to its end, including the URL.
  EXPECT_EQ(Get("/fault/status/404").error().message,
            "external GET returned 404 Not Found for " + stub.base() + "/fault/status/404");

  // The flag is set only when the whole value is zstd, in any letter case; a list that merely
  // includes it is not flagged.
  const std::map<std::string, bool> encodings = {
      {"zstd", true}, {"ZSTD", true}, {"gzip", false}, {"zstd, gzip", false}, {"zs%20td", false}};
  for (const auto& [value, flagged] : encodings) {
    auto got = Get("/fault/encoding/" + value);
    ASSERT_TRUE(got.has_value()) << value;
    EXPECT_EQ(got->compressed, flagged) << value;
  }
  EXPECT_FALSE(Get("/fault/length/3")->compressed);
  EXPECT_TRUE(IsZstdEncoding("ZsTd"));
  EXPECT_FALSE(IsZstdEncoding(" zstd"));
}

TEST_F(FetcherTest, RedirectsAreCheckedAndLimited) {
  // Five relative redirects, then the answer: six GETs.
  auto five = Get("/fault/chain/5", 1000, 5);
  ASSERT_TRUE(five.has_value()) << five.error().message;
  EXPECT_EQ(std::string(five->bytes.begin(), five->bytes.end()), "ok");
  // Of the final answer's body alone.
  EXPECT_EQ(five->sha256_hex, tazu_rpc::crypto::Sha256Hex({"ok"}));
  // The first URL and its five targets, chain/5 down to chain/0, are each checked once. This and
  // the log count must come before the fetches below, which add to both.
  EXPECT_EQ(validator.checked.size(), 6u);
  EXPECT_EQ(validator.checked.back(), stub.base() + "/fault/chain/0");
  EXPECT_EQ(Count(Log(stub, *fetcher), "GET /fault/chain/"), 6);

  // With a limit of 5, chain/6 fails on its sixth redirect; with a limit of 0, even the first is
  // too many.
  EXPECT_EQ(Get("/fault/chain/6", 1000, 5).error().message,
            "external fetch redirect limit (5) exceeded");
  EXPECT_EQ(Get("/fault/chain/1", 1000, 0).error().message,
            "external fetch redirect limit (0) exceeded");

  // A target the validator refuses is never requested; its query is not shown.
  const std::string target = stub.base() + "/fault/forbidden?X-Amz-Signature=s";
  // The target needs no escaping inside the query: it has no "&", so it remains one value of u.
  auto refused = Get("/fault/to?u=" + target);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "refused " + stub.base() + "/fault/forbidden");
  EXPECT_EQ(Count(Log(stub, *fetcher), "/fault/forbidden"), 0);

  EXPECT_EQ(Get("/fault/to?u=http%3A%2F%2F%5B%3A%3A1").error().message,
            "external redirect has invalid Location");
  // This validator admits everything, so the rejection has to come from the fetcher itself.
  EXPECT_EQ(fetcher->fetch_with_policy("not a url", std::nullopt, 10,
                                       [](std::string_view) -> Result<VettedAddresses> { return {}; },
                                       5)
                .error()
                .message,
            "URL rejected: invalid external URL");
}

TEST_F(FetcherTest, PlainFetchFollowsNothing) {
  auto ok = fetcher->fetch(stub.base() + "/fault/length/10", std::nullopt, 10);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->size(), 10u);
  // The redirect is reported as an ordinary failed status, and the expected URL has lost its
  // "?sig=x".
  EXPECT_EQ(fetcher->fetch(stub.base() + "/fault/chain/1?sig=x", std::nullopt, 10).error().message,
            "external GET returned 302 Found for " + stub.base() + "/fault/chain/1");
  EXPECT_EQ(fetcher->fetch(stub.base() + "/fault/length/11", std::nullopt, 10).error().message,
            "external payload Content-Length 11 exceeds max_bytes=10");
  EXPECT_EQ(fetcher->fetch(stub.base() + "/fault/chunked/11", std::nullopt, 10).error().message,
            "external payload exceeds max_bytes=10");
  // Nothing is expected to listen on port 1, so this covers a failure before any response, where
  // the query must be dropped as well.
  EXPECT_EQ(fetcher->fetch("http://127.0.0.1:1/x?sig=s", std::nullopt, 10).error().message,
            "external GET failed for http://127.0.0.1:1/x");
}

// A name the system resolver does not know, vetted to the stub's address:
// the fetch reaches the TLS stub under that name, with its certificate
// checked against it, only because the request is pinned.
TEST(FetcherPinning, ConnectsToTheVettedAddressesUnderTheUrlsName) {
  tazu_rpc::testing::OpensslWorkdir work;
  // Makes a throwaway CA and a server certificate signed by it, valid for the DNS name stub.test
  // alone. The steps are joined by "&&", so a failure in any of them fails the assertion.
  ASSERT_TRUE(work.Run(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key "
      "-out ca.pem -subj /CN=stub-ca -days 2 -addext basicConstraints=critical,CA:TRUE && "
      "openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout stub.key "
      "-out stub.csr -subj /CN=stub.test && "
      "printf 'subjectAltName=DNS:stub.test\\n' > san.cnf && "
      "openssl x509 -req -in stub.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
      "-extfile san.cnf -out stub.pem"));
  S3Stub stub({work.path("stub.pem").string(), work.path("stub.key").string()});
  // Trusting the test's CA lets the chain verify, which leaves the host name as what decides
  // between the TLS cases below.
  auto client = BlockingHttpClient::New({.ca_file = work.path("ca.pem").string()});
  ASSERT_TRUE(client.has_value());
  HttpFetcher fetcher(*client);

  const auto port = static_cast<uint16_t>(stub.port());
  const auto loopback = *tazu_rpc::net::IpAddress::Parse("127.0.0.1");
  int checks = 0;
  const auto vetting = [&](std::string_view url) -> Result<VettedAddresses> {
    ++checks;
    const auto parsed = url::Parse(url);
    if (!parsed || parsed->host != "stub.test") return tazu_rpc::errors::Fail("ValueError", "no");
    return VettedAddresses{"stub.test", port, {tazu_rpc::net::SocketAddress(loopback, port)}};
  };
  const std::string url = "https://stub.test:" + std::to_string(port) + "/fault/length/5";
  auto pinned = fetcher.fetch_with_policy(url, std::nullopt, 100, vetting, 5);
  ASSERT_TRUE(pinned.has_value()) << pinned.error().message;
  EXPECT_EQ(pinned->bytes.size(), 5u);
  // The answer comes without a redirect, so only the first URL is vetted.
  EXPECT_EQ(checks, 1);

  // Unpinned, the same name does not resolve at all.
  EXPECT_EQ(fetcher.fetch(url, std::nullopt, 100).error().message,
            "external GET failed for " + url);
  // Pinned to an address whose certificate names another host: TLS refuses.
  const std::string by_address = "https://127.0.0.1:" + std::to_string(port) + "/fault/length/5";
  const auto as_address = [&](std::string_view) -> Result<VettedAddresses> {
    return VettedAddresses{"127.0.0.1", port, {tazu_rpc::net::SocketAddress(loopback, port)}};
  };
  // The address and port are the ones that worked above; only the name to be matched has changed.
  // The error has the same general wording as a failed lookup or connection.
  EXPECT_EQ(fetcher.fetch_with_policy(by_address, std::nullopt, 100, as_address, 5).error().message,
            "external GET failed for " + by_address);
}

}  // namespace
}  // namespace tazu_rpc_s3
