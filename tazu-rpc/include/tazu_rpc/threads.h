// Named, detached threads: the session workers and their helpers, the TCP
// transport's identity providers.
//
// Linux keeps at most 15 bytes of a thread name; the operating system gets
// the truncated name, while current_thread_name() keeps the full one for logs
// and tests.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <system_error>

namespace tazu_rpc::threads {

using ThreadBody = std::move_only_function<void()>;

// Starts `body` on a new detached thread called `name`. On failure `body` is
// released unrun on the calling thread and the system error is returned.
// Every thread it starts catches what escapes `body`, logs it, releases what
// the body owned and ends.
std::error_code spawn_detached(std::string name, ThreadBody body);

// Signature of spawn_detached, so that callers can be handed another way of
// starting threads (tests simulate a failing start).
using ThreadSpawner = std::function<std::error_code(std::string name, ThreadBody body)>;

// The full name given to the calling thread by spawn_detached, or "" for
// threads started otherwise.
const std::string& current_thread_name();

// Detached threads are tracked: the count covers every thread started by
// spawn_detached whose body (and everything the body owned) has not been
// released yet. The thread itself exits right after it leaves the count.
size_t live_detached_threads();
// Waits until at most `count` tracked threads are live; false when `timeout`
// passed first. For shutdown diagnostics and leak checks in tests.
bool wait_for_detached_threads(size_t count, std::chrono::milliseconds timeout);

}  // namespace tazu_rpc::threads
