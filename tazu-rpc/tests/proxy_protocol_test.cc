// PROXY v2 preambles from byte tables (every refusal, the endpoint-id TLV,
// IPv4-mapped sources) and the "iroh" identity built from an endpoint id.
#include <gtest/gtest.h>

#include <vector>

#include <nlohmann/json.hpp>

#include "proxy_protocol_bytes.h"
#include "tazu_rpc/auth/identity/iroh_identity.h"
#include "tazu_rpc/auth/identity/peer_authenticator.h"
#include "tazu_rpc/proxy_protocol.h"

namespace tazu_rpc::proxy_protocol {
namespace {

using testing::Bytes;
using testing::IrohTlv;
using testing::Preamble;

// Feeds hand-built PROXY v2 preambles to the parser and checks either the exact refusal or the
// parsed result. The bytes come from the builders in proxy_protocol_bytes.h, joined here with an
// address block and TLVs, and pass to the parser with one of two option sets. The identity tests
// then take an endpoint id on its own, and afterwards one parsed from a preamble, through to the
// context the authenticator returns. Nothing here opens a socket, and the tests share only
// constants.
const ProxyProtocolV2Options kDefault{};
// The first field is the size limit, where 0 selects the default of 536 bytes. The second lets an
// UNSPEC preamble through when it carries an endpoint-id TLV.
const ProxyProtocolV2Options kIroh{0, true};

// Layout is source address, destination address, source port, destination port, in network byte
// order: 0x3039 is 12345 and 0x01BB is 443. The block is 12 bytes, so a preamble holding nothing
// else is 16 + 12 = 28 bytes.
std::vector<uint8_t> Ipv4Block() {
  return {192, 0, 2, 1, 198, 51, 100, 7, 0x30, 0x39, 0x01, 0xBB};  // ports 12345, 443
}

// Takes the first vector by value, so the caller's copy stays as it was and calls can be nested.
std::vector<uint8_t> Concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Apart from the rows about limits and order, each input starts from a valid shape and breaks one
// thing, so the message shows which check refused it.
TEST(ProxyProtocolV2, RefusalsInOrder) {
  std::vector<uint8_t> ipv4 = Preamble(0x21, 0x11, Ipv4Block());
  std::vector<uint8_t> extra = ipv4;
  // The length field still says 12, so the parser gets 29 bytes where the preamble declares 28.
  extra.push_back(0);
  std::vector<uint8_t> bad_signature = ipv4;
  // Index 11 is the last signature byte, so a comparison that stopped early would miss the change.
  bad_signature[11] = 0x0B;
  std::vector<uint8_t> endpoint(32, 0xAB);
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    ProxyProtocolV2Options options;
    const char* message;
  };
  // Sizes sit right at the edges. A limit of 27 is one short of the 28-byte preamble, and 16 + 12
  // + 509 = 537 is one over the default. An IPv6 block needs 36 bytes and gets 35; a TLV header
  // needs 3 and gets 2. The empty input with limit 15 reports the limit, which shows that the
  // options are checked before the bytes.
  const Case cases[] = {
      {"limit 15", ipv4, {15, false}, "maximum PROXY v2 bytes must be at least 16"},
      {"limit 15, empty input", {}, {15, false}, "maximum PROXY v2 bytes must be at least 16"},
      {"15 bytes", std::vector<uint8_t>(ipv4.begin(), ipv4.begin() + 15), kDefault,
       "truncated PROXY v2 fixed preamble"},
      {"over the limit", ipv4, {27, false}, "PROXY v2 preamble exceeds configured limit"},
      {"537 bytes by default", Preamble(0x21, 0x11, Concat(Ipv4Block(), Bytes(509, 0))), kDefault,
       "PROXY v2 preamble exceeds configured limit"},
      {"signature", bad_signature, kDefault, "missing PROXY v2 signature"},
      {"version 1", Preamble(0x11, 0x11, Ipv4Block()), kDefault, "unsupported PROXY protocol version"},
      {"LOCAL", Preamble(0x20, 0x11, Ipv4Block()), kDefault, "PROXY v2 LOCAL command is not accepted"},
      {"command 2", Preamble(0x22, 0x11, Ipv4Block()), kDefault, "PROXY v2 LOCAL command is not accepted"},
      {"one extra byte", extra, kDefault, "truncated or overlong PROXY v2 preamble"},
      {"IPv4 with L = 0", Preamble(0x21, 0x11, {}), kDefault, "truncated PROXY v2 TCP/IPv4 address block"},
      {"IPv6 with L = 35", Preamble(0x21, 0x21, Bytes(35, 0)), kDefault,
       "truncated PROXY v2 TCP/IPv6 address block"},
      {"UDP over IPv4", Preamble(0x21, 0x12, Ipv4Block()), kDefault,
       "PROXY v2 requires TCP over IPv4 or IPv6"},
      {"UNIX stream", Preamble(0x21, 0x31, Bytes(216, 0)), kDefault,
       "PROXY v2 requires TCP over IPv4 or IPv6"},
      {"UNSPEC without the option", Preamble(0x21, 0x00, IrohTlv(0x01, endpoint)), kDefault,
       "PROXY v2 requires TCP over IPv4 or IPv6"},
      {"two leftover bytes", Preamble(0x21, 0x11, Concat(Ipv4Block(), {0x04, 0x00})), kDefault,
       "truncated PROXY v2 TLV header"},
      {"TLV past the end", Preamble(0x21, 0x11, Concat(Ipv4Block(), {0x04, 0x00, 0x03, 1, 2})),
       kDefault, "truncated PROXY v2 TLV value"},
      {"UNSPEC, L = 0", Preamble(0x21, 0x00, {}), kIroh, "PROXY/UNSPEC requires one TAZU Iroh identity TLV"},
      {"UNSPEC, other TLVs only", Preamble(0x21, 0x00, {0x04, 0x00, 0x00}), kIroh,
       "PROXY/UNSPEC requires one TAZU Iroh identity TLV"},
      {"two endpoint ids", Preamble(0x21, 0x00, Concat(IrohTlv(0x01, endpoint), IrohTlv(0x01, endpoint))),
       kIroh, "duplicate TAZU Iroh identity TLV"},
      {"endpoint-id version 2", Preamble(0x21, 0x00, IrohTlv(0x02, endpoint)), kIroh,
       "invalid TAZU Iroh identity TLV"},
      {"endpoint id of 31 bytes", Preamble(0x21, 0x00, IrohTlv(0x01, Bytes(31, 1))), kIroh,
       "invalid TAZU Iroh identity TLV"},
      {"empty endpoint-id TLV", Preamble(0x21, 0x00, {0xE0, 0x00, 0x00}), kIroh,
       "invalid TAZU Iroh identity TLV"},
      {"IPv4 with an endpoint id", Preamble(0x21, 0x11, Concat(Ipv4Block(), IrohTlv(0x01, endpoint))),
       kIroh, "TAZU Iroh identity requires PROXY/UNSPEC"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_proxy_protocol_v2_with_options(c.bytes, c.options);
    // The error may be read only when parsing failed, so this check has to stop the test before
    // the next lines.
    ASSERT_FALSE(parsed) << c.what;
    EXPECT_EQ(parsed.error().kind(), io::IoErrorKind::kInvalidData) << c.what;
    EXPECT_EQ(parsed.error().ToString(), c.message) << c.what;
  }
}

TEST(ProxyProtocolV2, AcceptedPreambles) {
  auto ipv4 = parse_proxy_protocol_v2_with_options(Preamble(0x21, 0x11, Ipv4Block()), kDefault);
  ASSERT_TRUE(ipv4) << ipv4.error().ToString();
  EXPECT_EQ(ipv4->addresses->first.ToString(), "192.0.2.1:12345");
  EXPECT_EQ(ipv4->addresses->second.ToString(), "198.51.100.7:443");
  EXPECT_FALSE(ipv4->iroh_endpoint_id);

  // The limit 0 means 536: a preamble of exactly 536 bytes passes.
  const auto at_limit =
      Preamble(0x21, 0x11, Concat(Ipv4Block(), Concat({0x04, 0x01, 0xF9}, Bytes(505, 0))));
  // 16 fixed bytes + 12 of addresses + 3 of TLV header + 505 of value = 536; the TLV length 0x01F9
  // is 505. If the builder drifted, the next check would no longer test the boundary.
  ASSERT_EQ(at_limit.size(), 536u);
  EXPECT_TRUE(parse_proxy_protocol_v2_with_options(at_limit, kDefault));

  // An IPv4-mapped IPv6 source comes out as IPv4; a plain IPv6 one stays.
  std::vector<uint8_t> block6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 0, 2, 1};
  const std::vector<uint8_t> dest6 = {0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
  block6.insert(block6.end(), dest6.begin(), dest6.end());
  // Both ports follow both addresses: 0x0050 is 80 for the source and 0x1F90 is 8080 for the
  // destination.
  block6.insert(block6.end(), {0x00, 0x50, 0x1F, 0x90});
  auto ipv6 = parse_proxy_protocol_v2_with_options(Preamble(0x21, 0x21, block6), kDefault);
  ASSERT_TRUE(ipv6) << ipv6.error().ToString();
  EXPECT_EQ(ipv6->addresses->first.ToString(), "192.0.2.1:80");
  EXPECT_TRUE(ipv6->addresses->first.ip().is_v4());
  EXPECT_EQ(ipv6->addresses->second.ToString(), "[2001:db8::7]:8080");

  // Without the option an endpoint-id TLV of any content is just skipped.
  auto ignored = parse_proxy_protocol_v2_with_options(
      Preamble(0x21, 0x11, Concat(Ipv4Block(), IrohTlv(0x07, Bytes(3, 9)))), kDefault);
  // Version 7 with a 3-byte id would be refused if the option were on, so success shows that the
  // content was not looked at.
  ASSERT_TRUE(ignored);
  EXPECT_FALSE(ignored->iroh_endpoint_id);

  std::vector<uint8_t> endpoint(32);
  // The bytes 0 to 31 all differ, so a shifted or reversed copy of the id would fail the
  // comparison below; a constant fill would hide it.
  for (size_t i = 0; i < endpoint.size(); ++i) endpoint[i] = static_cast<uint8_t>(i);
  // The leading TLV of type 0x04 has a one-byte value, so the parser must step over 4 bytes to
  // reach the endpoint id.
  auto unspec = parse_proxy_protocol_v2_with_options(
      Preamble(0x21, 0x00, Concat({0x04, 0x00, 0x01, 0x00}, IrohTlv(0x01, endpoint))), kIroh);
  ASSERT_TRUE(unspec) << unspec.error().ToString();
  EXPECT_FALSE(unspec->addresses);
  ASSERT_TRUE(unspec->iroh_endpoint_id);
  EXPECT_TRUE(std::equal(endpoint.begin(), endpoint.end(), unspec->iroh_endpoint_id->begin()));
}

TEST(IrohPeerIdentity, BuildsTheConfiguredProxyIdentity) {
  // 62 + 2 = 64 hex characters, the text form of a 32-byte id, with both letters and digits in it.
  const std::string id = std::string(62, 'a') + "09";
  auto peer = auth::identity::iroh_peer_identity(id, "iroh://fleet", "tcp", "proxy_protocol_v2",
                                                 "10.0.0.5:40000");
  ASSERT_TRUE(peer) << peer.error().message;
  EXPECT_EQ(peer->provider(), "iroh");
  EXPECT_EQ(peer->assurance(), auth::identity::PeerAssurance::kConfiguredProxy);
  EXPECT_EQ(peer->subject_kind(), auth::identity::PeerSubjectKind::kEndpoint);
  EXPECT_EQ(peer->subject_key(), id);
  EXPECT_TRUE(peer->subject_verified());
  // The endpoint id itself serves as the source address; the network address passed in last is
  // reported as the proxy's.
  EXPECT_EQ(peer->source_address(), id);
  EXPECT_EQ(peer->proxy_address(), "10.0.0.5:40000");
  ASSERT_EQ(peer->attributes().size(), 1u);
  EXPECT_EQ(peer->attributes().begin()->first, "original_assurance");

  const std::string canonical = "Iroh EndpointId must be canonical lowercase hexadecimal";
  const std::string issuer = "Iroh issuer must be a non-empty Unicode string without controls";
  struct Case {
    std::string id, issuer, message;
  };
  // Each bad id fails for one reason: the rows ending in "A" and "g" have the right length of 64,
  // while those of 63 and 65 use only valid characters. In the issuers, 0x7f is the DEL control
  // character and 0xff can never occur in UTF-8.
  const Case cases[] = {
      {std::string(63, 'a') + "A", "iroh://fleet", canonical},
      {std::string(63, 'a'), "iroh://fleet", canonical},
      {std::string(65, 'a'), "iroh://fleet", canonical},
      {std::string(63, 'a') + "g", "iroh://fleet", canonical},
      {id, "", issuer},
      {id, "iroh\n", issuer},
      {id, "iroh\x7f", issuer},
      {id, "iroh\xff", issuer},
      {"bad", "", issuer},  // the issuer is checked first
  };
  for (const Case& c : cases) {
    auto refused = auth::identity::iroh_peer_identity(c.id, c.issuer, "tcp", "proxy_protocol_v2", "p");
    ASSERT_FALSE(refused) << c.id << " " << c.issuer;
    EXPECT_EQ(refused.error(), RpcError("ValueError", c.message));
  }
  // The bytes c3 a9 are valid UTF-8 for one non-ASCII letter, so the issuer may go beyond ASCII
  // and may contain a space.
  EXPECT_TRUE(auth::identity::iroh_peer_identity(id, "issuer \xc3\xa9", "tcp", "e", "p"));
}

// The road of the TCP transport behind a trusted proxy: the preamble's
// endpoint id becomes an "iroh" identity, the evidence set, and the caller.
TEST(IrohPeerIdentity, PreambleBecomesTheCallersContext) {
  std::vector<uint8_t> endpoint(32, 0x5A);
  auto header =
      parse_proxy_protocol_v2_with_options(Preamble(0x21, 0x00, IrohTlv(0x01, endpoint)), kIroh);
  ASSERT_TRUE(header) << header.error().ToString();
  // The hex must come out in lowercase, because iroh_peer_identity refuses an uppercase digit.
  const std::string id = auth::identity::endpoint_id_hex(*header->iroh_endpoint_id);
  std::string expected_id;
  for (int i = 0; i < 32; ++i) expected_id += "5a";
  EXPECT_EQ(id, expected_id);
  auto peer = auth::identity::iroh_peer_identity(id, "iroh://fleet", "tcp", "proxy_protocol_v2",
                                                 "10.0.0.5:40000");
  ASSERT_TRUE(peer);
  auto evidence =
      auth::identity::PeerEvidenceSet::New({auth::identity::PeerIdentityResult::Available(*peer)});
  ASSERT_TRUE(evidence);
  auto context = auth::identity::peer_identity_authenticator("iroh")(*evidence, {});
  ASSERT_TRUE(context) << context.error().message;
  EXPECT_EQ(context->domain, "iroh");
  // The issuer is percent-encoded, ":" as %3A and "/" as %2F, so its own slashes can't be mistaken
  // for the separators between the parts of the principal.
  EXPECT_EQ(context->principal, "peer/iroh/iroh%3A%2F%2Ffleet/" + id);
  EXPECT_EQ(context->claims.at("assurance"), "configured_proxy");
  EXPECT_EQ(context->claims.at("evidence_source"), "proxy_protocol_v2");
  EXPECT_EQ(context->claims.at("subject_kind"), "endpoint");
  // The claim must equal the digest the evidence set computes for the same provider, which ties
  // the context to the evidence it was built from.
  EXPECT_EQ(context->claims.at("peer_evidence_binding"), evidence->binding_digest({"iroh"}));
}

}  // namespace
}  // namespace tazu_rpc::proxy_protocol
