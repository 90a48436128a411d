// The admission policy as a property: a script of joins, phase and byte
// reports (some stamped after the clock's reading), clock steps, MakeRoom,
// TryJoin, Decline, EndWaiting and leaves, read from the input; every
// answer is checked against the promises of admission/places.h:
//  - a unit told to give way at the bound is due (silent, stalled or
//    idle, as told), never one progressing, in a call, with request bytes
//    buffered, or exempt while awaiting a request;
//  - those told come first in the order of classes, and within a class the
//    longest without progress first;
//  - a newcomer without a configured identity displaces only its likes;
//  - a refusal comes only after its wait, with nothing told or ending;
//  - at shutdown only units that only wait on their peer are ended;
//  - no deadline wraps, and the bound holds.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

#include "tazu_rpc/admission/places.h"

namespace {

namespace adm = tazu_rpc::admission;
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

struct Unit {
  adm::Place place;
  adm::Standing standing = adm::Standing::kIdentified;
  bool buffered = false;
};

struct Told {
  int id;
  adm::GiveWayClass why;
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
  explicit Run(Script& script) : script_(script) {
    places_ = adm::Places::New(
        {.bound = 1 + script_.byte() % 5u, .rules = rules_, .now = [this] { return now_; }});
  }

  void Step() {
    switch (script_.byte() % 12) {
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

  adm::Places::GiveWay Hook(int id) {
    return [this, id](adm::GiveWayClass why) { told_.push_back({id, why}); };
  }

  adm::Places::Refresh RefreshOf(int id) {
    return [this, id](adm::ConnectionTrack& track) {
      auto it = units_.find(id);
      track.SetBuffered(it != units_.end() && it->second.buffered);
    };
  }

  void Join() {
    if (places_->full() || units_.size() >= 12) return;
    const int id = next_++;
    const adm::Phase phase = script_.byte() % 2 ? adm::Phase::kHandshake : adm::Phase::kAwaitingRequest;
    units_[id].place = places_->Join(phase, Hook(id), RefreshOf(id), Stamp());
  }

  void TryJoin() {
    if (units_.size() >= 12) return;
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
    if (Unit* unit = Pick()) unit->place.Decline();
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
  };
  Snapshot Take() {
    Snapshot s;
    for (auto& [id, unit] : units_) s.told_before[id] = unit.place.given_way();
    return s;
  }

  // The ones just told are due as told, and come first: none left untold
  // (and displaceable) ranks before any of them.
  void CheckChosen(const Snapshot& before, adm::Standing newcomer) {
    using Key = std::tuple<adm::GiveWayClass, adm::TimePoint>;
    std::optional<Key> last_told;
    for (const Told& t : told_) {
      Check(!before.told_before.at(t.id), "a unit is told once until it declines");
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
      if (before.told_before.at(id) || unit.place.given_way()) continue;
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
    for (auto& [id, unit] : units_) {
      const adm::ConnectionTrack& track = unit.place.track();
      if (const std::optional<adm::TimePoint> deadline = unit.place.Deadline()) {
        const adm::TimePoint earliest =
            std::min({track.connected_at(), track.phase_since(), track.last_progress()});
        Check(*deadline >= earliest, "no deadline wraps");
      }
    }
  }

  Script& script_;
  adm::Rules rules_;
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
