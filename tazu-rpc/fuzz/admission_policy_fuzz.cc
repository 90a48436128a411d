// The admission policy as a property: a script of joins (at the bound's
// set, and alongside in the share of one of a few source addresses), phase,
// byte and request reports (some stamped after the clock's reading), clock
// steps, MakeRoom (of the set, or of an address's share), TryJoin (alone or
// alongside), Decline, EndWaiting and leaves, read from the input; every
// answer is checked against the promises of admission/places.h and
// admission/address_share.h:
//  - a unit told to give way at the bound is due (silent, stalled or
//    idle, as told), never one progressing, in a call, with request bytes
//    buffered, or exempt while awaiting a request;
//  - those told come first in the order of classes, and within a class the
//    longest without progress first;
//  - a newcomer without a configured identity displaces only its likes;
//  - a refusal comes only after its wait, with nothing told or ending;
//  - at shutdown only units that only wait on their peer are ended;
//  - no deadline wraps, and the bound holds, in the set and in every share;
//  - an address's share tells only units of its address, by the same
//    rules, and judges the one track its units report in both sets alike;
//  - a request's wait never outlasts its head's and its whole bounds: once
//    one has passed, the wait is over, and a wait over without one passed
//    is one without progress for the progress window;
//  - the shares keep no set of an address whose units are all gone.
//
// Byte 0: the bound (its low nibble), and short request bounds (bit 7),
// so that they pass within a script. Each step's first byte picks the step
// (Run::Step lists them); a new rule's reports and checks go in as a step
// and a check of their own.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "tazu_rpc/admission/address_share.h"
#include "tazu_rpc/admission/places.h"
#include "tazu_rpc/net/socket_address.h"

