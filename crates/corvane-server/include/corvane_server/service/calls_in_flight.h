// How many calls the gateway's RPC servers are running at this moment, for
// the shutdown to say what it waits for.
//
// Kept by a dispatch hook wrapped around the server's own: every dispatched
// call counts from its start to its end, whichever transport carried it.
// The count is a snapshot; calls start and end while it is read.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "tazu_rpc/hooks/dispatch_hook.h"

namespace corvane_server::service {

class CallsInFlight {
 public:
  uint64_t count() const { return running_->load(std::memory_order_relaxed); }

  // A hook that passes every call on to `inner` (which may be null) and
  // counts it while it runs. Every server built with one of these hooks adds
  // to the same count.
  std::shared_ptr<tazu_rpc::hooks::DispatchHook> counting(
      std::shared_ptr<tazu_rpc::hooks::DispatchHook> inner) const;

 private:
  std::shared_ptr<std::atomic<uint64_t>> running_ = std::make_shared<std::atomic<uint64_t>>(0);
};

}  // namespace corvane_server::service
