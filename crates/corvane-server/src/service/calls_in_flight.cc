/*
 * Counts the calls in progress by wrapping a dispatch hook: a start adds one to a shared counter,
 * an end takes one away, and both pass on to the inner hook if there is one.
 */
#include "corvane_server/service/calls_in_flight.h"

namespace corvane_server::service {
namespace {

class CountingHook final : public tazu_rpc::hooks::DispatchHook {
 public:
  CountingHook(std::shared_ptr<tazu_rpc::hooks::DispatchHook> inner,
               std::shared_ptr<std::atomic<uint64_t>> running)
      : inner_(std::move(inner)), running_(std::move(running)) {}

  bool reads_request_data() const override { return inner_ && inner_->reads_request_data(); }

  uint64_t on_dispatch_start(const tazu_rpc::hooks::DispatchInfo& info) override {
    running_->fetch_add(1, std::memory_order_relaxed);
    // The token belongs to the inner hook and is handed back to it unchanged at the end. Without
    // an inner hook it is 0 and goes unused.
    return inner_ ? inner_->on_dispatch_start(info) : 0;
  }

  void on_dispatch_end(uint64_t token, const tazu_rpc::hooks::DispatchInfo& info,
                       const tazu_rpc::RpcError* error,
                       const tazu_rpc::hooks::CallStatistics& statistics) override {
    // The inner hook runs before the decrement, so a call still counts as running while its end is
    // being handled.
    if (inner_) inner_->on_dispatch_end(token, info, error, statistics);
    running_->fetch_sub(1, std::memory_order_relaxed);
  }

 private:
  std::shared_ptr<tazu_rpc::hooks::DispatchHook> inner_;
  // Shared with the CallsInFlight that made this hook, so hooks from the same object add to one
  // count.
  std::shared_ptr<std::atomic<uint64_t>> running_;
};

}  // namespace

std::shared_ptr<tazu_rpc::hooks::DispatchHook> CallsInFlight::counting(
    std::shared_ptr<tazu_rpc::hooks::DispatchHook> inner) const {
  return std::make_shared<CountingHook>(std::move(inner), running_);
}

}  // namespace corvane_server::service
