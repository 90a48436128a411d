// The PROXY v2 step over loopback connections: trusted-proxy matching,
// limits, deadlines, truncation, the endpoint-id TLV, and the bytes after
// the preamble left for the next reader. Independent senders: a real
// haproxy, and a python3 struct writer for the endpoint-id TLV (which
// haproxy cannot send).
#include "tazu_rpc/tcp/proxy_preamble.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "haproxy_front.h"
#include "proxy_protocol_bytes.h"
#include "tazu_rpc/auth/identity/peer_identity.h"

namespace tazu_rpc::tcp {
namespace {

using io::IoErrorKind;
using proxy_protocol::testing::IrohTlv;
using proxy_protocol::testing::Preamble;
using namespace std::chrono_literals;

// Owns one descriptor and closes it on destruction, with -1 standing for none. Declaring the move
// operations removes copying, so two objects cannot close the same number.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  // Swaps instead of closing, so the descriptor held before is closed when the source object dies.
  // In `c.client = Fd()` the source is a temporary, so the old socket closes at the end of that
  // statement.
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Asks the kernel for the address of either end of `fd`. With `peer` false, it is also how the
// tests learn which port a bind to port 0 received.
net::SocketAddress SocketName(int fd, bool peer) {
  sockaddr_storage storage{};
  // In and out: the call reads the room available from it and writes back the size of the address.
  socklen_t length = sizeof storage;
  auto* address = reinterpret_cast<sockaddr*>(&storage);
  EXPECT_EQ(peer ? getpeername(fd, address, &length) : getsockname(fd, address, &length), 0);
  return *net::SocketAddress::FromSockaddr(address);
}

// A connected pair over loopback: the client end and the accepted end, with
// the peer address as accept reports it.
struct Connection {
  Fd client;
  Fd server;
  net::SocketAddress peer;
};

// Runs the whole handshake on one thread. That works because the kernel completes a connect
// against a listening socket's backlog before anyone calls accept. The listener closes on return,
// which leaves the accepted socket open.
Connection Connect(const std::string& listen_on, const std::string& connect_to, bool dual_stack = false) {
  const auto bind_address = *net::SocketAddress::Parse(listen_on);
  sockaddr_storage storage;
  socklen_t length = bind_address.ToSockaddr(&storage);
  Fd listener(socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (storage.ss_family == AF_INET6) {
    const int v6only = dual_stack ? 0 : 1;
    setsockopt(listener.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  }
  EXPECT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&storage), length), 0) << listen_on;
  EXPECT_EQ(listen(listener.get(), 4), 0);
  // Callers pass port 0, so the port to dial is known only after bind.
  const uint16_t port = SocketName(listener.get(), false).port();
  const net::SocketAddress target(*net::IpAddress::Parse(connect_to), port);
  // Reuses `storage` for the target, so from here its family is the client's. In the dual-stack
  // case the listener is AF_INET6 while this socket is AF_INET.
  length = target.ToSockaddr(&storage);
  Connection c;
  c.client = Fd(socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(connect(c.client.get(), reinterpret_cast<sockaddr*>(&storage), length), 0) << connect_to;
  sockaddr_storage peer{};
  socklen_t peer_length = sizeof peer;
  c.server = Fd(accept4(listener.get(), reinterpret_cast<sockaddr*>(&peer), &peer_length, SOCK_CLOEXEC));
  c.peer = *net::SocketAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&peer));
  return c;
}

// Unlike Connect, this hands the listening socket back, for tests in which another process makes
// the connection.
Fd ListenOn(const std::string& address) {
  const auto bind_address = *net::SocketAddress::Parse(address);
  sockaddr_storage storage;
  const socklen_t length = bind_address.ToSockaddr(&storage);
  Fd listener(socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&storage), length), 0) << address;
  EXPECT_EQ(listen(listener.get(), 4), 0);
  return listener;
}

// The next connection on `listener` within 20 seconds, with its peer.
std::pair<Fd, net::SocketAddress> AcceptWithin(int listener) {
  // Bounds the wait, so a helper process that never connects yields an empty Fd instead of a hung
  // test. Callers check get() >= 0 before they use the peer.
  pollfd p{listener, POLLIN, 0};
  if (poll(&p, 1, 20000) != 1) return {Fd(), net::SocketAddress()};
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  Fd accepted(accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC));
  return {std::move(accepted), *net::SocketAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&peer))};
}

