// The clients a listener accepted while their share of its places (their
// address's, admission/address_share.h) was taken: each waits for one of
// its own share's units to give way (or leave), first come, first served,
// and is refused once it has waited its time with nothing made for it.
// Callers from elsewhere never wait behind them. One line for every
// listener: the HTTP and TCP listeners hold their own kind of client (a
// socket) in it, and carry out its verdicts.
//
// The first waiting of a share speaks for all of them: the share makes
// room for as many as wait (Places::MakeRoom, by the same rules as at the
// listener's bound), and its first is refused when nothing gave way for it
// within refuse_after; the next of the share then waits its own time. A
// client whose share has room while the listener has none waits for the
// listener's bound, counted among the clients it makes room for
// (WaitingForBound), and is refused once it has waited refuse_after. A
// place that frees goes to the client that waited longest: a listener
// passes its line before it accepts anybody new.
//
// Each client holds a descriptor, so a listener bounds the line. At that
// bound a newcomer whose first flight has come whole (it waits on the
// server: the listener's `ready`) takes the line's place of the oldest
// waiter whose first flight has not (a partial head, or nothing), which is
// refused instead: peers that reconnect as fast as they are let go, and
// drip their heads, would otherwise keep the line full, and a client of
// their address that sent its request whole would be refused at once.
//
// Not thread-safe: the listener's accept loop (or strand) owns it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "tazu_rpc/admission/places.h"

namespace tazu_rpc::admission {

template <typename Client>
class ShareLine {
 public:
  struct Waiting {
    Client client;
    std::shared_ptr<Places> share;
    TimePoint since;
  };
  // Whether a waiting client's first flight has come whole.
  using Ready = std::function<bool(const Client&)>;

  size_t size() const { return waiting_.size(); }
  bool empty() const { return waiting_.empty(); }

  // Joins the line. With the line at its bound (`full`), a `ready`
  // newcomer takes the place of the oldest waiter that is not; the client
  // to refuse, when there is one: the newcomer, or that waiter.
  std::optional<Client> Push(Waiting waiting, bool full, const Ready& ready) {
    if (!full) {
      waiting_.push_back(std::move(waiting));
      return std::nullopt;
    }
    if (ready && ready(waiting.client)) {
      const auto unready = std::find_if(waiting_.begin(), waiting_.end(),
                                        [&](const Waiting& w) { return !ready(w.client); });
      if (unready != waiting_.end()) {
        Client refused = std::move(unready->client);
        waiting_.erase(unready);
        waiting_.push_back(std::move(waiting));
        return refused;
      }
    }
    return std::move(waiting.client);
  }

  // Clients whose share has room while `bound` has none: how many, and
  // since when the first has waited. A listener counts them among the
  // clients its bound makes room for.
  std::optional<std::pair<size_t, TimePoint>> WaitingForBound() const {
    std::optional<std::pair<size_t, TimePoint>> found;
    for (const Waiting& w : waiting_) {
      if (w.share->full()) continue;
      if (!found) found.emplace(0, w.since);
      ++found->first;
    }
    return found;
  }

  // Starts (`start(client, share)`) each client whose share has room while
  // `bound` has; the others' shares make room, or the first of a share is
  // refused (`refuse(client)`) once it has waited its time, as is one whose
  // share has room but the bound none. Returns how many were refused.
  template <typename Start, typename Refuse>
  size_t Pass(const Places& bound, Start&& start, Refuse&& refuse) {
    const TimePoint now = bound.now();
    const Duration refuse_after = bound.rules().shedding.refuse_after;
    size_t refused = 0;
    std::vector<const Places*> judged;
    for (size_t i = 0; i < waiting_.size();) {
      Waiting& w = waiting_[i];
      if (!w.share->full()) {
        if (bound.full() && Elapsed(now, w.since) < refuse_after) {
          ++i;
          continue;
        }
        Waiting taken = Take(i);
        if (bound.full()) {
          ++refused;
          refuse(std::move(taken.client));
        } else {
          start(std::move(taken.client), std::move(taken.share));
        }
        continue;
      }
      if (std::find(judged.begin(), judged.end(), w.share.get()) != judged.end()) {
        ++i;
        continue;
      }
      judged.push_back(w.share.get());
      const auto of_share = static_cast<size_t>(
          std::count_if(waiting_.begin() + static_cast<std::ptrdiff_t>(i), waiting_.end(),
                        [&](const Waiting& other) { return other.share == w.share; }));
      if (w.share->MakeRoom(of_share, w.since).refuse) {
        judged.pop_back();  // the next of the share waits its own time
        ++refused;
        refuse(Take(i).client);
        continue;
      }
      ++i;
    }
    return refused;
  }

  // Every client still waiting, for the listener to refuse or close.
  std::deque<Waiting> Clear() { return std::exchange(waiting_, {}); }

 private:
  Waiting Take(size_t index) {
    Waiting taken = std::move(waiting_[index]);
    waiting_.erase(waiting_.begin() + static_cast<std::ptrdiff_t>(index));
    return taken;
  }

  std::deque<Waiting> waiting_;
};

}  // namespace tazu_rpc::admission
