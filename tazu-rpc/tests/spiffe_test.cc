// SPIFFE IDs and the peer authenticator that turns evidence into a caller.
#include <gtest/gtest.h>

#include "tazu_rpc/auth/identity/peer_authenticator.h"
#include "tazu_rpc/auth/spiffe_proxy.h"

namespace tazu_rpc::auth::spiffe_proxy {
namespace {

using identity::PeerEvidenceSet;
using identity::PeerIdentityResult;
using identity::PeerIdentityStatus;

TEST(Spiffe, ValidateSpiffeId) {
  const std::set<std::string> allowed = {"td", "prod.example-1_x"};
  const std::string size = "invalid SPIFFE ID size or encoding";
  const std::string no_path = "SPIFFE ID requires a workload path";
  const std::string domain = "SPIFFE trust domain is invalid or not allowed";
  const std::string path = "SPIFFE path is not canonical";
  // "spiffe://td/" is 12 bytes; pad the path to make IDs of a given size.
  const std::string id_2048 = "spiffe://td/" + std::string(2048 - 12, 'a');
  // One byte past the limit: the 12 byte prefix and 2037 letters make 2049, refused for size,
  // while 2048 still passes.
  const std::string id_2049 = "spiffe://td/" + std::string(2049 - 12, 'a');
  struct Case {
    std::string id;
    std::string error;  // empty: accepted
  };
  // A percent sign, a control byte, DEL or a byte above ASCII is an encoding error wherever it
  // stands, so %64 is never decoded to a letter. A plain space or an @ gets past that check and
  // fails as a path character.
  const Case cases[] = {
      {"spiffe://td/workload", ""},
      {"spiffe://td/Ns/A-b.c_d/x", ""},
      {"spiffe://prod.example-1_x/w", ""},
      {id_2048, ""},
      {id_2049, size},
      {"", size},
      {"spiffe://", no_path},
      {"SPIFFE://td/workload", size},
      {"spiffe:/td/w", size},
      {"spiffe://td/w%20x", size},
      {"spiffe://t%64/w", size},
      {"spiffe://td/w\x01", size},
      {"spiffe://td/w\x7f", size},
      {"spiffe://td/\xc3\xa9", size},
      {"spiffe://td", no_path},
      {"spiffe://td/", path},
      {"spiffe://td//w", path},
      {"spiffe://td/a/./b", path},
      {"spiffe://td/a/..", path},
      {"spiffe://td/w/", path},
      {"spiffe://td/w@x", path},
      {"spiffe://td/w x", path},
      {"spiffe://Td/w", domain},
      {"spiffe://-td/w", domain},
      {"spiffe://td-/w", domain},
      {"spiffe:///w", domain},
      {"spiffe://other/w", domain},
      {"spiffe://" + std::string(256, 'a') + "/w", domain},
  };
  for (const Case& c : cases) {
    auto result = validate_spiffe_id(c.id, allowed);
    if (c.error.empty()) {
      ASSERT_TRUE(result) << c.id << ": " << result.error().message;
      // Success yields the trust domain, not the whole ID, which is why the result can be looked
      // up in the allowed set.
      EXPECT_TRUE(allowed.contains(*result));
    } else {
      ASSERT_FALSE(result) << c.id;
      // Type and message are compared together, so rewording an error breaks these rows.
      EXPECT_EQ(result.error(), RpcError("ValueError", c.error)) << c.id;
    }
  }
  EXPECT_EQ(validate_spiffe_id("spiffe://td/workload", allowed), "td");
}

TEST(Spiffe, ValidTrustDomain) {
  // This checks the form alone and knows no allowed set. One to 255 characters pass, and the dot,
  // hyphen and underscore are fine in the middle.
  for (const std::string& good :
       {std::string("td"), std::string("a"), std::string("0-a.b_c9"), std::string(255, 'z')}) {
    EXPECT_TRUE(valid_trust_domain(good)) << good;
  }
  // A hyphen at either end or a dot at the end is refused, as are capitals and the 256th
  // character.
  for (const std::string& bad :
       {std::string(""), std::string("Td"), std::string("-td"), std::string("td-"),
        std::string("td."), std::string("t d"), std::string(256, 'z')}) {
    EXPECT_FALSE(valid_trust_domain(bad)) << bad;
  }
}

TEST(Spiffe, AuthenticatorTurnsTheIdentityIntoAContext) {
  auto peer = spiffe_peer_identity("spiffe://td/a", "td", "192.0.2.1:5000", std::nullopt);
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->issuer(), "spiffe://td");
  EXPECT_EQ(peer->evidence_source(), "direct_tls");
  EXPECT_EQ(peer->source_address(), "192.0.2.1:5000");
  auto evidence = PeerEvidenceSet::New({PeerIdentityResult::Available(*peer)});
  ASSERT_TRUE(evidence);

  const auto authenticate = identity::peer_identity_authenticator("spiffe");
  // The base context is not consulted.
  auto context = authenticate(*evidence, AuthContext{"bearer", "alice", {{"x", "y"}}, true});
  ASSERT_TRUE(context) << context.error().message;
  EXPECT_EQ(context->domain, "spiffe");
  EXPECT_EQ(context->principal, "peer/spiffe/spiffe%3A%2F%2Ftd/spiffe%3A%2F%2Ftd%2Fa");
  EXPECT_TRUE(context->authenticated);
  // The map is compared whole, so the base context's x claim must not show up here. The last entry
  // ties the context to the evidence it was made from.
  const std::map<std::string, std::string> claims = {
      {"issuer", "spiffe://td"},
      {"subject_kind", "workload"},
      {"assurance", "cryptographic_peer"},
      {"evidence_source", "direct_tls"},
      {"subject", "spiffe://td/a"},
      {"peer_evidence_binding", evidence->binding_digest({"spiffe"})},
  };
  EXPECT_EQ(context->claims, claims);

  auto unavailable =
      PeerEvidenceSet::New({*PeerIdentityResult::New("spiffe", PeerIdentityStatus::kUnavailable)});
  auto refused = authenticate(*unavailable, AuthContext::Anonymous());
  ASSERT_FALSE(refused);
  // Evidence that could not be obtained gets an error type of its own with a retry delay, so a
  // caller can tell a passing outage from a refused identity.
  EXPECT_EQ(refused.error().error_type, "AuthUnavailableError");
  EXPECT_EQ(refused.error().retry_after_seconds, 5u);
  // Evidence of another provider does not authenticate this one.
  EXPECT_EQ(identity::peer_identity_authenticator("iroh")(*evidence, {}).error().message,
            "provider \"iroh\" did not produce one verified stable subject");
}

}  // namespace
}  // namespace tazu_rpc::auth::spiffe_proxy
