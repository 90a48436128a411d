/*
 * Exercises endpoints end to end over real UDP sockets on the local machine, with server and
 * client in one process. The usual path is to bind both, establish a connection pair, open a
 * stream on the client, accept it on the server and compare the bytes or errors that come out.
 * Helpers such as Wait turn completion callbacks into blocking results, so work that needs both
 * sides at once puts one of them on another thread. A relay between the sockets adds loss or
 * replays where a test needs them.
 */
#include <gtest/gtest.h>

#include <mutex>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "lossy_relay.h"
#include "quic_test_support.h"

namespace quic {
namespace {

using namespace quic::testing;

TEST(Endpoint, HandshakeProvesBothIdsAndCarriesStreamsBothWays) {
  auto server = Bind(Builder());
  auto client = Bind(Builder());
  // Both handles are checked before use, since the id and ALPN comparisons below read from them.
  auto [c, s] = Establish(*client, *server);
  ASSERT_TRUE(c && s);
  EXPECT_EQ(c.remote_id(), server->id());
  EXPECT_EQ(s.remote_id(), client->id());
  EXPECT_EQ(c.alpn(), kAlpn);

  // Request and answer differ in length and pattern argument, so bytes delivered in the wrong
  // direction can't compare equal. The request is finished before the server accepts the stream,
  // so its data and end must be kept until then.
  auto request = Pattern(100'000, 1);
  auto cs = Open(c);
  ASSERT_TRUE(cs) << cs.error().message();
  ASSERT_TRUE(WriteAll(cs->send, request));
  ASSERT_TRUE(cs->send.finish());

  auto ss = Accept(s);
  ASSERT_TRUE(ss) << ss.error().message();
  auto got = ReadToEnd(ss->recv);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, request);
  auto answer = Pattern(300'000, 2);
  ASSERT_TRUE(WriteAll(ss->send, answer));
  ASSERT_TRUE(ss->send.finish());

  auto back = ReadToEnd(cs->recv);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, answer);
}

}  // namespace
}  // namespace quic

namespace quic {
namespace {

using namespace quic::testing;

TEST(Endpoint, DefaultBindCoversBothFamiliesAndListsInterfaceAddresses) {
  auto e = EndpointBuilder().public_preset().alpns({kAlpn}).relay_mode(RelayMode::kDisabled).bind();
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ((*e)->relay_mode(), RelayMode::kDisabled);
  auto bound = (*e)->bound_addresses();
  ASSERT_FALSE(bound.empty());
  // The wildcard address shows where the socket listens, but nobody can dial it. The nonzero port
  // shows that the system has assigned a real one.
  EXPECT_TRUE(bound[0].is_ipv4() && bound[0].is_unspecified() && bound[0].port() != 0);
  auto addr = (*e)->addr();
  EXPECT_EQ(addr.id, (*e)->id());
  EXPECT_TRUE(std::is_sorted(addr.direct_addresses.begin(), addr.direct_addresses.end()));
  // addr() must replace the wildcard with concrete addresses on the same port; loopback is the one
  // entry that can be predicted on the test machine.
  EXPECT_NE(std::find(addr.direct_addresses.begin(), addr.direct_addresses.end(),
                      SocketAddress::Ipv4Loopback(bound[0].port())),
            addr.direct_addresses.end());
  for (const auto& a : addr.direct_addresses) EXPECT_FALSE(a.is_unspecified()) << a.ToString();
}

TEST(Endpoint, RefusesAForeignAlpnAndAServerThatIsNotTheDialledId) {
  auto server = Bind(Builder());
  auto client = Bind(Builder({"other/1"}));
  // Connect blocks until the handshake ends, so the server's side has to run on its own thread. It
  // must see a failure as well, not a connection.
  std::thread accept([&] {
    auto conn = AcceptOne(*server);
    EXPECT_FALSE(conn);
  });
  auto conn = Connect(*client, *server, "other/1");
  accept.join();
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().kind(), ErrorKind::kHandshake) << conn.error().message();

