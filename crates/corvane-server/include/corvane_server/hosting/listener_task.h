// A listener task: work that serves until it is told to stop (the HTTP serve
// loop, the TCP listener loop, the peer-to-peer accept loop), and the handle
// through which the main task waits for it or aborts it.
//
// The task ends once, with the first of: its work's result; a failure
// "<name> task panicked" when the work let an exception escape; a failure
// "<name> task was aborted" when abort() came first. A listener that ends
// while serving is a failure whatever it returned; that judgement belongs to
// the wait (shutdown.h), not to the task.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "corvane_server/hosting/process_error.h"
#include "tazu_rpc/runtime.h"

namespace corvane_server::hosting {

class ListenerTask {
 public:
  using Work = std::function<ProcessResult()>;

  // Runs `work` on a thread of the runtime's blocking pool. `abort`, when
  // given, makes the work return at once (abort() calls it once).
  static std::shared_ptr<ListenerTask> Spawn(tazu_rpc::runtime::Runtime& runtime, std::string name,
                                             Work work, std::function<void()> abort = {});
  // A task whose end the caller reports with finish(); for tests and for
  // work that runs elsewhere.
  static std::shared_ptr<ListenerTask> Manual(std::string name, std::function<void()> abort = {});

  const std::string& name() const { return name_; }

  // Records the end; later calls change nothing.
  void finish(ProcessResult result);
  bool finished() const;

  // Waits for the end; its result.
  ProcessResult join();
  // Waits until `deadline` (nullopt: no limit); the result, or nothing when
  // the deadline came first.
  std::optional<ProcessResult> join_until(std::optional<std::chrono::steady_clock::time_point> deadline);

  // Stops the work and ends the task as aborted, unless it has ended.
  void abort();

  // Calls `callback` once when the task ends, at once when it has ended. It
  // runs on the thread that ends the task and must not block.
  void on_finish(std::function<void()> callback);

 private:
  ListenerTask(std::string name, std::function<void()> abort)
      : name_(std::move(name)), abort_(std::move(abort)) {}

  const std::string name_;
  std::function<void()> abort_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<ProcessResult> result_;
  bool abort_called_ = false;
  std::vector<std::function<void()>> on_finish_;
};

using ListenerTaskPtr = std::shared_ptr<ListenerTask>;

}  // namespace corvane_server::hosting
