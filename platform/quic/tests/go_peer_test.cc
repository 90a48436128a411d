// Interop with an independent QUIC stack: the Go peer on quic-go.
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>

#include <thread>

#include "child_process.h"
#include "lossy_relay.h"
#include "quic_test_support.h"

namespace quic {
namespace {

using namespace quic::testing;

// The build must define QUIC_GO_PEER as a string; every test here runs it as the child's argv[0].
const std::string kPeer = QUIC_GO_PEER;
// Given to the peer with -key and parsed here with SecretKey::Parse, so both sides derive the same
// expected id.
const std::string kGoKey = "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb";

// Takes the first direct address; at() throws std::out_of_range when the endpoint has none.
std::string ServerAddr(const Endpoint& e) { return e.addr().direct_addresses.at(0).ToString(); }

// The bytes the Go peer's echo script sends.
std::vector<uint8_t> GoPattern(size_t n) {
  std::vector<uint8_t> b(n);
  // Xorshift32 from a fixed nonzero state, as zero would stay zero. The first round turns 12345
  // into 0xc6e5747a, so the first byte is 0x7a. Shifts and seed must match the peer's, or the
  // hashes compared below differ.
  uint32_t x = 12345;
  for (auto& v : b) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    v = static_cast<uint8_t>(x);
  }
  return b;
}

std::string Sha256Hex(const std::vector<uint8_t>& data) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, data.data(), data.size());
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // High nibble first, so 0xa5 becomes "a5" and a small byte keeps its leading zero.
  for (unsigned char d : digest) {
    out.push_back(kDigits[d >> 4]);
    out.push_back(kDigits[d & 0xf]);
  }
  return out;
}

// Echoes every stream the connection's peer opens until the connection ends.
std::thread EchoStreams(Connection conn) {
  // The thread holds a Connection handle of its own, so dropping the caller's does not end it.
  // Close the connection before joining, or Accept keeps waiting.
  return std::thread([conn]() mutable {
    std::vector<std::thread> workers;
    for (;;) {
      auto s = Accept(conn);
      if (!s) break;
      // One worker per stream, which owns the stream, so a slow one does not keep the loop from
      // accepting the next.
      workers.emplace_back([s = std::move(*s)]() mutable {
        std::vector<uint8_t> buf(16 * 1024);
        for (;;) {
          auto n = ReadSome(s.recv, buf);
          // Zero bytes means the peer finished its side. Errors leave the loop too, and the send
          // side is finished in each case.
          if (!n || *n == 0) break;
          if (!WriteAll(s.send, std::span(buf.data(), *n))) break;
        }
        s.send.finish();
      });
    }
    // Destroying a joinable std::thread terminates the process, so the workers are joined before
    // the vector goes.
    for (auto& w : workers) w.join();
  });
}

