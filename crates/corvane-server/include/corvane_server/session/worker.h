// SessionWorker: the one thread that runs a session's driver operations.
//
// Every operation on a session's connection and statements runs as a job on
// the session's "corvane-session" thread, one at a time, in submission order.
// Callers submit with call(), which never blocks on a busy session (at most 32
// jobs wait; the running job has left the queue) and waits for the reply for
// at most the driver-operation timeout.
//
// A caller that gives up - its wait timed out, or the client it serves went
// away (the thread's current tazu_rpc CallCancellation tripped) - gives its
// job up: a job that has not started skips itself, and a running one is
// cancelled in the driver, through the cancel handle of the statement it
// named (cancel_through), so that the worker goes on with the next job
// rather than run on for no one. Its outcome is released unseen - on the
// worker thread, never on the caller's, because an outcome such as a driver
// result stream may only be touched while no other job of the session runs.
// A cancel reaches only the job it was asked for: each call's job has a
// ticket, and the driver is cancelled only while that ticket runs. The
// follow-up a job runs after its reply (a result's read ahead) and work
// posted without a caller each run under a ticket of their own, so a
// caller that goes once it has its answer cancels neither. No caller waits
// for such work, so it is bounded by the driver-operation time-out itself:
// past it, it is cancelled as a call's job is (UnwaitedDeadlines).
//
// Cores are shared between callers: a worker takes a place among its
// caller's running jobs (CoreShare) before each job, so that one caller's
// jobs wait in their sessions' queues once it runs its share.
//
// The session record owns the worker. Destroying it closes the queue: the
// thread finishes the running job, runs (or skips) what is still queued and
// ends. A job that throws ends the thread; its caller and every queued caller
// get "session worker stopped", and so does every later call.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "corvane_server/runtime/env.h"
#include "corvane_server/runtime/parker.h"
#include "corvane_server/runtime/reply.h"
#include "corvane_server/runtime/threads.h"
#include "corvane_server/runtime/time.h"
#include "corvane_server/session/core_shares.h"
#include "corvane_server/session/errors.h"
#include "tazu_rpc/server/call_cancellation.h"

namespace corvane_server::session {

namespace detail {

using SessionJob = std::move_only_function<void()>;

// Bounded multi-producer, single-consumer FIFO of jobs. The consumer sleeps
// on a Parker, so an offer to a busy worker makes no system call. An idle
// consumer spins for kIdleSpin before it sleeps: a client's calls come in
// bursts (set the query, execute it, read its batches), and a job offered to
// a worker that is still awake is taken without a wake-up, which on a loaded
// machine costs tens of microseconds. Only a few threads of the process spin
// at once (see Parker), so with many sessions open an idle worker sleeps at
// once and costs no processor time.
class JobQueue {
 public:
  enum class Offer { kAccepted, kFull, kStopped };

  static constexpr runtime::Duration kIdleSpin = std::chrono::microseconds(100);

  explicit JobQueue(size_t capacity) : consumer_(kIdleSpin), capacity_(capacity) {}

  // Never waits. On refusal the job is left with the caller.
  Offer offer(SessionJob& job);
  // Waits without a time limit; nullopt once the queue is empty and the
  // sending end is closed. Sleeps at once, without the idle spin, when the
  // job taken last asked for it (SessionWorker::rest_after_job).
  std::optional<SessionJob> take();
  void close_sender();
  // Refuses every later offer and hands back the jobs still waiting, for the
  // caller to release outside the lock.
  std::deque<SessionJob> close_receiver();
  // Blocks until exactly `count` jobs wait.
  void wait_until_waiting(size_t count);
  size_t waiting();

 private:
  std::mutex mu_;
  runtime::Parker consumer_;
  std::condition_variable changed_;  // for wait_until_waiting
  std::deque<SessionJob> jobs_;
  const size_t capacity_;
  bool sender_open_ = true;
  bool receiver_open_ = true;
};

AdbcError worker_queue_full();
AdbcError worker_stopped();
AdbcError worker_timed_out(runtime::Duration timeout);
AdbcError caller_gone();

class RunningJob;

// The deadlines of the work that runs with no caller waiting for it (a
// job's follow-up, posted work), kept by one thread per Env: work still
// running at its deadline is cancelled, as a caller that gives up cancels
// its job. A job arms its deadline in its own RunningJob, under the lock it
// takes anyway; the thread sleeps until the earliest one and is woken only
// by a deadline earlier than that, which all but never happens (every
// deadline is the same time-out from its start).
class UnwaitedDeadlines {
 public:
  // The instance of `env`, made (and its thread started) on first use.
  // Null when its thread cannot start: such work then runs unbounded.
  static std::shared_ptr<UnwaitedDeadlines> For(const runtime::EnvPtr& env);
  ~UnwaitedDeadlines();

