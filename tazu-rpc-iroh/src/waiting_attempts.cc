/*
 * Keeps connection attempts in arrival order and hands each one out to be started or refused. push
 * stamps an attempt with its arrival time and its address's share; Pass first judges the addresses
 * whose share is full, then serves the rest of the line.
 */
#include "waiting_attempts.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "tazu_rpc_iroh/admission.h"

namespace tazu_rpc_iroh::detail {

namespace admission = tazu_rpc::admission;

bool WaitingAttempts::push(quic::Incoming incoming) {
  std::shared_ptr<admission::Places> share = shares_.For(AddressOf(incoming.remote_address()));
  const auto waiting = static_cast<uint64_t>(std::count_if(
      attempts_.begin(), attempts_.end(), [&](const Attempt& a) { return a.share == share; }));
  // With a bound of 2, a third waiting attempt of the address is turned away, and its incoming is
  // dropped on return.
  if (waiting >= share->bound()) return false;
  attempts_.push_back(Attempt{
      .incoming = std::move(incoming), .share = std::move(share), .since = handshakes_.now()});
  return true;
}

WaitingAttempts::Attempt WaitingAttempts::Take(size_t index) {
  Attempt attempt = std::move(attempts_[index]);
  attempts_.erase(attempts_.begin() + static_cast<std::ptrdiff_t>(index));
  return attempt;
}

void WaitingAttempts::Pass(const Start& start, const Hand& refuse, const Hand& refuse_own) {
  // Attempts of addresses at their share: the first of each speaks for all
  // of its address's, and only that address's handshakes give way.
  std::vector<const admission::Places*> judged;
  for (size_t i = 0; i < attempts_.size();) {
    const Attempt& a = attempts_[i];
    if (!a.share->full() || std::find(judged.begin(), judged.end(), a.share.get()) != judged.end()) {
      ++i;
      continue;
    }
    judged.push_back(a.share.get());
    const auto of_address = static_cast<size_t>(
        std::count_if(attempts_.begin() + static_cast<std::ptrdiff_t>(i), attempts_.end(),
                      [&](const Attempt& other) { return other.share == a.share; }));
    if (a.share->MakeRoom(of_address, a.since).refuse) {
      judged.pop_back();  // the next of the address waits its own time
      // Take moves the next attempt into i, so i stays put; the reference a must not be used after
      // this.
      refuse_own(Take(i).incoming);
      continue;
    }
    ++i;
  }
  // The others, oldest first, for the set's places.
  while (true) {
    const auto first = std::find_if(attempts_.begin(), attempts_.end(),
                                    [](const Attempt& a) { return !a.share->full(); });
    if (first == attempts_.end()) return;
    const auto index = static_cast<size_t>(first - attempts_.begin());
    const admission::TimePoint now = handshakes_.now();
    if (!handshakes_.full()) {
      room_.Had(now);
      Attempt taken = Take(index);
      // start must take a place before it returns, as only a full set or an empty line stops this
      // loop: with two places free and five eligible, two start and the third is judged below.
      start(std::move(taken.incoming), std::move(taken.share));
      continue;
    }
    const auto waiting = static_cast<size_t>(
        std::count_if(first, attempts_.end(), [](const Attempt& a) { return !a.share->full(); }));
    const admission::Verdict verdict = handshakes_.MakeRoom(waiting, room_.WaitingSince(first->since));
    room_.Noted(verdict, now);
    // Those behind arrived later, so if the oldest may still wait, the pass ends.
    if (!verdict.refuse) return;
    refuse(Take(index).incoming);
  }
}

}  // namespace tazu_rpc_iroh::detail