  auto impostor = Bind(Builder());
  // Pairs the id of a freshly generated key with the address of a live endpoint. The dial reaches
  // a working server whose certificate holds another key, so the client's comparison with the
  // expected id fails.
  EndpointAddr wrong{SecretKey::Generate().public_key(), impostor->addr().direct_addresses};
  std::thread accept2([&] { EXPECT_FALSE(AcceptOne(*impostor)); });
  auto refused = Wait<Connection>([&](auto done) { client->connect(wrong, kAlpn, std::move(done)); });
  accept2.join();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::kHandshake);
}

TEST(Endpoint, DataIntactBothWaysThroughALossyRelayPastTheWindows) {
  auto server = Bind(Builder());
  auto client = Bind(Builder());
  // The client dials the relay's address but asks for the server's id. That still connects,
  // because identity comes from the certificate key and not from the address.
  LossyRelay relay(server->bound_addresses()[0].port(), {});
  std::optional<Result<Connection>> accepted;
  std::thread accept([&] { accepted = AcceptOne(*server); });
  auto c = Wait<Connection>([&](auto done) {
    client->connect(EndpointAddr{server->id(), {relay.address()}}, kAlpn, std::move(done));
  });
  accept.join();
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE(*accepted) << accepted->error().message();
  Connection s = **accepted;

  // 3 MiB each way is more than the 2 MiB receive window, so neither transfer can finish unless
  // the reader's progress renews the sender's credit while lost packets are being repaired.
  const auto up = Pattern(3 * 1024 * 1024, 3), down = Pattern(3 * 1024 * 1024, 4);
  auto cs = Open(*c);
  ASSERT_TRUE(cs);
  // Each direction is written from its own thread. Writing all of it on the test thread would
  // block once credit ran out, before the reads below had started.
  std::thread client_writer([&] {
    EXPECT_TRUE(WriteAll(cs->send, up));
    EXPECT_TRUE(cs->send.finish());
  });
  auto ss = Accept(s);
  ASSERT_TRUE(ss);
  std::thread server_writer([&] {
    EXPECT_TRUE(WriteAll(ss->send, down));
    EXPECT_TRUE(ss->send.finish());
  });
  auto got_up = ReadToEnd(ss->recv);
  auto got_down = ReadToEnd(cs->recv);
  client_writer.join();
  server_writer.join();
  ASSERT_TRUE(got_up && got_down);
  // Compared through EXPECT_TRUE so that a mismatch doesn't print megabytes of bytes.
  EXPECT_TRUE(*got_up == up);
  EXPECT_TRUE(*got_down == down);
  // Without a real drop the transfers would pass and say nothing about recovery from loss.
  EXPECT_GT(relay.dropped(), 0u);
}