  // The thread looks at `running`'s deadlines from now on, while it lives.
  void watch(const std::shared_ptr<RunningJob>& running);
  // A job armed `deadline`.
  void armed(runtime::Instant deadline);
  runtime::Instant now() const;

  struct State;

 private:
  explicit UnwaitedDeadlines(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// The job the worker runs now, by ticket, and the driver object it works
// on, for a caller that gives its job up to cancel that job and no other.
// The lock is held while the driver is cancelled, so the job cannot end,
// and the next begin, meanwhile.
class RunningJob {
 public:
  RunningJob(runtime::Duration timeout, std::shared_ptr<UnwaitedDeadlines> deadlines)
      : timeout_(timeout), deadlines_(std::move(deadlines)) {}

  uint64_t issue() { return issued_.fetch_add(1, std::memory_order_relaxed) + 1; }
  const std::shared_ptr<UnwaitedDeadlines>& deadlines() const { return deadlines_; }

  // On the worker, around one job; `unwaited`: no caller waits for it, so
  // its own deadline bounds it.
  void begin(uint64_t ticket, bool unwaited = false);
  void end();
  // On the worker: the job works on `handle` from now on; false when a
  // cancel was asked for already.
  bool cancel_through(backend::CancelHandlePtr handle);
  // On the worker: the running ticket, and whether its cancel was asked.
  uint64_t running();
  bool cancel_asked();

  // Cancels the job of `ticket` if it is the one running.
  void cancel(uint64_t ticket);
  // A caller waits for the work of `ticket` (posted, or a follow-up): its
  // wait bounds it from now on, not a deadline of its own.
  void adopt(uint64_t ticket);
  // Cancels the running job if its deadline is past at `now`; the deadline
  // still ahead, if any.
  std::optional<runtime::Instant> cancel_if_past(runtime::Instant now);

 private:
  const runtime::Duration timeout_;
  const std::shared_ptr<UnwaitedDeadlines> deadlines_;
  std::atomic<uint64_t> issued_{0};
  std::mutex mu_;
  uint64_t running_ = 0;
  // The running job's own deadline, when no caller waits for it.
  std::optional<runtime::Instant> deadline_;
  uint64_t adopted_ = 0;
  bool cancel_asked_ = false;
  backend::CancelHandlePtr through_;
};

// Marks `running` as the thread's running job while it lives, for
// SessionWorker::cancel_through.
class RunningJobScope {
 public:
  RunningJobScope(RunningJob& running, uint64_t ticket, bool unwaited = false);
  ~RunningJobScope();
  // The job goes on with work no caller waits for (its follow-up), under
  // a new ticket.
  void go_on_unwaited();
  RunningJobScope(const RunningJobScope&) = delete;
  RunningJobScope& operator=(const RunningJobScope&) = delete;

 private:
  RunningJob& running_;
};

// The calling thread's current call cancellation (tazu_rpc), or null.
tazu_rpc::server::CallCancellation* caller_cancellation();

// The follow-up of a call() that has none.
struct NoFollowUp {
  auto operator()(const auto&) const {
    return [] {};
  }
};

template <typename T>
struct IsResult : std::false_type {};
template <typename T>
struct IsResult<Result<T>> : std::true_type {};

}  // namespace detail

class SessionWorker {
 public:
  static constexpr size_t kQueueCapacity = 32;
  // How long a call waits for its job before the transport is told to
  // watch for the call's client leaving (see CallCancellation::awaited).
  static constexpr runtime::Duration kWatchCallerAfter = std::chrono::milliseconds(10);
  static constexpr const char* kThreadName = "corvane-session";

  // Creates the queue and starts the worker thread (detached, never joined)
  // through `env`, whose clock then times every call. With `share`, each
  // job first takes a place among its caller's running jobs there. Fails
  // with "start session worker: {os error}" and ADBC_STATUS_INTERNAL.
  static Result<std::unique_ptr<SessionWorker>> start(runtime::Duration timeout,
                                                      runtime::EnvPtr env = runtime::Env::Default(),
                                                      std::shared_ptr<CoreShare> share = nullptr);

