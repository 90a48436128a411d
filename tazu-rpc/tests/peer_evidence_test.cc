// Peer evidence sets: consistency, usable providers by status, the quoted
// form of provider names, and the binding digest (checked against an
// independent python computation).
#include <gtest/gtest.h>

#include <cstdio>

#include <nlohmann/json.hpp>

#include "tazu_rpc/auth/identity/evidence_set.h"
#include "tazu_rpc/auth/identity/iroh_identity.h"

namespace tazu_rpc::auth::identity {
namespace {

// Feeds hand-made provider results to PeerEvidenceSet::New and checks what the resulting set
// refuses, selects and digests. Verified, Status and WithIdentities make the inputs;
// WithIdentities can also make contradictory ones. OracleSet builds one fixed set in two orders
// for the digest tests, and RunOracle fetches a digest from a Python script, so the pinned value
// is confirmed from outside the C++ code. The helpers unwrap builder results directly, so they
// need inputs that the builders accept.
PeerIdentity Verified(std::string_view provider, std::string_view subject) {
  return *(*PeerIdentity::New(provider, "direct_tls", PeerAssurance::kCryptographicPeer, "issuer", "tcp"))
              .with_verified_subject(PeerSubjectKind::kWorkload, subject);
}

// For statuses that carry no identity. PeerIdentityResult::New refuses kAvailable because it has
// no identity to go with it, so available results come from PeerIdentityResult::Available or
// WithIdentities.
PeerIdentityResult Status(std::string_view provider, PeerIdentityStatus status) {
  return *PeerIdentityResult::New(provider, status);
}

// Fills the result struct directly instead of calling PeerIdentityResult::New, so a test can pair
// a status with a list that contradicts it, such as kAvailable with no identities. The list is
// moved into a shared const vector, the form in which a result holds it.
PeerIdentityResult WithIdentities(std::string provider, PeerIdentityStatus status,
                                  std::vector<PeerIdentity> identities) {
  return {std::move(provider), status,
          std::make_shared<const std::vector<PeerIdentity>>(std::move(identities))};
}

TEST(PeerEvidenceSet, RefusesInconsistentResults) {
  struct Case {
    const char* what;
    std::vector<PeerIdentityResult> results;
    std::string message;
  };
  // The duplicate row uses two unavailable results, so the refusal cannot come from clashing
  // identities. The next two rows pin both sides of one rule: an available result needs an
  // identity, and an unavailable one may not have one. In the last row the list is fine by itself,
  // but its identity says "b" inside the result of "a".
  const Case cases[] = {
      {"same provider twice, both unavailable",
       {Status("a", PeerIdentityStatus::kUnavailable), Status("a", PeerIdentityStatus::kUnavailable)},
       "duplicate peer identity provider"},
      {"available without identities",
       {WithIdentities("a", PeerIdentityStatus::kAvailable, {})},
       "invalid peer identity provider result"},
      {"unavailable with an identity",
       {WithIdentities("a", PeerIdentityStatus::kUnavailable, {Verified("a", "s")})},
       "invalid peer identity provider result"},
      {"identity of another provider",
       {WithIdentities("a", PeerIdentityStatus::kAvailable, {Verified("b", "s")})},
       "peer identity provider mismatch"},
  };
  for (const Case& c : cases) {
    auto set = PeerEvidenceSet::New(c.results);
    ASSERT_FALSE(set) << c.what;
    EXPECT_EQ(set.error(), RpcError("ValueError", c.message)) << c.what;
  }

  // Two results but one identity: the provider without a match adds a status and nothing to
  // identities().
  auto set = PeerEvidenceSet::New({PeerIdentityResult::Available(Verified("a", "s1")),
                                   Status("b", PeerIdentityStatus::kNoMatch)});
  ASSERT_TRUE(set);
  EXPECT_EQ(set->identities().size(), 1u);
  EXPECT_EQ(set->status("a"), PeerIdentityStatus::kAvailable);
  EXPECT_EQ(set->status("b"), PeerIdentityStatus::kNoMatch);
  // A provider that is not in the set reads as kOff rather than as an error, so a lookup needs no
  // check for presence first.
  EXPECT_EQ(set->status("c"), PeerIdentityStatus::kOff);
  EXPECT_TRUE(PeerEvidenceSet().identities().empty());
  EXPECT_TRUE(PeerEvidenceSet().statuses().empty());
}

// A subject is eligible when it is both verified and stable. The two identities built here each
// miss one half of that rule.
TEST(PeerEvidenceSet, UniqueVerifiedSubject) {
  // Verified, but with login stability, so it fails the stability half.
  auto login = *(*PeerIdentity::New("a", "direct_tls", PeerAssurance::kCryptographicPeer, "i", "tcp"))
                    .with_subject(PeerSubjectKind::kUser, "u", SubjectStability::kLogin, true);
  // Stable, but with the verified flag false, so it fails the other half.
  auto unverified =
      *(*PeerIdentity::New("a", "direct_tls", PeerAssurance::kCryptographicPeer, "i", "tcp"))
           .with_subject(PeerSubjectKind::kUser, "u", SubjectStability::kStable, false);
  const std::string none = "provider \"a\" did not produce one verified stable subject";
  const std::string many = "provider \"a\" produced multiple verified stable subjects";
  struct Case {
    const char* what;
    std::vector<PeerIdentity> identities;
    std::optional<std::string> error;
  };
  // In the first row the eligible identity sits between two ineligible ones, so picking the first
  // or the last entry would not give "s". In the last row "s" and "t" both qualify, and the set
  // reports the ambiguity instead of choosing.
  const Case cases[] = {
      {"one eligible among others", {login, Verified("a", "s"), unverified}, std::nullopt},
      {"only login stability", {login}, none},
      {"only unverified", {unverified}, none},
      {"two eligible", {Verified("a", "s"), Verified("a", "t")}, many},
  };
  for (const Case& c : cases) {
    auto set =
        *PeerEvidenceSet::New({WithIdentities("a", PeerIdentityStatus::kAvailable, c.identities)});
    auto subject = set.unique_verified_subject("a");
    if (c.error) {
      ASSERT_FALSE(subject) << c.what;
      EXPECT_EQ(subject.error(), RpcError("PermissionError", *c.error)) << c.what;
    } else {
      ASSERT_TRUE(subject) << c.what;
      EXPECT_EQ(subject->subject_key(), "s");
    }
  }
}

TEST(PeerEvidenceSet, RequireUsableProviderByStatus) {
  struct Case {
    PeerIdentityStatus status;
    std::string type, message;
    std::optional<uint32_t> retry_after;
    OptionalAuthFailureReason reason;
  };
  // kPermissionDenied gives the same error as kUnavailable: a retry delay of 5 seconds and no
  // reason. Rejected evidence and a rejected proxy give a PermissionError with a reason and no
  // delay. The last two statuses mean that nothing was found, and reuse the text for a missing
  // subject.
  const Case cases[] = {
      {PeerIdentityStatus::kUnavailable, "AuthUnavailableError",
       "peer identity provider \"p\" is unavailable", 5, std::nullopt},
      {PeerIdentityStatus::kPermissionDenied, "AuthUnavailableError",
       "peer identity provider \"p\" is unavailable", 5, std::nullopt},
      {PeerIdentityStatus::kInvalid, "PermissionError", "peer identity provider \"p\" rejected evidence",
       std::nullopt, AuthFailureReason::kInvalidCredential},
      {PeerIdentityStatus::kUntrustedProxy, "PermissionError",
       "peer identity provider \"p\" rejected its proxy boundary", std::nullopt,
       AuthFailureReason::kProxyRequired},
      {PeerIdentityStatus::kNoMatch, "PermissionError",
       "provider \"p\" did not produce one verified stable subject", std::nullopt, std::nullopt},
      {PeerIdentityStatus::kNotApplicable, "PermissionError",
       "provider \"p\" did not produce one verified stable subject", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    auto set = *PeerEvidenceSet::New({Status("p", c.status)});
    auto usable = set.require_usable_provider("p");
    ASSERT_FALSE(usable) << WireWord(c.status);
    // The two-text RpcError used in the other tests has no place for the retry delay or the
    // reason, so the fields are compared one by one.
    EXPECT_EQ(usable.error().error_type, c.type) << WireWord(c.status);
    EXPECT_EQ(usable.error().message, c.message) << WireWord(c.status);
    EXPECT_EQ(usable.error().retry_after_seconds, c.retry_after) << WireWord(c.status);
    EXPECT_EQ(usable.error().auth_reason, c.reason) << WireWord(c.status);
  }
  // A provider that did not report is off, and has no subject.
  EXPECT_EQ(PeerEvidenceSet().require_usable_provider("p").error().message,
            "provider \"p\" did not produce one verified stable subject");
  // With an available provider the call goes on to return its subject, so a caller gets the status
  // check and the choice of subject in one step.
  auto available = *PeerEvidenceSet::New({PeerIdentityResult::Available(Verified("p", "s"))});
  EXPECT_EQ(available.require_usable_provider("p")->subject_key(), "s");
}

TEST(PeerEvidenceSet, QuotedNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"spiffe", "\"spiffe\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\\b", "\"a\\\\b\""},
      {"\t\r\n", "\"\\t\\r\\n\""},
      {std::string("\0\x1b\x7f", 3), "\"\\u{0}\\u{1b}\\u{7f}\""},
      {"\xc2\x85\xc3\xa9", "\"\\u{85}\xc3\xa9\""},
  };
  for (const auto& [name, quoted] : cases) EXPECT_EQ(QuotedName(name), quoted);
  // WithIdentities bypasses the identifier check in PeerIdentityResult::New, so a name with a
  // quote can reach the error message.
  auto set = *PeerEvidenceSet::New({WithIdentities("x\"y", PeerIdentityStatus::kUnavailable, {})});
  EXPECT_EQ(set.require_usable_provider("x\"y").error().message,
            "peer identity provider \"x\\\"y\" is unavailable");
}

// The set that tests/interop/peer_evidence_digest.py describes.
PeerEvidenceSet OracleSet(bool reversed) {
  // Keys are listed out of order (b before a, z before k), and one text holds a non-ASCII letter,
  // a quote and a newline: places where two JSON writers could easily differ.
  auto spiffe = *(*(*PeerIdentity::New("spiffe", "direct_tls", PeerAssurance::kCryptographicPeer,
                                       "spiffe://td", "tcp"))
                       .with_verified_subject(PeerSubjectKind::kWorkload, "spiffe://td/a"))
                     .with_attributes({{"b", nlohmann::json::array({1, "x"})},
                                       {"a", {{"z", true}, {"k", "\xc3\xa9\"\n"}}}});
  auto stable = *iroh_peer_identity(std::string(64, 'f'), "iroh://issuer", "tcp",
                                    "proxy_protocol_v2", "192.0.2.9:1");
  // A second identity for the iroh provider, so that its result has two whose order can be
  // swapped. It is neither stable nor verified.
  auto login = *(*PeerIdentity::New("iroh", "proxy_protocol_v2", PeerAssurance::kConfiguredProxy,
                                    "iroh://issuer", "tcp"))
                    .with_subject(PeerSubjectKind::kEndpoint, std::string(64, '0'),
                                  SubjectStability::kLogin, false);
  std::vector<PeerIdentityResult> results = {
      PeerIdentityResult::Available(spiffe),
      WithIdentities("iroh", PeerIdentityStatus::kAvailable,
                     reversed ? std::vector{login, stable} : std::vector{stable, login}),
      Status("tailscale", PeerIdentityStatus::kUnavailable),
  };
  // Together with the swap inside the iroh result, this reverses the input on both levels: results
  // and identities.
  if (reversed) std::reverse(results.begin(), results.end());
  return *PeerEvidenceSet::New(std::move(results));
}

// Returns the script's output without trailing newlines. The script path is relative, so the test
// has to run from the directory that contains tests/interop. If popen fails the text is empty and
// the comparison with the pinned digest fails.
std::string RunOracle() {
  std::string out;
  FILE* pipe = popen("/usr/bin/python3 tests/interop/peer_evidence_digest.py", "r");
  if (pipe == nullptr) return out;
  // fgets reads at most 127 characters a round, and longer output is joined over several rounds.
  char buffer[128];
  while (fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  // A script that exits with an error fails the test here. EXPECT is needed because ASSERT cannot
  // be used in a function that returns a value.
  EXPECT_EQ(pclose(pipe), 0);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(PeerEvidenceSet, BindingDigestMatchesTheIndependentRecipe) {
  constexpr std::string_view kPinned = "143b99cabddfa82595462d9b8adc867c7ab8cd391fcbf1cec52da58dd9977604";
  const AuthContext application{"bearer", "alice", {}, true};
  // The choice repeats "iroh", names "missing", which has no result in the set, and leaves out
  // "tailscale", which has one.
  const std::string digest =
      OracleSet(false).binding_digest({"spiffe", "iroh", "missing", "iroh"}, application);
  EXPECT_EQ(digest, kPinned);
  EXPECT_EQ(RunOracle(), kPinned);
  // Order of results and identities, repeats and other providers change nothing.
  EXPECT_EQ(OracleSet(true).binding_digest({"missing", "iroh", "spiffe"}, application), kPinned);
}

TEST(PeerEvidenceSet, BindingDigestCoversExactlyTheChosenEvidence) {
  const PeerEvidenceSet set = OracleSet(false);
  const std::string spiffe_only = set.binding_digest({"spiffe"});
  EXPECT_EQ(spiffe_only.size(), 64u);
  EXPECT_EQ(spiffe_only.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(spiffe_only, set.binding_digest({"spiffe", "iroh"}));
  // Evidence of providers outside the choice does not count.
  auto alone = *PeerEvidenceSet::New({PeerIdentityResult::Available(set.identities().at(0))});
  // The equality relies on the spiffe identity being first in identities(), as its result comes
  // first in OracleSet(false).
  EXPECT_EQ(alone.binding_digest({"spiffe"}), spiffe_only);
  // An application context, even an anonymous one, is covered.
  const std::string anonymous = set.binding_digest({"spiffe"}, AuthContext::Anonymous());
  EXPECT_NE(anonymous, spiffe_only);
  // The content of a context counts and not just its presence: the same spiffe evidence under two
  // contexts gives two digests.
  EXPECT_NE(anonymous, set.binding_digest({"spiffe"}, AuthContext{"bearer", "", {}, true}));
  // Unavailable with no identities: the name and the word only.
  auto unavailable = *PeerEvidenceSet::New({Status("tailscale", PeerIdentityStatus::kUnavailable)});
  EXPECT_EQ(unavailable.binding_digest({"tailscale"}), set.binding_digest({"tailscale"}));
  // A provider that reported itself unavailable must not look like one that did not report at all.
  EXPECT_NE(unavailable.binding_digest({"tailscale"}), PeerEvidenceSet().binding_digest({"tailscale"}));
}

}  // namespace
}  // namespace tazu_rpc::auth::identity