TEST(Endpoint, WritesTakeWhatTheBufferHoldsAndCreditFollowsTheReader) {
  auto server = Bind(Builder());
  auto client = Bind(Builder());
  auto [c, s] = Establish(*client, *server);
  auto cs = Open(c);
  ASSERT_TRUE(cs);
  const auto big = Pattern(8 * 1024 * 1024);
  // One write takes part of a buffer larger than the send buffer.
  auto first = WriteSome(cs->send, big);
  ASSERT_TRUE(first);
  EXPECT_GT(*first, 0u);
  EXPECT_LT(*first, big.size());

  // While nobody reads, the peer's credit runs out and writes stall: the
  // sender never gets further than the receive window plus its own buffer.
  size_t taken = *first;
  // Each round offers the untaken rest and allows 300 ms. If the write is still pending and the
  // cancel succeeds, the writer is stalled and the loop ends. If the cancel fails, the completion
  // won the race, so its count must be collected and added or taken would fall behind the stream.
  for (;;) {
    // The callback shares ownership of the promise, so a completion never refers to a local of a
    // finished round.
    auto pending = std::make_shared<std::promise<Result<size_t>>>();
    auto f = pending->get_future();
    Operation op = cs->send.write(std::span(big).subspan(taken),
                                  [p = pending](Result<size_t> r) { p->set_value(std::move(r)); });
    if (f.wait_for(std::chrono::milliseconds(300)) != std::future_status::ready && op.cancel())
      break;
    auto n = f.get();  // completed (or completing while we cancelled)
    ASSERT_TRUE(n);
    taken += *n;
    ASSERT_LT(taken, big.size()) << "the writer was never held back";
  }
  // The bound is 3,145,728 bytes, well short of the 8 MiB offered, so passing it would mean that
  // flow control let the sender run ahead of a reader that hasn't started.
  EXPECT_LE(taken, 2 * 1024 * 1024 + 1024 * 1024u);  // receive window + send buffer
  // The peer owes acknowledgements of what its reader has left it no room
  // for, and its debt is seen from this thread.
  const std::shared_ptr<const SendWatch> watch = cs->send.watch();
  // The watch is kept as a shared pointer and read from the test thread here and again after the
  // transfer, without going through the stream.
  ASSERT_NE(watch, nullptr);
  EXPECT_TRUE(watch->unacknowledged_for().has_value());

  auto ss = Accept(s);
  ASSERT_TRUE(ss);
  std::thread writer([&] {
    EXPECT_TRUE(WriteAll(cs->send, std::span(big).subspan(taken)));  // the cancelled write took nothing
    EXPECT_TRUE(cs->send.finish());
  });
  auto all = ReadToEnd(ss->recv);
  writer.join();
  ASSERT_TRUE(all);
  EXPECT_TRUE(*all == big);
  // Read to the end, all of it is acknowledged (the last acknowledgement
  // may still be on its way): nothing is owed.
  const auto settled_by = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Polls because the last acknowledgement arrives on its own time. The 20 seconds only limit a
  // failing run; the expectation after the loop decides.
  while (watch->unacknowledged_for() && std::chrono::steady_clock::now() < settled_by)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(watch->unacknowledged_for().has_value());

  // A cancelled read consumes nothing: the next read starts where it would have.
  auto second = Open(c);
  ASSERT_TRUE(second);
  ASSERT_TRUE(WriteAll(second->send, Pattern(1)));
  auto peer = Accept(s);
  ASSERT_TRUE(peer);
  std::vector<uint8_t> one(1);
  // Takes the single byte sent so far, which leaves the next read nothing to complete with.
  ASSERT_TRUE(ReadSome(peer->recv, one));
  std::vector<uint8_t> scratch(16);
  Operation idle =
      peer->recv.read(scratch, [](Result<size_t>) { ADD_FAILURE() << "a cancelled read completed"; });
  EXPECT_TRUE(idle.cancel());  // nothing can arrive: the writer is idle
  const std::vector<uint8_t> abc = {'a', 'b', 'c'};
  ASSERT_TRUE(WriteAll(second->send, abc));
  ASSERT_TRUE(second->send.finish());
  auto rest = ReadToEnd(peer->recv);
  ASSERT_TRUE(rest);
  // Had the cancelled read kept its claim on arriving data, some or all of the three bytes would
  // be missing here.
  EXPECT_EQ(*rest, abc);
}