namespace {

namespace adm = tazu_rpc::admission;
namespace net = tazu_rpc::net;
using namespace std::chrono_literals;

void Check(bool holds, const char* promise) {
  if (holds) return;
  std::fprintf(stderr, "admission promise broken: %s\n", promise);
  std::abort();
}

class Script {
 public:
  Script(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool done() const { return at_ >= size_; }
  uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  uint16_t word() { return static_cast<uint16_t>(byte() | (byte() << 8)); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// The source addresses units of a share come from: the second and third
// are one IPv6 /64, and so one share.
constexpr const char* kAddresses[] = {"192.0.2.1", "192.0.2.2", "2001:db8::1", "2001:db8::2:1",
                                      "::ffff:192.0.2.1"};
constexpr int kShareOf[] = {0, 1, 2, 2, 0};
constexpr int kAddressCount = static_cast<int>(std::size(kAddresses));

struct Unit {
  adm::Place place;
  adm::Standing standing = adm::Standing::kIdentified;
  bool buffered = false;
  // The share it holds a place in, by kShareOf (-1 for none), and that
  // place; `share_displaced` once its place there went to a newcomer.
  int share = -1;
  adm::Place shared;
  bool share_displaced = false;
};

struct Told {
  int id;
  adm::GiveWayClass why;
  // Told by its address's share, not by the set.
  bool by_share = false;
};

adm::TimePoint RankOf(const adm::ConnectionTrack& track, adm::GiveWayClass why) {
  switch (why) {
    case adm::GiveWayClass::kSilent: return track.connected_at();
    case adm::GiveWayClass::kIdle: return track.phase_since();
    default: return track.last_progress();
  }
}

class Run {
 public:
  explicit Run(Script& script) : script_(script), rules_(RulesOf(script_.byte(), bound_)) {
    places_ = adm::Places::New({.bound = bound_, .rules = rules_, .now = [this] { return now_; }});
    shares_.emplace(bound_, rules_, [this] { return now_; });
    for (int i = 0; i < kAddressCount; ++i) addresses_[i] = *net::IpAddress::Parse(kAddresses[i]);
  }

  void Step() {
    switch (script_.byte() % 17) {
      case 0: Join(); break;
      case 1: TryJoin(); break;
      case 2: Report(); break;
      case 3: Report(); break;
      case 4: Toggle(); break;
      case 5: now_ += std::chrono::milliseconds(script_.word() % 2500); break;
      case 6: MakeRoom(); break;
      case 7: Decline(); break;
      case 8: EndWaiting(); break;
      case 9: Leave(); break;
      case 10: now_ += std::chrono::milliseconds(script_.byte() % 64); break;
      case 11: Acknowledgements(); break;
      case 12: JoinShared(); break;
      case 13: TryJoinShared(); break;
      case 14: MakeRoomInShare(); break;
      case 15: Request(); break;
      case 16: Request(); break;
    }
    CheckAll();
  }

 private:
  adm::TimePoint Stamp() {
    // Most reports at the clock's reading; some a moment before or after
    // it, as a report made on another thread races the policy's reading.
    const uint8_t b = script_.byte();
    if (b < 160) return now_;
    if (b < 208) return now_ + std::chrono::milliseconds(b % 40);
    return now_ - std::chrono::milliseconds(b % 40);
  }

  Unit* Pick() {
    if (units_.empty()) return nullptr;
    auto it = units_.begin();
    std::advance(it, script_.byte() % units_.size());
    return &it->second;
  }

  static adm::Rules RulesOf(uint8_t first, uint64_t& bound) {
    bound = 1 + (first & 15) % 12u;
    adm::Rules rules;
    if (first & 0x80) {
      rules.deadlines.request_head = 1500ms;
      rules.deadlines.request_whole = 4s;
      rules.deadlines.request_progress = 2500ms;
    }
    return rules;
  }

  adm::Places::GiveWay Hook(int id, bool by_share = false) {
    return [this, id, by_share](adm::GiveWayClass why) { told_.push_back({id, why, by_share}); };
  }

  adm::Places::Refresh RefreshOf(int id) {
    return [this, id](adm::ConnectionTrack& track) {
      auto it = units_.find(id);
      track.SetBuffered(it != units_.end() && it->second.buffered);
    };
  }

  void Join() {
    if (places_->full() || units_.size() >= kMostUnits) return;
    const int id = next_++;
    const adm::Phase phase = script_.byte() % 2 ? adm::Phase::kHandshake : adm::Phase::kAwaitingRequest;
    units_[id].place = places_->Join(phase, Hook(id), RefreshOf(id), Stamp());
  }

  void TryJoin() {
    if (units_.size() >= kMostUnits) return;
    const int id = next_++;
    const adm::Standing standing = script_.byte() % 2 ? adm::Standing::kIdentified
                                                      : adm::Standing::kUnidentified;
    const Snapshot before = Take();
    told_.clear();
    std::optional<adm::Place> place =
        places_->TryJoin(adm::Phase::kHandshake, Hook(id), RefreshOf(id), standing);
    Check(told_.size() <= 1, "TryJoin displaces at most one unit");
    if (!told_.empty()) {
      Check(place.has_value(), "a unit displaced only for a newcomer that joins");
      const Unit& victim = units_.at(told_[0].id);
      Check(adm::MayDisplace(standing, victim.standing),
            "a newcomer displaces only units of its standing or lower");
      CheckChosen(before, standing);
    }
    if (place) {
      units_[id].place = std::move(*place);
      units_[id].standing = standing;
    }
  }

  void Report() {
    Unit* unit = Pick();
    if (!unit) return;
    adm::ConnectionTrack& track = unit->place.track();
    const uint8_t what = script_.byte();
    const adm::TimePoint at = Stamp();
    if (what % 2) {
      static constexpr adm::Phase kPhases[] = {
          adm::Phase::kHandshake, adm::Phase::kAwaitingRequest, adm::Phase::kReceivingRequest,
          adm::Phase::kInCall,    adm::Phase::kSendingAnswer,   adm::Phase::kClosing};
      track.Enter(kPhases[(what / 2) % 6], at);
    } else {
      const adm::Direction direction = (what / 2) % 2 ? adm::Direction::kFromPeer
                                                      : adm::Direction::kToPeer;
      track.Moved(direction, script_.word() % 9000, at);
    }
  }

  void Toggle() {
    Unit* unit = Pick();
    if (!unit) return;
    const uint8_t what = script_.byte();
    if (what % 2) {
      unit->place.track().SetExempt(what & 2);
    } else {
      unit->buffered = what & 2;
    }
  }

  void Acknowledgements() {
    Unit* unit = Pick();
    if (!unit) return;
    const uint8_t what = script_.byte();
    unit->place.track().SetUnacknowledgedSince(
        what % 2 ? std::optional<adm::TimePoint>(now_ - std::chrono::milliseconds(what * 10))
                 : std::nullopt);
  }

  void Decline() {
    if (Unit* unit = Pick()) {
      unit->place.Decline();
      if (unit->shared && script_.byte() % 2) unit->shared.Decline();
    }
  }

  // A unit of a caller without a configured identity from one of the
  // addresses: a place in the set and alongside in its address's share,
  // when both have room (the transports wait for it otherwise).
  void JoinShared() {
    if (places_->full() || units_.size() >= kMostUnits) return;
    const int address = script_.byte() % kAddressCount;
    std::shared_ptr<adm::Places> share = shares_->For(addresses_[address]);
    Check(share->bound() == shares_->share(), "a share holds the share's places");
    if (share->full()) return;
    const int id = next_++;
    Unit& unit = units_[id];
    const adm::Phase phase = script_.byte() % 2 ? adm::Phase::kHandshake : adm::Phase::kAwaitingRequest;
    unit.place = places_->Join(phase, Hook(id), RefreshOf(id), Stamp());
    unit.share = kShareOf[address];
    unit.shared = share->JoinAlongside(unit.place, Hook(id, true), RefreshOf(id));
  }

  // A newcomer of an address that cannot wait (a stream, say): a place in
  // its address's share now, displacing one of that address's units when
  // the share is taken, then one in the set.
  void TryJoinShared() {
    if (places_->full() || units_.size() >= kMostUnits) return;
    const int address = script_.byte() % kAddressCount;
    std::shared_ptr<adm::Places> share = shares_->For(addresses_[address]);
    const int id = next_++;
    adm::Place place = places_->Join(adm::Phase::kHandshake, Hook(id), RefreshOf(id));
    const Snapshot before = Take();
    told_.clear();
    std::optional<adm::Place> shared = share->TryJoinAlongside(place, Hook(id, true), RefreshOf(id));
    Check(told_.size() <= 1, "TryJoinAlongside displaces at most one unit");
    for (const Told& t : told_) {
      Check(t.by_share, "a share's newcomer is made room by its share alone");
      Unit& victim = units_.at(t.id);
      Check(victim.share == kShareOf[address], "a share's newcomer displaces only its address's units");
      Check(shared.has_value(), "a unit displaced only for a newcomer that joins");
      victim.share_displaced = true;
    }
    CheckChosen(before, adm::Standing::kIdentified, kShareOf[address]);
    if (!shared) return;
    Unit& unit = units_[id];
    unit.place = std::move(place);
    unit.share = kShareOf[address];
    unit.shared = std::move(*shared);
  }

  // A newcomer of an address whose share is taken waits: only that
  // address's units give way for it, and it is refused after its wait.
  void MakeRoomInShare() {
    const int address = script_.byte() % kAddressCount;
    std::shared_ptr<adm::Places> share = shares_->For(addresses_[address]);
    if (!share->full()) return;
    const size_t waiting = 1 + script_.byte() % 2;
    const adm::TimePoint since = now_ - std::chrono::milliseconds(script_.word() % 3000);
    const Snapshot before = Take();
    told_.clear();
    const adm::Verdict verdict = share->MakeRoom(waiting, since);
    Check(verdict.gave_way == told_.size(), "the verdict counts the units told");
    for (const Told& t : told_) {
      Check(t.by_share && units_.at(t.id).share == kShareOf[address],
            "a share makes room among its address's units alone");
    }
    if (verdict.refuse) {
      Check(adm::Elapsed(now_, since) >= rules_.shedding.refuse_after,
            "a refusal comes only after its wait");
      Check(verdict.gave_way == 0 && verdict.ending == 0, "no refusal while room is coming");
    }
    CheckChosen(before, adm::Standing::kIdentified, kShareOf[address]);
  }

  // A request's first bytes (its head still to come, or not), or its head
  // arriving whole.
  void Request() {
    Unit* unit = Pick();
    if (!unit) return;
    adm::ConnectionTrack& track = unit->place.track();
    const uint8_t what = script_.byte();
    if (what % 3 == 2) {
      track.HeadArrived();
    } else {
      track.BeganRequest(Stamp(), what % 3 == 0);
    }
  }

  void Leave() {
    if (units_.empty()) return;
    auto it = units_.begin();
    std::advance(it, script_.byte() % units_.size());
    units_.erase(it);
  }

  // Whether each unit had been told before a call.
  struct Snapshot {
    std::map<int, bool> told_before;
    std::map<int, bool> told_by_share_before;
  };
  Snapshot Take() {
    Snapshot s;
    for (auto& [id, unit] : units_) {
      s.told_before[id] = unit.place.given_way();
      s.told_by_share_before[id] = unit.shared && unit.shared.given_way();
    }
    return s;
  }

  // The ones just told are due as told, and come first: none left untold
  // (and displaceable) ranks before any of them.
  // `share`: the units judged are that share's (its MakeRoom or
  // TryJoinAlongside), else the set's.
  void CheckChosen(const Snapshot& before, adm::Standing newcomer, int share = -1) {
    using Key = std::tuple<adm::GiveWayClass, adm::TimePoint>;
    const auto& told_before = share < 0 ? before.told_before : before.told_by_share_before;
    auto in_judged = [share](const Unit& unit) { return share < 0 || unit.share == share; };
    auto told_now = [share](const Unit& unit) {
      return share < 0 ? unit.place.given_way() : unit.shared && unit.shared.given_way();
    };
    std::optional<Key> last_told;
    for (const Told& t : told_) {
      if (!before.told_before.contains(t.id)) continue;  // the newcomer itself
      Check(!told_before.at(t.id), "a unit is told once until it declines");
      const adm::ConnectionTrack& track = units_.at(t.id).place.track();
      const std::optional<adm::GiveWayClass> why = adm::ClassAt(track, rules_, now_);
      Check(why.has_value(),
            "a unit told to give way is due (never progressing, in a call, buffered or exempt)");
      Check(*why == t.why, "a unit is told the class it is due in");
      Check(!track.buffered(), "never a unit with request bytes buffered");
      const Key key{t.why, RankOf(track, t.why)};
      if (!last_told || *last_told < key) last_told = key;
    }
    if (!last_told) return;
    for (auto& [id, unit] : units_) {
      if (!before.told_before.contains(id) || !in_judged(unit)) continue;
      if (told_before.at(id) || told_now(unit)) continue;
      if (share >= 0 && unit.share_displaced) continue;
      if (!adm::MayDisplace(newcomer, unit.standing)) continue;
      const std::optional<adm::GiveWayClass> why = adm::ClassAt(unit.place.track(), rules_, now_);
      if (!why) continue;
      const Key key{*why, RankOf(unit.place.track(), *why)};
      Check(!(key < *last_told), "units give way by class, then longest without progress");
    }
  }

  void MakeRoom() {
    if (!places_->full()) return;
    const size_t waiting = 1 + script_.byte() % 3;
    const adm::TimePoint since = now_ - std::chrono::milliseconds(script_.word() % 3000);
    const Snapshot before = Take();
    told_.clear();
    const adm::Verdict verdict = places_->MakeRoom(waiting, since);
    Check(verdict.gave_way == told_.size(), "the verdict counts the units told");
    Check(verdict.gave_way + verdict.ending <= std::max<size_t>(waiting, verdict.ending),
          "no more room is made than the clients need");
    if (verdict.refuse) {
      Check(adm::Elapsed(now_, since) >= rules_.shedding.refuse_after,
            "a refusal comes only after its wait");
      Check(verdict.gave_way == 0 && verdict.ending == 0, "no refusal while room is coming");
    }
    CheckChosen(before, adm::Standing::kIdentified);
  }

  void EndWaiting() {
    const Snapshot before = Take();
    told_.clear();
    const size_t ended = places_->EndWaiting();
    Check(ended == told_.size(), "EndWaiting counts the units told");
    for (const Told& t : told_) {
      Check(!before.told_before.at(t.id), "a unit is told once until it declines");
      Check(t.why == adm::GiveWayClass::kShutdown, "shutdown tells units as such");
      const adm::ConnectionTrack& track = units_.at(t.id).place.track();
      Check(adm::WaitsOnPeer(track.phase()), "shutdown ends only units that wait on their peer");
      Check(!track.buffered(), "shutdown serves a request that has arrived");
      Check(track.phase() == adm::Phase::kAwaitingRequest ||
                adm::ClassAt(track, rules_, now_).has_value() || adm::AnswersUnread(track, rules_, now_),
            "shutdown keeps the grace of requests and answers that move");
    }
  }

  void CheckAll() {
    Check(places_->occupied() <= places_->bound(), "the bound holds");
    std::map<int, uint64_t> holding;
    std::set<int> alive;
    for (auto& [id, unit] : units_) {
      const adm::ConnectionTrack& track = unit.place.track();
      const std::optional<adm::TimePoint> deadline = unit.place.Deadline();
      if (deadline) {
        const adm::TimePoint earliest =
            std::min({track.connected_at(), track.phase_since(), track.last_progress()});
        Check(*deadline >= earliest, "no deadline wraps");
      }
      CheckRequestBounds(track, deadline, unit.place.request_bound_passed());
      if (unit.shared) {
        Check(&unit.shared.track() == &track, "a unit's places share its one track");
        Check(unit.shared.Deadline() == deadline, "a share judges its units' waits as the set does");
        alive.insert(unit.share);
        if (!unit.share_displaced) ++holding[unit.share];
      }
    }
    for (int address = 0; address < kAddressCount; ++address) {
      std::shared_ptr<adm::Places> share = shares_->For(addresses_[address]);
      Check(share->occupied() <= share->bound(), "a share's bound holds");
      Check(share->occupied() == holding[kShareOf[address]], "a share counts its address's units");
    }
    // The sets just asked for are alive only in `share` above: gone now.
    Check(shares_->addresses() <= alive.size(), "no share is kept for an address with no unit");
  }

  // A request's wait ends by its head's and whole bounds, and the transport
  // learns which passed when its wait ends.
  void CheckRequestBounds(const adm::ConnectionTrack& track, std::optional<adm::TimePoint> deadline,
                          std::optional<adm::PassedRequestBound> passed) {
    const std::optional<adm::TimePoint> since = track.request_since();
    if (track.phase() != adm::Phase::kReceivingRequest || !since) return;
    const adm::PhaseDeadlines& d = rules_.deadlines;
    Check(deadline.has_value(), "a request being received has a deadline");
    Check(*deadline <= *since + d.request_whole, "a request's wait ends by its whole bound");
    if (track.head_pending()) Check(*deadline <= *since + d.request_head, "a head's wait ends by its bound");
    if (passed) {
      Check(*deadline <= now_, "a request past a bound waits no more");
      Check(now_ >= *since + passed->limit, "a bound passes only once its time is over");
      Check(passed->bound == adm::RequestBound::kWhole || track.head_pending(),
            "only a head still to come passes the head's bound");
    } else if (*deadline <= now_) {
      Check(std::max(track.last_progress(), track.wait_since()) + d.request_progress <= now_,
            "a request's wait ends early only at a bound");
    }
  }

  static constexpr size_t kMostUnits = 16;

  Script& script_;
  uint64_t bound_ = 1;
  const adm::Rules rules_;
  std::optional<adm::AddressShares> shares_;
  net::IpAddress addresses_[kAddressCount];
  adm::TimePoint now_ = adm::TimePoint(100'000s);
  std::shared_ptr<adm::Places> places_;
  std::map<int, Unit> units_;
  std::vector<Told> told_;
  int next_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Script script(data, size);
  Run run(script);
  for (int steps = 0; steps < 400 && !script.done(); ++steps) run.Step();
  return 0;
}
