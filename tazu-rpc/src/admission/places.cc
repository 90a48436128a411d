#include "tazu_rpc/admission/places.h"

#include <algorithm>
#include <mutex>
#include <tuple>
#include <unordered_set>
#include <utility>

namespace tazu_rpc::admission {
namespace {

TimePoint SaturatingAdd(TimePoint at, Duration span) {
  if (span <= Duration::zero()) return at;
  if (at > TimePoint::max() - span) return TimePoint::max();
  return at + span;
}

// What ranks a unit within its class: the one longest without progress
// goes first.
TimePoint RankedBy(const ConnectionTrack& track, GiveWayClass why) {
  switch (why) {
    case GiveWayClass::kSilent: return track.connected_at();
    case GiveWayClass::kIdle: return track.phase_since();
    default: return track.last_progress();
  }
}

// A unit in its first flight: a client a moment from its first bytes, or
// from the rest of a first flight the server has not answered. While one
// could come due within the waiting client's wait, idle units are spared:
// the flood that fills a bound is of these, and an idle unit is an honest
// client. One that could not (it keeps moving, or the wait ends first)
// spares nobody, or a peer dripping its first flight would keep every
// idle unit untouchable while clients are refused.
bool InFirstFlight(const ConnectionTrack& track) {
  if (track.buffered() || track.answered()) return false;
  const Phase phase = track.phase();
  if (phase != Phase::kHandshake && phase != Phase::kAwaitingRequest) return false;
  return track.received() == 0 || (phase == Phase::kHandshake && track.sent() == 0);
}

}  // namespace

std::string_view GiveWayClassName(GiveWayClass why) {
  switch (why) {
    case GiveWayClass::kSilent: return "silent";
    case GiveWayClass::kStalled: return "stalled";
    case GiveWayClass::kIdle: return "idle";
    case GiveWayClass::kShutdown: return "shutdown";
  }
  return "unknown";
}

std::optional<TimePoint> DeadlineOf(const ConnectionTrack& track, const Rules& rules) {
  const PhaseDeadlines& d = rules.deadlines;
  switch (track.phase()) {
    case Phase::kHandshake: return SaturatingAdd(track.phase_since(), d.handshake);
    case Phase::kAwaitingRequest:
      if (!track.answered()) return SaturatingAdd(track.phase_since(), d.first_request);
      if (track.exempt()) return std::nullopt;
      return SaturatingAdd(track.phase_since(), d.idle);
    case Phase::kReceivingRequest: {
      TimePoint until =
          SaturatingAdd(std::max(track.last_progress(), track.wait_since()), d.request_progress);
      if (const std::optional<TimePoint> since = track.request_since()) {
        until = std::min(until, SaturatingAdd(*since, d.request_whole));
        if (track.head_pending()) until = std::min(until, SaturatingAdd(*since, d.request_head));
      }
      return until;
    }
    case Phase::kSendingAnswer: return SaturatingAdd(track.last_progress(), d.answer_progress);
    case Phase::kInCall:
    case Phase::kClosing: return std::nullopt;
  }
  return std::nullopt;
}

namespace {

// Whether a unit's reports keep it from giving way whatever its clock: in
// a call or closing, request bytes buffered unread, or exempt while it
// awaits a request (first or next).
bool Spared(const ConnectionTrack& track) {
  if (track.buffered()) return true;
  const Phase phase = track.phase();
  if (!WaitsOnPeer(phase)) return true;
  return phase == Phase::kAwaitingRequest && track.exempt();
}

// Whether a unit is judged as silent: nothing received since its peer
// connected, in whatever phase its transport reports it waiting (a phase
// entered without a byte is no progress).
bool NeverHeardFrom(const ConnectionTrack& track) {
  return track.received() == 0 && !track.answered();
}

// How long a unit heard from may go without a progress mark before it is
// stalled: a first flight the server has not answered after silent_grace
// (an honest client writes it whole), anything else after stall_after.
Duration StallAfter(const ConnectionTrack& track, const Shedding& s) {
  return track.phase() == Phase::kHandshake && track.sent() == 0 ? s.silent_grace : s.stall_after;
}

}  // namespace

std::optional<PassedRequestBound> RequestBoundPassed(const ConnectionTrack& track,
                                                     const Rules& rules, TimePoint now) {
  const std::optional<TimePoint> since = track.request_since();
  if (!since) return std::nullopt;
  const PhaseDeadlines& d = rules.deadlines;
  // The earlier of the two first: a head bound longer than the whole
  // request's is the whole request's.
  if (track.head_pending() && d.request_head < d.request_whole &&
      now >= SaturatingAdd(*since, d.request_head)) {
    return PassedRequestBound{.bound = RequestBound::kHead, .limit = d.request_head};
  }
  if (now >= SaturatingAdd(*since, d.request_whole)) {
    return PassedRequestBound{.bound = RequestBound::kWhole, .limit = d.request_whole};
  }
  return std::nullopt;
}

std::optional<TimePoint> FinishesAt(const ConnectionTrack& track, TimePoint now) {
  const std::optional<TimePoint> since = track.request_since();
  const std::optional<uint64_t> expected = track.expected_received();
  if (!since || !expected) return std::nullopt;
  const uint64_t received = track.received();
  if (received >= *expected) return now;
  const uint64_t got = received - std::min(received, track.received_at_request());
  if (got == 0) return TimePoint::max();
  // The rest at the rate so far: elapsed * rest / got, in floating point so
  // that a large declaration cannot overflow it.
  const double elapsed = static_cast<double>(Elapsed(now, *since).count());
  const double needed = elapsed * (static_cast<double>(*expected - received) / static_cast<double>(got));
  if (needed >= static_cast<double>((TimePoint::max() - now).count())) return TimePoint::max();
  return now + Duration(static_cast<Duration::rep>(needed));
}

bool CannotFinish(const ConnectionTrack& track, const Rules& rules, TimePoint now) {
  if (track.phase() != Phase::kReceivingRequest) return false;
  const std::optional<TimePoint> since = track.request_since();
  if (!since) return false;
  const Shedding& s = rules.shedding;
  const Duration lasted = Elapsed(now, *since);
  if (track.head_pending() && lasted >= s.head_grace) return true;
  // A rate needs a window to be read from: a request's first moments are
  // one burst, or one slow start.
  if (lasted < s.stall_after) return false;
  const std::optional<TimePoint> finish = FinishesAt(track, now);
  return finish && *finish > SaturatingAdd(*since, rules.deadlines.request_whole);
}

std::optional<GiveWayClass> ClassAt(const ConnectionTrack& track, const Rules& rules, TimePoint now) {
  const Shedding& s = rules.shedding;
  if (Spared(track)) return std::nullopt;
  if (NeverHeardFrom(track)) {
    if (Elapsed(now, track.connected_at()) >= s.silent_grace) return GiveWayClass::kSilent;
    return std::nullopt;
  }
  if (track.phase() == Phase::kAwaitingRequest && track.answered()) {
    if (Elapsed(now, track.phase_since()) >= s.idle_grace) return GiveWayClass::kIdle;
    return std::nullopt;
  }
  if (Elapsed(now, track.last_progress()) >= StallAfter(track, s)) return GiveWayClass::kStalled;
  if (CannotFinish(track, rules, now)) return GiveWayClass::kStalled;
  return std::nullopt;
}

bool AnswersUnread(const ConnectionTrack& track, const Rules& rules, TimePoint now) {
  const std::optional<TimePoint> since = track.unacknowledged_since();
  return since && Elapsed(now, *since) >= rules.shedding.stall_after;
}

struct Place::Unit {
  Unit(std::shared_ptr<Places> places, std::shared_ptr<ConnectionTrack> track,
       Places::GiveWay give_way, Places::Refresh refresh, Standing standing)
      : set(std::move(places)),
        track_of(std::move(track)),
        track(*track_of),
        standing(standing),
        give_way(std::make_shared<Places::GiveWay>(std::move(give_way))),
        refresh(std::move(refresh)) {}

