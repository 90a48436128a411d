// A dispatch hook that counts calls started and not yet ended: the fuzz
// targets check that every start is paired with its end.
#pragma once

#include <cstdint>

#include "tazu_rpc/hooks/dispatch_hook.h"

namespace tazu_rpc::fuzzing {

class CountingHook final : public hooks::DispatchHook {
 public:
  uint64_t on_dispatch_start(const hooks::DispatchInfo&) override {
    return static_cast<uint64_t>(++open_);
  }
  void on_dispatch_end(uint64_t, const hooks::DispatchInfo&, const RpcError*,
                       const hooks::CallStatistics&) override {
    --open_;
  }
  // Below zero when a call ended twice.
  int64_t open_ = 0;
};

}  // namespace tazu_rpc::fuzzing
