// Each source address's share of a set of places: what counts as one
// address, and a share's set judging only its own address's units.
#include "tazu_rpc/admission/address_share.h"

#include <gtest/gtest.h>

#include "tazu_rpc/admission/share_line.h"
#include "tazu_rpc/admission/share_step.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tazu_rpc::admission {
namespace {

using namespace std::chrono_literals;

net::IpAddress Ip(const char* text) { return *net::IpAddress::Parse(text); }

TEST(AddressShare, AnAddressIsAnIpv4AddressOrAnIpv6Slash64) {
  struct Row {
    const char* a;
    const char* b;
    bool same;
  };
  const Row rows[] = {
      {"192.0.2.1", "192.0.2.1", true},
      {"192.0.2.1", "192.0.2.2", false},
      {"::ffff:192.0.2.1", "192.0.2.1", true},
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
      // An IPv4 address is not the IPv6 prefix that begins with its bytes.
      {"192.0.2.1", "c000:201::", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.a) + " " + row.b);
    EXPECT_EQ(AddressShares::SourceOf(Ip(row.a)) == AddressShares::SourceOf(Ip(row.b)), row.same);
  }
}

TEST(AddressShare, AShareIsAQuarterOfTheBoundAndLivesWhileItsPlacesDo) {
  EXPECT_EQ(AddressShareOf(16), 4u);
  EXPECT_EQ(AddressShareOf(3), 1u);
  EXPECT_EQ(AddressShareOf(1024), 256u);
  TimePoint at(1000s);
  AddressShares shares(16, {}, [&] { return at; });
  auto set = Places::New({.bound = 16, .rules = {}, .now = [&] { return at; }});
  std::vector<Place> held;
  for (int i = 0; i < 4; ++i) {
    std::shared_ptr<Places> share = shares.For(Ip("192.0.2.1"));
    EXPECT_EQ(share->bound(), 4u);
    EXPECT_FALSE(share->full());
    held.push_back(set->Join(Phase::kAwaitingRequest, [](GiveWayClass) {}));
    held.push_back(share->JoinAlongside(held.back(), [](GiveWayClass) {}));
  }
  EXPECT_TRUE(shares.For(Ip("192.0.2.1"))->full());
  EXPECT_FALSE(shares.For(Ip("192.0.2.2"))->full());
  EXPECT_EQ(shares.addresses(), 1u);
  held.clear();
  EXPECT_EQ(shares.addresses(), 0u);
}

// At its share, an address's newcomer makes room among its own units only,
// judged on the track they share with the set; the set itself has room for
// everybody else.
TEST(AddressShare, AFullShareMakesRoomAmongItsOwnUnitsOnly) {
  TimePoint at(1000s);
  const Now now = [&] { return at; };
  AddressShares shares(8, {}, now);
  auto set = Places::New({.bound = 8, .rules = {}, .now = now});
  struct Unit {
    Place place;
    Place share;
    std::optional<GiveWayClass> told;
  };
  std::vector<std::unique_ptr<Unit>> units;
  auto join = [&](const char* address) {
    auto unit = std::make_unique<Unit>();
    Unit* raw = unit.get();
    unit->place = set->Join(Phase::kAwaitingRequest, [raw](GiveWayClass why) { raw->told = why; });
    unit->share = shares.For(Ip(address))->JoinAlongside(unit->place, [raw](GiveWayClass why) {
      raw->told = why;
    });
    units.push_back(std::move(unit));
    return raw;
  };
  Unit* elsewhere = join("198.51.100.7");  // silent too, and older
  at += 1s;
  Unit* first = join("192.0.2.1");
  at += 100ms;
  Unit* second = join("192.0.2.1");
  // The second progresses: a request arriving at a steady pace.
  second->place.track().Moved(Direction::kFromPeer, 100, at);
  second->place.track().Enter(Phase::kReceivingRequest, at);
  std::shared_ptr<Places> share = shares.For(Ip("192.0.2.1"));
  ASSERT_TRUE(share->full());
  EXPECT_FALSE(set->full());
  at += 500ms;
  const Verdict verdict = share->MakeRoom(1, at);
  EXPECT_EQ(verdict.gave_way, 1u);
  EXPECT_EQ(first->told, GiveWayClass::kSilent);
  EXPECT_FALSE(second->told);
  EXPECT_FALSE(elsewhere->told);
  // Nothing of its own may give way next: its newcomer is refused in time.
  at += 2s;
  second->place.track().Moved(Direction::kFromPeer, 4096, at);
  first->share.Leave();
  first->place.Leave();
  Unit* third = join("192.0.2.1");
  third->place.track().Moved(Direction::kFromPeer, 4096, at);
  third->place.track().Enter(Phase::kReceivingRequest, at);
  at += 100ms;
  EXPECT_TRUE(share->MakeRoom(1, at - 2s).refuse);
  EXPECT_FALSE(second->told);
  EXPECT_FALSE(third->told);
}

