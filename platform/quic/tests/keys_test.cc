/*
 * Checks how keys and socket addresses are parsed, printed and ordered, and which idle timeouts a
 * transport config takes. Everything happens in memory on values the tests build themselves, with
 * no endpoint bound. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "quic/address.h"
#include "quic/endpoint.h"
#include "quic/keys.h"

namespace quic {
namespace {

TEST(Keys, PublicKeyIsTheEd25519KeyOfTheSeed) {
  // RFC 8032, section 7.1, test 1.
  auto key = SecretKey::Parse("9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->public_key().ToHex(), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  EXPECT_EQ(key->ToHex(), "9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f");
  // Printing and parsing must be inverse, since ids travel as text.
  auto id = PublicKey::Parse(key->public_key().ToHex());
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, key->public_key());
}

TEST(Keys, SecretKeyTextForms) {
  const std::string hex = "9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f";
  // The same 32 bytes in unpadded base32.
  const std::string base32 = "TVQ3DHPP7VNGBOUEJL2JF3BMYRCETRLJPMZGSGLQHOWAGHFOP5QA";
  struct Case {
    std::string text;
    bool ok;
  };
  // The 52 base32 digits carry 260 bits for a 256-bit key, so the last digit has four spare bits.
  // Ending in B (1) instead of A (0) sets one of them.
  const Case cases[] = {
      {hex, true},
      {base32, true},
      {"tvq3dhpp7vngbouejl2jf3bmyrcetrljpmzgsglqhowaghfop5qa", true},
      {"9D61B19DEFFD5A60BA844AF492EC2CC44449C5697B326919703BAC031CAE7F60", false},  // upper-case hex
      {hex.substr(1), false},
      {hex + "0", false},
      {base32.substr(1), false},
      {base32.substr(0, 51) + "B", false},  // bits past the key must be zero
      {" " + hex, false},                   // trimming is the caller's
      {"", false},
  };
  for (const auto& c : cases) {
    auto key = SecretKey::Parse(c.text);
    EXPECT_EQ(key.has_value(), c.ok) << c.text;
    // Whichever form was parsed, the key prints as lower-case hex.
    if (key) {
      EXPECT_EQ(key->ToHex(), hex);
    }
  }
}

TEST(Keys, IdleTimeoutBoundOfQuic) {
  struct Case {
    uint64_t seconds;
    bool ok;
  };
  // QUIC carries the timeout in milliseconds as an integer of at most 2^62 - 1 =
  // 4611686018427387903. The third value times 1000 still fits; one second more gives ...388000
  // and does not.
  const Case cases[] = {
      {0, true}, {30, true}, {4611686018427387, true}, {4611686018427388, false}, {UINT64_MAX, false}};
  for (const auto& c : cases) {
    TransportConfig config;
    EXPECT_EQ(config.set_max_idle_timeout_seconds(c.seconds).has_value(), c.ok) << c.seconds;
  }
}

TEST(Addresses, TextFormsAndOrder) {
  for (std::string text : {"127.0.0.1:4433", "[::1]:80", "[fe80::1%2]:9"}) {
    auto a = SocketAddress::Parse(text);
    ASSERT_TRUE(a) << text;
    EXPECT_EQ(a->ToString(), text);
  }
  // In turn: no port, IPv6 without brackets, a port above 65535, and an IPv4 address of three
  // parts.
  for (std::string text : {"127.0.0.1", "::1:80", "[::1]:65536", "1.2.3:4"}) {
    EXPECT_FALSE(SocketAddress::Parse(text)) << text;
  }
  // The ports are equal, so the address decides: IPv4 sorts before IPv6.
  EXPECT_LT(*SocketAddress::Parse("9.9.9.9:1"), *SocketAddress::Parse("[::1]:1"));
  EndpointAddr addr{PublicKey{}, {*SocketAddress::Parse("127.0.0.1:5")}};
  EXPECT_EQ(addr.ToDebugString(),
            "EndpointAddr { id: " + std::string(64, '0') + ", direct_addresses: [127.0.0.1:5] }");
}

}  // namespace
}  // namespace quic
