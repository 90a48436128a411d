// Runtime: the process's threads for asynchronous I/O, timers and blocking
// work, and the cancellation tokens that tell long-running work to stop.
//
// One Runtime holds:
//   - an event loop driven by N I/O threads. Sockets of the transports,
//     timers and posted tasks run there; tasks must not block, because every
//     I/O thread they hold up serves other connections;
//   - a blocking pool for work that may block for long (handlers, database
//     calls, object-storage requests, a listener loop). It starts empty,
//     starts a thread whenever a job finds no idle one, up to a cap (512 by
//     default), and lets a thread go after it has been idle for a while.
//     Jobs beyond the cap wait in order for a free thread;
//   - blocking sections: work that may block but is run on an I/O thread,
//     which leaves the loop for it; once fewer than half the I/O threads
//     would serve, stand-in threads (started on demand, kept in reserve for
//     the pool's keep-alive) serve in their place.
//
// Destroying the Runtime (or shutdown()) stops the event loop, drops the
// timers and tasks still pending, and waits, without a time limit, for the
// blocking jobs that are running or queued to return. Blocking code learns
// that it should stop through a CancellationToken, not through the runtime.
//
// The event loop itself is not part of this header; transports built into
// this library reach it from their own sources.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>
#include <utility>

#include "tazu_rpc/errors.h"

namespace tazu_rpc::runtime {

class CancellationToken;

namespace detail {
struct TokenNode;
struct RuntimeInner;
}  // namespace detail

// Undoes one on_cancel registration when destroyed (or on reset()), so a
// callback never runs after its owner is gone. When the callback is running
// on another thread at that moment, reset() waits for it to return.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&& other) noexcept;
  CancelRegistration& operator=(CancelRegistration&& other) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration() { reset(); }

  void reset();

 private:
  friend class CancellationToken;
  CancelRegistration(std::shared_ptr<detail::TokenNode> node, uint64_t id)
      : node_(std::move(node)), id_(id) {}
  std::shared_ptr<detail::TokenNode> node_;
  uint64_t id_ = 0;
};

// A shared flag that goes from "running" to "cancelled" once. Copies are
// handles on the same flag. Cancelling a token cancels every child made from
// it (and theirs); cancelling a child leaves its parent running. All
// operations may be called from any thread.
class CancellationToken {
 public:
  // A new, running token without a parent.
  CancellationToken();

  // A new token that is cancelled with this one; already cancelled when this
  // one is.
  CancellationToken child() const;

  // Cancels this token and its children. Callbacks registered on them run on
  // the calling thread, once each, before cancel() returns (except those of
  // a concurrent cancel() on the same token, which runs them itself).
  void cancel() const;
  bool is_cancelled() const;

  // Runs `callback` once when the token is cancelled: at once, on the calling
  // thread, when it already is. Callbacks must not block for long.
  [[nodiscard]] CancelRegistration on_cancel(std::function<void()> callback) const;

  // Blocks the calling thread until the token is cancelled.
  void wait() const;
  // Blocks until cancelled or `timeout` passed; true when cancelled.
  bool wait_for(std::chrono::steady_clock::duration timeout) const;

  bool operator==(const CancellationToken& other) const { return node_ == other.node_; }

 private:
  explicit CancellationToken(std::shared_ptr<detail::TokenNode> node) : node_(std::move(node)) {}
  std::shared_ptr<detail::TokenNode> node_;
};

// A timer started by Runtime::after or Runtime::every. Destroying the handle
// does not stop the timer; cancel() does (a callback already running
// finishes). Cancelling after the runtime has gone does nothing.
class TimerHandle {
 public:
  TimerHandle() = default;
  void cancel() const;

 private:
  friend class Runtime;
  explicit TimerHandle(std::weak_ptr<void> timer) : timer_(std::move(timer)) {}
  std::weak_ptr<void> timer_;
};