// Transports that cannot hold a newcomer waiting (peer-to-peer connections
// and streams) take a place in its address's share at once, or none: the
// place of one of that address's own units that may give way now, never a
// unit of another address, one in a call (a connection waiting on the
// server for its place in the set) or one that progresses.
TEST(AddressShare, AtItsShareANewcomerTakesOnlyAPlaceItsOwnAddressGivesUpAtOnce) {
  using Story = std::function<void(ConnectionTrack&, TimePoint&)>;
  // A request arriving: its last progress mark is now.
  const Story progressing = [](ConnectionTrack& t, TimePoint& at) {
    t.Enter(Phase::kReceivingRequest, at);
    t.Moved(Direction::kFromPeer, 4096, at);
  };
  const Story silent = [](ConnectionTrack&, TimePoint&) {};
  const Story waiting_on_server = [](ConnectionTrack& t, TimePoint& at) {
    t.Enter(Phase::kInCall, at);
  };
  const Story idle = [](ConnectionTrack& t, TimePoint& at) {
    t.Enter(Phase::kReceivingRequest, at);
    t.Moved(Direction::kFromPeer, 200, at);
    t.Enter(Phase::kInCall, at);
    t.Enter(Phase::kSendingAnswer, at);
    t.Moved(Direction::kToPeer, 300, at);
    t.Enter(Phase::kAwaitingRequest, at);
    at += 1500ms;
  };
  struct Row {
    const char* name;
    Story first;
    Story second;
    // Which of the address's two units gives way (0: none, no place).
    int gives_way;
  };
  const Row rows[] = {
      {"both progress", progressing, progressing, 0},
      {"a silent one", progressing, silent, 2},
      {"both wait on the server", waiting_on_server, waiting_on_server, 0},
      {"an idle one past its grace", idle, progressing, 1},
      {"silent, and one waiting on the server", waiting_on_server, silent, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TimePoint at(1000s);
    const Now now = [&] { return at; };
    AddressShares shares(8, {}, now);
    auto set = Places::New({.bound = 8, .rules = {}, .now = now});
    std::vector<int> told;
    auto hook = [&told](int who) { return [&told, who](GiveWayClass) { told.push_back(who); }; };
    // Silent, older than all, and from elsewhere.
    Place elsewhere = set->Join(Phase::kAwaitingRequest, hook(9));
    Place elsewhere_share = shares.For(Ip("198.51.100.7"))->JoinAlongside(elsewhere, hook(9));
    at += 1s;
    std::shared_ptr<Places> share = shares.For(Ip("192.0.2.1"));
    std::optional<Place> first =
        share->TryJoin(Phase::kAwaitingRequest, hook(1), {}, Standing::kUnidentified);
    std::optional<Place> second =
        share->TryJoin(Phase::kAwaitingRequest, hook(2), {}, Standing::kUnidentified);
    ASSERT_TRUE(first && second);
    Place first_in_set = set->JoinAlongside(*first, hook(1));
    Place second_in_set = set->JoinAlongside(*second, hook(2));
    // Past every grace, then each story, told up to now.
    at += 2s;
    row.first(first->track(), at);
    row.second(second->track(), at);
    ASSERT_TRUE(share->full());
    std::optional<Place> newcomer =
        share->TryJoin(Phase::kAwaitingRequest, hook(3), {}, Standing::kUnidentified);
    EXPECT_EQ(newcomer.has_value(), row.gives_way != 0);
    EXPECT_EQ(told, row.gives_way == 0 ? std::vector<int>{} : std::vector<int>{row.gives_way});
    // The set itself had room for it all along.
    EXPECT_FALSE(set->full());
  }
}

// Each kind of caller a share of its own: an address, and an identity by
// the mechanism that vouched for it and its principal there. The same
// principal from another mechanism is another caller.
TEST(AddressShare, EachAddressAndEachIdentityHasAShareOfItsOwn) {
  TimePoint at(1000s);
  AddressShares shares(16, {}, [&] { return at; });
  const std::shared_ptr<Places> token = shares.ForIdentity("token", "alice");
  EXPECT_EQ(token->bound(), 4u);
  const struct {
    const char* name;
    std::shared_ptr<Places> other;
    bool same;
  } rows[] = {
      {"the same principal of the same mechanism", shares.ForIdentity("token", "alice"), true},
      {"another principal", shares.ForIdentity("token", "bob"), false},
      {"the same principal of a certificate", shares.ForIdentity("spiffe", "alice"), false},
      {"a peer key", shares.ForIdentity("peer key", "alice"), false},
      {"a domain and principal that run together", shares.ForIdentity("tokena", "lice"), false},
      {"an address", shares.For(Ip("192.0.2.1")), false},
  };
  for (const auto& row : rows) EXPECT_EQ(row.other == token, row.same) << row.name;
  EXPECT_EQ(shares.identities(), 5u);
  EXPECT_EQ(shares.addresses(), 1u);
}

// A unit whose caller became known moves to that caller's share: a free
// place, else one whose unit gives way at once, else it waits, and is
// refused once it has waited refuse_after.
TEST(AddressShare, TheShareStepTakesAFreeOrGivenUpPlaceOrRefusesInTime) {
  TimePoint at(1000s);
  auto set = Places::New({.bound = 16, .rules = {}, .now = [&] { return at; }});
  AddressShares shares(4, {}, [&] { return at; });  // a share of one
  const std::shared_ptr<Places> share = shares.ForIdentity("token", "alice");
  const auto hook = [] { return Places::GiveWay([](GiveWayClass) {}); };
  Place first = set->Join(Phase::kAwaitingRequest, [](GiveWayClass) {});
  ShareTurn joined = TryShare(*share, first, hook, {}, at);
  ASSERT_TRUE(joined.place);
  // Its unit is in a call: the next waits, then is refused.
  first.track().Enter(Phase::kInCall, at);
  Place second = set->Join(Phase::kAwaitingRequest, [](GiveWayClass) {});
  const TimePoint since = at;
  ShareTurn waiting = TryShare(*share, second, hook, {}, since);
  EXPECT_FALSE(waiting.place);
  EXPECT_FALSE(waiting.refused);
  at += Shedding{}.refuse_after;
  ShareTurn refused = TryShare(*share, second, hook, {}, since);
  EXPECT_FALSE(refused.place);
  EXPECT_TRUE(refused.refused);
  // Once it awaits a request silent, it gives way at once.
  first.track().Enter(Phase::kAwaitingRequest, at);
  at += 1s;
  Place third = set->Join(Phase::kAwaitingRequest, [](GiveWayClass) {});
  ShareTurn displaced = TryShare(*share, third, hook, {}, at);
  EXPECT_TRUE(displaced.place);
  EXPECT_TRUE(joined.place->given_way());
}

// The line of clients accepted while their share was taken: its verdicts,
// one client kind (an int) standing for a listener's sockets.
TEST(AddressShare, TheShareLineServesInOrderAndRefusesEachAfterItsOwnWait) {
  TimePoint at(1000s);
  auto bound = Places::New({.bound = 3, .rules = {}, .now = [&] { return at; }});
  AddressShares shares(4, {}, [&] { return at; });  // shares of one
  const std::shared_ptr<Places> a = shares.For(Ip("192.0.2.1"));
  std::vector<Place> held;
  // Address a holds its share with a unit that moves (spared).
  held.push_back(bound->Join(Phase::kAwaitingRequest, [](GiveWayClass) {}));
  held.push_back(a->JoinAlongside(held.back(), [](GiveWayClass) {}));
  held.back().track().Enter(Phase::kInCall, at);
  ShareLine<int> line;
  const auto ready = [](const int& client) { return client >= 100; };
  std::vector<int> started, refused;
  const auto start = [&](int client, std::shared_ptr<Places>) { started.push_back(client); };
  const auto refuse = [&](int client) { refused.push_back(client); };

  const TimePoint t0 = at;
  EXPECT_EQ(line.Push({.client = 1, .share = a, .since = at}, false, ready), std::nullopt);
  at = t0 + 500ms;
  EXPECT_EQ(line.Push({.client = 2, .share = a, .since = at}, false, ready), std::nullopt);
  // Full: a newcomer that has not sent its first flight whole is refused;
  // one that has takes the place of the oldest that has not.
  EXPECT_EQ(line.Push({.client = 3, .share = a, .since = at}, true, ready), std::optional(3));
  at = t0 + 1s;
  EXPECT_EQ(line.Push({.client = 100, .share = a, .since = at}, true, ready), std::optional(1));
  EXPECT_EQ(line.size(), 2u);
  // The first of the share speaks for all, and is refused once its own
  // wait is over; the next waits its own time.
  at = t0 + 1500ms;
  EXPECT_EQ(line.Pass(*bound, start, refuse), 0u);
  at = t0 + 2s;
  EXPECT_EQ(line.Pass(*bound, start, refuse), 1u);
  EXPECT_EQ(refused, (std::vector<int>{2}));
  // Its share frees while the bound is full: it waits for the bound,
  // counted among the clients the bound makes room for, and is refused
  // once its own wait is over.
  held.clear();
  for (int i = 0; i < 3; ++i) held.push_back(bound->Join(Phase::kInCall, [](GiveWayClass) {}));
  const auto for_bound = line.WaitingForBound();
  ASSERT_TRUE(for_bound);
  EXPECT_EQ(for_bound->first, 1u);
  EXPECT_EQ(for_bound->second, t0 + 1s);
  EXPECT_EQ(line.Pass(*bound, start, refuse), 0u);
  at = t0 + 2500ms;
  EXPECT_EQ(line.Pass(*bound, start, refuse), 1u);
  EXPECT_EQ(refused, (std::vector<int>{2, 100}));
  EXPECT_TRUE(started.empty());
  EXPECT_TRUE(line.empty());
  // With room in both, a client is started at once.
  held.pop_back();
  (void)line.Push({.client = 7, .share = a, .since = at}, false, ready);
  EXPECT_EQ(line.Pass(*bound, start, refuse), 0u);
  EXPECT_EQ(started, (std::vector<int>{7}));
}

}  // namespace
}  // namespace tazu_rpc::admission
