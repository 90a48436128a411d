// StickySink: how a handler reaches the HTTP transport's sticky session for
// its call. Implemented by the HTTP transport; the core only stores it in the
// call context.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "tazu_rpc/errors.h"

namespace tazu_rpc::hooks {

class StickySink {
 public:
  virtual ~StickySink() = default;

  // A flag the implementation fixed when it created the sink.
  virtual bool enabled() const = 0;
  // The shared state object of the open sticky session, or null.
  virtual std::shared_ptr<void> current_state() const = 0;
  // The id of the open sticky session, if any.
  virtual std::optional<std::string> current_session_id() const = 0;
  // Opens (or replaces) this call's sticky session with `state`; without a
  // time to live the implementation's default applies.
  virtual Result<void> open(std::shared_ptr<void> state,
                            std::optional<std::chrono::seconds> ttl) = 0;
  virtual void close() = 0;
};

}  // namespace tazu_rpc::hooks
