#include <gtest/gtest.h>

#include <thread>

#include "quic_test_support.h"

namespace quic {
namespace {

using namespace quic::testing;

TEST(Endpoint, HandshakeProvesBothIdsAndCarriesStreamsBothWays) {
  auto server = Bind(Builder());
  auto client = Bind(Builder());
  auto [c, s] = Establish(*client, *server);
  ASSERT_TRUE(c && s);
  EXPECT_EQ(c.remote_id(), server->id());
  EXPECT_EQ(s.remote_id(), client->id());
  EXPECT_EQ(c.alpn(), kAlpn);

  auto request = Pattern(100'000, 1);
  auto cs = Open(c);
  ASSERT_TRUE(cs) << cs.error().message();
  ASSERT_TRUE(WriteAll(cs->send, request));
  ASSERT_TRUE(cs->send.finish());

  auto ss = Accept(s);
  ASSERT_TRUE(ss) << ss.error().message();
  auto got = ReadToEnd(ss->recv);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, request);
  auto answer = Pattern(300'000, 2);
  ASSERT_TRUE(WriteAll(ss->send, answer));
  ASSERT_TRUE(ss->send.finish());

  auto back = ReadToEnd(cs->recv);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, answer);
}

}  // namespace
}  // namespace quic
