// Cancelling a connection's or a statement's work from another thread.
#pragma once

#include <memory>

#include "adbc/error.h"

namespace adbc {

namespace internal {
struct CancelTarget;
}  // namespace internal

// A cheap, copyable handle whose Cancel() issues AdbcConnectionCancel or
// AdbcStatementCancel on its object. It never keeps that object open: once
// the object has been released, Cancel() does nothing and succeeds. Callable
// from any thread, concurrently with the object's own calls (that is what
// ADBC cancellation is for); releasing the object waits for a Cancel() in
// progress, so a cancel never touches freed driver state.
class CancelHandle {
 public:
  CancelHandle() = default;  // cancels nothing
  explicit CancelHandle(std::shared_ptr<internal::CancelTarget> target)
      : target_(std::move(target)) {}

  std::expected<void, Error> Cancel() const;

 private:
  std::shared_ptr<internal::CancelTarget> target_;
};

}  // namespace adbc
