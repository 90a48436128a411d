// The external-location URL validator: the address table at its edges, the
// URL checks, the addresses it vets for the caller to connect to, and the
// redaction of refused URLs. Names are looked up only through a fake
// resolver: no test here reaches the network.
#include "tazu_rpc/external/url_validation.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace tazu_rpc::external {
namespace {

using net::IpAddress;
using net::SocketAddress;

constexpr std::string_view kNotRoutable =
    "external location host resolves to a non-routable / internal address";

IpAddress Ip(std::string_view text) {
  auto ip = IpAddress::Parse(text);
  EXPECT_TRUE(ip.has_value()) << text;
  return ip.value_or(IpAddress());
}

// Answers from a table of names; records every lookup.
struct FakeResolver {
  std::map<std::string, std::vector<std::string>> answers;
  std::vector<std::pair<std::string, uint16_t>> lookups;

  NameResolver get() {
    return [this](std::string_view host,
                  uint16_t port) -> std::expected<std::vector<IpAddress>, std::string> {
      lookups.emplace_back(std::string(host), port);
      const auto found = answers.find(std::string(host));
      if (found == answers.end()) return std::unexpected(std::string("Name or service not known"));
      std::vector<IpAddress> addresses;
      for (const std::string& text : found->second) addresses.push_back(Ip(text));
      return addresses;
    };
  }
};

TEST(ExternalUrlValidation, AddressTableAtItsEdges) {
  struct Row {
    std::string_view address;
    bool routable;
  };
  const Row rows[] = {
      {"9.255.255.255", true},
      {"10.0.0.0", false},
      {"10.255.255.255", false},
      {"11.0.0.0", true},
      {"126.255.255.255", true},
      {"127.0.0.1", false},
      {"127.255.255.255", false},
      {"128.0.0.0", true},
      {"172.15.255.255", true},
      {"172.16.0.0", false},
      {"172.31.255.255", false},
      {"172.32.0.0", true},
      {"192.167.255.255", true},
      {"192.168.0.0", false},
      {"192.168.255.255", false},
      {"192.169.0.0", true},
      {"169.253.255.255", true},
      {"169.254.0.0", false},
      {"169.254.255.255", false},
      {"169.255.0.0", true},
      {"0.0.0.0", false},
      {"0.1.2.3", true},
      {"255.255.255.255", false},
      {"255.255.255.254", true},
      {"223.255.255.255", true},
      {"224.0.0.0", false},
      {"239.255.255.255", false},
      {"240.0.0.0", true},
      {"100.63.255.255", true},
      {"100.64.0.0", false},
      {"100.127.255.255", false},
      {"100.128.0.0", true},
      {"192.0.1.255", true},
      {"192.0.2.0", false},
      {"192.0.2.255", false},
      {"192.0.3.0", true},
      {"198.51.99.255", true},
      {"198.51.100.0", false},
      {"198.51.100.255", false},
      {"198.51.101.0", true},
      {"203.0.112.255", true},
      {"203.0.113.0", false},
      {"203.0.113.255", false},
      {"203.0.114.0", true},
      {"198.18.0.1", true},
      // IPv6.
      {"::", false},
      {"::1", false},
      {"::2", true},
      {"fe7f::1", true},
      {"fe80::1", false},
      {"febf:ffff::1", false},
      {"fec0::1", true},
      {"fbff::1", true},
      {"fc00::1", false},
      {"fdff::1", false},
      {"fe00::1", true},
      {"feff::1", true},
      {"ff00::1", false},
      {"ffff::1", false},
      {"2001:db8::1", true},
      {"::ffff:192.168.1.1", false},
      {"::ffff:8.8.8.8", true},
      {"::ffff:0.0.0.0", false},
      {"::ffff:172.32.0.0", true},
      {"::8.8.8.8", true},
      {"::10.0.0.1", true},
      // The NAT64 well-known prefix maps to the IPv4 address it embeds.
      {"64:ff9b::a00:1", false},
      {"64:ff9b::7f00:1", false},
      {"64:ff9b::a9fe:a9fe", false},
      {"64:ff9b::808:808", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.address);
    const auto verdict = check_routable_address(Ip(row.address));
    EXPECT_EQ(verdict.has_value(), row.routable);
    if (!verdict) {
      EXPECT_EQ(verdict.error().error_type, "ValueError");
      EXPECT_EQ(verdict.error().message, kNotRoutable);
    }
  }
}

TEST(ExternalUrlValidation, RefusesByUrlBeforeAnyLookup) {
  FakeResolver resolver;
  const UrlValidator validate = make_external_url_validator(resolver.get());
  struct Case {
    std::string_view url;
    std::string_view message;
  };
  const Case cases[] = {
      {"http://store.example/x", "external location URL must be https://"},
      {"ftp://store.example/x", "external location URL must be https://"},
      {"mailto:someone@store.example", "external location URL must be https://"},
      {"/relative/path", "invalid external location URL: relative URL without a base"},
      {"https://[::1/x", "invalid external location URL: invalid IPv6 address"},
      {"https://localhost/x", "external location host is not publicly routable"},
      {"https://LOCALHOST:8443/x", "external location host is not publicly routable"},
      {"https://db.localhost/x", "external location host is not publicly routable"},
      {"https://A.B.LocalHost/x", "external location host is not publicly routable"},
      {"https://10.1.2.3/x", kNotRoutable},
      {"https://[::1]/x", kNotRoutable},
      {"https://[fe80::1]/x", kNotRoutable},
      {"https://[::ffff:192.168.1.1]/x", kNotRoutable},
      {"https://0.0.0.0/x", kNotRoutable},
      {"https://0x7f.1/x", kNotRoutable},  // 127.0.0.1 in another spelling
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const auto verdict = validate(c.url);
    ASSERT_FALSE(verdict.has_value());
    EXPECT_EQ(verdict.error().error_type, "ValueError");
    EXPECT_EQ(verdict.error().message, c.message);
  }
  EXPECT_TRUE(resolver.lookups.empty());
}

TEST(ExternalUrlValidation, LiteralHostsAreVettedWithoutLookup) {
  FakeResolver resolver;
  const UrlValidator validate = make_external_url_validator(resolver.get());
  const auto v4 = validate("https://0.1.2.3/x");
  ASSERT_TRUE(v4.has_value());
  EXPECT_EQ(v4->host, "0.1.2.3");
  EXPECT_EQ(v4->addresses, std::vector<SocketAddress>{SocketAddress(Ip("0.1.2.3"), 443)});
  const auto v6 = validate("HTTPS://[::FFFF:8.8.8.8]:8443/x");
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->host, "[::ffff:808:808]");
  EXPECT_EQ(v6->port, 8443);
  EXPECT_EQ(v6->addresses, std::vector<SocketAddress>{SocketAddress(Ip("::ffff:8.8.8.8"), 8443)});
  EXPECT_TRUE(resolver.lookups.empty());
}