std::vector<std::string> Dial(const Endpoint& server, std::vector<std::string> extra) {
  std::vector<std::string> argv = {
      kPeer, "dial", "-addr", ServerAddr(server), "-id", server.id().ToHex(), "-key", kGoKey};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

TEST(GoPeer, DialsUsEchoesIntactAndSeesCloseCodeAndReason) {
  auto server = Bind(Builder());
  ChildProcess go(Dial(*server, {"-script", "echo", "-bytes", "700000"}));
  ASSERT_TRUE(go.started()) << kPeer;
  // Blocks until the child has dialled and the handshake is done, so the child must be started
  // first.
  auto conn = AcceptOne(*server);
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ(conn->remote_id(), SecretKey::Parse(kGoKey)->public_key());
  EXPECT_EQ(go.ReadUntil("connected"), "connected " + server->id().ToHex());
  // Has to run before the answer is awaited: the peer reports it only once its bytes have come
  // back.
  std::thread echo = EchoStreams(*conn);
  // The line holds length and hash, so a cut and a changed byte both show.
  EXPECT_EQ(go.ReadUntil("answer"), "answer 700000 " + Sha256Hex(GoPattern(700000)));
  // Closed only after the answer is in. The close also makes Accept fail in the echo thread, which
  // lets the join below return.
  conn->close(7, "done here");
  EXPECT_EQ(go.ReadUntil("closed"), "closed app code=7 reason=done here");
  echo.join();
}

// An answer whose last megabyte is still in the send buffer when the
// connection closes, through a relay that drops and reorders: the Go peer
// reads all of it and its end before it learns of the close, which carries
// the code and reason of the connection's own close, also when the endpoint
// closes right after it, and also when a slow path makes the rest take
// seconds.
TEST(GoPeer, AnAnswerStillInFlightAtTheCloseArrivesWholeBeforeTheClose) {
  struct Case {
    const char* name;
    bool close_connection;
    bool close_endpoint;
    size_t bytes;
    // Passed on to the relay, in bytes per second, with 0 for no limit. The slow case echoes
    // 1,572,864 bytes at 262,144 a second, about six seconds at the least.
    uint64_t server_rate;
    // Closing the endpoint alone yields an empty reason. With both closed, the connection's reason
    // must win, as it was closed first.
    const char* seen;
  };
  constexpr size_t kMiB = 1024 * 1024;
  const Case cases[] = {
      {"connection closed", true, false, 3 * kMiB, 0, "closed app code=0 reason=tazu-rpc transport closed"},
      {"connection, then endpoint closed", true, true, 3 * kMiB, 0,
       "closed app code=0 reason=tazu-rpc transport closed"},
      {"endpoint closed", false, true, 3 * kMiB, 0, "closed app code=0 reason="},
      // The last megabyte alone needs more than three seconds at this rate.
      {"connection closed, slow path", true, false, 3 * kMiB / 2, 256 * 1024,
       "closed app code=0 reason=tazu-rpc transport closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t kBytes = c.bytes;
    auto server = Bind(Builder());
    // The child dials the relay, not the server, so the relay needs the server's port before the
    // child starts. A roll below 0.03 drops a datagram, one below 0.06 holds it until after the
    // next if none is held, and one below 0.08 sends it twice.
    LossyRelay relay(server->bound_addresses()[0].port(),
                     {.drop = 0.03, .duplicate = 0.02, .reorder = 0.03, .server_rate = c.server_rate});
    ChildProcess go({kPeer, "dial", "-addr", relay.address().ToString(), "-id", server->id().ToHex(),
                     "-key", kGoKey, "-script", "echo", "-bytes", std::to_string(kBytes)});
    ASSERT_TRUE(go.started()) << kPeer;
    auto conn = AcceptOne(*server);
    ASSERT_TRUE(conn) << conn.error().message();
    auto s = Accept(*conn);
    ASSERT_TRUE(s) << s.error().message();
    // The whole request is read before any of it is echoed, so that write, finish and close follow
    // each other on this thread with no wait for the peer.
    auto request = ReadToEnd(s->recv);
    ASSERT_TRUE(request && request->size() == kBytes);
    // Taken into the send buffer is all a write promises: most of the last
    // megabyte has not left yet.
    ASSERT_TRUE(WriteAll(s->send, *request));
    // The end of the stream must be queued before the close, or the peer could not tell a whole
    // answer from a cut one.
    ASSERT_TRUE(s->send.finish());
    if (c.close_connection) conn->close(0, "tazu-rpc transport closed");
    if (c.close_endpoint) server->close();
    EXPECT_EQ(go.ReadUntil("answer"),
              "answer " + std::to_string(kBytes) + " " + Sha256Hex(GoPattern(kBytes)));
    EXPECT_EQ(go.ReadUntil("closed"), c.seen);
    // The remaining case closes its endpoint only after both of the peer's lines were checked, so
    // this close cannot stand in for the one under test.
    if (!c.close_endpoint) server->close();
  }
}

TEST(GoPeer, SeesStreamResetAndStopCodesAndTheDropOfTheLastHandle) {
  auto server = Bind(Builder());
  ChildProcess go(Dial(*server, {"-script", "codes"}));
  ASSERT_TRUE(go.started());
  {
    // The connection and stream handles live in this block alone, so its end drops the last of
    // them without an explicit close.
    auto conn = AcceptOne(*server);
    ASSERT_TRUE(conn) << conn.error().message();
    auto s = Accept(*conn);
    ASSERT_TRUE(s) << s.error().message();
    std::vector<uint8_t> buf(5);
    // Waiting for the first bytes shows that the peer's stream is in use before both directions
    // are aborted.
    auto n = ReadSome(s->recv, buf);
    ASSERT_TRUE(n && *n > 0);
    // Reset ends our sending side and shows up in the peer's read; stop ends our receiving side
    // and shows up in its write. Different codes reveal a swap.
    ASSERT_TRUE(s->send.reset(11));
    ASSERT_TRUE(s->recv.stop(12));
    // Both reports are awaited inside the block, since the close at its end could otherwise
    // overtake them.
    EXPECT_EQ(go.ReadUntil("read"), "read reset code=11");
    EXPECT_EQ(go.ReadUntil("write"), "write stopped code=12");
  }  // every handle dropped: closed with code 0 and no reason
  EXPECT_EQ(go.ReadUntil("closed"), "closed app code=0 reason=");
}

TEST(GoPeer, OurClientDialsItWithItsId) {
  auto client = Bind(Builder());
  // Port 0 lets the system choose a free port, which the peer prints in its "listening" line.
  ChildProcess go({kPeer, "listen", "-addr", "127.0.0.1:0", "-key", kGoKey});
  ASSERT_TRUE(go.started());
  std::string listening = go.ReadUntil("listening");
  ASSERT_FALSE(listening.empty());
  unsigned port = 0;
  // Room for 64 hex digits and the terminating NUL, matching the %64s width.
  char id[65] = {};
  ASSERT_EQ(std::sscanf(listening.c_str(), "listening %u %64s", &port, id), 2);
  auto go_id = PublicKey::Parse(id);
  ASSERT_TRUE(go_id);
  EndpointAddr addr{*go_id, {SocketAddress::Ipv4Loopback(static_cast<uint16_t>(port))}};

  auto conn = Wait<Connection>([&](auto done) { client->connect(addr, kAlpn, std::move(done)); });
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ(go.ReadUntil("connected"), "connected " + client->id().ToHex());
  auto s = Open(*conn);
  ASSERT_TRUE(s);
  auto data = Pattern(200'000);
  // Writes on a second thread while this one reads. Writing everything first could stall once flow
  // control fills up with an echo nobody reads.
  std::thread writer([&] {
    EXPECT_TRUE(WriteAll(s->send, data));
    EXPECT_TRUE(s->send.finish());
  });
  auto back = ReadToEnd(s->recv);
  // Joined before the assertion, whose early return would otherwise destroy a joinable thread.
  writer.join();
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, data);
  conn->close(3, "bye");
  EXPECT_EQ(go.ReadUntil("closed"), "closed app code=3 reason=bye");

  // The same server under a different expected id is refused by our check.
  EndpointAddr wrong{client->id(), addr.direct_addresses};
  ChildProcess go2({kPeer, "listen", "-addr", "127.0.0.1:0", "-key", kGoKey});
  listening = go2.ReadUntil("listening");
  ASSERT_EQ(std::sscanf(listening.c_str(), "listening %u", &port), 1);
  // Only the address is replaced; the expected id remains the client's own, a well-formed key that
  // the peer does not hold.
  wrong.direct_addresses = {SocketAddress::Ipv4Loopback(static_cast<uint16_t>(port))};
  auto refused = Wait<Connection>([&](auto done) { client->connect(wrong, kAlpn, std::move(done)); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::kHandshake);
  EXPECT_NE(refused.error().message().find("not the dialled endpoint"), std::string::npos)
      << refused.error().message();
}

TEST(GoPeer, HandshakesWeRefuse) {
  struct Case {
    std::vector<std::string> flags;
    // An empty text is found in any message, so those cases check the error kind alone.
    std::string local_text;  // in our server's handshake error
  };
  const Case cases[] = {
      {{"-alpn", "other/1"}, ""},
      {{"-cert", "none"}, ""},
      {{"-cert", "ecdsa"}, "does not hold an Ed25519 key"},
  };
  // Shared by all the cases, so a refused handshake must also leave the endpoint able to take the
  // next dial.
  auto server = Bind(Builder());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags[1]);
    ChildProcess go(Dial(*server, c.flags));
    auto conn = AcceptOne(*server);
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().kind(), ErrorKind::kHandshake) << conn.error().message();
    EXPECT_NE(conn.error().message().find(c.local_text), std::string::npos) << conn.error().message();
    // A TLS 1.3 client may finish before the server has checked its
    // certificate; then it learns of the refusal as the connection's close.
    std::string seen = go.ReadLine();
    // rfind with position 0 is a prefix test. A peer that already reported success is read on to
    // its "closed" line.
    if (seen.rfind("connected", 0) == 0) seen = go.ReadUntil("closed");
    EXPECT_TRUE(seen.rfind("dial error", 0) == 0 || seen.find("CRYPTO_ERROR") != std::string::npos)
        << seen;
  }
}