TEST(Endpoint, StreamEndCodesReachThePeer) {
  auto server = Bind(Builder());
  auto client = Bind(Builder());
  auto [c, s] = Establish(*client, *server);
  auto cs = Open(c);
  ASSERT_TRUE(cs);
  ASSERT_TRUE(WriteAll(cs->send, Pattern(10)));
  auto ss = Accept(s);
  ASSERT_TRUE(ss);
  std::vector<uint8_t> buf(10);
  // The client's ten bytes are consumed first, so the stream is known to work before it is ended.
  ASSERT_TRUE(ReadSome(ss->recv, buf));
  // The two halves end separately: reset aborts what the server sends and surfaces as the client's
  // read error with code 5, while stop asks the client to cease sending and surfaces in its
  // writes.
  ASSERT_TRUE(ss->send.reset(5));
  ASSERT_TRUE(ss->recv.stop(6));
  auto read = ReadSome(cs->recv, buf);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), ErrorKind::kReset);
  EXPECT_EQ(read.error().code(), 5u);
  Result<size_t> wrote = size_t{0};
  // The stop request arrives asynchronously, so early writes may still succeed. A thousand writes
  // of at most 10 bytes make 10,000 bytes, far below the window, so the loop isn't held back by
  // flow control. The success value above lets the first round run.
  for (int i = 0; i < 1000 && wrote; ++i) wrote = WriteSome(cs->send, buf);
  ASSERT_FALSE(wrote);
  EXPECT_EQ(wrote.error().kind(), ErrorKind::kStopped) << wrote.error().message();
  // This side's own ends.
  EXPECT_FALSE(ss->send.finish());
  EXPECT_FALSE(ss->send.flush());
  EXPECT_EQ(ReadSome(ss->recv, buf).error().kind(), ErrorKind::kClosedStream);
}

TEST(Endpoint, CloseCodeAndReasonAndTheDropOfTheLastHandle) {
  auto server = Bind(Builder());
  auto client = Bind(Builder());
  {
    auto [c, s] = Establish(*client, *server);
    s.close(42, "maintenance");
    // Accepting a stream serves as a blocking probe: no stream will come, so it returns when the
    // close arrives and carries its error.
    auto r = Accept(c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::kApplicationClosed);
    EXPECT_EQ(r.error().code(), 42u);
    EXPECT_EQ(r.error().reason(), "maintenance");
    ASSERT_TRUE(c.close_reason());
    EXPECT_EQ(c.close_reason()->code(), 42u);
    // The closing side sees its own close as a different kind from the one its peer sees.
    auto local = Accept(s);
    ASSERT_FALSE(local);
    EXPECT_EQ(local.error().kind(), ErrorKind::kLocallyClosed);
  }
  // Declared outside the block so that the client's handle outlives the pair. When the pair goes,
  // the server's last reference goes with it, and that destruction closes the connection with code
  // 0.
  Connection c;
  {
    auto pair = Establish(*client, *server);
    c = pair.client;
  }  // the server's last handle is gone
  auto r = Accept(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::kApplicationClosed);
  EXPECT_EQ(r.error().code(), 0u);
  EXPECT_EQ(r.error().reason(), "");
}

TEST(Endpoint, AnAnswerFinishedJustBeforeTheCloseArrivesWhole) {
  auto server = Bind(Builder());
  auto client = Bind(Builder());
  auto [c, s] = Establish(*client, *server);
  auto request = Open(c);
  ASSERT_TRUE(request);
  ASSERT_TRUE(WriteAll(request->send, Pattern(1)));
  auto accepted = Accept(s);
  ASSERT_TRUE(accepted);
  // Within the first flight's congestion window: all of it can leave before
  // the close.
  const auto answer = Pattern(4'000, 3);
  ASSERT_TRUE(WriteAll(accepted->send, answer));
  ASSERT_TRUE(accepted->send.finish());
  // Nothing waits between finish and close, so the answer may still be queued. The close must let
  // it out first, and the client must be able to read it to the end instead of getting the close
  // error.
  s.close(0, "done");
  auto got = ReadToEnd(request->recv);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, answer);
}