TEST(ExternalUrlValidation, DomainsResolveOnTheirPortAndEveryAnswerCounts) {
  FakeResolver resolver;
  resolver.answers = {
      {"store.example", {"203.0.114.7", "2001:db8::7"}},
      {"mixed.example", {"8.8.8.8", "192.168.1.1"}},
      {"empty.example", {}},
  };
  const UrlValidator validate = make_external_url_validator(resolver.get());

  // What the caller then connects to is exactly what was checked, on the
  // port that was looked up.
  const auto vetted = validate("https://user:pw@Store.Example:8443/obj?sig=1");
  ASSERT_TRUE(vetted.has_value()) << vetted.error().message;
  EXPECT_EQ(vetted->host, "store.example");
  EXPECT_EQ(vetted->port, 8443);
  EXPECT_EQ(vetted->addresses, (std::vector<SocketAddress>{SocketAddress(Ip("203.0.114.7"), 8443),
                                                           SocketAddress(Ip("2001:db8::7"), 8443)}));
  ASSERT_TRUE(validate("https://store.example/obj").has_value());
  EXPECT_EQ(resolver.lookups, (std::vector<std::pair<std::string, uint16_t>>{
                                  {"store.example", 8443}, {"store.example", 443}}));

  // One private address among public ones refuses the URL.
  const auto mixed = validate("https://mixed.example/obj");
  ASSERT_FALSE(mixed.has_value());
  EXPECT_EQ(mixed.error().message, kNotRoutable);

  const auto unknown = validate("https://unknown.example/obj");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message, "external location host does not resolve: Name or service not known");
  const auto empty = validate("https://empty.example/obj");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message, "external location host does not resolve");
}

