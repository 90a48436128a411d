/*
 * Counts the bytes held by batches read ahead, at two levels: a session's share and the process
 * budget above it. A charge records how much it added and adjusts or returns that amount through
 * its budget, which passes the change on to its parent. Reservations respect both limits, whereas
 * hold and settle may go past them.
 */
#include "corvane_server/session/read_ahead_budget.h"

#include <utility>

namespace corvane_server::session {

ReadAheadCharge::ReadAheadCharge(ReadAheadCharge&& other) noexcept
    : budget_(std::move(other.budget_)), bytes_(std::exchange(other.bytes_, 0)) {}

ReadAheadCharge& ReadAheadCharge::operator=(ReadAheadCharge&& other) noexcept {
  if (this != &other) {
    // Give back the bytes held so far before the budget pointer is overwritten, or they would stay
    // counted.
    release();
    budget_ = std::move(other.budget_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

void ReadAheadCharge::settle(uint64_t bytes) {
  if (!budget_) return;
  // Comparing first keeps the unsigned difference from wrapping: going from 100 to 40 passes -60.
  if (bytes >= bytes_) {
    budget_->adjust(static_cast<int64_t>(bytes - bytes_));
  } else {
    budget_->adjust(-static_cast<int64_t>(bytes_ - bytes));
  }
  bytes_ = bytes;
}

bool ReadAheadCharge::try_settle(uint64_t bytes) {
  if (!budget_) return false;
  if (bytes <= bytes_) {
    settle(bytes);
    return true;
  }
  // Only the growth needs room. On refusal the charge keeps its old size.
  if (!budget_->try_add(bytes - bytes_)) return false;
  bytes_ = bytes;
  return true;
}

void ReadAheadCharge::release() {
  if (!budget_) return;
  budget_->adjust(-static_cast<int64_t>(bytes_));
  bytes_ = 0;
  budget_.reset();
}

std::shared_ptr<ReadAheadBudget> ReadAheadBudget::Process(uint64_t limit) {
  return std::shared_ptr<ReadAheadBudget>(new ReadAheadBudget(limit, nullptr));
}

std::shared_ptr<ReadAheadBudget> ReadAheadBudget::SessionShare(std::shared_ptr<ReadAheadBudget> process) {
  const uint64_t limit = process->limit_ / kSessionShareDivisor;
  return std::shared_ptr<ReadAheadBudget>(new ReadAheadBudget(limit, std::move(process)));
}

bool ReadAheadBudget::room_here(uint64_t held, uint64_t estimate) const {
  // Since held can exceed the limit, it is tested before the subtraction, which would otherwise
  // wrap. With a limit of 100, 60 held leaves room for 40 but not 41, and 100 held refuses even 0.
  return held < limit_ && estimate <= limit_ - held;
}

bool ReadAheadBudget::has_room(uint64_t estimate) const {
  if (!room_here(held(), estimate)) return false;
  return !parent_ || parent_->has_room(estimate);
}

bool ReadAheadBudget::reserve_here(uint64_t estimate) {
  uint64_t held = held_.load(std::memory_order_relaxed);
  do {
    // A failed exchange reloads held, so the room is checked again against the current count.
    if (!room_here(held, estimate)) return false;
  } while (!held_.compare_exchange_weak(held, held + estimate, std::memory_order_relaxed));
  return true;
}

bool ReadAheadBudget::try_add(uint64_t bytes) {
  if (!reserve_here(bytes)) return false;
  if (parent_ && !parent_->reserve_here(bytes)) {
    // Undo the session's part, so that a refusal by the process leaves no bytes counted.
    held_.fetch_sub(bytes, std::memory_order_relaxed);
    return false;
  }
  return true;
}

std::optional<ReadAheadCharge> ReadAheadBudget::reserve(uint64_t estimate) {
  if (!try_add(estimate)) return std::nullopt;
  // The charge shares ownership of the budget, which therefore outlives it.
  return ReadAheadCharge(shared_from_this(), estimate);
}

ReadAheadCharge ReadAheadBudget::hold(uint64_t bytes) {
  adjust(static_cast<int64_t>(bytes));
  return ReadAheadCharge(shared_from_this(), bytes);
}

void ReadAheadBudget::adjust(int64_t delta) {
  // Unsigned wrap-around makes a negative delta a subtraction; a charge
  // never gives back more than it added.
  held_.fetch_add(static_cast<uint64_t>(delta), std::memory_order_relaxed);
  if (parent_) parent_->adjust(delta);
}

}  // namespace corvane_server::session