  const std::shared_ptr<Places> set;
  // Shared with the unit's places in other sets (JoinAlongside).
  const std::shared_ptr<ConnectionTrack> track_of;
  ConnectionTrack& track;
  const Standing standing;
  // Under the set's lock. Shared, so that a hook running outside the lock
  // outlives a Leave meanwhile, and stays for a unit that declines.
  std::shared_ptr<Places::GiveWay> give_way;
  Places::Refresh refresh;
  bool told = false;
  TimePoint told_at{};
  // Counted against the bound; false once it gave its place to a newcomer
  // in TryJoin, or left.
  bool counted = true;
  bool left = false;
};

struct Places::State {
  std::mutex mu;
  std::unordered_set<Place::Unit*> units;
  uint64_t occupied = 0;
};

namespace {

struct Candidate {
  GiveWayClass why;
  TimePoint since;
  Place::Unit* unit;
  bool operator<(const Candidate& other) const {
    return std::tie(why, since) < std::tie(other.why, other.since);
  }
};

}  // namespace

Place& Place::operator=(Place&& other) noexcept {
  if (this != &other) {
    Leave();
    unit_ = std::move(other.unit_);
  }
  return *this;
}

ConnectionTrack& Place::track() const { return unit_->track; }

std::optional<TimePoint> Place::Deadline() const {
  if (!unit_) return std::nullopt;
  return DeadlineOf(unit_->track, unit_->set->rules());
}

TimePoint Place::now() const { return unit_->set->now(); }

const Rules& Place::rules() const { return unit_->set->rules(); }
std::optional<PassedRequestBound> Place::request_bound_passed() const {
  if (!unit_) return std::nullopt;
  return RequestBoundPassed(unit_->track, unit_->set->rules(), unit_->set->now());
}

bool Place::given_way() const {
  if (!unit_) return false;
  std::lock_guard lock(unit_->set->state_->mu);
  return unit_->told;
}

void Place::Decline() {
  if (!unit_) return;
  std::lock_guard lock(unit_->set->state_->mu);
  // A unit whose place went to a newcomer has none to keep.
  if (unit_->counted) unit_->told = false;
}

void Place::Leave() {
  if (auto unit = std::move(unit_)) unit->set->Leave(*unit);
}

std::shared_ptr<Places> Places::New(Options options) {
  options.bound = std::max<uint64_t>(options.bound, 1);
  return std::make_shared<Places>(Private{}, std::move(options));
}

Places::Places(Private, Options options) : options_(std::move(options)), state_(std::make_shared<State>()) {}

Place Places::Join(Phase phase, GiveWay give_way, Refresh refresh, std::optional<TimePoint> connected) {
  const TimePoint at = now();
  auto unit = std::make_shared<Place::Unit>(
      shared_from_this(),
      std::make_shared<ConnectionTrack>(phase, std::min(at, connected.value_or(at))),
      std::move(give_way), std::move(refresh), Standing::kIdentified);
  std::lock_guard lock(state_->mu);
  state_->units.insert(unit.get());
  ++state_->occupied;
  return Place(std::move(unit));
}

void Places::Leave(Place::Unit& unit) {
  std::shared_ptr<GiveWay> unused;
  {
    std::lock_guard lock(state_->mu);
    if (unit.left) return;
    unit.left = true;
    state_->units.erase(&unit);
    if (unit.counted) --state_->occupied;
    unit.counted = false;
    // The hook (which may hold the last reference to the transport's
    // connection) goes outside the lock.
    unused = std::move(unit.give_way);
  }
}

uint64_t Places::occupied() const {
  std::lock_guard lock(state_->mu);
  return state_->occupied;
}

namespace {

// When a unit not due now would become silent or stalled, should it move
// nothing more: nothing for one that cannot (spared, or idle after an
// answer). As ClassAt's classes 1 and 2.
std::optional<TimePoint> DueAt(const ConnectionTrack& track, const Rules& rules, TimePoint now) {
  const Shedding& s = rules.shedding;
  if (Spared(track)) return std::nullopt;
  if (NeverHeardFrom(track)) return SaturatingAdd(track.connected_at(), s.silent_grace);
  if (track.phase() == Phase::kAwaitingRequest && track.answered()) return std::nullopt;
  TimePoint due = SaturatingAdd(track.last_progress(), StallAfter(track, s));
  // A request that cannot finish in time: its head's grace, or the window
  // its rate is read from, should its pace hold.
  if (const std::optional<TimePoint> since = track.request_since();
      since && track.phase() == Phase::kReceivingRequest) {
    if (track.head_pending()) due = std::min(due, SaturatingAdd(*since, s.head_grace));
    const std::optional<TimePoint> finish = FinishesAt(track, now);
    if (finish && *finish > SaturatingAdd(*since, rules.deadlines.request_whole))
      due = std::min(due, std::max(now, SaturatingAdd(*since, s.stall_after)));
  }
  return due;
}

// The units to give way for a newcomer of standing `newcomer`, best first,
// at most `need`, from those not yet told that it may displace. Idle ones
// only while none of those may still become silent or stalled in its first
// flight, and only for the clients that those coming due by `horizon` (the
// end of the waiting client's wait) will not serve: a burst of clients
// larger than the units stalled at this moment would otherwise close
// honest idle connections while flood peers that stall a moment later go
// on holding their places. A unit the newcomer may not displace would
// never be its victim, so it spares nobody. The caller holds the lock.
std::vector<Candidate> Choose(const std::unordered_set<Place::Unit*>& units, const Rules& rules,
                              TimePoint now, TimePoint horizon, size_t need, Standing newcomer) {
  std::vector<Candidate> first;
  std::vector<Candidate> idle;
  bool pending = false;
  size_t coming = 0;
  for (Place::Unit* unit : units) {
    if (unit->told || !unit->counted || !MayDisplace(newcomer, unit->standing)) continue;
    if (unit->refresh) unit->refresh(unit->track);
    const std::optional<GiveWayClass> why = ClassAt(unit->track, rules, now);
    if (!why) {
      const std::optional<TimePoint> due = DueAt(unit->track, rules, now);
      if (due && *due <= horizon) {
        ++coming;
        pending = pending || InFirstFlight(unit->track);
      }
      continue;
    }
    Candidate candidate{.why = *why, .since = RankedBy(unit->track, *why), .unit = unit};
    (*why == GiveWayClass::kIdle ? idle : first).push_back(candidate);
  }
  if (!pending && first.size() + coming < need) {
    const size_t idle_need = std::min(idle.size(), need - first.size() - coming);
    std::partial_sort(idle.begin(), idle.begin() + static_cast<ptrdiff_t>(idle_need), idle.end());
    first.insert(first.end(), idle.begin(), idle.begin() + static_cast<ptrdiff_t>(idle_need));
  }
  const size_t take = std::min(need, first.size());
  std::partial_sort(first.begin(), first.begin() + static_cast<ptrdiff_t>(take), first.end());
  first.resize(take);
  return first;
}

using Told = std::vector<std::pair<std::shared_ptr<Places::GiveWay>, GiveWayClass>>;

void Tell(Told& told) {
  for (auto& [hook, why] : told) {
    if (hook && *hook) (*hook)(why);
  }
}

}  // namespace

Place Places::JoinAlongside(const Place& alongside, GiveWay give_way, Refresh refresh) {
  auto unit = std::make_shared<Place::Unit>(shared_from_this(), alongside.unit_->track_of,
                                            std::move(give_way), std::move(refresh),
                                            alongside.unit_->standing);
  std::lock_guard lock(state_->mu);
  state_->units.insert(unit.get());
  ++state_->occupied;
  return Place(std::move(unit));
}

std::optional<Place> Places::TryJoin(Phase phase, GiveWay give_way, Refresh refresh, Standing standing) {
  return TryJoinWith(std::make_shared<ConnectionTrack>(phase, now()), std::move(give_way),
                     std::move(refresh), standing);
}

std::optional<Place> Places::TryJoinAlongside(const Place& alongside, GiveWay give_way, Refresh refresh) {
  return TryJoinWith(alongside.unit_->track_of, std::move(give_way), std::move(refresh),
                     alongside.unit_->standing);
}

std::optional<Place> Places::TryJoinWith(std::shared_ptr<ConnectionTrack> track, GiveWay give_way,
                                         Refresh refresh, Standing standing) {
  const TimePoint at = now();
  auto unit = std::make_shared<Place::Unit>(shared_from_this(), std::move(track),
                                            std::move(give_way), std::move(refresh), standing);
  Told told;
  {
    std::lock_guard lock(state_->mu);
    if (state_->occupied >= options_.bound) {
      std::vector<Candidate> chosen = Choose(state_->units, options_.rules, at, at, 1, standing);
      if (chosen.empty()) return std::nullopt;
      Place::Unit& victim = *chosen.front().unit;
      victim.told = true;
      victim.told_at = at;
      victim.counted = false;
      --state_->occupied;
      told.emplace_back(victim.give_way, chosen.front().why);
    }
    state_->units.insert(unit.get());
    ++state_->occupied;
  }
  Tell(told);
  return Place(std::move(unit));
}

Verdict Places::MakeRoom(size_t waiting, TimePoint waiting_since) {
  const TimePoint at = now();
  const Shedding& s = options_.rules.shedding;
  Verdict verdict;
  Told told;
  {
    std::lock_guard lock(state_->mu);
    if (state_->occupied < options_.bound) return verdict;
    for (Place::Unit* unit : state_->units) {
      if (unit->told && unit->counted && Elapsed(at, unit->told_at) < s.victim_grace) ++verdict.ending;
    }
    const size_t wanted = std::max<size_t>(waiting, 1);
    if (wanted > verdict.ending) {
      for (const Candidate& c : Choose(state_->units, options_.rules, at, SaturatingAdd(waiting_since, s.refuse_after),
                                          wanted - verdict.ending, Standing::kIdentified)) {
        c.unit->told = true;
        c.unit->told_at = at;
        told.emplace_back(c.unit->give_way, c.why);
      }
    }
    verdict.gave_way = told.size();
    verdict.refuse =
        verdict.gave_way == 0 && verdict.ending == 0 && Elapsed(at, waiting_since) >= s.refuse_after;
  }
  Tell(told);
  return verdict;
}

size_t Places::EndWaiting() {
  Told told;
  {
    std::lock_guard lock(state_->mu);
    const TimePoint at = now();
    for (Place::Unit* unit : state_->units) {
      if (unit->told || !WaitsOnPeer(unit->track.phase())) continue;
      // Judged on fresh readings, as at the bound.
      if (unit->refresh) unit->refresh(unit->track);
      // A request that has arrived unread is in flight: it is served.
      if (unit->track.buffered()) continue;
      if (unit->track.phase() != Phase::kAwaitingRequest) {
        // A request arriving or an answer leaving with progress keeps the
        // grace, as a call does, unless its peer leaves its answers unread;
        // one that stalls ends on a later call.
        if (!ClassAt(unit->track, options_.rules, at) && !AnswersUnread(unit->track, options_.rules, at))
          continue;
      }
      unit->told = true;
      unit->told_at = at;
      told.emplace_back(unit->give_way, GiveWayClass::kShutdown);
    }
  }
  Tell(told);
  return told.size();
}

}  // namespace tazu_rpc::admission
