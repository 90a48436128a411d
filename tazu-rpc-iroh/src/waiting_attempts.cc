#include "waiting_attempts.h"

#include <algorithm>
#include <utility>

namespace tazu_rpc_iroh::detail {

void WaitingAttempts::push(quic::Incoming incoming) {
  attempts_.push_back(Attempt{.incoming = std::move(incoming), .since = handshakes_.now()});
}

quic::Incoming WaitingAttempts::PopFront() {
  quic::Incoming incoming = std::move(attempts_.front().incoming);
  attempts_.pop_front();
  return incoming;
}

void WaitingAttempts::Pass(const Hand& start, const Hand& refuse) {
  while (!attempts_.empty()) {
    const tazu_rpc::admission::TimePoint now = handshakes_.now();
    if (!handshakes_.full()) {
      room_.Had(now);
      start(PopFront());
      continue;
    }
    const tazu_rpc::admission::Verdict verdict =
        handshakes_.MakeRoom(attempts_.size(), room_.WaitingSince(attempts_.front().since));
    room_.Noted(verdict, now);
    if (!verdict.refuse) return;
    refuse(PopFront());
  }
}

}  // namespace tazu_rpc_iroh::detail
