// StickySink: how a handler reaches the sticky session of its call.
//
// Over HTTP a handler may keep a server-side state object between requests
// of one client: it opens a session with the object, later requests that
// carry the session's token find the object again, and a handler (or the
// client) closes it. The transport resolves the request's session before the
// handler runs and writes the session headers after it; the core only
// carries the sink in the call context. Transports without sticky sessions
// set no sink.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "tazu_rpc/errors.h"

namespace tazu_rpc::server {

class StickySink {
 public:
  virtual ~StickySink() = default;

  // Whether the request said it accepts new sessions. The transport only
  // reports it; deciding whether to open one anyway is the handler's.
  virtual bool client_accepts() const = 0;
  // The state object of the request's session (or of the one opened during
  // this call), or null.
  virtual std::shared_ptr<void> current_state() const = 0;
  // That session's id, if any.
  virtual std::optional<std::string> current_session_id() const = 0;
  // Opens a new session holding `state` for `lifetime` (the transport's
  // default without one); the answer carries its token. A session the
  // request named stays open until it expires or is closed.
  virtual Result<void> open(std::shared_ptr<void> state,
                            std::optional<std::chrono::nanoseconds> lifetime) = 0;
  // Closes the current session; true when a live session was removed. The
  // answer tells the client the session is closed either way.
  virtual Result<bool> close() = 0;
};

}  // namespace tazu_rpc::server