struct RuntimeOptions {
  // Threads of the event loop; 0 means one per available processor.
  size_t io_threads = 0;
  // Most threads of the blocking pool at once.
  size_t max_blocking_threads = 512;
  // How long an idle pool thread waits for a job before it ends.
  std::chrono::milliseconds blocking_keep_alive{10'000};
};

class Runtime {
 public:
  // Starts the I/O threads. Fails ("RuntimeError") when the system refuses
  // threads or event descriptors, or when max_blocking_threads is 0.
  static Result<std::shared_ptr<Runtime>> New(RuntimeOptions options = {});

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // shutdown(). Must not run on one of the runtime's own I/O threads.
  ~Runtime();

  // Stops the event loop and joins its threads, dropping pending tasks and
  // timers, then waits for every blocking job (running or queued). Called on
  // a thread of this runtime it does not wait for that thread; the
  // destructor then finishes the wait. Idempotent.
  void shutdown();

  // Runs `task` on an I/O thread. It must not block. Dropped after shutdown.
  void post(std::function<void()> task);

  // Runs `job` on a thread of the blocking pool. After shutdown began, the
  // job is dropped without running.
  void spawn_blocking(std::move_only_function<void()> job);

  // Runs `job` on the event loop as a blocking section: the job may block
  // as a blocking-pool job may, because the loop's other threads go on
  // serving it, and when fewer than half of the I/O threads (at least one)
  // would be left serving, a stand-in thread serves in the job's place.
  // Called on a thread of the event loop,
  // the job runs on that same thread right after the calling task returns:
  // no other thread is woken to take it, which is the point, for work that
  // is short more often than not (answering an HTTP request) and would
  // otherwise pay a hand-off to the pool and another one back. Called from
  // inside a section, the job is posted for another thread of the loop, so
  // a section may wait for one it asked for. At most
  // max_blocking_threads sections run at once; beyond that the job goes to
  // the blocking pool as with spawn_blocking. Dropped after shutdown.
  void spawn_blocking_section(std::move_only_function<void()> job);

  // Runs `job` on a thread of its own, beyond the pool's limit, for work
  // that may hold its thread for long; shutdown waits for it as for pool
  // jobs. After shutdown began, or when the system refuses a thread, the job
  // is dropped without running.
  void spawn_blocking_thread(std::move_only_function<void()> job);
  // The pool's thread limit (RuntimeOptions::max_blocking_threads).
  size_t max_blocking_threads() const;

  // spawn_blocking with the job's result (or its exception) in a future. A
  // job dropped by shutdown leaves the future with a broken promise.
  template <typename F>
  auto spawn_blocking_future(F job) -> std::future<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    std::packaged_task<R()> task(std::move(job));
    std::future<R> result = task.get_future();
    spawn_blocking([task = std::move(task)]() mutable { task(); });
    return result;
  }

  // Calls `callback` on an I/O thread once, after `delay`.
  TimerHandle after(std::chrono::steady_clock::duration delay, std::function<void()> callback);
  // Calls `callback` on an I/O thread at once and then every `interval`
  // (measured from each tick's scheduled time; ticks missed while the
  // previous one ran are skipped, never run in a burst). A zero interval is
  // taken as one millisecond.
  TimerHandle every(std::chrono::steady_clock::duration interval, std::function<void()> callback);

  size_t io_thread_count() const;
  // Blocking sections now running, and stand-in threads now alive (serving
  // the event loop, or waiting in reserve for a section that needs one;
  // one in reserve for the pool's keep-alive ends).
  size_t blocking_section_count() const;
  size_t stand_in_count() const;
  // Threads of the blocking pool now alive, and of those the idle ones.
  size_t blocking_thread_count() const;
  size_t idle_blocking_thread_count() const;

  // The runtime whose I/O or blocking-pool thread this is, or null.
  static Runtime* current();
  // True when the calling thread is one of this runtime's I/O threads.
  bool on_io_thread() const;

  // For the library's own transports (runtime_asio.h).
  detail::RuntimeInner& inner() const { return *inner_; }

 private:
  explicit Runtime(std::unique_ptr<detail::RuntimeInner> inner);
  std::unique_ptr<detail::RuntimeInner> inner_;
};

}  // namespace tazu_rpc::runtime
