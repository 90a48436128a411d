/*
 * Keeps waiting connections in two first-in, first-out queues under one mutex and lets only the
 * first waiter ask for a place. Join appends a waiter and returns its Ticket; a settled Try or the
 * ticket's destructor takes the waiter out through Remove. Remove hands back the new first
 * waiter's wake, which is called once the lock is released.
 */
#include "connection_line.h"

#include <algorithm>
#include <utility>

namespace tazu_rpc_iroh::detail {

namespace admission = tazu_rpc::admission;

ConnectionLine::Ticket ConnectionLine::Join(admission::Standing standing, std::function<void()> wake) {
  std::lock_guard lock(mu_);
  const uint64_t id = next_id_++;
  // An identified joiner goes ahead of every unidentified waiter, so an unidentified first waiter
  // can lose its turn without having left.
  auto& line = standing == admission::Standing::kIdentified ? identified_ : unidentified_;
  line.push_back(
      Waiter{.id = id, .standing = standing, .since = connections_.now(), .wake = std::move(wake)});
  return Ticket(this, id);
}

ConnectionLine::Waiter* ConnectionLine::First() {
  if (!identified_.empty()) return &identified_.front();
  if (!unidentified_.empty()) return &unidentified_.front();
  return nullptr;
}

std::function<void()> ConnectionLine::Remove(uint64_t id) {
  const Waiter* first = First();
  const bool was_first = first != nullptr && first->id == id;
  for (auto* line : {&identified_, &unidentified_}) {
    auto it = std::find_if(line->begin(), line->end(), [id](const Waiter& w) { return w.id == id; });
    if (it != line->end()) {
      line->erase(it);
      break;
    }
  }
  // Only the first waiter's departure changes who is first; from further back, nobody needs
  // waking.
  if (!was_first) return {};
  const Waiter* next = First();
  return next == nullptr ? std::function<void()>() : next->wake;
}

ConnectionLine::Ticket::~Ticket() {
  if (line_ == nullptr) return;
  std::function<void()> wake;
  {
    std::lock_guard lock(line_->mu_);
    wake = line_->Remove(id_);
  }
  // Called outside the lock, since mu_ is not recursive and a wake that came back to the line
  // would deadlock.
  if (wake) wake();
}

ConnectionLine::Turn ConnectionLine::Ticket::Try(admission::Phase phase,
                                                 admission::Places::GiveWay give_way,
                                                 admission::Places::Refresh refresh,
                                                 const admission::Place* alongside) {
  Turn turn;
  // Its wait has ended (with a place or a refusal) or it was moved from:
  // it is in no line to wait in.
  if (line_ == nullptr) {
    turn.refused = true;
    return turn;
  }
  ConnectionLine& line = *line_;
  std::function<void()> wake;
  {
    std::lock_guard lock(line.mu_);
    const Waiter* first = line.First();
    if (first == nullptr || first->id != id_) return turn;
    const admission::TimePoint now = line.connections_.now();
    turn.place =
        alongside != nullptr
            ? line.connections_.TryJoinAlongside(*alongside, std::move(give_way), std::move(refresh))
            : line.connections_.TryJoin(phase, std::move(give_way), std::move(refresh), first->standing);
    if (turn.place) {
      // Recording the place restarts the refusal wait measured below, so waiters are not refused
      // while places turn over.
      line.room_.Had(now);
    } else if (admission::Elapsed(now, line.room_.WaitingSince(first->since)) <
               line.connections_.rules().shedding.refuse_after) {
      return turn;
    } else {
      turn.refused = true;
    }
    wake = line.Remove(id_);
  }
  // The destructor then removes nothing, and a later Try reports a refusal.
  line_ = nullptr;
  if (wake) wake();
  return turn;
}

}  // namespace tazu_rpc_iroh::detail