TEST(GoPeer, OurClientRefusesANonEd25519Server) {
  auto client = Bind(Builder());
  ChildProcess go({kPeer, "listen", "-addr", "127.0.0.1:0", "-key", kGoKey, "-cert", "ecdsa"});
  unsigned port = 0;
  ASSERT_EQ(std::sscanf(go.ReadUntil("listening").c_str(), "listening %u", &port), 1);
  // The id is the right one for the peer's key, so the certificate's key type is what is left to
  // refuse.
  EndpointAddr addr{SecretKey::Parse(kGoKey)->public_key(),
                    {SocketAddress::Ipv4Loopback(static_cast<uint16_t>(port))}};
  auto conn = Wait<Connection>([&](auto done) { client->connect(addr, kAlpn, std::move(done)); });
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().kind(), ErrorKind::kHandshake);
  EXPECT_NE(conn.error().message().find("Ed25519"), std::string::npos) << conn.error().message();
}

TEST(GoPeer, ForwardsLocalTcpConnectionsOneStreamEach) {
  auto server = Bind(Builder());
  ChildProcess go(Dial(*server, {"-script", "forward"}));
  auto conn = AcceptOne(*server);
  ASSERT_TRUE(conn) << conn.error().message();
  std::thread echo = EchoStreams(*conn);
  unsigned port = 0;
  ASSERT_EQ(std::sscanf(go.ReadUntil("forwarding").c_str(), "forwarding %u", &port), 1);
  std::vector<std::thread> clients;
  for (int i = 0; i < 3; ++i) {
    // Captures by value, because i changes while the threads run.
    clients.emplace_back([port, i] {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(static_cast<uint16_t>(port));
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
      // Length and seed differ per client: i = 2 sends 52,000 bytes from seed 7. Bytes that land
      // on another client's stream therefore break the comparison.
      auto data = Pattern(50'000 + i * 1000, static_cast<uint32_t>(i + 5));
      std::thread w([&] {
        size_t off = 0;
        while (off < data.size()) {
          // send may take only part of the data, so the offset advances by what it took.
          ssize_t n = send(fd, data.data() + off, data.size() - off, 0);
          ASSERT_GT(n, 0);
          off += static_cast<size_t>(n);
        }
        // Ends the sending direction only; the echo can still arrive, and the peer sees the end of
        // input.
        shutdown(fd, SHUT_WR);
      });
      std::vector<uint8_t> back;
      uint8_t buf[8192];
      // Zero at the end of the echo and -1 on error both stop the loop; a short echo then fails
      // the comparison.
      ssize_t n;
      while ((n = recv(fd, buf, sizeof buf, 0)) > 0) back.insert(back.end(), buf, buf + n);
      w.join();
      close(fd);
      EXPECT_EQ(back, data);
    });
  }
  for (auto& t : clients) t.join();
  // Comes after all clients are done, and ends the accept loop so that echo can be joined.
  conn->close(0, "");
  echo.join();
}

}  // namespace
}  // namespace quic
