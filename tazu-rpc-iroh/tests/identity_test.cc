// The identity a QUIC connection's calls run under.
#include <gtest/gtest.h>

#include "tazu_rpc/auth/identity/evidence_set.h"
#include "tazu_rpc_iroh/server.h"

namespace tazu_rpc_iroh {
namespace {

namespace identity = tazu_rpc::auth::identity;
using tazu_rpc::auth::AuthContext;

// Sets only the two end bytes to nonzero values, so a key that was cut short or written in reverse
// byte order would not match the expected hex.
std::array<uint8_t, 32> Id(uint8_t first) {
  std::array<uint8_t, 32> id{};
  id[0] = first;
  id[31] = 0x01;
  return id;
}

// With no policy set, the context carries the configured caller unchanged and puts what is known
// of the peer beside it as evidence. The caller therefore stays anonymous even though the endpoint
// itself counts as verified.
TEST(ConnectionContext, DefaultOptionsGiveTheAnonymousCallerAndOneVerifiedIrohSubject) {
  IrohServer server = IrohServer::with_options(nullptr, IrohServerOptions());
  auto context = server.connection_context(Id(0xAB));
  ASSERT_TRUE(context.has_value()) << context.error().ToString();
  EXPECT_EQ(context->auth, AuthContext::Anonymous());
  // An assertion rather than an expectation, because the next line dereferences the pointer.
  ASSERT_NE(context->peer_evidence, nullptr);
  const identity::PeerEvidenceSet& evidence = *context->peer_evidence;
  ASSERT_EQ(evidence.identities().size(), 1u);
  ASSERT_EQ(evidence.statuses().size(), 1u);
  EXPECT_EQ(evidence.status("iroh"), identity::PeerIdentityStatus::kAvailable);

  auto subject = evidence.unique_verified_subject("iroh");
  ASSERT_TRUE(subject.has_value());
  // Two lowercase hex digits per byte: 0xAB gives "ab", the 30 untouched bytes give 60 zeros and
  // the last byte gives "01", 64 digits in all.
  const std::string key = "ab" + std::string(60, '0') + "01";
  EXPECT_EQ(subject->subject_key(), key);
  EXPECT_EQ(subject->provider(), "iroh");
  EXPECT_EQ(subject->evidence_source(), "iroh_quic_handshake");
  EXPECT_EQ(subject->assurance(), identity::PeerAssurance::kCryptographicPeer);
  EXPECT_EQ(subject->issuer(), "iroh");
  EXPECT_EQ(subject->transport(), "iroh");
  EXPECT_EQ(subject->subject_kind(), identity::PeerSubjectKind::kEndpoint);
  EXPECT_EQ(subject->subject_stability(), identity::SubjectStability::kStable);
  EXPECT_TRUE(subject->subject_verified());
  // connection_context is given nothing but the endpoint id, so there is no address it could
  // report.
  EXPECT_FALSE(subject->source_address().has_value());
  EXPECT_FALSE(subject->proxy_address().has_value());
  EXPECT_TRUE(subject->attributes().empty());
  EXPECT_TRUE(subject->capabilities().empty());
  EXPECT_FALSE(subject->capabilities_verified());

  // The provider name must match exactly: a different case or a longer name finds nothing, and a
  // miss is a PermissionError rather than an empty result.
  for (const char* provider : {"spiffe", "Iroh", "iroh2"}) {
    auto other = evidence.unique_verified_subject(provider);
    ASSERT_FALSE(other.has_value()) << provider;
    EXPECT_EQ(other.error().error_type, "PermissionError");
  }
}

// The configured issuer changes only the subject's issuer. Provider and transport stay "iroh", so
// lookups by provider keep working whatever issuer is set.
TEST(ConnectionContext, SubjectKeysIssuerAndBaseContext) {
  IrohServerOptions options;
  options.issuer = "iroh.example";
  options.auth.domain = "base";
  options.auth.principal = "svc";
  IrohServer server = IrohServer::with_options(nullptr, options);

  auto zero = server.connection_context(std::array<uint8_t, 32>{});
  ASSERT_TRUE(zero.has_value());
  auto subject = zero->peer_evidence->unique_verified_subject("iroh");
  ASSERT_TRUE(subject.has_value());
  EXPECT_EQ(subject->subject_key(), std::string(64, '0'));
  EXPECT_EQ(subject->issuer(), "iroh.example");
  EXPECT_EQ(subject->provider(), "iroh");
  EXPECT_EQ(subject->transport(), "iroh");
  EXPECT_EQ(zero->auth, options.auth);
}

// A policy receives the evidence and the configured base context, and its result becomes the
// caller. When it fails, its own message must not get out: connection_context puts a fixed text in
// its place.
TEST(ConnectionContext, PolicyDecidesFromTheEvidenceAndItsRefusalsAreRedacted) {
  AuthContext base;
  base.domain = "base";
  struct Seen {
    std::string subject;
    AuthContext base;
  };
  // Shared with the policy lambda, so what the policy was given can be checked after the call has
  // returned.
  auto seen = std::make_shared<Seen>();
  IrohServerOptions options;
  options.auth = base;
  // `options` is moved from in this expression, which is why the later comparison uses `base`.
  IrohServer accepting = IrohServer::with_options(
      nullptr,
      std::move(options).with_policy([seen](const identity::PeerEvidenceSet& evidence,
                                            const AuthContext& given) -> tazu_rpc::Result<AuthContext> {
        seen->subject = *evidence.unique_verified_subject("iroh")->subject_key();
        seen->base = given;
        AuthContext caller;
        caller.domain = "iroh";
        caller.principal = "alice";
        caller.authenticated = true;
        return caller;
      }));
  auto context = accepting.connection_context(Id(0x07));
  ASSERT_TRUE(context.has_value());
  EXPECT_EQ(context->auth.principal, "alice");
  EXPECT_TRUE(context->auth.authenticated);
  EXPECT_TRUE(context->auth.claims.empty());  // no evidence binding on this path
  EXPECT_EQ(seen->subject, "07" + std::string(60, '0') + "01");
  EXPECT_EQ(seen->base, base);

  struct Case {
    tazu_rpc::RpcError refusal;
    tazu_rpc::RpcError expected;
  };
  // An AuthUnavailableError keeps its type and its retry hint, here 30 seconds, and loses only its
  // message.
  tazu_rpc::RpcError unavailable("AuthUnavailableError", "Iroh endpoint is not authorized yet");
  unavailable.retry_after_seconds = 30;
  tazu_rpc::RpcError unavailable_redacted("AuthUnavailableError",
                                          "peer identity authentication unavailable");
  unavailable_redacted.retry_after_seconds = 30;
  tazu_rpc::RpcError unavailable_no_hint("AuthUnavailableError", "later");
  // A refusal without a retry hint still comes out with one: 5 seconds.
  tazu_rpc::RpcError unavailable_five = unavailable_redacted;
  unavailable_five.retry_after_seconds = 5;
  // Both other refusals, a plain denial and a policy that broke with a RuntimeError, end as this
  // same error, so the result does not tell them apart.
  tazu_rpc::RpcError rejected("PermissionError", "peer identity authentication rejected");
  rejected.auth_reason = tazu_rpc::auth::AuthFailureReason::kInvalidCredential;
  const std::vector<Case> cases = {
      {unavailable, unavailable_redacted},
      {unavailable_no_hint, unavailable_five},
      {tazu_rpc::RpcError("PermissionError", "Iroh endpoint is not authorized"), rejected},
      {tazu_rpc::RpcError("RuntimeError", "policy crashed"), rejected},
  };
  for (const auto& c : cases) {
    // The lambda captures a copy of the refusal, so the policy holds no reference into the table.
    IrohServer refusing = IrohServer::with_options(
        nullptr, IrohServerOptions().with_policy(
                     [refusal = c.refusal](const identity::PeerEvidenceSet&, const AuthContext&)
                         -> tazu_rpc::Result<AuthContext> { return std::unexpected(refusal); }));
    auto refused = refusing.connection_context(Id(1));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), c.expected) << c.refusal.DebugString();
  }
}

// with_options has no way to report bad settings, so the server is still built and the error
// appears when a context is asked for. It is the same error that validate() gives in the options
// tests.
TEST(ConnectionContext, InvalidOptionsFailWithTheirValidationError) {
  IrohServerOptions options;
  options.issuer.clear();
  IrohServer server = IrohServer::with_options(nullptr, options);
  auto context = server.connection_context(Id(1));
  ASSERT_FALSE(context.has_value());
  EXPECT_EQ(context.error(),
            tazu_rpc::RpcError("ValueError",
                               "Iroh issuer, timeouts, and admission limits must be positive"));
}

}  // namespace
}  // namespace tazu_rpc_iroh
