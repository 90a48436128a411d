// Completions and cancellation of endpoint operations.
//
// Every operation that waits (a read, a write waiting for credit, accepting a
// connection or stream, a handshake) takes a completion and returns an
// Operation. The completion runs exactly once, on the endpoint's I/O thread,
// unless the operation is cancelled first. Completions must not block: hand
// the result to another thread if work follows.
#pragma once

#include <functional>
#include <memory>

#include "quic/error.h"

namespace quic {

template <typename T>
using Completion = std::move_only_function<void(Result<T>)>;

namespace internal {
struct OperationState;
}  // namespace internal

class Operation {
 public:
  Operation() = default;
  explicit Operation(std::shared_ptr<internal::OperationState> state) : state_(std::move(state)) {}

  // Withdraws the operation. True: its completion will never run, and it took
  // nothing (a cancelled read consumed no bytes, a cancelled write sent none).
  // False: it has completed, or its completion is running now; the caller
  // should wait for that completion.
  bool cancel();

 private:
  std::shared_ptr<internal::OperationState> state_;
};

}  // namespace quic