// The peer's stream credit: as many at once as the server grants, and one
// more only once a stream has ended here and both of its halves are
// dropped. The peer's extra stream waits in its own stack meanwhile.
TEST(Endpoint, StreamCreditReturnsOnlyOnceAStreamsHalvesAreDropped) {
  TransportConfig granting;
  // The limit is set on the server because a QUIC endpoint grants the number of streams its peer
  // may open.
  granting.set_max_concurrent_bidi_streams(2);
  auto server = Bind(Builder().transport_config(granting));
  auto client = Bind(Builder());
  Pair pair = Establish(*client, *server);
  const uint8_t byte = 'b';
  std::vector<BiStream> client_streams, server_streams;
  for (int i = 0; i < 2; ++i) {
    auto opened = Open(pair.client);
    ASSERT_TRUE(opened.has_value());
    ASSERT_TRUE(WriteAll(opened->send, std::span(&byte, 1)).has_value());
    ASSERT_TRUE(opened->send.finish().has_value());
    client_streams.push_back(std::move(*opened));
    auto accepted = Accept(pair.server);
    ASSERT_TRUE(accepted.has_value());
    server_streams.push_back(std::move(*accepted));
  }
  // This open has to wait for credit, so it runs on another thread while the test thread finishes
  // the first stream.
  auto third = std::async(std::launch::async, [&] { return Open(pair.client); });
  // Ended both ways but still held: no credit.
  ASSERT_TRUE(ReadToEnd(server_streams[0].recv).has_value());
  ASSERT_TRUE(server_streams[0].send.finish().has_value());
  // Reading the server's end here means the stream has finished in both directions, leaving the
  // held handles as the reason for withholding credit.
  ASSERT_TRUE(ReadToEnd(client_streams[0].recv).has_value());
  EXPECT_FALSE(Ready(third, std::chrono::milliseconds(300)));
  // Its halves dropped: the waiting open goes through.
  server_streams.erase(server_streams.begin());
  ASSERT_TRUE(Ready(third, std::chrono::seconds(20)));
  auto opened = third.get();
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  // Opening a QUIC stream sends nothing by itself; the byte gives the server something to accept.
  ASSERT_TRUE(WriteAll(opened->send, std::span(&byte, 1)).has_value());
  EXPECT_TRUE(Accept(pair.server).has_value());
}

// What a handshake's observer hears: the handshake bytes the stack took,
// once each, both ways, until the handshake is done, and none after. A
// client whose first Initial is replayed (the relay sends it eight more
// times) is heard no more than one whose Initial came once.
TEST(Endpoint, AHandshakeObserverHearsTheHandshakeBytesTakenOnceEach) {
  // The observer's calls and the test's reads happen on different threads, so the counters share a
  // mutex. Get copies both under one lock, which keeps the pair consistent.
  struct Heard {
    std::mutex mu;
    size_t from_peer = 0, to_peer = 0;
    std::pair<size_t, size_t> Get() {
      std::lock_guard lock(mu);
      return {from_peer, to_peer};
    }
  };
  std::vector<std::pair<size_t, size_t>> handshakes;
  // Runs the same exchange without replays and then with eight, recording the byte counts of each
  // run for the comparison at the end.
  for (const int replays : {0, 8}) {
    SCOPED_TRACE(replays);
    auto server = Bind(Builder());
    auto client = Bind(Builder());
    auto heard = std::make_shared<Heard>();
    auto accepted = std::async(std::launch::async, [&]() -> Result<Connection> {
      auto incoming =
          Wait<std::optional<Incoming>>([&](auto done) { server->next_incoming(std::move(done)); });
      if (!incoming || !*incoming) return Fail(ErrorKind::kEndpointClosed, "no incoming");
      // The observer holds its own reference to the counters, so they remain valid for as long as
      // the connection keeps the callback.
      auto connecting = (*incoming)->accept([heard](bool from_peer, size_t bytes) {
        std::lock_guard lock(heard->mu);
        (from_peer ? heard->from_peer : heard->to_peer) += bytes;
      });
      if (!connecting) return std::unexpected(connecting.error());
      return Wait<Connection>([&](auto done) { connecting->handshake(std::move(done)); });
    });
    // Loss, duplication and reordering are switched off, so the replay count is the only relay
    // setting that differs between the runs.
    testing::LossyRelay relay(server->bound_addresses()[0].port(),
                              {.drop = 0, .duplicate = 0, .reorder = 0, .replay_first = replays});
    auto connection = Wait<Connection>([&](auto done) {
      client->connect(EndpointAddr{.id = server->id(), .direct_addresses = {relay.address()}},
                      kAlpn, std::move(done));
    });
    ASSERT_TRUE(connection.has_value()) << connection.error().message();
    auto served = accepted.get();
    ASSERT_TRUE(served.has_value()) << served.error().message();
    const auto [from_peer, to_peer] = heard->Get();
    // The client's messages (its hello, certificate and finish) and the
    // server's: no padding, no packet overhead.
    EXPECT_GT(from_peer, 0u);
    // A client pads its first Initial datagram to at least 1200 bytes, so a count that included
    // padding or whole packets would not stay below this.
    EXPECT_LT(from_peer, 1200u);
    EXPECT_GT(to_peer, 0u);
    handshakes.push_back({from_peer, to_peer});
    auto stream = Open(*connection);
    ASSERT_TRUE(stream.has_value());
    const std::vector<uint8_t> data = Pattern(64 * 1024);
    ASSERT_TRUE(WriteAll(stream->send, data).has_value());
    ASSERT_TRUE(stream->send.finish().has_value());
    auto taken = Accept(*served);
    ASSERT_TRUE(taken.has_value());
    ASSERT_TRUE(ReadToEnd(taken->recv).has_value());
    // 64 KiB of stream data has crossed since the snapshot; unchanged counters show that
    // application bytes aren't reported as handshake bytes.
    EXPECT_EQ(heard->Get(), std::pair(from_peer, to_peer));
  }
  ASSERT_EQ(handshakes.size(), 2u);
  // Equal totals across fresh identities need certificates of equal size. The serial helps here:
  // its first byte is nonzero with a clear top bit, so it encodes to 16 bytes each time.
  EXPECT_EQ(handshakes[0], handshakes[1]);
}

