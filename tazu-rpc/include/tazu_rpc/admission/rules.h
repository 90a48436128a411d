// The numbers admission judges by, in one place.
//
// Two kinds: how long a unit may wait on its peer in each phase before it
// ends on its own (PhaseDeadlines: each transport fills them from its
// configuration, since several are settings), and how a unit that waits on
// its peer is judged when a newcomer needs its place (Shedding: fixed, the
// same for every transport).
//
// Every deadline is measured by progress, never by age: a unit that keeps
// moving bytes at or above the floor is never ended for being old, and a
// unit that drips a byte now and then is not kept alive by it.
#pragma once

#include <chrono>
#include <cstdint>

namespace tazu_rpc::admission {

using Duration = std::chrono::steady_clock::duration;
using TimePoint = std::chrono::steady_clock::time_point;

using namespace std::chrono_literals;

// How much a peer must move to count as progress: a progress mark is set
// each time this many more bytes have moved (either way) since the last
// mark, and on entering a phase that waits on the peer other than the last
// such phase when that shows something done (a request has arrived, an
// answer has left, a handshake has ended: see ConnectionTrack::Enter); a
// request's first bytes and a turn to the server's own work and back are
// no mark. A window without a mark is a window without progress. A byte or
// a small partial write is not progress: a peer that drips bytes would
// otherwise keep any deadline alive for ever.
// At the bound (stall_after, 1 s) this is a floor of 4 KiB/s; over the 30 s
// progress window, of about 136 bytes a second.
inline constexpr uint64_t kProgressQuantumBytes = 4096;

struct PhaseDeadlines {
  // The whole handshake (PROXY v2 step, TLS or QUIC handshake).
  Duration handshake = 10s;
  // From the accept (or the handshake's end) to the first byte of the
  // first request.
  Duration first_request = 30s;
  // Between requests, after an answer. A unit marked exempt (it holds a
  // session, or an open stream) has no idle deadline.
  Duration idle = 60s;
  // Receiving a request, sending an answer: the longest time without a
  // progress mark, from the phase's start at the earliest.
  Duration request_progress = 30s;
  Duration answer_progress = 30s;
  // From the first byte of a request (what its peer sends from an answer,
  // or from awaiting a request, to the next answer), however it
  // progresses: its head (a request stream's first message) within
  // request_head, the whole request within request_whole, as web servers
  // bound a header block and a request. A peer just above the progress
  // floor would otherwise hold its place for as long as the length it
  // declared takes at its pace. The head is a few hundred bytes from an
  // honest client.
  Duration request_head = 10s;
  Duration request_whole = 300s;
};

struct Shedding {
  // A unit that has received nothing since its accept, for longer than
  // this, is silent. An honest client's first bytes follow its connect at
  // once (they leave with, or right after, the handshake's last segment,
  // whatever the path's delay), so this covers only the client's own
  // scheduling on a loaded machine; it is short because peers that
  // reconnect as soon as they are shed hold each place this long, and a
  // client behind a backlog of them waits for that many turnovers.
  Duration silent_grace = 250ms;
  // A unit waiting on its peer in a handshake, a request or an answer that
  // has set no progress mark for this long is stalled. A handshake flight
  // that the server has not answered yet (it has sent nothing) is stalled
  // after silent_grace: an honest client writes its first flight whole.
  Duration stall_after = 1s;
  // A request whose head (a request stream's first message) is still
  // arriving this long after its first bytes is stalled, however it moves:
  // an honest client writes its head in one go (a few hundred bytes, a few
  // KB with a token), which arrives within a round trip or two, so a head
  // still coming after a second is being dripped. No longer than
  // stall_after, so that a dripped head comes due within the wait of a
  // client at the bound (refuse_after), as a silent one does.
  Duration head_grace = 1s;
  // A unit idle between requests for less than this is spared: its
  // client's next request may be on its way. Idle units go last anyway.
  Duration idle_grace = 1s;
  // How long a client waits at the bound for a place before it is refused
  // with an answer, when nothing gives way: a little longer than
  // stall_after and idle_grace, so that a unit that stalls (or goes idle)
  // as the client arrives comes due within the wait, and the client is
  // served rather than refused on a loaded machine.
  Duration refuse_after = 1500ms;
  // A unit told to give way that has not left after this long no longer
  // counts as room being made.
  Duration victim_grace = 1s;
};

struct Rules {
  PhaseDeadlines deadlines;
  Shedding shedding;
};

}  // namespace tazu_rpc::admission
