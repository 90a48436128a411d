/*
 * Pins the text form of endpoint ids and the protocol name, which both ends of a connection must
 * share.
 */
#include "tazu_iroh_transport/endpoint_id.h"

#include <gtest/gtest.h>

#include "quic/keys.h"
#include "tazu_rpc/auth/identity/peer_identity.h"

namespace tazu_iroh_transport {
namespace {

TEST(EndpointIdHex, LowercaseHighNibbleFirstAndTheSameTextEverywhere) {
  std::array<uint8_t, 32> id{};
  EXPECT_EQ(endpoint_id_hex(id), std::string(64, '0'));

  // The bytes all differ and start AB, BC, so swapped halves would show as "bacb". The cast wraps
  // the sum: the sixth is 256 and is stored as 00.
  for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(0xAB + 17 * i);
  const std::string text = endpoint_id_hex(id);
  ASSERT_EQ(text.size(), 64u);
  EXPECT_EQ(text.substr(0, 4), "abbc");
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(text, tazu_rpc::auth::identity::endpoint_id_hex(id));
  // The endpoint's own key text, which key files and dial targets use.
  EXPECT_EQ(text, quic::PublicKey(id).ToHex());
}

TEST(EndpointIdHex, AlpnIsTheFrameworkProtocol) { EXPECT_EQ(kAlpn, "tazu-rpc/arrow-mux/1"); }

}  // namespace
}  // namespace tazu_iroh_transport