  ~SessionWorker();
  SessionWorker(const SessionWorker&) = delete;
  SessionWorker& operator=(const SessionWorker&) = delete;

  runtime::Duration timeout() const { return timeout_; }

  // Called by a job, on the worker: should the queue be empty after it, the
  // worker sleeps at once instead of polling for the next job. For a job
  // after which the client's next call follows a pause of the client's own,
  // such as the read of a result's end: polling would only burn processor
  // time, and take the few polling places from threads whose waits are
  // short.
  static void rest_after_job();

  // Called by a job, on the worker, before it calls the driver: the driver
  // object it works on from now on, through which a caller that gives the
  // job up cancels it. A job that names none is let run to its end. Fails
  // with "the caller went away" (ADBC_STATUS_CANCELLED) when the job has
  // been given up already: a driver's cancel reaches only the work it is
  // doing, so the job must not start any.
  static Result<void> cancel_through(backend::CancelHandlePtr handle);

  // Called by a job, on the worker: its ticket (0 off a worker), and
  // whether a caller gave it up and cancelled it - for work that must tell
  // a cancelled driver call's error from the driver's own.
  static uint64_t current_ticket();
  static bool current_job_cancelled();

  // A ticket for work posted later (post), which a caller that waits for
  // that work cancels it by.
  uint64_t issue_ticket() { return running_->issue(); }

  // Blocks until exactly `count` jobs wait in the queue (the running job not
  // counted). A synchronisation point for tests and diagnostics.
  void wait_until_waiting(size_t count) { queue_->wait_until_waiting(count); }
  // The jobs waiting in the queue now.
  size_t jobs_waiting() { return queue_->waiting(); }

  // Runs `body` (a callable returning Result<T>, owning its arguments) on the
  // worker and waits for its outcome. Returns the outcome unchanged, or:
  //  - "session worker queue is full" (ADBC_STATUS_INVALID_STATE) when 32
  //    jobs already wait; the body never runs;
  //  - "session worker stopped" (ADBC_STATUS_INTERNAL) when the thread has
  //    ended or the job went away without replying;
  //  - "downstream operation exceeded {timeout}" (ADBC_STATUS_TIMEOUT) when
  //    no outcome arrived in time. A timeout too large to add to the present
  //    instant means waiting without a limit;
  //  - "the caller went away" (ADBC_STATUS_CANCELLED) when the thread's
  //    call cancellation tripped first; nobody reads it.
  // In the last two cases the job is given up and, if running, cancelled.
  template <typename Body>
  std::invoke_result_t<Body&> call(Body body) {
    return call_then(std::move(body), detail::NoFollowUp{});
  }

  // call() with a follow-up: `follow` (called with the outcome, before the
  // reply) returns work that the worker runs right after replying, as part of
  // the same job, for instance reading ahead what the caller will ask next.
  // Nothing runs when the body is skipped.
  template <typename Body, typename Follow>
  std::invoke_result_t<Body&> call_then(Body body, Follow follow);

  // Queues `job` without waiting for it, to run under `ticket`
  // (issue_ticket) and within the driver-operation time-out; false when the
  // queue is full or stopped (the job is then released here).
  bool post(detail::SessionJob job, uint64_t ticket) {
    detail::SessionJob run([job = std::move(job), running = running_, ticket]() mutable {
      detail::RunningJobScope scope(*running, ticket, /*unwaited=*/true);
      job();
    });
    return queue_->offer(run) == detail::JobQueue::Offer::kAccepted;
  }

  // Waits, for at most a call's timeout, until work running under `ticket`
  // that holds the sending end of `done` tells it or goes away. Fails, and
  // cancels that work, as call() does when the time passes ("downstream
  // operation exceeded {timeout}") or the calling thread's client goes ("the
  // caller went away").
  Result<void> await(runtime::ReplyReceiver<bool> done, uint64_t ticket) {
    tazu_rpc::server::CallCancellation* gone = detail::caller_cancellation();
    if (gone != nullptr && gone->cancelled()) {
      running_->cancel(ticket);
      return std::unexpected(detail::caller_gone());
    }
    running_->adopt(ticket);
    // A sender gone without telling is no failure: the caller looks again.
    auto waited = wait_for_job(done, ticket, gone);
    if (!waited) return std::unexpected(std::move(waited).error());
    return {};
  }

 private:
  SessionWorker(std::shared_ptr<detail::JobQueue> queue, runtime::Duration timeout, runtime::EnvPtr env)
      : queue_(std::move(queue)),
        timeout_(timeout),
        env_(std::move(env)),
        running_(std::make_shared<detail::RunningJob>(timeout_, detail::UnwaitedDeadlines::For(env_))) {}

