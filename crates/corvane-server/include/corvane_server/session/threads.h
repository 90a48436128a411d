// Named, detached threads of the session layer.
//
// Linux keeps at most 15 bytes of a thread name; the operating system gets
// the truncated name, while current_thread_name() keeps the full one for logs
// and tests.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace corvane_server::session {

using ThreadBody = std::move_only_function<void()>;

// Starts `body` on a new detached thread called `name`. On failure `body` is
// released unrun on the calling thread and the system error is returned.
// Every thread it starts catches what escapes `body`, logs it and ends.
std::error_code spawn_detached(std::string name, ThreadBody body);

// Signature of spawn_detached, so that callers can be handed another way of
// starting threads (tests simulate a failing start).
using ThreadSpawner = std::function<std::error_code(std::string name, ThreadBody body)>;

// The full name given to the calling thread by spawn_detached, or "" for
// threads started otherwise.
const std::string& current_thread_name();

}  // namespace corvane_server::session
