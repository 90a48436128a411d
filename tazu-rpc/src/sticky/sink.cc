/*
 * Connects one request to its sticky session. resolve_session turns the request's token into a
 * sink: it opens the token, checks the server id, finds the session in the registry under the
 * caller's binding and adopts its state. Through the sink a session can then be opened, which
 * registers the state and seals a new token, or closed, which removes it from the registry. The
 * sink's mutex guards its own view of the session, while the registry has a lock of its own.
 */
#include "tazu_rpc/sticky/sink.h"

#include <limits>

#include "tazu_rpc/auth/white_space.h"
#include "tazu_rpc/clocks.h"
#include "tazu_rpc/sticky/token.h"

namespace tazu_rpc::sticky {
namespace {

RpcError SessionLost(std::string_view message) { return RpcError("SessionLostError", message); }

uint64_t SaturatingAdd(uint64_t a, uint64_t b) {
  // The test is made before adding, since the unsigned sum would wrap. With b = 5, any a above max
  // - 5 yields max.
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// The token's session when it opens for this caller and this worker.
Result<SessionToken> OpenForWorker(const StickyContext& context, std::span<const uint8_t> aad,
                                   std::string_view token) {
  // The token has to be opened first, because the server id and session id are read from its
  // contents. The aad must match the one used for sealing, which is derived from the caller.
  std::optional<SessionToken> opened = open_session_token(token, context.token_key, aad);
  if (!opened) return errors::Fail(SessionLost("session token verification failed"));
  // The server id is compared as the bytes it was sealed with.
  if (opened->server_id != context.server_id) {
    return errors::Fail(
        SessionLost("session token was issued by a different worker (server_id mismatch)"));
  }
  return std::move(*opened);
}

// A missing token and one made only of white space both count as no token.
std::optional<std::string_view> Trimmed(std::optional<std::string_view> token) {
  if (!token) return std::nullopt;
  std::string_view trimmed = auth::TrimWhiteSpace(*token);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

}  // namespace

StickySinkImpl::StickySinkImpl(std::shared_ptr<const StickyContext> context,
                               const auth::AuthContext& caller, bool accepts)
    : aad_(session_token_aad(caller)),
      binding_(principal_binding(caller)),
      context_(std::move(context)),
      accepts_(accepts) {}

std::shared_ptr<void> StickySinkImpl::current_state() const {
  std::lock_guard lock(mu_);
  return state_;
}

std::optional<std::string> StickySinkImpl::current_session_id() const {
  std::lock_guard lock(mu_);
  return session_id_;
}

std::optional<std::string> StickySinkImpl::pending_token() const {
  std::lock_guard lock(mu_);
  return pending_token_;
}

bool StickySinkImpl::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void StickySinkImpl::adopt(const SessionId& id, std::shared_ptr<void> state) {
  // Declared before the lock, so it is destroyed after the unlock: releasing the last reference
  // runs the state's destructor, which must not happen while mu_ is held.
  std::shared_ptr<void> previous;
  std::lock_guard lock(mu_);
  session_id_ = session_id_hex(id);
  previous = std::exchange(state_, std::move(state));
}

Result<void> StickySinkImpl::open(std::shared_ptr<void> state,
                                  std::optional<std::chrono::nanoseconds> lifetime) {
  SessionRegistry& registry = *context_->registry;
  if (registry.draining()) {
    return errors::Fail("ServerDrainingError",
                        "server is draining \xE2\x80\x94 new sessions are rejected");
  }
  // A negative lifetime is an already expired session; one past the clock's
  // range lasts as long as the clock does.
  std::chrono::nanoseconds ttl = lifetime.value_or(registry.default_ttl());
  if (ttl < std::chrono::nanoseconds::zero()) ttl = std::chrono::nanoseconds::zero();
  const MonotonicTime expires_at = saturating_deadline(registry.now(), ttl);
  const uint64_t opened_at = context_->unix_seconds();
  const SessionId id = new_session_id();
  // The session is registered before its token exists, so the failure path below has to take it
  // out again; otherwise it would stay until its deadline with no token naming it.
  registry.insert(id, SessionEntry{binding_, expires_at, state});

  SessionToken token;
  token.issued_at = context_->unix_seconds();
  token.server_id = context_->server_id;
  token.session_id = id;
  // The cast to whole seconds drops the fraction: a ttl of 1.5 s opened at 1000 gives 1001 in the
  // token, while the registry keeps the full 1.5 s. Raising a negative ttl to zero above also
  // keeps the unsigned conversion from producing a huge number.
  token.expires = SaturatingAdd(
      opened_at, static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(ttl).count()));
  // The context refused server ids a token cannot name.
  std::optional<std::vector<uint8_t>> plaintext = session_token_plaintext(token);
  if (!plaintext) {
    registry.remove(id);
    return errors::Fail("RuntimeError", "server id too long for a session token");
  }
  std::string text = seal_session_token(*plaintext, context_->token_key, aad_);

  std::shared_ptr<void> previous;
  std::lock_guard lock(mu_);
  previous = std::exchange(state_, std::move(state));
  session_id_ = session_id_hex(id);
  pending_token_ = std::move(text);
  // A session opened after a close makes the sink count as open again.
  closed_ = false;
  return {};
}

Result<bool> StickySinkImpl::close() {
  // The id is copied under mu_ and the registry is called without it, so the two locks are not
  // nested here. The result is false when there was no session or its entry had already gone, but
  // the sink is marked closed either way.
  std::optional<std::string> id_text = current_session_id();
  bool removed = false;
  if (id_text) {
    if (std::optional<SessionId> id = parse_session_id_hex(*id_text))
      removed = context_->registry->remove(*id);
  }
  std::shared_ptr<void> previous;
  std::lock_guard lock(mu_);
  closed_ = true;
  previous = std::move(state_);
  return removed;
}

Result<std::shared_ptr<StickySinkImpl>> resolve_session(std::shared_ptr<const StickyContext> context,
                                                        const auth::AuthContext& caller, bool accepts,
                                                        std::optional<std::string_view> token) {
  // Bound before the pointer is moved away; the reference stays valid because the sink now holds
  // the context.
  const StickyContext& ctx = *context;
  auto sink = std::make_shared<StickySinkImpl>(std::move(context), caller, accepts);
  const std::optional<std::string_view> text = Trimmed(token);
  // A request without a token is no error: it gets a sink with no session, on which one may be
  // opened.
  if (!text) return sink;
  TAZU_ASSIGN_OR_RETURN(SessionToken opened, OpenForWorker(ctx, sink->aad(), *text));
  std::optional<std::shared_ptr<void>> state = ctx.registry->lookup(opened.session_id, sink->binding());
  if (!state) return errors::Fail(SessionLost("session not found, expired, or principal mismatch"));
  sink->adopt(opened.session_id, std::move(*state));
  return sink;
}

bool handle_delete(const StickyContext& context, const auth::AuthContext& caller,
                   std::optional<std::string_view> token) {
  const std::optional<std::string_view> text = Trimmed(token);
  if (!text) return false;
  Result<SessionToken> opened = OpenForWorker(context, session_token_aad(caller), *text);
  if (!opened) return false;
  // remove checks neither the deadline nor the binding, so this lookup must come first to keep a
  // caller from deleting another's session. If the entry goes between the two calls, remove
  // returns false.
  if (!context.registry->lookup(opened->session_id, principal_binding(caller))) return false;
  return context.registry->remove(opened->session_id);
}

}  // namespace tazu_rpc::sticky