// Blocks until `count` bytes arrived (or 5 seconds passed).
std::string ReadText(int fd, size_t count) {
  std::string out;
  // The 5 second limit applies to each wait for more data. A timeout, a close or an error ends the
  // loop with the text so far, which then fails the caller's comparison.
  while (out.size() < count) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) break;
    char buf[256];
    // Asks for no more than is still missing, so bytes past `count` stay in the socket.
    const ssize_t n = recv(fd, buf, std::min(sizeof buf, count - out.size()), 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Returns void because ASSERT_EQ needs it; a failure here leaves this helper but does not stop the
// calling test. MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising
// SIGPIPE.
void Send(int fd, const std::vector<uint8_t>& bytes) {
  ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// The bytes waiting on `fd` (without blocking).
std::string Pending(int fd) {
  char buf[256];
  // An empty result covers nothing waiting, a closed peer and an error alike, so this suits checks
  // on bytes already sent over loopback.
  const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Builds the 12-byte IPv4 address block (two 4-byte addresses, then two 2-byte ports) and appends
// `tlvs`. Ports are big-endian: 0x9c40 is 40000 and 0x01bb is 443.
std::vector<uint8_t> Tcp4Body(const std::vector<uint8_t>& tlvs = {}) {
  // 192.0.2.7:40000 -> 198.51.100.2:443
  std::vector<uint8_t> body = {192, 0, 2, 7, 198, 51, 100, 2, 0x9c, 0x40, 0x01, 0xbb};
  body.insert(body.end(), tlvs.begin(), tlvs.end());
  return body;
}

// Only these two options are set; limits, timeout and issuer keep their defaults unless a test
// changes them.
TcpIdentityOptions Requiring(const std::vector<std::string>& proxies) {
  TcpIdentityOptions options;
  options.require_proxy_protocol = true;
  for (const auto& p : proxies) options.trusted_proxies.insert(*net::IpAddress::Parse(p));
  return options;
}

TEST(TcpProxyPreamble, WithoutRequirementNothingIsRead) {
  Connection c = Connect("127.0.0.1:0", "127.0.0.1");
  Send(c.client.get(), {'r', 'p', 'c'});
  // The empty last argument means no deadline is given, here and in the tests below that pass {}.
  auto addresses = read_proxy_preamble(c.server.get(), c.peer, TcpIdentityOptions::Default(), {});
  ASSERT_TRUE(addresses) << addresses.error().ToString();
  // With no preamble, the local address is the accepted socket's own name and the peer is what
  // accept reported.
  EXPECT_EQ(addresses->local_address, SocketName(c.server.get(), false).ToString());
  EXPECT_EQ(addresses->peer, c.peer);
  EXPECT_FALSE(addresses->asserted_peer_address);
  EXPECT_FALSE(addresses->endpoint_id);
  // All three bytes are still queued, which shows that the call took nothing from the stream.
  EXPECT_EQ(Pending(c.server.get()), "rpc");
}

// Each case sends the same valid preamble, so the outcome depends only on the immediate peer and
// the trusted list. An IPv4 address and its ::ffff: form must match whichever side uses which.
TEST(TcpProxyPreamble, TrustedProxyMatching) {
  struct Case {
    std::string name, listen_on, connect_to;
    bool dual_stack;
    std::vector<std::string> trusted;
    bool accepted;
  };
  const Case cases[] = {
      {"IPv4", "127.0.0.1:0", "127.0.0.1", false, {"127.0.0.1"}, true},
      {"IPv4 untrusted", "127.0.0.1:0", "127.0.0.1", false, {"127.0.0.2", "::1"}, false},
      {"IPv4 listed as mapped", "127.0.0.1:0", "127.0.0.1", false, {"::ffff:127.0.0.1"}, true},
      {"mapped peer listed as IPv4", "[::]:0", "127.0.0.1", true, {"127.0.0.1"}, true},
      {"mapped peer listed as mapped", "[::]:0", "127.0.0.1", true, {"::ffff:127.0.0.1"}, true},
      {"IPv6", "[::1]:0", "::1", false, {"::1"}, true},
      {"IPv6 untrusted", "[::1]:0", "::1", false, {"127.0.0.1", "::2"}, false},
  };
  for (const Case& c : cases) {
    Connection conn = Connect(c.listen_on, c.connect_to, c.dual_stack);
    // The values 0x21 and 0x11 announce version 2 with the PROXY command, and TCP over IPv4. The
    // asserted addresses are IPv4 even when the connection itself runs over ::1.
    Send(conn.client.get(), Preamble(0x21, 0x11, Tcp4Body()));
    auto addresses = read_proxy_preamble(conn.server.get(), conn.peer, Requiring(c.trusted), {});
    if (!c.accepted) {
      ASSERT_FALSE(addresses) << c.name;
      EXPECT_EQ(addresses.error().kind(), IoErrorKind::kPermissionDenied) << c.name;
      EXPECT_EQ(addresses.error().ToString(), "immediate peer is not a trusted PROXY v2 sender");
      continue;
    }
    ASSERT_TRUE(addresses) << c.name << ": " << addresses.error().ToString();
    // The addresses come from the preamble: its destination becomes the local address and its
    // source the asserted peer.
    EXPECT_EQ(addresses->local_address, "198.51.100.2:443") << c.name;
    EXPECT_EQ(addresses->asserted_peer_address, "192.0.2.7:40000") << c.name;
    EXPECT_EQ(addresses->peer, conn.peer.Canonical()) << c.name;
    EXPECT_EQ(addresses->peer.ip().is_v4(), c.connect_to != "::1") << c.name;
  }
}

TEST(TcpProxyPreamble, LengthLimitAndTheBytesAfter) {
  // 16 + 12-byte block + a 3-byte TLV header and its value fill the limit.
  TcpIdentityOptions options = Requiring({"127.0.0.1"});
  // The limit counts the whole preamble, including the fixed 16 bytes.
  options.max_proxy_protocol_bytes = 64;
  // Makes one TLV: a type byte, a two-byte big-endian length and `value` filler bytes. The high
  // length byte is fixed at 0, so `value` has to stay below 256.
  const auto tlv = [](size_t value) {
    std::vector<uint8_t> t = {0x04, 0, static_cast<uint8_t>(value)};
    t.resize(3 + value, 0xaa);
    return t;
  };
  {
    Connection c = Connect("127.0.0.1:0", "127.0.0.1");
    // The value is 33 bytes long, so the sum is 16 + 12 + 3 + 33 = 64, exactly the limit, which
    // must still be accepted.
    auto preamble = Preamble(0x21, 0x11, Tcp4Body(tlv(64 - 16 - 12 - 3)));
    ASSERT_EQ(preamble.size(), 64u);
    // Sent together with the preamble, so a reader that took more than the declared length would
    // swallow part of "next".
    preamble.insert(preamble.end(), {'n', 'e', 'x', 't'});
    Send(c.client.get(), preamble);
    auto addresses = read_proxy_preamble(c.server.get(), c.peer, options, {});
    ASSERT_TRUE(addresses) << addresses.error().ToString();
    EXPECT_EQ(Pending(c.server.get()), "next");
  }
  {
    Connection c = Connect("127.0.0.1:0", "127.0.0.1");
    // One more value byte makes 65 in total. The refusal can be decided from the length in the
    // fixed header, which leaves 49 bytes unread.
    auto preamble = Preamble(0x21, 0x11, Tcp4Body(tlv(64 - 16 - 12 - 3 + 1)));
    Send(c.client.get(), preamble);
    auto addresses = read_proxy_preamble(c.server.get(), c.peer, options, {});
    ASSERT_FALSE(addresses);
    EXPECT_EQ(addresses.error().kind(), IoErrorKind::kInvalidData);
    EXPECT_EQ(addresses.error().ToString(), "PROXY v2 preamble exceeds configured limit");
    // Only the fixed 16 bytes were consumed.
    EXPECT_EQ(Pending(c.server.get()), std::string(preamble.begin() + 16, preamble.end()));
  }
  {
    // A TLS client sent straight to the listener: its record's random bytes
    // happen to declare a length within the limit, and it waits for an
    // answer. It is refused at once, not held to the deadline.
    Connection c = Connect("127.0.0.1:0", "127.0.0.1");
    // Exactly 16 bytes, the size of the fixed header. The last two, 0x00 0x20, read as a length of
    // 32, and 16 + 32 = 48 is below 64, so the length check alone would not refuse it.
    std::vector<uint8_t> hello = {0x16, 0x03, 0x01, 0x01, 0x00, 0x01, 0x00, 0x00,
                                  0xfc, 0x03, 0x03, 0x5a, 0x17, 0x42, 0x00, 0x20};
    Send(c.client.get(), hello);
    TcpIdentityOptions waiting = options;
    // Long enough that a reader waiting for the 32 declared bytes before checking the signature
    // would visibly stall the test.
    waiting.proxy_protocol_timeout = 30s;
    auto addresses = read_proxy_preamble(c.server.get(), c.peer, waiting, {});
    ASSERT_FALSE(addresses);
    EXPECT_EQ(addresses.error().kind(), IoErrorKind::kInvalidData);
    EXPECT_EQ(addresses.error().ToString(), "missing PROXY v2 signature");
  }
}

TEST(TcpProxyPreamble, SilenceTimesOutAndCloseTruncates) {
  // The first 10 bytes of a valid preamble, which is less than the fixed 16, so the reader has to
  // wait for more in each case below.
  const auto ten = [] {
    auto p = Preamble(0x21, 0x11, Tcp4Body());
    p.resize(10);
    return p;
  }();
  {
    Connection c = Connect("127.0.0.1:0", "127.0.0.1");
    Send(c.client.get(), ten);
    TcpIdentityOptions options = Requiring({"127.0.0.1"});
    // The client stays open and silent, so only this timeout can end the read.
    options.proxy_protocol_timeout = 50ms;
    auto addresses = read_proxy_preamble(c.server.get(), c.peer, options, {});
    ASSERT_FALSE(addresses);
    EXPECT_EQ(addresses.error().kind(), IoErrorKind::kTimedOut);
    EXPECT_EQ(addresses.error().ToString(), "PROXY v2 preamble timed out");
  }
  {
    // A given deadline (the handshake's) takes the place of the timeout.
    Connection c = Connect("127.0.0.1:0", "127.0.0.1");
    Send(c.client.get(), ten);
    auto addresses = read_proxy_preamble(c.server.get(), c.peer, Requiring({"127.0.0.1"}),
                                         std::chrono::steady_clock::now() + 30ms);
    ASSERT_FALSE(addresses);
    EXPECT_EQ(addresses.error().kind(), IoErrorKind::kTimedOut);
  }
  {
    Connection c = Connect("127.0.0.1:0", "127.0.0.1");
    Send(c.client.get(), ten);
    // Closes the client's end. The reader gets the 10 bytes and then end of stream, which is
    // reported as truncation and not as a timeout.
    c.client = Fd();
    auto addresses = read_proxy_preamble(c.server.get(), c.peer, Requiring({"127.0.0.1"}), {});
    ASSERT_FALSE(addresses);
    EXPECT_EQ(addresses.error().kind(), IoErrorKind::kUnexpectedEof);
    EXPECT_EQ(addresses.error().ToString(), "truncated PROXY v2 preamble");
  }
}

TEST(TcpProxyPreamble, EndpointIdAndParserErrors) {
  std::vector<uint8_t> id(32);
  // The largest value is 31 * 7 = 217, so no byte wraps and all 32 differ. A shifted or reordered
  // id would not compare equal.
  for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(i * 7);
  TcpIdentityOptions options = Requiring({"127.0.0.1"});
  // Setting an issuer is what makes the endpoint-id TLV acceptable; the next two cases differ only
  // in this option.
  options.iroh_issuer = "iroh:test";
  {
    Connection c = Connect("127.0.0.1:0", "127.0.0.1");
    // The family byte 0x00 carries no address block, so the TLV follows the fixed header directly.
    Send(c.client.get(), Preamble(0x21, 0x00, IrohTlv(1, id)));
    auto addresses = read_proxy_preamble(c.server.get(), c.peer, options, {});
    ASSERT_TRUE(addresses) << addresses.error().ToString();
    // With no addresses in the preamble, the local address falls back to the socket's own and no
    // peer address is asserted.
    EXPECT_EQ(addresses->local_address, SocketName(c.server.get(), false).ToString());
    EXPECT_FALSE(addresses->asserted_peer_address);
    ASSERT_TRUE(addresses->endpoint_id);
    EXPECT_TRUE(std::equal(id.begin(), id.end(), addresses->endpoint_id->begin()));
  }
  {
    // Without an issuer the TLV is not accepted, so UNSPEC is refused.
    Connection c = Connect("127.0.0.1:0", "127.0.0.1");
    Send(c.client.get(), Preamble(0x21, 0x00, IrohTlv(1, id)));
    auto addresses = read_proxy_preamble(c.server.get(), c.peer, Requiring({"127.0.0.1"}), {});
    ASSERT_FALSE(addresses);
    EXPECT_EQ(addresses.error().kind(), IoErrorKind::kInvalidData);
    EXPECT_EQ(addresses.error().ToString(), "PROXY v2 requires TCP over IPv4 or IPv6");
  }
  {
    Connection c = Connect("127.0.0.1:0", "127.0.0.1");
    TcpIdentityOptions small = Requiring({"127.0.0.1"});
    // One below the fixed header size, so no preamble could fit. The client sends nothing here, so
    // the error comes from checking the options and not from any received byte.
    small.max_proxy_protocol_bytes = 15;
    auto addresses = read_proxy_preamble(c.server.get(), c.peer, small, {});
    ASSERT_FALSE(addresses);
    EXPECT_EQ(addresses.error().kind(), IoErrorKind::kInvalidInput);
    EXPECT_EQ(addresses.error().ToString(), "maximum PROXY v2 bytes must be at least 16");
  }
}

// Traffic runs from the client through the frontend socket and haproxy to the backend socket,
// where the test itself plays the server.
TEST(TcpProxyPreamble, HaproxyAssertsTheClient) {
  Fd backend = ListenOn("127.0.0.1:0");
  Fd frontend = ListenOn("127.0.0.1:0");
  // Taken before haproxy starts, since this is the destination that the preamble has to name
  // later.
  const net::SocketAddress frontend_address = SocketName(frontend.get(), false);
  testing::HaproxyFront haproxy(frontend.get(), SocketName(backend.get(), false));
  ASSERT_TRUE(haproxy.spawned()) << "could not start " << testing::kHaproxy;
  Connection client;
  {
    sockaddr_storage storage;
    const socklen_t length = frontend_address.ToSockaddr(&storage);
    client.client = Fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Can succeed before haproxy is ready to accept, because the frontend socket is already
    // listening.
    ASSERT_EQ(connect(client.client.get(), reinterpret_cast<sockaddr*>(&storage), length), 0);
  }
  Send(client.client.get(), {'h', 'e', 'l', 'l', 'o'});
  auto [forwarded, proxy_peer] = AcceptWithin(backend.get());
  ASSERT_GE(forwarded.get(), 0) << "haproxy did not connect; its log:\n" << haproxy.log();

  auto addresses = read_proxy_preamble(forwarded.get(), proxy_peer, Requiring({"127.0.0.1"}), {});
  ASSERT_TRUE(addresses) << addresses.error().ToString();
  // The asserted peer must be the client's own address and port, while `peer` remains haproxy's
  // side of the backend connection.
  EXPECT_EQ(addresses->asserted_peer_address, SocketName(client.client.get(), false).ToString());
  // The local address is the one the client dialed, the frontend, and not the backend socket that
  // accepted this connection.
  EXPECT_EQ(addresses->local_address, frontend_address.ToString());
  EXPECT_EQ(addresses->peer, proxy_peer);
  EXPECT_FALSE(addresses->endpoint_id);
  EXPECT_EQ(ReadText(forwarded.get(), 5), "hello");
}

TEST(TcpProxyPreamble, EndpointIdFromAnIndependentWriter) {
  Fd listener = ListenOn("127.0.0.1:0");
  const uint16_t port = SocketName(listener.get(), false).port();
  std::array<uint8_t, 32> id{};
  // Runs from 255 down to 255 - 93 = 162, so the bytes are distinct and none wraps.
  for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(0xff - i * 3);
  const std::string hex = auth::identity::endpoint_id_hex(id);
  // The script path is relative, so the test has to run from the directory that contains tests/.
  const std::string command = "/usr/bin/python3 tests/interop/proxy_v2_writer.py 127.0.0.1 " +
                              std::to_string(port) + " " + hex + " after";
  FILE* writer = popen(command.c_str(), "r");
  ASSERT_NE(writer, nullptr);
  {
    // This scope closes the accepted socket before pclose below, which waits for the writer to
    // exit.
    auto [accepted, peer] = AcceptWithin(listener.get());
    ASSERT_GE(accepted.get(), 0) << "the python writer did not connect";
    TcpIdentityOptions options = Requiring({"127.0.0.1"});
    options.iroh_issuer = "iroh:relay";
    auto addresses = read_proxy_preamble(accepted.get(), peer, options, {});
    ASSERT_TRUE(addresses) << addresses.error().ToString();
    // Compares an optional with a plain array, so an absent id fails here too.
    EXPECT_EQ(addresses->endpoint_id, id);
    EXPECT_FALSE(addresses->asserted_peer_address);
    EXPECT_EQ(addresses->local_address, SocketName(accepted.get(), false).ToString());
    EXPECT_EQ(ReadText(accepted.get(), 5), "after");
  }
  char line[128] = {};
  // The output has to be read before pclose, which ends the stream. `line` starts zeroed, so the
  // failure message below is an empty string when nothing was printed.
  const bool said = fgets(line, sizeof line, writer) != nullptr;
  EXPECT_EQ(pclose(writer), 0);
  EXPECT_TRUE(said && std::string(line).starts_with("sent 68 preamble bytes")) << line;
}

}  // namespace
}  // namespace tazu_rpc::tcp