  // Waits for the outcome of the job under `ticket`; on a time-out or the
  // client's going (`gone`, may be null), cancels it and fails as call()
  // says; nullopt when the sender went away without replying.
  template <typename R>
  std::expected<std::optional<R>, AdbcError> wait_for_job(runtime::ReplyReceiver<R>& receiver, uint64_t ticket,
                                           tazu_rpc::server::CallCancellation* gone);

  std::shared_ptr<detail::JobQueue> queue_;
  runtime::Duration timeout_;
  runtime::EnvPtr env_;
  // Shared with the jobs: a job may outlive the worker's record.
  std::shared_ptr<detail::RunningJob> running_;
};

template <typename R>
std::expected<std::optional<R>, AdbcError> SessionWorker::wait_for_job(runtime::ReplyReceiver<R>& receiver,
                                                        uint64_t ticket,
                                                        tazu_rpc::server::CallCancellation* gone) {
  tazu_rpc::server::CallCancellation::Subscription leaving;
  runtime::Awaited<R> awaited = [&] {
    if (gone == nullptr) return receiver.wait_for(timeout_, *env_);
    leaving = gone->on_cancel_unawaited([stop = receiver.wait_stop(), running = running_.get(), ticket] {
      stop();
      running->cancel(ticket);
    });
    // Awaited, so that the transport watches for its client, only once the
    // wait has lasted: most calls end sooner, and a watch would cost each
    // of them hand-offs to the transport's loop.
    return receiver.wait_for(timeout_, *env_, kWatchCallerAfter, [gone] { gone->awaited(); });
  }();
  // Unsubscribed before the outcome is looked at: the action, if it ran,
  // has ended.
  leaving = {};
  if (R* outcome = std::get_if<R>(&awaited)) return std::optional<R>(std::move(*outcome));
  if (gone != nullptr && gone->cancelled()) return std::unexpected(detail::caller_gone());
  if (std::holds_alternative<runtime::SenderGone>(awaited)) return std::optional<R>();
  // Given up by the wait that timed out, then cancelled if it runs.
  running_->cancel(ticket);
  return std::unexpected(detail::worker_timed_out(timeout_));
}

template <typename Body, typename Follow>
std::invoke_result_t<Body&> SessionWorker::call_then(Body body, Follow follow) {
  using R = std::invoke_result_t<Body&>;
  static_assert(detail::IsResult<R>::value, "a job body returns Result<T>");

  // A client already gone: nothing to start for it.
  tazu_rpc::server::CallCancellation* gone = detail::caller_cancellation();
  if (gone != nullptr && gone->cancelled()) return R(std::unexpect, detail::caller_gone());
  auto [reply, receiver] = runtime::make_reply_channel<R>();
  const uint64_t ticket = running_->issue();
  {
    detail::SessionJob job([body = std::optional<Body>(std::move(body)), follow = std::move(follow),
                            reply = std::move(reply), running = running_, ticket]() mutable {
      // Running from here on, before the caller's give-up is read: a caller
      // that gives up later finds the job running and cancels it.
      detail::RunningJobScope scope(*running, ticket);
      // A caller that gave up before the job started: run nothing, touch
      // nothing, reply nothing.
      if (reply.receiver_gave_up()) return;
      R outcome = (*body)();
      // The body's arguments and references go before the reply: a caller
      // that goes on to drop what they refer to is then never racing the
      // worker for the last reference.
      body.reset();
      auto then = follow(std::as_const(outcome));
      reply.send(std::move(outcome));
      if constexpr (!std::is_same_v<Follow, detail::NoFollowUp>) {
        // The caller has its answer: a cancel it asks for from now on is
        // for a job that has ended, and reaches nothing that follows.
        scope.go_on_unwaited();
        then();
      }
    });
    switch (queue_->offer(job)) {
      case detail::JobQueue::Offer::kAccepted: break;
      case detail::JobQueue::Offer::kFull: return R(std::unexpect, detail::worker_queue_full());
      case detail::JobQueue::Offer::kStopped: return R(std::unexpect, detail::worker_stopped());
    }
  }

  auto waited = wait_for_job(receiver, ticket, gone);
  if (!waited) return R(std::unexpect, std::move(waited).error());
  if (!*waited) return R(std::unexpect, detail::worker_stopped());
  return std::move(**waited);
}

}  // namespace corvane_server::session
