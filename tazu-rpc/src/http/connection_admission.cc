#include "http/connection_admission.h"

#include <sys/ioctl.h>

#include <algorithm>
#include <chrono>

#include "tazu_rpc/admission/share_step.h"

namespace tazu_rpc::http {

namespace adm = tazu_rpc::admission;
using adm::Phase;

namespace {

adm::Duration Window(std::chrono::nanoseconds span) {
  return std::chrono::duration_cast<adm::Duration>(span);
}

bool PeerWaitMidRequest(Phase phase) {
  return phase == Phase::kReceivingRequest || phase == Phase::kSendingAnswer;
}

}  // namespace

adm::Rules AdmissionRules(const ServeOptions& options) {
  adm::Rules rules;
  rules.deadlines.first_request = Window(options.head_timeout);
  rules.deadlines.idle = Window(options.head_timeout);
  rules.deadlines.request_progress = Window(options.body_progress_timeout);
  rules.deadlines.answer_progress = Window(options.write_progress_timeout);
  rules.deadlines.request_head = Window(options.head_timeout);
  rules.deadlines.request_whole = Window(options.head_timeout) +
                                  Window(options.request_timeout.value_or(std::chrono::seconds(300)));
  return rules;
}

adm::Places::Refresh SocketBacklogOf(int fd) {
  return [fd](adm::ConnectionTrack& track) {
    const Phase phase = track.phase();
    int unread = 0;
    // Only while the server would read: a pipelined request behind an
    // answer the peer does not take is the peer's delay, not the server's.
    const bool reading = phase == Phase::kAwaitingRequest || phase == Phase::kReceivingRequest;
    track.SetBuffered(reading && ::ioctl(fd, FIONREAD, &unread) == 0 && unread > 0);
  };
}

void ConnectionAdmission::awaiting(bool between_requests) {
  if (!place_) return;
  place_.track().Enter(between_requests ? Phase::kAwaitingRequest : Phase::kReceivingRequest, place_.now());
}

void ConnectionAdmission::received(size_t bytes, bool head_begins) {
  if (!place_) return;
  const adm::TimePoint now = place_.now();
  adm::ConnectionTrack& track = place_.track();
  // The bytes are the current request's: a wait for the next one that
  // took them became the request's arrival.
  if (track.phase() == Phase::kAwaitingRequest) track.Enter(Phase::kReceivingRequest, now);
  track.Moved(adm::Direction::kFromPeer, bytes, now);
  if (head_begins) track.BeganRequest(now, true);
  track.Enter(Phase::kInCall, now);
}

void ConnectionAdmission::head_arrived(std::optional<uint64_t> body) {
  if (!place_) return;
  adm::ConnectionTrack& track = place_.track();
  track.HeadArrived();
  if (body) track.ExpectFromPeer(*body);
}

void ConnectionAdmission::working() {
  if (place_) place_.track().Enter(Phase::kInCall, place_.now());
}

void ConnectionAdmission::sending() {
  if (place_) place_.track().Enter(Phase::kSendingAnswer, place_.now());
}

void ConnectionAdmission::sent(size_t bytes) {
  if (place_) place_.track().Moved(adm::Direction::kToPeer, bytes, place_.now());
}

void ConnectionAdmission::closing() {
  if (place_) place_.track().Enter(Phase::kClosing, place_.now());
}

bool ConnectionAdmission::join_share(adm::Places& share,
                                     const std::function<adm::Places::GiveWay()>& give_way,
                                     const adm::Places::Refresh& refresh) {
  // A keep-alive connection's next request of the same caller holds its
  // place already.
  if (!place_ || share_of_ == &share) return true;
  adm::ShareTurn turn = adm::TryShare(share, place_, give_way, refresh, share.now());
  if (!turn.place) return false;
  share_ = std::move(*turn.place);
  share_of_ = &share;
  return true;
}

Phase ConnectionAdmission::phase() const { return place_ ? place_.track().phase() : Phase::kClosing; }

std::optional<adm::TimePoint> ConnectionAdmission::deadline(bool draining) const {
  if (!place_) return std::nullopt;
  std::optional<adm::TimePoint> at = place_.Deadline();
  const adm::ConnectionTrack& track = place_.track();
  if (draining && PeerWaitMidRequest(track.phase())) {
    const adm::TimePoint stall = track.last_progress() + rules_.shedding.stall_after;
    at = at ? std::min(*at, stall) : stall;
  }
  return at;
}

bool ConnectionAdmission::stalled(adm::TimePoint now) const {
  if (!place_) return false;
  const adm::ConnectionTrack& track = place_.track();
  return PeerWaitMidRequest(track.phase()) &&
         adm::ClassAt(track, rules_, now) == adm::GiveWayClass::kStalled;
}

GiveWayClose ConnectionAdmission::on_give_way(bool bytes_waiting) const {
  if (!place_) return GiveWayClose::kKeep;
  const Phase phase = place_.track().phase();
  // Chosen a moment ago on another thread: what holds now decides. A
  // request that began to arrive meanwhile is spared, as the policy spares
  // every request on its way.
  if (phase == Phase::kAwaitingRequest) return bytes_waiting ? GiveWayClose::kKeep : GiveWayClose::kLinger;
  if (!PeerWaitMidRequest(phase)) return GiveWayClose::kKeep;
  // At shutdown too, a request or an answer that still moves keeps the
  // drain's grace; the drain ends it should it stall.
  return stalled(place_.now()) ? GiveWayClose::kAtOnce : GiveWayClose::kKeep;
}

}  // namespace tazu_rpc::http
