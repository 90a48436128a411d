// IP and socket address texts, canonical forms and sockaddr round trips.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "tazu_rpc/net/socket_address.h"

namespace tazu_rpc::net {
namespace {

// Each row is parsed and compared with its printed form, and an empty printed form marks a text
// that must be refused. Accepted rows are parsed a second time from their own output, so printing
// may tidy a text but must not change the address it stands for.
TEST(SocketAddress, ParsesAndPrintsTheUsualTexts) {
  struct Case {
    std::string_view text;
    std::string_view printed;  // empty: refused
  };
  const Case cases[] = {
      {"192.0.2.1:443", "192.0.2.1:443"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"255.255.255.255:65535", "255.255.255.255:65535"},
      {"[::1]:8080", "[::1]:8080"},
      {"[::]:1", "[::]:1"},
      {"[2001:DB8:0:0:0:0:0:7]:9", "[2001:db8::7]:9"},
      {"[2001:db8:0:0:1:0:0:1]:9", "[2001:db8::1:0:0:1]:9"},     // first of two equal runs
      {"[2001:db8:0:1:1:1:1:1]:9", "[2001:db8:0:1:1:1:1:1]:9"},  // a single zero stays
      {"[::ffff:192.0.2.1]:5", "[::ffff:192.0.2.1]:5"},
      {"[::ffff:c000:201]:5", "[::ffff:192.0.2.1]:5"},
      {"127.0.0.1:080", "127.0.0.1:80"},
      {"192.0.2.1", ""},
      {"192.0.2.1:", ""},
      {"192.0.2.1:65536", ""},
      {"192.0.2.1:123456", ""},
      {"192.0.2.1:-1", ""},
      {"192.0.2.01:1", ""},
      {"127.1:1", ""},
      {"256.0.0.1:1", ""},
      {"localhost:1", ""},
      {"::1:80", ""},
      {"[::1]", ""},
      {"[::1]80", ""},
      {"[192.0.2.1]:80", ""},
      {"[fe80::1%eth0]:80", ""},
      {"[::1]:8 0", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    const auto parsed = SocketAddress::Parse(c.text);
    if (c.printed.empty()) {
      EXPECT_FALSE(parsed.has_value()) << c.text;
    } else {
      ASSERT_TRUE(parsed.has_value()) << c.text;
      EXPECT_EQ(parsed->ToString(), c.printed) << c.text;
      EXPECT_EQ(SocketAddress::Parse(parsed->ToString()), parsed) << c.text;
    }
  }
}

TEST(SocketAddress, CanonicalTurnsMappedAddressesIntoIpv4) {
  const auto mapped = *SocketAddress::Parse("[::ffff:127.0.0.1]:7");
  EXPECT_TRUE(mapped.ip().is_v4_mapped());
  EXPECT_FALSE(mapped.ip().is_loopback());
  EXPECT_NE(mapped, *SocketAddress::Parse("127.0.0.1:7"));
  EXPECT_EQ(mapped.Canonical(), *SocketAddress::Parse("127.0.0.1:7"));
  EXPECT_EQ(mapped.Canonical().ToString(), "127.0.0.1:7");
  const auto plain = *SocketAddress::Parse("[::2]:7");
  EXPECT_EQ(plain.Canonical(), plain);
}

TEST(SocketAddress, LoopbackAndUnspecified) {
  EXPECT_TRUE(IpAddress::Parse("127.255.0.9")->is_loopback());
  EXPECT_TRUE(IpAddress::Parse("::1")->is_loopback());
  EXPECT_FALSE(IpAddress::Parse("128.0.0.1")->is_loopback());
  EXPECT_FALSE(IpAddress::Parse("::")->is_loopback());
  EXPECT_FALSE(IpAddress::Parse("::ffff:127.0.0.1")->is_loopback());
  EXPECT_TRUE(IpAddress::Parse("0.0.0.0")->is_unspecified());
  EXPECT_TRUE(IpAddress::Parse("::")->is_unspecified());
  EXPECT_FALSE(IpAddress::Parse("::1")->is_unspecified());
}

TEST(SocketAddress, SockaddrRoundTrip) {
  for (const char* text : {"192.0.2.1:443", "[2001:db8::7]:65535", "[::ffff:10.0.0.1]:1"}) {
    const auto address = *SocketAddress::Parse(text);
    // Left uninitialised on purpose of the check below: ToSockaddr has to set each field that
    // FromSockaddr reads back, the family included.
    sockaddr_storage storage;
    const unsigned length = address.ToSockaddr(&storage);
    EXPECT_EQ(length, address.ip().is_v4() ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    EXPECT_EQ(SocketAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&storage)), address) << text;
  }
  // A family other than the two IP ones gives no address.
  sockaddr_storage unix_family{};
  unix_family.ss_family = AF_UNIX;
  EXPECT_FALSE(SocketAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&unix_family)));
}

}  // namespace
}  // namespace tazu_rpc::net
