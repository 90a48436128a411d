// The peer an anonymous HTTP caller counts as, from the socket address the
// server reports, and its claim in the caller's context.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "corvane_server/service/open_binding.h"

namespace corvane_server::service {
namespace {

TEST(OpenBinding, AnAnonymousPeerIsItsAddressAndAnIpv6HostItsSlash64) {
  struct Case {
    const char* address;
    std::optional<std::string> peer;
  };
  const Case cases[] = {
      {"192.0.2.7:4711", "192.0.2.7"},
      {"192.0.2.7:1", "192.0.2.7"},
      {"[2001:db8:1:2:3:4:5:6]:443", "2001:db8:1:2::/64"},
      {"[2001:db8:1:2:ffff::1]:80", "2001:db8:1:2::/64"},
      {"[::1]:8080", "::/64"},
      // An IPv4 client of a dual-stack socket is its IPv4 address.
      {"[::ffff:192.0.2.7]:5", "192.0.2.7"},
      // The zone names the server's link, not the peer.
      {"[fe80::1%2]:5", "fe80::/64"},
      {"[2001:db8::1", std::nullopt},
      {"not an address:5", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(anonymous_peer(c.address), c.peer);
  }
}

TEST(OpenBinding, OnlyAnAnonymousContextIsMarkedAndAClaimOfThatNameIsReplaced) {
  const std::string claim(kPeerAddressClaim);
  tazu_rpc::auth::AuthContext anonymous;
  anonymous.claims[claim] = "chosen by someone";
  mark_anonymous_peer(anonymous, "192.0.2.7:5");
  EXPECT_EQ(anonymous.claims, (std::map<std::string, std::string>{{claim, "192.0.2.7"}}));
  mark_anonymous_peer(anonymous, std::nullopt);
  EXPECT_TRUE(anonymous.claims.empty());

  tazu_rpc::auth::AuthContext alice{.domain = "bearer", .principal = "alice", .claims = {}, .authenticated = true};
  mark_anonymous_peer(alice, "192.0.2.7:5");
  EXPECT_TRUE(alice.claims.empty());
}

}  // namespace
}  // namespace corvane_server::service