TEST(ExternalUrlValidation, AChangedAnswerAfterTheCheckIsNeverUsed) {
  // A name that answers a public address to the check and a private one to
  // every later lookup: the vetted addresses are those of the check, so a
  // connection made from them cannot reach the private one.
  int lookups = 0;
  const UrlValidator validate = make_external_url_validator(
      [&](std::string_view, uint16_t) -> std::expected<std::vector<IpAddress>, std::string> {
        return std::vector<IpAddress>{Ip(lookups++ == 0 ? "8.8.4.4" : "127.0.0.1")};
      });
  const auto vetted = validate_external_url(validate, "https://rebind.example/obj");
  ASSERT_TRUE(vetted.has_value());
  EXPECT_EQ(vetted->addresses, std::vector<SocketAddress>{SocketAddress(Ip("8.8.4.4"), 443)});
  EXPECT_EQ(lookups, 1);
  EXPECT_FALSE(validate("https://rebind.example/obj").has_value());
}

TEST(ExternalUrlValidation, SystemResolverAnswersNumericHostsLocally) {
  const auto v4 = system_name_resolver()("127.0.0.1", 443);
  ASSERT_TRUE(v4.has_value()) << v4.error();
  EXPECT_EQ(*v4, std::vector<IpAddress>{Ip("127.0.0.1")});
  const auto v6 = system_name_resolver()("::1", 443);
  ASSERT_TRUE(v6.has_value()) << v6.error();
  EXPECT_EQ(*v6, std::vector<IpAddress>{Ip("::1")});
}

TEST(ExternalUrlValidation, RefusalsNameOnlyTheRedactedUrl) {
  EXPECT_EQ(redact_external_url("https://u:p@Store.example:443/a/./b?X-Amz-Signature=s#f"),
            "https://store.example/a/b");
  EXPECT_EQ(redact_external_url("s3://key:secret@bucket/k?sig=1#f"), "s3://bucket/k");
  EXPECT_EQ(redact_external_url("opaque:text?q"), "opaque:text");
  EXPECT_EQ(redact_external_url("not a url"), "<invalid external URL>");

  const auto quoting = [](std::string_view url) -> Result<VettedAddresses> {
    RpcError error("ValueError", "refused " + std::string(url) + " and " + std::string(url));
    error.traceback = "at " + std::string(url);
    error.request_id = "req-1";
    error.error_kind = "kind";
    return errors::Fail(std::move(error));
  };
  const std::string presigned = "https://user:pw@a.example/obj?X-Amz-Signature=secret#frag";
  const auto refusal = validate_external_url(quoting, presigned);
  ASSERT_FALSE(refusal.has_value());
  EXPECT_EQ(refusal.error().message, "refused https://a.example/obj and https://a.example/obj");
  EXPECT_EQ(refusal.error().traceback, "at https://a.example/obj");
  EXPECT_EQ(refusal.error().request_id, "req-1");
  EXPECT_EQ(refusal.error().error_kind, "kind");

  const auto invalid = validate_external_url(quoting, "::secret::");
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().message, "refused <invalid external URL> and <invalid external URL>");

  const auto empty = validate_external_url(quoting, "");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message, "refused  and ");
  EXPECT_EQ(empty.error().traceback, "at ");

  // The default validator's own refusals quote no part of the input.
  FakeResolver resolver;
  const auto parse_failure =
      validate_external_url(make_external_url_validator(resolver.get()), "https://secret@:1/x?sig");
  ASSERT_FALSE(parse_failure.has_value());
  EXPECT_EQ(parse_failure.error().message.find("secret"), std::string::npos);
}

}  // namespace
}  // namespace tazu_rpc::external
