// Admission: one bounded set of places (the connections of a listener, the
// handshakes, connections or streams of a peer-to-peer endpoint), and the
// one policy that decides, for every transport alike, when a unit's
// current wait ends, which units give way when a newcomer waits at the
// bound, and when that newcomer is refused.
//
// Transports keep only their mechanics: they report phases and progress
// on each unit's ConnectionTrack, observe what only they can see (a
// socket's queues) through the unit's refresh hook, and close a unit when
// its give_way hook runs. Nothing here touches a socket or reads a clock of
// its own: the clock is injected.
//
// Who gives way at the bound. Only a unit that is not progressing, in this
// order of classes, and within a class the one longest without progress
// first:
//   1. silent: nothing received since its peer connected, for
//      silent_grace, whatever phase it waits in (a phase entered without a
//      byte is no progress);
//   2. stalled: waiting on its peer in a handshake, a request or an answer
//      (or for a first request after its handshake) with no progress mark
//      for stall_after; a handshake flight the server has not answered yet
//      (it has sent nothing) after silent_grace, since an honest client
//      writes its first flight whole. A request's first bytes are no mark:
//      a request begun after an answer (or a handshake) is judged from
//      that one's, so a peer that sends a byte just before its idle grace
//      ends and drips on comes due stall_after after its answer, within a
//      waiting client's wait, not a whole stall window after the byte.
//      Stalled too, however it moves, is a request that cannot finish in
//      time: its head still arriving head_grace after its first bytes, or
//      the length it declared (ConnectionTrack::ExpectFromPeer) due, at
//      its rate so far (read over stall_after at least), after its own
//      bound (request_whole from its first bytes). A peer just above the
//      progress floor would otherwise hold its place for as long as the
//      request time, and reconnect to hold it again;
//   3. idle: awaiting its next request after an answer, not exempt, for
//      idle_grace; taken only for the clients that the units of classes 1
//      and 2, due now or coming due before the waiting client's refusal
//      would come, will not serve, and only while none of those coming due
//      is in its first flight, since an idle unit has shown it is an honest
//      client. A unit in its first flight that cannot come due within the
//      wait (it keeps moving, or the wait ends first) spares nobody.
// Never a unit in a call, one with request bytes buffered, one exempt
// while it awaits a request (its first or a next one), or one receiving or
// sending with progress, however old it is. A newcomer's age counts for
// nothing: it cannot make an older honest unit give way. Nor can a
// newcomer displace a unit of a higher standing than its own (standing.h):
// one without a configured identity takes the place of another such unit
// only.
//
// A clear refusal. A client that has waited refuse_after with nothing
// chosen for it is refused. A unit told to give way counts as room being
// made for victim_grace; one that has not left by then no longer does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "tazu_rpc/admission/connection_track.h"
#include "tazu_rpc/admission/phase.h"
#include "tazu_rpc/admission/rules.h"
#include "tazu_rpc/admission/standing.h"

namespace tazu_rpc::admission {

using Now = std::function<TimePoint()>;

// now - then, or zero when `then` is later than `now` (a report made after
// the clock was read): never a wrapped, huge duration.
constexpr Duration Elapsed(TimePoint now, TimePoint then) {
  return now > then ? now - then : Duration::zero();
}

// Why a unit was chosen to give way (for logs and tests).
enum class GiveWayClass : uint8_t { kSilent, kStalled, kIdle, kShutdown };

// "silent", "stalled", "idle", "shutdown".
std::string_view GiveWayClassName(GiveWayClass why);

class Places;

// The absolute bounds of a request (PhaseDeadlines::request_head and
// request_whole), and one that has passed with its length, so that the
// transport's refusal can name it.
enum class RequestBound : uint8_t { kHead, kWhole };
struct PassedRequestBound {
  RequestBound bound = RequestBound::kWhole;
  Duration limit{};
};

// One unit's place, held by the transport for the unit's life; destroying
// it (or Leave) gives the place back. Move-only.
class Place {
 public:
  Place() = default;
  Place(Place&&) noexcept = default;
  Place& operator=(Place&& other) noexcept;
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;
  ~Place() { Leave(); }

  explicit operator bool() const { return unit_ != nullptr; }
  // The unit's reports; valid while the place is held.
  ConnectionTrack& track() const;
  // When the unit's current wait on its peer ends; nothing in a call, while
  // closing, or awaiting a request while exempt. A transport arms its
  // timer (or poll) for this, and when it passes asks again: a later
  // reading means progress moved it.
  std::optional<TimePoint> Deadline() const;
  // The set's clock: what a transport stamps its reports with.
  TimePoint now() const;
  // The rules the set judges its units by.
  const Rules& rules() const;
  // Whether the request the unit receives has passed an absolute bound of
  // its own by now (a wait that ended at Deadline() then ended for it,
  // not for want of progress).
  std::optional<PassedRequestBound> request_bound_passed() const;
  // Whether the unit was told to give way (its give_way hook has run or is
  // running).
  bool given_way() const;
  // The unit could not give way when told (its request arrived meanwhile):
  // it counts as told no more, and may be chosen (or ended at shutdown)
  // again later, by the same hook. Without this, a mark of an old choice
  // would spare it for the rest of its life. A unit whose place went to a
  // newcomer in TryJoin has none to keep: it stays told (given_way()) and
  // uncounted, and must close.
  void Decline();
  void Leave();

  // The unit behind a place; its definition is the implementation's own.
  struct Unit;

