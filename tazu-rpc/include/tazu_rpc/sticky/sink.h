// StickySinkImpl: the sticky sink of one HTTP request, and the two ways a
// request reaches a session: resolving the token a call carries, and the
// session route's delete.
//
// resolve_session runs before the call's body is decoded. A request without
// a token gets a sink with no session; a token that does not open for this
// caller, was issued by another worker or names no live session of this
// caller is refused with "SessionLostError", and the call does not run.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tazu_rpc/auth_context.h"
#include "tazu_rpc/errors.h"
#include "tazu_rpc/sticky/context.h"
#include "tazu_rpc/sticky_sink.h"

namespace tazu_rpc::sticky {

class StickySinkImpl final : public server::StickySink {
 public:
  StickySinkImpl(std::shared_ptr<const StickyContext> context, const auth::AuthContext& caller,
                 bool accepts);

  bool client_accepts() const override { return accepts_; }
  std::shared_ptr<void> current_state() const override;
  std::optional<std::string> current_session_id() const override;
  // "ServerDrainingError" while the registry is draining.
  Result<void> open(std::shared_ptr<void> state, std::optional<std::chrono::nanoseconds> lifetime) override;
  Result<bool> close() override;

  // What the request did, for the answer's headers: the token of a session
  // opened during it, and whether it closed its session.
  std::optional<std::string> pending_token() const;
  bool closed() const;

  const std::vector<uint8_t>& aad() const { return aad_; }
  const std::string& binding() const { return binding_; }

  // The session a token named (resolution only).
  void adopt(const SessionId& id, std::shared_ptr<void> state);

 private:
  const std::vector<uint8_t> aad_;
  const std::string binding_;
  const std::shared_ptr<const StickyContext> context_;
  const bool accepts_;

  mutable std::mutex mu_;
  std::optional<std::string> session_id_;
  std::optional<std::string> pending_token_;
  std::shared_ptr<void> state_;
  bool closed_ = false;
};

// The sink of a request of `caller`. `token` is the request's
// "tazu-session" value (white space at both ends ignored; blank is none).
Result<std::shared_ptr<StickySinkImpl>> resolve_session(std::shared_ptr<const StickyContext> context,
                                                        const auth::AuthContext& caller, bool accepts,
                                                        std::optional<std::string_view> token);

// Deletes the session `token` names when it is a live session of `caller`;
// true when one was removed. A token that fails any check is false: the
// client learns nothing of why.
bool handle_delete(const StickyContext& context, const auth::AuthContext& caller,
                   std::optional<std::string_view> token);

}  // namespace tazu_rpc::sticky
