// ReadAheadBudget: the bytes of result batches that session workers hold
// ahead of their readers, bounded per session and for the whole process.
//
// After a result is registered, and after each batch it delivers, the
// session's worker reads the result's next batch before it is asked for, so
// that the turn that asks is answered without waiting for the driver. That
// batch is held until its reader takes it, and a reader that stops halfway
// leaves it held until the result or its session goes. Counted by results
// alone, those bytes grow with every result of every session; so a read
// ahead must first fit a byte budget:
//
//   - The process's budget, shared by every session.
//   - The session's share of it (`kSessionShareDivisor`), so that one
//     session's results never take all of the room.
//
// The batches a result must keep count against the same budget, so that a
// read ahead only takes the room they leave: the batch a result delivered
// last, which it keeps so that a request whose answer was lost can be
// answered again, is held whatever the room (`hold`). Those kept batches
// are one per result that has delivered one, and a reader that comes back
// for one must find it, so they are bounded by the result quota alone; the
// budget only keeps read aheads from piling on top of them.
//
// A read ahead reserves what it is expected to hold (the size of the
// result's previous batch) in the session's share and in the process's
// budget; both must still have room, otherwise the result reads no further
// ahead. The turn that then asks for its batch reads the driver itself:
// slower, never refused, and nothing is skipped; the read ahead after that
// turn asks again. Once read, the charge is settled to the bytes the batch
// really holds; when its reader takes it, the charge stays with the batch
// as the one kept for a repeat, and is released when a later batch takes
// its place or the result is dropped. A read is measured only once it is
// done, so either bound is passed by at most what reads under way at that
// moment found beyond their estimates: per session one batch, since its
// worker reads one at a time.
//
// Thread safety: every member may be called on any thread; the counters are
// atomic and a reservation checks and adds in one step.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

namespace corvane_server::session {

class ReadAheadBudget;

// Bytes held against a session's share and the process's budget; given back
// when the charge is released or destroyed. Move-only.
class ReadAheadCharge {
 public:
  ReadAheadCharge() = default;
  ReadAheadCharge(ReadAheadCharge&& other) noexcept;
  ReadAheadCharge& operator=(ReadAheadCharge&& other) noexcept;
  ReadAheadCharge(const ReadAheadCharge&) = delete;
  ReadAheadCharge& operator=(const ReadAheadCharge&) = delete;
  ~ReadAheadCharge() { release(); }

  // Holds `bytes` in place of what the charge held so far, whatever room
  // is left: the batch has been read and is held either way.
  void settle(uint64_t bytes);
  // settle(bytes) when it holds less than before, or when both budgets
  // have room for what it adds (as reserve() judges room); false, and the
  // charge unchanged, otherwise.
  bool try_settle(uint64_t bytes);
  // Gives the bytes back; the charge then holds nothing.
  void release();
  uint64_t bytes() const { return bytes_; }
  bool active() const { return budget_ != nullptr; }

 private:
  friend class ReadAheadBudget;
  ReadAheadCharge(std::shared_ptr<ReadAheadBudget> budget, uint64_t bytes)
      : budget_(std::move(budget)), bytes_(bytes) {}

  std::shared_ptr<ReadAheadBudget> budget_;
  uint64_t bytes_ = 0;
};

class ReadAheadBudget : public std::enable_shared_from_this<ReadAheadBudget> {
 public:
  // A session's share is this fraction of the process's budget.
  static constexpr uint64_t kSessionShareDivisor = 8;

  // The process's budget of `limit` bytes (zero: nothing is read ahead).
  static std::shared_ptr<ReadAheadBudget> Process(uint64_t limit);
  // A session's share of `process`: its limit divided by
  // kSessionShareDivisor.
  static std::shared_ptr<ReadAheadBudget> SessionShare(std::shared_ptr<ReadAheadBudget> process);

  ReadAheadBudget(const ReadAheadBudget&) = delete;
  ReadAheadBudget& operator=(const ReadAheadBudget&) = delete;

  // A charge of `estimate` bytes when this budget and the one above it each
  // still have room for them: what they hold is below their limit, and
  // stays at or below it with the estimate added. Nothing otherwise, and
  // nothing is held.
  std::optional<ReadAheadCharge> reserve(uint64_t estimate);
  // A charge of `bytes` held here and above whatever the room: for a batch
  // that is kept whether or not it fits, so that read aheads see less room.
  ReadAheadCharge hold(uint64_t bytes);
  // Whether reserve(estimate) would find room now (a hint: another
  // reservation may take it first).
  bool has_room(uint64_t estimate) const;

  uint64_t limit() const { return limit_; }
  uint64_t held() const { return held_.load(std::memory_order_relaxed); }

 private:
  ReadAheadBudget(uint64_t limit, std::shared_ptr<ReadAheadBudget> parent)
      : limit_(limit), parent_(std::move(parent)) {}

  friend class ReadAheadCharge;
  bool reserve_here(uint64_t estimate);
  // Adds `bytes` here and above when both have room for them.
  bool try_add(uint64_t bytes);
  // Adds (or, with a negative `delta`, gives back) here and above.
  void adjust(int64_t delta);
  bool room_here(uint64_t held, uint64_t estimate) const;

  const uint64_t limit_;
  // The process's budget for a session's share; null for the process's.
  const std::shared_ptr<ReadAheadBudget> parent_;
  std::atomic<uint64_t> held_{0};
};
using ReadAheadBudgetPtr = std::shared_ptr<ReadAheadBudget>;

}  // namespace corvane_server::session