 private:
  friend class Places;
  explicit Place(std::shared_ptr<Unit> unit) : unit_(std::move(unit)) {}
  std::shared_ptr<Unit> unit_;
};

// What MakeRoom decided for the clients waiting at the bound.
struct Verdict {
  // Units told to give way on this call (their hooks have run).
  size_t gave_way = 0;
  // Units told before and still within victim_grace: room is coming.
  size_t ending = 0;
  // The client waiting longest is to be refused now: nothing gave way for
  // it within refuse_after.
  bool refuse = false;
};

class Places : public std::enable_shared_from_this<Places> {
 public:
  struct Options {
    // At least 1.
    uint64_t bound = 1;
    Rules rules;
    Now now;
  };
  static std::shared_ptr<Places> New(Options options);

  // Called (outside the lock, at most once) when the unit must give way:
  // the transport closes it, losing nothing in flight.
  using GiveWay = std::move_only_function<void(GiveWayClass)>;
  // Called under the set's lock just before a unit is judged at the bound
  // (or at shutdown, while its request or answer moves), to report what
  // only the transport can observe (unread bytes in a socket, bytes a peer
  // has acknowledged); may be empty. Must not call back into the set.
  using Refresh = std::function<void(ConnectionTrack&)>;

  // A place for a unit accepted now, in `phase`, whether or not the set is
  // at its bound: the transports that wait for room call it once there is
  // room (occupied() < bound()). `connected` is when its peer connected,
  // when that is known to be earlier than now (a listener that held the
  // connection back while it sent nothing): its silence counts from then,
  // as do its first deadlines. A later time counts as now. Its standing is
  // kIdentified: these transports learn nobody's identity before a unit
  // joins.
  Place Join(Phase phase, GiveWay give_way, Refresh refresh = {},
             std::optional<TimePoint> connected = std::nullopt);
  // A place now: a free one, else the place of a unit that gives way for
  // it at once (told, and no longer counted), else nothing (refuse the
  // newcomer). For transports that cannot hold a newcomer waiting. Only
  // units of a standing no higher than `standing` may give way for it; the
  // unit keeps that standing for its life.
  std::optional<Place> TryJoin(Phase phase, GiveWay give_way, Refresh refresh = {},
                               Standing standing = Standing::kIdentified);

  // A place in this set for the unit that holds `alongside`, a place in
  // another set (a connection's in its address's share, a stream's in its
  // connection's set): the one track, reported once, judged by each set
  // by its own rules; its standing is the other place's. As Join, there
  // must be room; TryJoin's way otherwise.
  Place JoinAlongside(const Place& alongside, GiveWay give_way, Refresh refresh = {});
  std::optional<Place> TryJoinAlongside(const Place& alongside, GiveWay give_way, Refresh refresh = {});

  // At the bound: `waiting` clients want a place (at least 1), the first
  // since `waiting_since`. Tells as many units to give way as the clients
  // need beyond those already ending, in the policy's order. The waiting
  // clients are not known yet, so any unit may give way for them, whatever
  // its standing.
  Verdict MakeRoom(size_t waiting, TimePoint waiting_since);

  // At shutdown: tells every unit that only waits on its peer to give way
  // at once: awaiting a request (exempt or not) with none buffered, or
  // silent or stalled in a handshake, a request or an answer, or receiving
  // a request or sending an answer while its peer leaves the answers it
  // was sent unread (see AnswersUnread): the new answer would only join
  // them. Units in a call, those with request bytes buffered (a pipelined
  // request that arrived is served), and requests and answers still moving
  // to and from peers that take their answers, keep their grace; a
  // transport calls this again while it drains, so one that stalls later
  // ends then. Each is judged on fresh readings (its refresh hook). Returns
  // how many were told.
  size_t EndWaiting();

  // Units counted against the bound (those that gave way in TryJoin are
  // not; those told in MakeRoom are until they leave).
  uint64_t occupied() const;
  uint64_t bound() const { return options_.bound; }
  bool full() const { return occupied() >= options_.bound; }
  TimePoint now() const { return options_.now(); }
  const Rules& rules() const { return options_.rules; }

  struct Private {};
  Places(Private, Options options);

 private:
  friend class Place;
  struct State;
  void Leave(Place::Unit& unit);
  std::optional<Place> TryJoinWith(std::shared_ptr<ConnectionTrack> track, GiveWay give_way,
                                   Refresh refresh, Standing standing);

  const Options options_;
  std::shared_ptr<State> state_;
};

// For one unit's reports under `rules`: when its current wait ends (as
// Place::Deadline), and why it would give way at `now` if asked (nothing
// when it must not). Exposed for the transports' own tests and logs.
std::optional<TimePoint> DeadlineOf(const ConnectionTrack& track, const Rules& rules);
std::optional<GiveWayClass> ClassAt(const ConnectionTrack& track, const Rules& rules, TimePoint now);
// When the unit's request would have all it declared, should it go on at
// its rate so far (now when it has; TimePoint::max() when nothing has come
// since its first bytes); nothing without a request that declared a
// length.
std::optional<TimePoint> FinishesAt(const ConnectionTrack& track, TimePoint now);
// Whether the request the unit receives cannot finish in time at `now`
// (its head past head_grace, or its declared length past its bound at its
// rate so far): it counts as stalled.
bool CannotFinish(const ConnectionTrack& track, const Rules& rules, TimePoint now);
// The absolute bound the unit's request has passed at `now`, if any (as
// Place::request_bound_passed).
std::optional<PassedRequestBound> RequestBoundPassed(const ConnectionTrack& track,
                                                     const Rules& rules, TimePoint now);
// Whether the unit's peer has owed acknowledgements of its answers for
// stall_after at `now`: a peer's stack acknowledges what it may receive at
// once, so one that owes them so long does not read them (or is gone).
bool AnswersUnread(const ConnectionTrack& track, const Rules& rules, TimePoint now);

}  // namespace tazu_rpc::admission
