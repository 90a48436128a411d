/*
 * Keeps the one result of a listener's run, for other threads to wait on, be called back about or
 * force. The first finish() fixes it under the mutex and later ones are dropped, so the work's own
 * end and abort() may race. Waiters wake through the condition variable; callbacks run once the
 * mutex is free.
 */
#include "corvane_server/hosting/listener_task.h"

#include <exception>

namespace corvane_server::hosting {

std::shared_ptr<ListenerTask> ListenerTask::Manual(std::string name, std::function<void()> abort) {
  return std::shared_ptr<ListenerTask>(new ListenerTask(std::move(name), std::move(abort)));
}

std::shared_ptr<ListenerTask> ListenerTask::Spawn(tazu_rpc::runtime::Runtime& runtime, std::string name,
                                                  Work work, std::function<void()> abort) {
  std::shared_ptr<ListenerTask> task = Manual(std::move(name), std::move(abort));
  runtime.spawn_blocking([task, work = std::move(work)]() mutable {
    ProcessResult result;
    try {
      result = work();
    } catch (...) {
      // An exception becomes a result, since without one join() would wait forever.
      result = std::unexpected(ProcessError::Message(task->name() + " task panicked"));
    }
    task->finish(std::move(result));
  });
  return task;
}

void ListenerTask::finish(ProcessResult result) {
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (result_) return;
    // Once aborted, whatever the work returns is the abort's doing: the
    // work may see the stop and end with success before abort() records.
    if (abort_called_ && result)
      result = std::unexpected(ProcessError::Message(name_ + " task was aborted"));
    result_ = std::move(result);
    callbacks.swap(on_finish_);
    cv_.notify_all();
  }
  // Run unlocked, so that a callback may call finished() or join(), which take the same mutex.
  for (auto& callback : callbacks) callback();
}

bool ListenerTask::finished() const {
  std::lock_guard<std::mutex> lock(mu_);
  return result_.has_value();
}

ProcessResult ListenerTask::join() { return *join_until(std::nullopt); }

std::optional<ProcessResult> ListenerTask::join_until(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  const auto ended = [&] { return result_.has_value(); };
  if (!deadline) {
    cv_.wait(lock, ended);
  } else if (!cv_.wait_until(lock, *deadline, ended)) {
    return std::nullopt;
  }
  return result_;
}

void ListenerTask::abort() {
  std::function<void()> stop;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (result_ || abort_called_) return;
    abort_called_ = true;
    stop = abort_;
  }
  if (stop) stop();
  // Recorded without waiting for the work, so join() can return while the work is still running.
  finish(std::unexpected(ProcessError::Message(name_ + " task was aborted")));
}

void ListenerTask::on_finish(std::function<void()> callback) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!result_) {
      on_finish_.push_back(std::move(callback));
      return;
    }
  }
  // Already finished: finish() has taken its list, so the callback runs here, on the caller's
  // thread.
  callback();
}

}  // namespace corvane_server::hosting
