#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tazu_rpc/admission/places.h"

namespace tazu_rpc::admission {
namespace {

using namespace std::chrono_literals;

// A clock the test moves by hand.
struct FakeClock {
  TimePoint at = TimePoint(1000s);
  Now now() {
    return [this] { return at; };
  }
  void advance(Duration by) { at += by; }
};

constexpr Direction kIn = Direction::kFromPeer;
constexpr Direction kOut = Direction::kToPeer;

// One unit's story, told on a fake clock: what each step does to its track.
using Step = std::function<void(ConnectionTrack&, FakeClock&)>;

Step After(Duration d) {
  return [d](ConnectionTrack&, FakeClock& c) { c.advance(d); };
}
Step Into(Phase p) {
  return [p](ConnectionTrack& t, FakeClock& c) { t.Enter(p, c.at); };
}
Step Gets(uint64_t bytes) {
  return [bytes](ConnectionTrack& t, FakeClock& c) { t.Moved(kIn, bytes, c.at); };
}
Step Sends(uint64_t bytes) {
  return [bytes](ConnectionTrack& t, FakeClock& c) { t.Moved(kOut, bytes, c.at); };
}
Step Exempt() {
  return [](ConnectionTrack& t, FakeClock&) { t.SetExempt(true); };
}
Step Buffered() {
  return [](ConnectionTrack& t, FakeClock&) { t.SetBuffered(true); };
}
// `bytes` every `every`, `times` times: a peer moving at a steady rate.
Step Drip(Direction d, uint64_t bytes, Duration every, int times) {
  return [=](ConnectionTrack& t, FakeClock& c) {
    for (int i = 0; i < times; ++i) {
      c.advance(every);
      t.Moved(d, bytes, c.at);
    }
  };
}
// A request's first bytes came, its head still to come when `head`; and the
// head came whole.
Step Begins(bool head) {
  return [head](ConnectionTrack& t, FakeClock& c) { t.BeganRequest(c.at, head); };
}
Step HeadIn() {
  return [](ConnectionTrack& t, FakeClock&) { t.HeadArrived(); };
}
// One whole request and answer, then idle between requests.
Step Served() {
  return [](ConnectionTrack& t, FakeClock& c) {
    t.Enter(Phase::kReceivingRequest, c.at);
    t.Moved(kIn, 200, c.at);
    t.Enter(Phase::kInCall, c.at);
    t.Enter(Phase::kSendingAnswer, c.at);
    t.Moved(kOut, 300, c.at);
    t.Enter(Phase::kAwaitingRequest, c.at);
  };
}

struct ClassRow {
  std::string name;
  Phase start;
  std::vector<Step> steps;
  std::optional<GiveWayClass> expected;
};

// Why a unit would give way at the end of its story, if at all.
TEST(AdmissionPolicy, ClassOfEachKindOfUnit) {
  const Rules rules;
  const std::vector<ClassRow> rows = {
      {"fresh, silent past the grace", Phase::kAwaitingRequest, {After(300ms)}, GiveWayClass::kSilent},
      {"fresh, silent within the grace", Phase::kAwaitingRequest, {After(200ms)}, std::nullopt},
      {"handshake never heard from", Phase::kHandshake, {After(300ms)}, GiveWayClass::kSilent},
      {"partial first flight, unanswered", Phase::kHandshake, {Gets(5), After(300ms)}, GiveWayClass::kStalled},
      {"answered handshake waiting on a slow peer",
       Phase::kHandshake,
       {Gets(300), Sends(1200), After(800ms)},
       std::nullopt},
      {"answered handshake stalled",
       Phase::kHandshake,
       {Gets(300), Sends(1200), After(1100ms)},
       GiveWayClass::kStalled},
      {"handshake round trips keep it alive",
       Phase::kHandshake,
       {Gets(300), After(600ms), Sends(1200), After(600ms), Gets(900), After(600ms)},
       std::nullopt},
      {"request arriving at 200 KB/s for a minute",
       Phase::kAwaitingRequest,
       {Gets(10), Into(Phase::kReceivingRequest), Drip(kIn, 20'000, 100ms, 600)},
       std::nullopt},
      {"request dripped a byte every 950 ms",
       Phase::kAwaitingRequest,
       {Into(Phase::kReceivingRequest), Drip(kIn, 1, 950ms, 20)},
       GiveWayClass::kStalled},
      {"request stalled, then server work between reads does not revive it",
       Phase::kAwaitingRequest,
       {Into(Phase::kReceivingRequest), Gets(100), Into(Phase::kInCall),
        Into(Phase::kReceivingRequest), After(1100ms)},
       GiveWayClass::kStalled},
      {"request bytes buffered unread",
       Phase::kAwaitingRequest,
       {Into(Phase::kReceivingRequest), Gets(100), Buffered(), After(5s)},
       std::nullopt},
      {"in a call for an hour",
       Phase::kAwaitingRequest,
       {Gets(100), Into(Phase::kInCall), After(3600s)},
       std::nullopt},
      {"answer taken at 1 MB/s",
       Phase::kAwaitingRequest,
       {Served(), Into(Phase::kSendingAnswer), Drip(kOut, 100'000, 100ms, 100)},
       std::nullopt},
      {"answer taken at 1 KB/s",
       Phase::kAwaitingRequest,
       {Served(), Into(Phase::kSendingAnswer), Drip(kOut, 1024, 1s, 10)},
       GiveWayClass::kStalled},
      // A request's first bytes are no progress: begun after an answer, it
      // is judged from that answer's mark, as the idle unit it was.
      {"a byte just before the idle grace, then a drip",
       Phase::kAwaitingRequest,
       {Served(), After(950ms), Into(Phase::kReceivingRequest), Gets(1), After(100ms)},
       GiveWayClass::kStalled},
      {"a next request that moves at once after an idle wait",
       Phase::kAwaitingRequest,
       {Served(), After(5s), Into(Phase::kReceivingRequest), Gets(20'000), After(100ms)},
       std::nullopt},
      {"idle after an answer, briefly", Phase::kAwaitingRequest, {Served(), After(500ms)}, std::nullopt},
      {"idle after an answer", Phase::kAwaitingRequest, {Served(), After(1500ms)}, GiveWayClass::kIdle},
      {"idle holding a session", Phase::kAwaitingRequest, {Served(), Exempt(), After(60s)}, std::nullopt},
      {"after its handshake, no first request",
       Phase::kHandshake,
       {Gets(300), Sends(1000), Gets(500), Into(Phase::kAwaitingRequest), After(1100ms)},
       GiveWayClass::kStalled},
      {"closing", Phase::kAwaitingRequest, {Into(Phase::kClosing), After(10s)}, std::nullopt},
      // Exempt while it awaits a request means never giving way, its first
      // request included.
      {"exempt, awaiting its first request, silent", Phase::kAwaitingRequest, {Exempt(), After(2s)}, std::nullopt},
      // A phase entered without a byte is no progress: still silent, ranked
      // with the silent by its connect.
      {"entered receiving without a byte",
       Phase::kAwaitingRequest,
       {Into(Phase::kReceivingRequest), After(1100ms)},
       GiveWayClass::kSilent},
      {"entered receiving without a byte, within the grace",
       Phase::kAwaitingRequest,
       {After(100ms), Into(Phase::kReceivingRequest), After(100ms)},
       std::nullopt},
  };
  for (const ClassRow& row : rows) {
    FakeClock clock;
    ConnectionTrack track(row.start, clock.at);
    for (const Step& step : row.steps) step(track, clock);
    EXPECT_EQ(ClassAt(track, rules, clock.at), row.expected) << row.name;
  }
}

struct DeadlineRow {
  std::string name;
  Phase start;
  std::vector<Step> steps;
  // From the clock's reading at the end of the story; nothing: no deadline.
  std::optional<Duration> left;
};

TEST(AdmissionPolicy, EachPhaseDeadlineIsMeasuredByProgress) {
  Rules rules;
  rules.deadlines = {.handshake = 10s, .first_request = 30s, .idle = 60s,
                     .request_progress = 30s, .answer_progress = 20s};
  const std::vector<DeadlineRow> rows = {
      {"handshake: the whole phase", Phase::kHandshake, {Gets(300), Sends(900), After(4s)}, 6s},
      {"fresh: the first request's", Phase::kAwaitingRequest, {After(5s)}, 25s},
      {"idle between requests", Phase::kAwaitingRequest, {Served(), After(10s)}, 50s},
      {"idle holding a session: none", Phase::kAwaitingRequest, {Served(), Exempt(), After(10s)}, std::nullopt},
      {"in a call: none", Phase::kAwaitingRequest, {Gets(10), Into(Phase::kInCall), After(100s)}, std::nullopt},
      // An upload older than any deadline that keeps moving has its whole
      // window ahead of its last mark.
      {"upload moving for ten minutes",
       Phase::kAwaitingRequest,
       {Into(Phase::kReceivingRequest), Drip(kIn, 8192, 1s, 600)},
       30s},
      // Bytes below the quantum re-arm nothing: the window runs from the
      // phase's start.
      {"request dripped", Phase::kAwaitingRequest, {Into(Phase::kReceivingRequest), Drip(kIn, 1, 1s, 25)}, 5s},
      {"first request's deadline ends with its first bytes",
       Phase::kAwaitingRequest,
       {After(29s), Into(Phase::kReceivingRequest), Gets(10)},
       30s},
      // Its first bytes are no mark, but a request begun after a long idle
      // wait still has its whole window from its beginning.
      {"a next request after a long idle wait: its whole window",
       Phase::kAwaitingRequest,
       {Served(), After(50s), Into(Phase::kReceivingRequest), Gets(10), After(5s)},
       25s},
      {"answer: its own window",
       Phase::kAwaitingRequest,
       {Served(), Into(Phase::kSendingAnswer), After(5s)},
       15s},
      // A request has its whole time (300 s) from its first byte, however
      // well it moves: a peer just above the floor ends there.
      {"request moving steadily: its whole time",
       Phase::kAwaitingRequest,
       {Into(Phase::kReceivingRequest), Begins(false), Drip(kIn, 8192, 1s, 290)},
       10s},
      {"head still to come: its own short time",
       Phase::kAwaitingRequest,
       {Into(Phase::kReceivingRequest), Begins(true), Drip(kIn, 8192, 1s, 4)},
       6s},
      {"head in: the progress window again",
       Phase::kAwaitingRequest,
       {Into(Phase::kReceivingRequest), Begins(true), Drip(kIn, 8192, 1s, 4), HeadIn()},
       30s},
      {"later bytes of the same request start nothing",
       Phase::kAwaitingRequest,
       {Into(Phase::kReceivingRequest), Begins(false), Drip(kIn, 8192, 1s, 200), Begins(false),
        Drip(kIn, 8192, 1s, 90)},
       10s},
      // An answer ends the request; the next one (a stream call's next
      // turn) has a time of its own.
      {"a next request after an answer: a time of its own",
       Phase::kAwaitingRequest,
       {Into(Phase::kReceivingRequest), Begins(false), Drip(kIn, 8192, 1s, 290), Into(Phase::kSendingAnswer),
        Sends(100), Into(Phase::kReceivingRequest), Begins(false), Drip(kIn, 8192, 1s, 280)},
       20s},
  };
  for (const DeadlineRow& row : rows) {
    FakeClock clock;
    ConnectionTrack track(row.start, clock.at);
    for (const Step& step : row.steps) step(track, clock);
    const std::optional<TimePoint> deadline = DeadlineOf(track, rules);
    if (!row.left) {
      EXPECT_FALSE(deadline) << row.name;
    } else {
      ASSERT_TRUE(deadline) << row.name;
      EXPECT_EQ(*deadline - clock.at, *row.left) << row.name;
    }
  }
}

// Which bound of its own a request passed, for the refusal that names it.
TEST(AdmissionPolicy, ARequestPastItsOwnBoundSaysWhich) {
  Rules rules;
  rules.deadlines.request_head = 10s;
  rules.deadlines.request_whole = 300s;
  struct Row {
    std::string name;
    std::vector<Step> steps;
    std::optional<RequestBound> passed;
  };
  const std::vector<Row> rows = {
      {"no request", {Into(Phase::kReceivingRequest), After(400s)}, std::nullopt},
      {"head within its time", {Into(Phase::kReceivingRequest), Begins(true), After(9s)}, std::nullopt},
      {"head past its time", {Into(Phase::kReceivingRequest), Begins(true), After(10s)}, RequestBound::kHead},
      {"head in, whole within",
       {Into(Phase::kReceivingRequest), Begins(true), HeadIn(), After(299s)},
       std::nullopt},
      {"whole past its time",
       {Into(Phase::kReceivingRequest), Begins(false), After(300s)},
       RequestBound::kWhole},
      {"answered: over",
       {Into(Phase::kReceivingRequest), Begins(false), Into(Phase::kSendingAnswer), After(400s)},
       std::nullopt},
  };
  for (const Row& row : rows) {
    FakeClock clock;
    ConnectionTrack track(Phase::kAwaitingRequest, clock.at);
    for (const Step& step : row.steps) step(track, clock);
    const std::optional<PassedRequestBound> passed = RequestBoundPassed(track, rules, clock.at);
    ASSERT_EQ(passed.has_value(), row.passed.has_value()) << row.name;
    if (passed) {
      EXPECT_EQ(passed->bound, *row.passed) << row.name;
      EXPECT_EQ(passed->limit, *row.passed == RequestBound::kHead ? Duration(10s) : Duration(300s))
          << row.name;
    }
  }
}

// The request declared `bytes` more to come.
Step Expects(uint64_t bytes) {
  return [bytes](ConnectionTrack& t, FakeClock&) { t.ExpectFromPeer(bytes); };
}

// A request that progresses but cannot finish in time counts as stalled:
// its head still arriving past the grace, or the length it declared due
// after its own bound at its rate so far. One that can, or whose rate has
// not been read for long enough, is spared as any progressing request.
TEST(AdmissionPolicy, ARequestThatCannotFinishInTimeIsStalled) {
  struct Row {
    std::string name;
    // The request's own bound (request_whole).
    Duration whole;
    std::vector<Step> steps;
    bool stalled;
  };
  const auto receiving = [](std::vector<Step> steps) {
    steps.insert(steps.begin(), {Into(Phase::kReceivingRequest), Gets(300), Begins(true)});
    return steps;
  };
  const std::vector<Row> rows = {
      {"a head dripped at 50 KB/s past the grace", 300s, receiving({Drip(kIn, 5000, 100ms, 11)}), true},
      {"a head dripped within the grace", 300s, receiving({Drip(kIn, 5000, 100ms, 8)}), false},
      {"8 MB at 4.7 KB/s", 300s,
       receiving({HeadIn(), Expects(8'000'000), Drip(kIn, 4200, 900ms, 10)}), true},
      {"1 MB at 4.7 KB/s arrives within 300 s", 300s,
       receiving({HeadIn(), Expects(1'000'000), Drip(kIn, 4200, 900ms, 10)}), false},
      {"8 MB at 1 MB/s", 300s,
       receiving({HeadIn(), Expects(8'000'000), Drip(kIn, 100'000, 100ms, 20)}), false},
      {"1 MB at 100 KB/s with 5 s to arrive", 5s,
       receiving({HeadIn(), Expects(1'000'000), Drip(kIn, 10'000, 100ms, 20)}), true},
      {"1 MB at 100 KB/s with 20 s to arrive", 20s,
       receiving({HeadIn(), Expects(1'000'000), Drip(kIn, 10'000, 100ms, 20)}), false},
      // Its first moments are one burst or one slow start.
      {"a rate not read for long enough", 300s,
       receiving({HeadIn(), Expects(8'000'000), Drip(kIn, 4200, 200ms, 4)}), false},
      {"no length declared", 300s, receiving({HeadIn(), Drip(kIn, 4200, 900ms, 10)}), false},
      {"all it declared has come", 300s,
       receiving({HeadIn(), Expects(20'000), Drip(kIn, 5000, 500ms, 4), After(500ms)}), false},
      {"a later declaration replaces an earlier one", 300s,
       receiving({HeadIn(), Expects(8'000'000), Drip(kIn, 4200, 900ms, 2), Expects(4200),
                  Drip(kIn, 4200, 900ms, 2)}),
       false},
      {"a next request forgets the last one's length", 300s,
       receiving({HeadIn(), Expects(8'000'000), Into(Phase::kSendingAnswer),
                  Into(Phase::kReceivingRequest), Begins(false), Drip(kIn, 4200, 900ms, 10)}),
       false},
      {"in a call meanwhile", 300s,
       receiving({HeadIn(), Expects(8'000'000), Drip(kIn, 4200, 900ms, 10), Into(Phase::kInCall)}), false},
  };
  for (const Row& row : rows) {
    Rules rules;
    rules.deadlines.request_whole = row.whole;
    FakeClock clock;
    ConnectionTrack track(Phase::kAwaitingRequest, clock.at);
    for (const Step& step : row.steps) step(track, clock);
    EXPECT_EQ(CannotFinish(track, rules, clock.at), row.stalled) << row.name;
    EXPECT_EQ(ClassAt(track, rules, clock.at), row.stalled ? std::optional(GiveWayClass::kStalled) : std::nullopt)
        << row.name;
  }
}

// A set of places on a fake clock, its units by name, and the order in
// which they were told to give way.
struct Fixture {
  explicit Fixture(uint64_t bound) {
    places = Places::New({.bound = bound, .rules = {}, .now = clock.now()});
  }
  ConnectionTrack& join(const std::string& name, Phase phase = Phase::kAwaitingRequest,
                        std::optional<TimePoint> connected = std::nullopt, Places::Refresh refresh = {}) {
    units[name] = places->Join(phase, [this, name](GiveWayClass why) { told.push_back({name, why}); },
                               std::move(refresh), connected);
    return units[name].track();
  }
  // A newcomer of `standing` that cannot wait for room: false when refused.
  bool try_join(const std::string& name, Standing standing) {
    auto place = places->TryJoin(
        Phase::kAwaitingRequest, [this, name](GiveWayClass why) { told.push_back({name, why}); },
        {}, standing);
    if (place) units[name] = std::move(*place);
    return place.has_value();
  }
  void step(const std::string& name, const std::vector<Step>& steps) {
    for (const Step& s : steps) s(units.at(name).track(), clock);
  }
  std::vector<std::string> told_names() const {
    std::vector<std::string> names;
    for (const auto& [name, why] : told) names.push_back(name);
    return names;
  }

  FakeClock clock;
  std::shared_ptr<Places> places;
  std::map<std::string, Place> units;
  std::vector<std::pair<std::string, GiveWayClass>> told;
};

TEST(AdmissionPolicy, UnitsGiveWayByClassThenLongestWithoutProgress) {
  Fixture f(6);
  f.join("idle-old");
  f.step("idle-old", {Served()});
  f.join("stalled-old");
  f.step("stalled-old", {Into(Phase::kReceivingRequest), Gets(10)});
  f.clock.advance(1s);
  f.join("idle-new");
  f.step("idle-new", {Served()});
  f.join("silent");
  f.join("stalled-new");
  f.step("stalled-new", {Into(Phase::kReceivingRequest), Gets(10)});
  f.join("uploading");
  f.step("uploading", {Into(Phase::kReceivingRequest)});
  f.step("uploading", {Drip(kIn, 10'000, 50ms, 40)});  // two seconds at 200 KB/s
  ASSERT_TRUE(f.places->full());

  const Verdict first = f.places->MakeRoom(2, f.clock.at);
  EXPECT_EQ(first.gave_way, 2u);
  // Those told count as room coming: the same two clients take no more.
  const Verdict again = f.places->MakeRoom(2, f.clock.at);
  EXPECT_EQ(again.gave_way, 0u);
  EXPECT_EQ(again.ending, 2u);
  EXPECT_FALSE(again.refuse);
  f.units.erase("silent");
  f.units.erase("stalled-old");
  // One more client: the next stalled one, before any idle one.
  f.join("newcomer-1");
  f.join("newcomer-2");
  EXPECT_EQ(f.places->MakeRoom(1, f.clock.at).gave_way, 1u);
  // The newcomers are still within their grace: idle units are spared.
  EXPECT_EQ(f.places->MakeRoom(2, f.clock.at).gave_way, 0u);
  f.units.erase("stalled-new");
  f.join("newcomer-3");
  for (const char* n : {"newcomer-1", "newcomer-2", "newcomer-3"}) f.step(n, {Gets(100), Into(Phase::kInCall)});
  // The upload would stall within a fresh client's wait, were it to stop:
  // an idle unit goes only for a client whose wait is nearer its end.
  EXPECT_EQ(f.places->MakeRoom(1, f.clock.at).gave_way, 0u);
  EXPECT_EQ(f.places->MakeRoom(1, f.clock.at - 1s).gave_way, 1u);
  EXPECT_EQ(f.told_names(),
            (std::vector<std::string>{"silent", "stalled-old", "stalled-new", "idle-old"}));
  EXPECT_EQ(f.told[0].second, GiveWayClass::kSilent);
  EXPECT_EQ(f.told[3].second, GiveWayClass::kIdle);
}

// A burst of clients larger than the units stalled at this moment closes
// no idle connection while other units would stall within the clients'
// wait: those serve the rest of the burst, and the idle client, honest,
// keeps its connection. Only once nothing else can come due in time does
// an idle unit give way rather than a client be refused.
TEST(AdmissionPolicy, ABurstTakesIdleUnitsOnlyWhenNothingElseComesDueInItsWait) {
  Fixture f(4);
  f.join("idle");
  f.step("idle", {Served()});
  f.join("stalled");
  f.step("stalled", {Into(Phase::kReceivingRequest), Gets(10)});
  f.clock.advance(500ms);
  for (const char* n : {"dripping-a", "dripping-b"}) {
    f.join(n);
    f.step(n, {Into(Phase::kReceivingRequest), Gets(1)});
  }
  f.clock.advance(600ms);
  // Three clients: one stalled unit now, two more within their wait.
  EXPECT_EQ(f.places->MakeRoom(3, f.clock.at).gave_way, 1u);
  f.units.erase("stalled");
  f.join("progressing");
  f.step("progressing", {Into(Phase::kReceivingRequest), After(500ms), Gets(5000)});
  EXPECT_EQ(f.places->MakeRoom(3, f.clock.at).gave_way, 2u);
  std::vector<std::string> names = f.told_names();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"dripping-a", "dripping-b", "stalled"}));
  f.units.erase("dripping-a");
  f.units.erase("dripping-b");
  for (const char* n : {"call-a", "call-b"}) {
    f.join(n);
    f.step(n, {Gets(100), Into(Phase::kInCall)});
  }
  // A fresh client: the upload could still stall within its wait.
  EXPECT_EQ(f.places->MakeRoom(1, f.clock.at).gave_way, 0u);
  // A client at the end of its wait: nothing else can come due in time,
  // and the idle unit gives way rather than the client be refused.
  const Verdict last = f.places->MakeRoom(1, f.clock.at - 1400ms);
  EXPECT_EQ(last.gave_way, 1u);
  EXPECT_FALSE(last.refuse);
  ASSERT_EQ(f.told.size(), 4u);
  EXPECT_EQ(f.told[3], std::make_pair(std::string("idle"), GiveWayClass::kIdle));
}

// Peers that each take an answer and then, just before their idle grace
// ends, send a byte of a next request and drip on, all answered as a
// client arrives: each comes due within that client's wait, counted from
// its answer, and the client is served, never refused. Were a request's
// first byte a mark, they would be due only after the grace and a whole
// stall window more, past the refusal.
TEST(AdmissionPolicy, APeerThatBeginsARequestJustBeforeItsIdleGraceIsDueFromItsAnswer) {
  Fixture f(4);
  for (const char* n : {"dripper-a", "dripper-b", "dripper-c", "dripper-d"}) {
    f.join(n);
    f.step(n, {Served()});
  }
  const TimePoint arrived = f.clock.at + 200ms;
  f.clock.advance(950ms);
  for (const char* n : {"dripper-a", "dripper-b", "dripper-c", "dripper-d"})
    f.step(n, {Into(Phase::kReceivingRequest), Gets(1), Into(Phase::kInCall),
               Into(Phase::kReceivingRequest)});
  f.clock.advance(40ms);
  EXPECT_EQ(f.places->MakeRoom(1, arrived).gave_way, 0u) << "not yet due";
  f.clock.advance(20ms);
  const Verdict verdict = f.places->MakeRoom(1, arrived);
  EXPECT_EQ(verdict.gave_way, 1u);
  EXPECT_FALSE(verdict.refuse);
  EXPECT_LT(f.clock.at - arrived, Shedding{}.refuse_after);
  ASSERT_EQ(f.told.size(), 1u);
  EXPECT_EQ(f.told[0].second, GiveWayClass::kStalled);
}

// A peer that a listener held back because it sent nothing has been silent
// since it connected, not since its accept: it is due at once, while one
// accepted silent a moment ago is still within its grace. A connect time
// later than the clock's reading counts as the accept.
TEST(AdmissionPolicy, APeerHeldBackWhileSilentIsSilentFromItsConnect) {
  Fixture f(3);
  f.join("accepted-silent");
  f.clock.advance(100ms);
  f.join("held-back", Phase::kAwaitingRequest, f.clock.at - 1s);
  f.join("clock-behind", Phase::kHandshake, f.clock.at + 10s);
  EXPECT_EQ(f.units.at("clock-behind").track().connected_at(), f.clock.at);
  // Two clients wait; only the one held back is due yet.
  EXPECT_EQ(f.places->MakeRoom(2, f.clock.at).gave_way, 1u);
  EXPECT_EQ(f.told_names(), (std::vector<std::string>{"held-back"}));
  EXPECT_EQ(f.told[0].second, GiveWayClass::kSilent);
  // Its first deadline runs from its connect too.
  ASSERT_TRUE(f.units.at("held-back").Deadline());
  EXPECT_EQ(*f.units.at("held-back").Deadline(), f.clock.at - 1s + PhaseDeadlines{}.first_request);
}

// The order that made honest requests lose: every flood peer is younger
// than a request in progress, so age must not decide.
TEST(AdmissionPolicy, AReconnectingFloodNeverCostsAProgressingRequestItsPlace) {
  Fixture f(4);
  f.join("upload");
  f.step("upload", {Into(Phase::kReceivingRequest)});
  f.join("keep-alive");
  f.step("keep-alive", {Served(), After(50ms), Into(Phase::kReceivingRequest), Gets(5000)});
  for (int round = 0; round < 40; ++round) {
    // Two flood peers hold the other places; each is shed once silent
    // and replaced by a newer one.
    for (const char* peer : {"flood-a", "flood-b"}) {
      if (!f.units.count(peer)) f.join(peer);
    }
    f.step("upload", {Drip(kIn, 20'000, 100ms, 3)});
    f.step("keep-alive", {Gets(20'000)});
    f.places->MakeRoom(2, f.clock.at);
    for (const auto& [name, why] : f.told) f.units.erase(name);
  }
  for (const auto& [name, why] : f.told) {
    EXPECT_TRUE(name.starts_with("flood-")) << name << " gave way";
  }
  EXPECT_FALSE(f.told.empty());
}

TEST(AdmissionPolicy, RefusalComesAfterItsWaitAndAVictimThatDoesNotEndStopsCounting) {
  Fixture f(2);
  f.join("call");
  f.step("call", {Gets(100), Into(Phase::kInCall)});
  f.join("stuck");
  f.step("stuck", {Into(Phase::kReceivingRequest), Gets(10), After(2s)});
  const TimePoint waiting_since = f.clock.at;

  Verdict v = f.places->MakeRoom(1, waiting_since);
  EXPECT_EQ(v.gave_way, 1u);  // "stuck" is told
  f.clock.advance(900ms);
  v = f.places->MakeRoom(1, waiting_since);
  EXPECT_EQ(v.ending, 1u);
  EXPECT_FALSE(v.refuse);
  // It never ends: after its grace it no longer counts, nothing else can
  // give way, and the client has waited long enough.
  f.clock.advance(200ms);
  v = f.places->MakeRoom(1, waiting_since);
  EXPECT_EQ(v.ending, 0u);
  EXPECT_FALSE(v.refuse);  // the client has waited 1.1 s
  f.clock.advance(500ms);
  v = f.places->MakeRoom(1, waiting_since);
  EXPECT_EQ(v.gave_way, 0u);
  EXPECT_TRUE(v.refuse);

  // A client that has just begun to wait is not refused yet.
  v = f.places->MakeRoom(1, f.clock.at - 500ms);
  EXPECT_FALSE(v.refuse);
  EXPECT_EQ(f.told_names(), std::vector<std::string>{"stuck"});
}

// A unit whose request arrived as it was told keeps its place; a later
// stall makes it a candidate again, and shutdown still ends it.
TEST(AdmissionPolicy, AUnitThatDeclinedMayBeChosenAgain) {
  Fixture f(1);
  f.join("keep-alive");
  f.step("keep-alive", {Served(), After(2s)});
  EXPECT_EQ(f.places->MakeRoom(1, f.clock.at).gave_way, 1u);
  f.step("keep-alive", {Into(Phase::kReceivingRequest), Gets(100)});
  f.units.at("keep-alive").Decline();
  EXPECT_FALSE(f.units.at("keep-alive").given_way());
  f.step("keep-alive", {After(1100ms)});
  EXPECT_EQ(f.places->MakeRoom(1, f.clock.at).gave_way, 1u);
  EXPECT_EQ(f.told.back().second, GiveWayClass::kStalled);
  f.units.at("keep-alive").Decline();
  EXPECT_EQ(f.places->EndWaiting(), 1u);
  EXPECT_EQ(f.told.size(), 3u);
}

TEST(AdmissionPolicy, TryJoinDisplacesOnlyAUnitThatMayGiveWay) {
  Fixture f(2);
  f.join("in-call");
  f.step("in-call", {Gets(10), Into(Phase::kInCall)});
  f.join("holder");
  f.step("holder", {Served(), Exempt(), After(10s)});
  EXPECT_FALSE(f.places->TryJoin(Phase::kHandshake, [](GiveWayClass) {}));
  f.step("holder", {[](ConnectionTrack& t, FakeClock&) { t.SetExempt(false); }});
  auto newcomer = f.places->TryJoin(Phase::kHandshake, [](GiveWayClass) {});
  ASSERT_TRUE(newcomer);
  // The displaced unit's place went to the newcomer at once.
  EXPECT_EQ(f.places->occupied(), 2u);
  EXPECT_EQ(f.told_names(), std::vector<std::string>{"holder"});
  f.units.erase("holder");
  EXPECT_EQ(f.places->occupied(), 2u);
  newcomer->Leave();
  EXPECT_EQ(f.places->occupied(), 1u);
}

// Anybody may come without a configured identity, as often as they like:
// such a newcomer takes the place of its likes only, by the usual classes
// and order, and is refused when none may give way; a configured newcomer
// takes the place of either kind.
TEST(AdmissionPolicy, ANewcomerWithoutAConfiguredIdentityDisplacesOnlyItsLikes) {
  constexpr Standing kKey = Standing::kUnidentified;
  Fixture f(2);
  ASSERT_TRUE(f.try_join("configured", Standing::kIdentified));
  f.clock.advance(100ms);
  ASSERT_TRUE(f.try_join("key-1", kKey));
  f.clock.advance(1s);
  // Both are silent; the configured one longer.
  ASSERT_TRUE(f.try_join("key-2", kKey));
  EXPECT_EQ(f.told_names(), std::vector<std::string>{"key-1"});
  f.units.erase("key-1");
  // Nothing it may displace is due: the configured one, silent all along,
  // does not give way for it.
  EXPECT_FALSE(f.try_join("key-3", kKey));
  f.clock.advance(1s);
  ASSERT_TRUE(f.try_join("key-4", kKey));
  EXPECT_EQ(f.told_names(), (std::vector<std::string>{"key-1", "key-2"}));
  f.units.erase("key-2");
  f.clock.advance(1s);
  // Both silent again: the configured one is the longest so.
  ASSERT_TRUE(f.try_join("mapped", Standing::kIdentified));
  EXPECT_EQ(f.told_names(), (std::vector<std::string>{"key-1", "key-2", "configured"}));
  f.units.erase("configured");
  f.clock.advance(1s);
  ASSERT_TRUE(f.try_join("mapped-2", Standing::kIdentified));
  EXPECT_EQ(f.told_names(), (std::vector<std::string>{"key-1", "key-2", "configured", "key-4"}));
  for (const auto& [name, why] : f.told) EXPECT_EQ(why, GiveWayClass::kSilent) << name;

  // Such a newcomer cannot wait for the configured unit beside, a moment
  // from its grace's end, to come due, nor would it be its to take: an idle
  // unit of its likes gives way.
  Fixture g(2);
  ASSERT_TRUE(g.try_join("key-idle", kKey));
  g.step("key-idle", {Served(), After(2s)});
  ASSERT_TRUE(g.try_join("configured", Standing::kIdentified));
  ASSERT_TRUE(g.try_join("key", kKey));
  ASSERT_EQ(g.told.size(), 1u);
  EXPECT_EQ(g.told[0], (std::pair<std::string, GiveWayClass>{"key-idle", GiveWayClass::kIdle}));
}

// At shutdown a unit ends when it only waits on its peer: idle, silent,
// stalled, or moving a request while its peer leaves the answers before
// unread.
TEST(AdmissionPolicy, ShutdownEndsOnlyUnitsWaitingOnTheirPeer) {
  Fixture f(8);
  f.join("idle");
  f.step("idle", {Served(), Exempt()});
  f.join("not-reading");
  f.step("not-reading", {Served(), Into(Phase::kSendingAnswer)});
  f.join("silent");
  f.join("call");
  f.step("call", {Gets(10), Into(Phase::kInCall)});
  f.join("reading");
  f.step("reading", {Served(), Into(Phase::kSendingAnswer)});
  // Next requests moving from peers that may owe acknowledgements of the
  // answers before, as the transport reports them when asked: one has
  // acknowledged nothing since its answers went out, one did a moment ago.
  std::map<std::string, std::optional<TimePoint>> owed;
  for (const std::string name : {"pipelining, unread", "pipelining, read"}) {
    f.join(name, Phase::kAwaitingRequest, std::nullopt,
           [&owed, name](ConnectionTrack& t) { t.SetUnacknowledgedSince(owed[name]); });
    f.step(name, {Served(), Into(Phase::kReceivingRequest)});
  }
  f.clock.advance(1100ms);
  f.step("reading", {Sends(8192)});
  f.step("pipelining, unread", {Gets(8192)});
  f.step("pipelining, read", {Gets(8192)});
  owed["pipelining, unread"] = f.clock.at - 1100ms;
  owed["pipelining, read"] = f.clock.at - 20ms;
  EXPECT_EQ(f.places->EndWaiting(), 4u);
  std::vector<std::string> names = f.told_names();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"idle", "not-reading", "pipelining, unread", "silent"}));
  // An answer still moving ends once it stalls, on a later call; the reader
  // whose request moves on keeps its grace.
  f.clock.advance(1100ms);
  f.step("pipelining, read", {Gets(8192)});
  owed["pipelining, read"] = f.clock.at - 20ms;
  EXPECT_EQ(f.places->EndWaiting(), 1u);
  EXPECT_EQ(f.told.back().first, "reading");
}

// Reports and clock readings race: a report stamped after the reading the
// policy judges by counts as no time at all, never as an age of 2^64.
TEST(AdmissionPolicy, AReportNewerThanTheClockReadingCountsAsZero) {
  const Rules rules;
  FakeClock clock;
  ConnectionTrack track(Phase::kAwaitingRequest, clock.at);
  track.Enter(Phase::kReceivingRequest, clock.at + 5s);
  track.Enter(Phase::kSendingAnswer, clock.at + 5s);
  track.Enter(Phase::kAwaitingRequest, clock.at + 5s);
  EXPECT_EQ(Elapsed(clock.at, clock.at + 5s), Duration::zero());
  EXPECT_EQ(ClassAt(track, rules, clock.at), std::nullopt);

  Fixture f(1);
  f.join("idle");
  f.step("idle", {Served()});
  f.units.at("idle").track().Enter(Phase::kAwaitingRequest, f.clock.at);
  f.units.at("idle").track().Enter(Phase::kReceivingRequest, f.clock.at + 1s);
  EXPECT_EQ(f.places->MakeRoom(1, f.clock.at).gave_way, 0u);
}

TEST(AdmissionPolicy, ARefreshReportsWhatOnlyTheTransportSees) {
  Fixture f(1);
  bool unread = true;
  f.units["reader"] = f.places->Join(
      Phase::kAwaitingRequest, [&](GiveWayClass why) { f.told.push_back({"reader", why}); },
      [&](ConnectionTrack& t) { t.SetBuffered(unread); });
  f.step("reader", {Into(Phase::kReceivingRequest), Gets(10), After(5s)});
  EXPECT_EQ(f.places->MakeRoom(1, f.clock.at).gave_way, 0u);
  unread = false;
  EXPECT_EQ(f.places->MakeRoom(1, f.clock.at).gave_way, 1u);
}

// Rows where the header's promises and the code once parted, each as the
// header now has it.
TEST(AdmissionPolicy, RowsWhereHeaderAndCodeOnceParted) {
  struct Row {
    std::string name;
    std::function<void()> check;
  };
  const std::vector<Row> rows = {
      {"a first flight that keeps moving spares idle units only while it could come due in the wait",
       [] {
         Fixture f(2);
         f.join("idle");
         f.step("idle", {Served(), After(2s)});
         f.join("first-flight", Phase::kHandshake);
         // 4 KiB every 200 ms, the server silent: a mark each time.
         f.step("first-flight", {Drip(kIn, 4096, 200ms, 10)});
         const Verdict fresh = f.places->MakeRoom(1, f.clock.at);
         EXPECT_EQ(fresh.gave_way, 0u);
         EXPECT_FALSE(fresh.refuse);
         // The client's wait ends before the first flight could come due:
         // the idle unit gives way rather than the client be refused.
         const Verdict late = f.places->MakeRoom(1, f.clock.at - 1400ms);
         EXPECT_EQ(late.gave_way, 1u);
         EXPECT_EQ(f.told,
                   (std::vector<std::pair<std::string, GiveWayClass>>{{"idle", GiveWayClass::kIdle}}));
         // A newcomer that cannot wait has no wait to come due in.
         Fixture g(2);
         g.join("idle");
         g.step("idle", {Served(), After(2s)});
         g.join("first-flight", Phase::kHandshake);
         g.step("first-flight", {Drip(kIn, 4096, 200ms, 10)});
         EXPECT_TRUE(g.try_join("newcomer", Standing::kIdentified));
         EXPECT_EQ(g.told_names(), std::vector<std::string>{"idle"});
       }},
      {"a unit displaced by TryJoin cannot decline: it stays told and uncounted",
       [] {
         Fixture f(1);
         f.join("victim");
         f.step("victim", {Served(), After(2s)});
         ASSERT_TRUE(f.try_join("newcomer", Standing::kIdentified));
         f.units.at("victim").Decline();
         EXPECT_TRUE(f.units.at("victim").given_way());
         EXPECT_EQ(f.places->occupied(), 1u);
         f.units.erase("victim");
         EXPECT_EQ(f.places->occupied(), 1u);
         EXPECT_FALSE(f.units.at("newcomer").given_way());
       }},
      {"shutdown serves a pipelined request that arrived, then ends the unit once it waits again",
       [] {
         Fixture f(2);
         bool unread = true;
         f.join("pipelined", Phase::kAwaitingRequest, std::nullopt, [&unread](ConnectionTrack& t) {
           t.SetBuffered(unread && t.phase() == Phase::kAwaitingRequest);
         });
         f.step("pipelined", {Served()});
         EXPECT_EQ(f.places->EndWaiting(), 0u);
         unread = false;
         EXPECT_EQ(f.places->EndWaiting(), 1u);
         EXPECT_EQ(f.told_names(), std::vector<std::string>{"pipelined"});
       }},
      {"a mark on entering another peer-waiting phase, none on a turn to the server's work and back",
       [] {
         FakeClock clock;
         const TimePoint start = clock.at;
         ConnectionTrack track(Phase::kAwaitingRequest, start);
         track.Enter(Phase::kReceivingRequest, start);
         track.Moved(kIn, 10, start + 100ms);
         track.Enter(Phase::kInCall, start + 200ms);
         track.Enter(Phase::kReceivingRequest, start + 300ms);
         EXPECT_EQ(track.last_progress(), start);
         track.Enter(Phase::kSendingAnswer, start + 400ms);
         EXPECT_EQ(track.last_progress(), start + 400ms);
         // A request's beginning is a new wait, not a mark.
         track.Enter(Phase::kAwaitingRequest, start + 500ms);
         EXPECT_EQ(track.last_progress(), start + 500ms);
         track.Enter(Phase::kReceivingRequest, start + 600ms);
         EXPECT_EQ(track.last_progress(), start + 500ms);
         EXPECT_EQ(track.wait_since(), start + 600ms);
         track.Enter(Phase::kInCall, start + 700ms);
         track.Enter(Phase::kReceivingRequest, start + 800ms);
         EXPECT_EQ(track.wait_since(), start + 600ms);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.check();
  }
}

}  // namespace
}  // namespace tazu_rpc::admission
