#include "tazu_rpc/hooks/access_sink.h"

namespace tazu_rpc::hooks {

SinkInner::~SinkInner() {
  // Actions deferred by the ones run here run too: each round takes what is
  // pending now until nothing is left.
  while (true) {
    std::vector<DeferredAction> actions;
    {
      std::lock_guard lock(mu_);
      actions.swap(pending_);
    }
    if (actions.empty()) return;
    for (auto& action : actions) action(std::nullopt);
  }
}

void SinkInner::defer(DeferredAction action) {
  std::lock_guard lock(mu_);
  pending_.push_back(std::move(action));
}

bool SinkInner::is_empty() const {
  std::lock_guard lock(mu_);
  return pending_.empty();
}

void SinkInner::flush(std::optional<uint64_t> response_bytes) {
  std::vector<DeferredAction> actions;
  {
    std::lock_guard lock(mu_);
    actions.swap(pending_);
  }
  for (auto& action : actions) {
    action(response_bytes);
    action = nullptr;  // released right after its call
  }
}

}  // namespace tazu_rpc::hooks