TEST(Endpoint, IncomingDroppedUnacceptedIsRefused) {
  auto server = Bind(Builder());
  auto client = Bind(Builder());
  std::thread refuse([&] {
    auto incoming =
        Wait<std::optional<Incoming>>([&](auto done) { server->next_incoming(std::move(done)); });
    ASSERT_TRUE(incoming && *incoming);
    // The attempt names its sender before being accepted. No relay sits between them, so the port
    // is the client's own.
    EXPECT_EQ((*incoming)->remote_address().port(), client->bound_addresses()[0].port());
  });  // dropped here
  auto conn = Connect(*client, *server);
  refuse.join();
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().kind(), ErrorKind::kRefused) << conn.error().message();
}

TEST(Endpoint, QueueOfUntakenAttemptsIsBounded) {
  // Three clients, each from a machine of its own (one source holds no
  // more than a quarter of the queue), room for two attempts while nobody
  // takes them: the last to arrive is refused at once, the two queued ones
  // are served later.
  auto server = Bind(Builder().incoming_queue_limit(2));
  std::vector<std::shared_ptr<Endpoint>> clients;
  std::vector<std::future<Result<Connection>>> attempts;
  for (int i = 0; i < 3; ++i) {
    auto client =
        Builder().bind_address(SocketAddress::Ipv4({127, 0, 0, static_cast<uint8_t>(2 + i)}, 0)).bind();
    ASSERT_TRUE(client.has_value()) << client.error().message();
    clients.push_back(*client);
    // The endpoint pointer is captured by value: a reference into the vector would dangle once a
    // later push_back reallocates it.
    attempts.push_back(
        std::async(std::launch::async, [&, e = clients.back()] { return Connect(*e, *server); }));
  }
  std::optional<size_t> refused;
  // Which attempt arrives last isn't fixed, so the loop looks for the one that finishes. Nobody is
  // accepting yet, so a queued attempt can't complete and a finished one should be the refusal.
  while (!refused) {
    for (size_t i = 0; i < attempts.size(); ++i) {
      if (attempts[i].wait_for(std::chrono::milliseconds(10)) == std::future_status::ready)
        refused = i;
    }
  }
  auto r = attempts[*refused].get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::kRefused) << r.error().message();
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(AcceptOne(*server));
  for (size_t i = 0; i < attempts.size(); ++i) {
    // The refused future was already consumed by get, which may be called once per future.
    if (i != *refused) {
      EXPECT_TRUE(attempts[i].get());
    }
  }
}

