// The gateway's session lifecycle over QUIC: who a peer runs as and which
// targets it may open, sessions that end with their connection, claims that
// prove nothing without the handshake's evidence, and connections that
// arrive while the gateway shuts down.
#include <gtest/gtest.h>

#include "corvane_server/iroh_lifecycle/iroh_lifecycle.h"
#include "iroh_gateway_support.h"
#include "tazu_rpc/auth/identity/evidence_set.h"
#include "tazu_rpc/auth/identity/iroh_identity.h"

namespace corvane_server::iroh_testing {
namespace {

namespace identity = tazu_rpc::auth::identity;
using iroh_lifecycle::IrohSessionLifecycle;
using iroh_lifecycle::kIrohConnectionClaim;

// ClientKey fills all 32 bytes with the seed, so a key and its endpoint id are the same on every
// run. That lets the tables below name an endpoint in their policy before anything is dialed.
// Different seeds keep the three peers distinct.
const quic::SecretKey kMapped = ClientKey(1);
const quic::SecretKey kAlsoMapped = ClientKey(2);
const quic::SecretKey kStranger = ClientKey(3);

// Builds the key the session manager looks sessions up by: domain, a NUL byte, then name, so
// Key("iroh", "alice") is 4 + 1 + 5 = 10 bytes. The NUL is appended as a char, since as a string
// literal it would end at once and add nothing. An empty domain still leaves the leading NUL.
std::string Key(std::string_view domain, std::string_view name) {
  return std::string(domain) + '\0' + std::string(name);
}

// Grants are filed under the bare principal name, without the domain that Key puts in front. A
// principal given one target here is refused the others unless they are public.
session::TargetAuthorizer Permit(const std::string& principal, const std::string& target) {
  session::TargetAuthorizer authorizer;
  authorizer[principal].insert(target);
  return authorizer;
}

// Evidence holding one verified "iroh" endpoint (or, for `provider`
// "spiffe", a verified SPIFFE subject instead).
identity::PeerEvidenceSet Evidence(const std::string& endpoint_id, const std::string& provider = "iroh") {
  // The two kinds differ in provider, source, issuer and transport but carry the same
  // cryptographic assurance, so a test that swaps them shows that strong evidence from another
  // provider is not enough. For "spiffe" the endpoint_id argument is ignored and the subject is
  // fixed.
  auto made = provider == "iroh"
                  ? identity::PeerIdentity::New("iroh", "iroh_quic_handshake",
                                                identity::PeerAssurance::kCryptographicPeer, "iroh",
                                                "iroh")
                  : identity::PeerIdentity::New("spiffe", "direct_tls",
                                                identity::PeerAssurance::kCryptographicPeer,
                                                "spiffe://interop.test", "tcp");
  EXPECT_TRUE(made.has_value());
  auto subject =
      provider == "iroh"
          ? std::move(*made).with_verified_subject(identity::PeerSubjectKind::kEndpoint, endpoint_id)
          : std::move(*made).with_verified_subject(identity::PeerSubjectKind::kWorkload,
                                                   "spiffe://interop.test/node");
  EXPECT_TRUE(subject.has_value());
  identity::PeerIdentity peer = std::move(*subject);
  auto set = identity::PeerEvidenceSet::New({identity::PeerIdentityResult::Available(std::move(peer))});
  EXPECT_TRUE(set.has_value()) << set.error().ToString();
  return *set;
}

// Calls the policy directly, with no gateway and a null session manager, because mapping an
// endpoint needs just the evidence, the configured policy and the base context. The base has a
// recognisable domain and principal, so a result that wrongly falls back to it, or wrongly
// replaces it, shows up in the comparison.
TEST(IrohAuthenticationPolicy, MapsEndpointsToPrincipalsOrRefusesThem) {
  const std::string mapped = EndpointIdOf(kMapped), stranger = EndpointIdOf(kStranger);
  tazu_rpc::auth::AuthContext base;
  base.domain = "base";
  base.principal = "base-user";
  struct Row {
    const char* name;
    Access access;
    std::string endpoint;
    // The context, or the refusal's message.
    std::optional<tazu_rpc::auth::AuthContext> auth;
    std::string refusal;
  };
  // An unmapped endpoint let in by public targets runs under its own endpoint id in the domain
  // "iroh-key", while a mapped one takes its configured name in "iroh". The separate domains keep
  // an endpoint id from meeting a principal of the same name. Either way the "subject" claim holds
  // the endpoint id.
  auto made = [](const char* domain, const std::string& principal, const std::string& endpoint) {
    return tazu_rpc::auth::AuthContext{domain, principal, {{"subject", endpoint}}, true};
  };
  // The rows follow the order of precedence. A mapping wins even beside public targets; without
  // one, public targets admit the endpoint under its own id; failing both, a principal map or
  // required authentication refuses it. With none of these configured the base passes through.
  const Row rows[] = {
      {"mapped", {.principals = {{mapped, "alice"}}}, mapped, made("iroh", "alice", mapped), ""},
      {"mapped beside public targets",
       {.principals = {{mapped, "alice"}}, .public_targets = {"other"}},
       mapped,
       made("iroh", "alice", mapped),
       ""},
      {"unmapped with public targets",
       {.public_targets = {"other"}},
       stranger,
       made("iroh-key", stranger, stranger),
       ""},
      {"unmapped beside a principal map",
       {.principals = {{mapped, "alice"}}},
       stranger,
       std::nullopt,
       "Iroh endpoint is not authorized"},
      {"nothing configured, authentication required",
       {.require_authentication = true},
       stranger,
       std::nullopt,
       "Iroh endpoint is not authorized"},
      {"open access keeps the base", {}, stranger, base, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto lifecycle = IrohSessionLifecycle::New(nullptr).with_access_policy(
        row.access.principals, row.access.public_targets);
    auto policy = lifecycle.authentication_policy(row.access.require_authentication);
    auto auth = policy(Evidence(row.endpoint), base);
    if (row.auth) {
      ASSERT_TRUE(auth.has_value()) << auth.error().ToString();
      // Compares the whole context, so a missing or additional claim fails the row as surely as a
      // wrong principal.
      EXPECT_EQ(*auth, *row.auth);
    } else {
      ASSERT_FALSE(auth.has_value());
      EXPECT_EQ(auth.error().error_type, "PermissionError");
      EXPECT_EQ(auth.error().message, row.refusal);
    }
  }
  // Without the handshake's endpoint there is nobody to map.
  auto lifecycle = IrohSessionLifecycle::New(nullptr).with_access_policy({}, {"other"});
  // The configured public target would admit any unmapped Iroh endpoint and authentication is not
  // required, so the refusal here comes from the evidence being SPIFFE.
  EXPECT_FALSE(lifecycle.authentication_policy(false)(Evidence("", "spiffe"), base).has_value());
}

// Part of the access table: who opens which target over a real connection,
// and under which principal key the session is kept.
TEST(IrohSessionLifecycle, TargetsAndPrincipalsOverRealConnections) {
  const std::string mapped = EndpointIdOf(kMapped);
  const std::string refused = "principal is not authorized for the requested target";
  struct Row {
    const char* name;
    Access access;
    const quic::SecretKey* client;
    std::string principal_key;
    // Target to "" (opens) or the refusal's message.
    std::vector<std::pair<std::string, std::string>> opens;
  };
  // Public targets and the authorizer act separately. In the second row alice is granted just
  // "main", yet "other" opens because it is public. In the third the authorizer does name the
  // stranger's endpoint id for "main", but an unmapped endpoint is still held to the public
  // targets, so that grant has no effect.
  const Row rows[] = {
      {"mapped endpoint, no public targets",
       {.principals = {{mapped, "alice"}}, .authorizer = Permit("alice", "main")},
       &kMapped,
       Key("iroh", "alice"),
       {{"main", ""}, {"other", refused}}},
      {"mapped endpoint beside a public target",
       {.principals = {{mapped, "alice"}}, .public_targets = {"other"}, .authorizer = Permit("alice", "main")},
       &kMapped,
       Key("iroh", "alice"),
       {{"main", ""}, {"other", ""}}},
      {"unmapped endpoint with a public target: that target only",
       {.public_targets = {"other"}, .authorizer = Permit(EndpointIdOf(kStranger), "main")},
       &kStranger,
       Key("iroh-key", EndpointIdOf(kStranger)),
       {{"other", ""}, {"main", refused}}},
      {"open access: the anonymous principal",
       {},
       &kStranger,
       Key("", "anonymous"),
       {{"main", ""}, {"other", ""}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets a gateway of its own, with fresh databases, so no session or policy carries
    // over. Its destructor stops the accept loop and checks that serving ended without an error.
    IrohGateway gateway(row.access);
    quic::Connection connection = gateway.Dial(*row.client);
    for (const auto& [target, refusal] : row.opens) {
      SCOPED_TRACE(target);
      auto session = OpenSession(connection, target);
      if (refusal.empty()) {
        ASSERT_TRUE(session.has_value()) << session.error().ToString();
        // A lookup needs both the session id and the principal key, so finding the session proves
        // which principal it was filed under, which the answer to the call does not show.
        EXPECT_TRUE(gateway.manager->get(*session, row.principal_key).has_value());
      } else {
        ASSERT_FALSE(session.has_value());
        EXPECT_NE(session.error().message.find(refusal), std::string::npos) << session.error().message;
      }
    }
  }
}

// Both endpoint ids map to "alice", so their sessions are filed under one key even though they
// arrive over separate connections with different client keys.
TEST(IrohSessionLifecycle, TwoEndpointsOfOnePrincipalShareItsLimits) {
  Access access{.principals = {{EndpointIdOf(kMapped), "alice"}, {EndpointIdOf(kAlsoMapped), "alice"}}};
  IrohGateway gateway(access);
  quic::Connection first = gateway.Dial(kMapped);
  quic::Connection second = gateway.Dial(kAlsoMapped);
  auto a = OpenSession(first, "main");
  auto b = OpenSession(second, "main");
  ASSERT_TRUE(a.has_value() && b.has_value());
  // Either connection's principal key finds both sessions.
  EXPECT_TRUE(gateway.manager->get(*a, Key("iroh", "alice")).has_value());
  EXPECT_TRUE(gateway.manager->get(*b, Key("iroh", "alice")).has_value());
}

// The principal map is set and there are no public targets, so the stranger is turned away by the
// lifecycle hook. That happens after the QUIC handshake, which is why Dial succeeds and the
// refusal first shows when a call is made.
TEST(IrohSessionLifecycle, RefusedEndpointSeesOnlyItsConnectionClosed) {
  IrohGateway gateway({.principals = {{EndpointIdOf(kMapped), "alice"}}});
  quic::Connection connection = gateway.Dial(kStranger);
  auto session = OpenSession(connection, "main");
  ASSERT_FALSE(session.has_value());
  // Call produces "TransportError" from a QUIC failure, so this shows that no RPC error describing
  // the refusal reached the peer.
  EXPECT_EQ(session.error().error_type, "TransportError");
  ASSERT_TRUE(connection.close_reason().has_value());
  EXPECT_EQ(connection.close_reason()->kind(), quic::ErrorKind::kApplicationClosed);
  // Code 0 and an empty reason give the peer no hint of why it was closed; a connection refused
  // during shutdown, tested below, looks the same.
  EXPECT_EQ(connection.close_reason()->code(), 0u);
  EXPECT_EQ(connection.close_reason()->reason(), "");
}

// The sessions here share the anonymous principal, and both connections come from one endpoint id.
// What tells them apart is the transport each is bound to, so cleanup by principal or by endpoint
// would take too many and fail the test.
TEST(IrohSessionLifecycle, ClosedConnectionClosesExactlyItsSessions) {
  IrohGateway gateway({});
  const std::string anonymous = Key("", "anonymous");
  quic::Connection closing = gateway.Dial(kStranger);
  // The same endpoint once more: a transport of its own.
  quic::Connection staying = gateway.Dial(kStranger);
  auto gone = OpenSession(closing, "main");
  auto also_gone = OpenSession(closing, "other");
  auto kept = OpenSession(staying, "main");
  ASSERT_TRUE(gone.has_value() && also_gone.has_value() && kept.has_value());
  // A session of another transport (HTTP, TCP): bound to no connection.
  auto unbound = gateway.manager->open_on_transport(anonymous, "main", {}, {}, std::nullopt);
  ASSERT_TRUE(unbound.has_value());

  closing.close(0, "");
  // The server learns of the close asynchronously. The count rises after the inner hook has
  // returned, so once this wait succeeds the sessions' removal is complete and the lookups below
  // do not race it.
  ASSERT_TRUE(gateway.observed->WaitClosed(1));
  for (const std::string& id : {*gone, *also_gone}) {
    auto found = gateway.manager->get(id, anonymous);
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error().message(), "session was not found");
  }
  EXPECT_TRUE(gateway.manager->get(*kept, anonymous).has_value());
  EXPECT_TRUE(gateway.manager->get(*unbound, anonymous).has_value());
  // The other connection goes on opening sessions bound to it.
  EXPECT_TRUE(OpenSession(staying, "other").has_value());
}

TEST(IrohSessionLifecycle, ClaimWithoutTheHandshakesEvidenceBindsNothing) {
  IrohGateway gateway({});
  const std::string anonymous = Key("", "anonymous");
  // Registers a real transport, so the claim names an id the manager knows. When a row stays
  // unbound, the cause is then the lacking evidence or claim and not an unknown id.
  auto transport = gateway.manager->register_transport(anonymous, std::nullopt);
  ASSERT_TRUE(transport.has_value());
  tazu_rpc::auth::AuthContext forged;
  forged.claims.emplace(kIrohConnectionClaim, *transport);
  // A second RPC server over the same manager, never served on a socket. Its handler is called
  // directly, which lets each row choose the authentication context and evidence that a real
  // connection would supply.
  auto server = service::build_server_with_max_bind(gateway.manager, "iroh-gateway-test", 1 << 20);
  auto request = tazu_rpc::server::Request::from_read_batch(
      TypedBatch(corvane_protocol::requests::OpenConnectionRequest{"main", {}, {}}),
      CallMetadata("open_connection"));
  ASSERT_TRUE(request.has_value());

  struct Row {
    const char* name;
    std::shared_ptr<const identity::PeerEvidenceSet> evidence;
    bool claimed;
    bool bound;
  };
  // Binding takes both halves: the claim carries the transport id, and Iroh evidence vouches for
  // it. Each of the first three rows lacks one half, and just the last has both.
  const Row rows[] = {
      {"no evidence (HTTP)", nullptr, true, false},
      {"another provider's evidence (mutual TLS)",
       std::make_shared<const identity::PeerEvidenceSet>(Evidence("", "spiffe")), true, false},
      {"the handshake's evidence without the claim",
       std::make_shared<const identity::PeerEvidenceSet>(Evidence(EndpointIdOf(kStranger))), false, false},
      {"the handshake's evidence and the claim",
       std::make_shared<const identity::PeerEvidenceSet>(Evidence(EndpointIdOf(kStranger))), true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto context = tazu_rpc::server::CallContext::for_request_on_connection(
        *server, *request,
        tazu_rpc::auth::ConnectionContext{row.claimed ? forged : tazu_rpc::auth::AuthContext{},
                                          row.evidence});
    // Checks the id as read from the call context; the check on transport_id below then confirms
    // that the opened session recorded the same answer.
    EXPECT_EQ(iroh_lifecycle::iroh_connection_id(context),
              row.bound ? std::optional(*transport) : std::nullopt);
    auto answer = (*server->method("open_connection")->unary_handler)(*request, context);
    // The call succeeds in every row: a claim without its evidence is ignored, not refused, and
    // the session opens bound to no connection.
    ASSERT_TRUE(answer.has_value()) << answer.error().ToString();
    auto session = InnerText(*answer, "session_id");
    auto session_ptr = gateway.manager->get(session, anonymous);
    ASSERT_TRUE(session_ptr.has_value());
    EXPECT_EQ((*session_ptr)->transport_id(), row.bound ? std::optional(*transport) : std::nullopt);
  }
}

// The first connection has to be opened before close_all, since the manager registers no new
// transport afterwards. The test then covers the hook's own error, a peer arriving late, and the
// peer that was already connected.
TEST(IrohSessionLifecycle, ConnectionOpenedDuringShutdownIsRefused) {
  IrohGateway gateway({});
  quic::Connection before = gateway.Dial(kStranger);
  auto session = OpenSession(before, "main");
  ASSERT_TRUE(session.has_value());
  ASSERT_TRUE(gateway.manager->close_all().has_value());

  // The hook itself: the registration's own error stays behind.
  tazu_rpc_iroh::ConnectionIdentity identity{
      {}, std::make_shared<const identity::PeerEvidenceSet>(Evidence(EndpointIdOf(kStranger)))};
  // This goes to the inner lifecycle and bypasses the observer, so the refusal is not counted.
  // WaitRefused(1) below therefore waits for the dialed connection and is not satisfied early by
  // this call.
  auto opened = gateway.lifecycle().opened(identity);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().error_type, "RuntimeError");
  EXPECT_EQ(opened.error().message, "could not register transport connection");
  // A failed registration must leave no claim behind, or the identity would name a transport that
  // was never registered.
  EXPECT_FALSE(identity.auth.claims.contains(std::string(kIrohConnectionClaim)));

  // A peer that connects now sees its connection closed and nothing else.
  quic::Connection after = gateway.Dial(kStranger);
  ASSERT_TRUE(gateway.observed->WaitRefused(1));
  auto refused = OpenSession(after, "main");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().error_type, "TransportError");
  ASSERT_TRUE(after.close_reason().has_value());
  EXPECT_EQ(after.close_reason()->code(), 0u);
  EXPECT_EQ(after.close_reason()->reason(), "");
  // The connection open before the shutdown lost its transport.
  auto late = OpenSession(before, "main");
  ASSERT_FALSE(late.has_value());
}

}  // namespace
}  // namespace corvane_server::iroh_testing
