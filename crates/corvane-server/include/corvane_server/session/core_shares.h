// CoreShares: how the machine's cores are shared between the callers whose
// sessions run driver jobs.
//
// A caller is a configured principal, or the address of a caller without
// one (the sessions' quota holder). Each caller has a share of jobs it may
// run at once: half the machine's cores, rounded down, and at least one. A
// worker takes a place before each job (CoreShare::enter) and gives it
// back once the job has ended:
//  - a caller below its share takes its place at once;
//  - past its share, it may still take one while a core is free (fewer
//    jobs run than the machine has cores) and no other caller's job waits
//    for a place, so that a caller alone has every core;
//  - otherwise its job waits, at the head of its session's queue, until
//    one of its own jobs ends or those conditions hold again. The time it
//    waits counts toward its call's driver-operation time-out, which its
//    caller measures from the submission.
// A driver job cannot be paused once it runs, so a caller that took every
// core while alone keeps the jobs it runs; its next ones wait while
// another caller's job waits, and the other caller, below its share, never
// waits for it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace corvane_server::session {

class CoreShares;

// One caller's hold on its share, kept by each of its sessions' workers.
class CoreShare {
 public:
  // A place taken; given back when destroyed.
  class Running {
   public:
    Running() = default;
    Running(Running&& other) noexcept : share_(std::exchange(other.share_, nullptr)) {}
    Running& operator=(Running&&) = delete;
    ~Running();

   private:
    friend class CoreShare;
    explicit Running(CoreShare* share) : share_(share) {}
    CoreShare* share_ = nullptr;
  };

  ~CoreShare();
  CoreShare(const CoreShare&) = delete;
  CoreShare& operator=(const CoreShare&) = delete;

  // Blocks until the caller may run one more job (see above).
  Running enter();

 private:
  friend class CoreShares;
  CoreShare(std::shared_ptr<CoreShares> shares, std::string caller)
      : shares_(std::move(shares)), caller_(std::move(caller)) {}
  void leave();

  const std::shared_ptr<CoreShares> shares_;
  const std::string caller_;
  // Under the shares' lock.
  size_t running_ = 0;
  size_t waiting_ = 0;
};

class CoreShares : public std::enable_shared_from_this<CoreShares> {
 public:
  // `cores`: the jobs that may run at once before a caller past its share
  // must wait (0: the machine's); `share`: what each caller may run
  // whatever the others do (0: half of `cores`, at least one).
  static std::shared_ptr<CoreShares> Make(size_t cores = 0, size_t share = 0);

  size_t cores() const { return cores_; }
  size_t share() const { return share_; }

  // The hold of `caller` (a principal, or an address), shared by every
  // session of it.
  std::shared_ptr<CoreShare> of(const std::string& caller);

  // The jobs running, and waiting for a place, of `caller` now; the jobs
  // running in all. For tests and diagnostics.
  size_t running(const std::string& caller);
  size_t waiting(const std::string& caller);
  size_t running_in_all();

 private:
  friend class CoreShare;
  CoreShares(size_t cores, size_t share) : cores_(cores), share_(share) {}
  void forget(const std::string& caller);
  bool may_enter(const CoreShare& share) const;
  // One count of `caller`'s share, or 0 when it has none.
  size_t count_of(const std::string& caller, size_t CoreShare::*count);

  const size_t cores_;
  const size_t share_;
  std::mutex mu_;
  std::condition_variable freed_;
  size_t running_ = 0;
  size_t waiting_ = 0;
  std::map<std::string, std::weak_ptr<CoreShare>> callers_;
};

using CoreSharesPtr = std::shared_ptr<CoreShares>;

}  // namespace corvane_server::session