TEST(Endpoint, IdleTimeoutEndsQuietConnectionsUnlessKeptAlive) {
  TransportConfig quiet;
  ASSERT_TRUE(quiet.set_max_idle_timeout(std::chrono::milliseconds(300)));
  quiet.set_keep_alive_interval(std::chrono::nanoseconds(0));
  TransportConfig kept = quiet;
  // At 80 ms, about three keep-alives fit into the 300 ms idle limit, so a delayed one doesn't end
  // the connection.
  kept.set_keep_alive_interval(std::chrono::milliseconds(80));

  auto server = Bind(Builder().transport_config(quiet));
  auto client = Bind(Builder().transport_config(quiet));
  auto [c, s] = Establish(*client, *server);
  auto r = Accept(c);  // nothing comes; the connection times out
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::kTimedOut) << r.error().message();

  // Only the client sends keep-alives here. They restart the server's idle timer, and the server's
  // acknowledgements restart the client's.
  auto kept_client = Bind(Builder().transport_config(kept));
  auto pair = Establish(*kept_client, *server);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // three idle periods pass
  EXPECT_FALSE(pair.client.close_reason());
  auto stream = Open(pair.client);
  ASSERT_TRUE(stream);
  ASSERT_TRUE(WriteAll(stream->send, Pattern(3)));
  ASSERT_TRUE(stream->send.finish());
  auto accepted = Accept(pair.server);
  ASSERT_TRUE(accepted) << accepted.error().message();
  auto got = ReadToEnd(accepted->recv);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Pattern(3));
}

TEST(Endpoint, CloseEndsConnectionsAndPendingOperations) {
  auto server = Bind(Builder());
  auto client = Bind(Builder());
  auto [c, s] = Establish(*client, *server);
  // These threads race with the close below. An operation that starts after it must give the same
  // result as one already waiting, so no synchronisation is needed.
  auto pending_accept = std::async(std::launch::async, [&] { return Accept(s); });
  auto pending_incoming = std::async(std::launch::async, [&] {
    return Wait<std::optional<Incoming>>([&](auto done) { server->next_incoming(std::move(done)); });
  });
  server->close();
  EXPECT_TRUE(server->is_closed());
  auto a = pending_accept.get();
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().kind(), ErrorKind::kEndpointClosed);
  auto i = pending_incoming.get();
  // A closed endpoint ends the wait for incoming attempts with a successful but empty result,
  // unlike stream accepts, which fail with an error.
  ASSERT_TRUE(i);
  EXPECT_FALSE(i->has_value());
  auto peer = Accept(c);
  ASSERT_FALSE(peer);
  EXPECT_EQ(peer.error().kind(), ErrorKind::kApplicationClosed);
  // After close every operation fails at once.
  EXPECT_FALSE(Open(s));
  EXPECT_FALSE(Connect(*server, *client));
}

}  // namespace
}  // namespace quic

namespace quic {
namespace {

using namespace quic::testing;

TEST(Endpoint, ServesOnAfterEmptyAndStrayDatagrams) {
  auto server = Bind(Builder());
  // A plain socket sends bytes that no QUIC client produced. The empty datagram matters because a
  // UDP receive then returns 0, which must not be taken for the end of input.
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(server->bound_addresses()[0].port());
  const std::vector<std::vector<uint8_t>> strays = {
      {}, {0x40, 1, 2, 3}, std::vector<uint8_t>(1200, 0xc3)};
  for (const auto& d : strays)
    sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  close(fd);
  auto client = Bind(Builder());
  // The strays are sent before this handshake starts, so its success shows that the server's
  // receive loop survived them.
  auto [c, s] = Establish(*client, *server);
  EXPECT_TRUE(c && s);
}

}  // namespace
}  // namespace quic
