// AccessSink: deferred work of a dispatch hook that must wait for the
// response size (typically writing an access record).
//
// A hook defers actions on the sink it finds in the call's DispatchInfo; the
// HTTP transport flushes the sink with the encoded body length once it knows
// it. Handles are cheap copies of one shared inner list. Every action runs
// exactly once: in a flush, or, when none came, with an absent byte count as
// the last handle is released.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace tazu_rpc::hooks {

// Receives the number of response bytes sent, when known.
using DeferredAction = std::move_only_function<void(std::optional<uint64_t>)>;

class SinkInner {
 public:
  SinkInner() = default;
  SinkInner(const SinkInner&) = delete;
  SinkInner& operator=(const SinkInner&) = delete;
  // Runs the actions still pending, with an absent byte count.
  ~SinkInner();

  void defer(DeferredAction action);
  bool is_empty() const;
  void flush(std::optional<uint64_t> response_bytes);

 private:
  mutable std::mutex mu_;
  std::vector<DeferredAction> pending_;
};

class AccessSink {
 public:
  // A handle on a new, empty sink.
  static AccessSink New() { return AccessSink(std::make_shared<SinkInner>()); }

  bool is_empty() const { return inner_->is_empty(); }
  // Appends `action`; it runs in the next flush (or at release).
  void defer(DeferredAction action) { inner_->defer(std::move(action)); }
  // Runs and removes every pending action, in the order deferred. The lock is
  // released before the actions run, so an action may defer more work, which
  // then waits for the next flush or the release.
  void flush(std::optional<uint64_t> response_bytes) { inner_->flush(response_bytes); }

  // Number of handles on the same inner sink.
  long use_count() const { return inner_.use_count(); }

 private:
  explicit AccessSink(std::shared_ptr<SinkInner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<SinkInner> inner_;
};

}  // namespace tazu_rpc::hooks
