// PROXY v2 preambles written by a real haproxy (Debian's 2.6), read the way
// the TCP transport reads them: 16 fixed bytes, then L, then the parser.
//
// The test owns both ends (haproxy_front.h): a frontend socket on port 0
// and a backend listener to which haproxy forwards.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "haproxy_front.h"
#include "tazu_rpc/net/socket_address.h"
#include "tazu_rpc/proxy_protocol.h"

namespace tazu_rpc::proxy_protocol {
namespace {

using tazu_rpc::testing::kHaproxy;
constexpr int kWaitMillis = 20000;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

net::SocketAddress LocalAddress(int fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length), 0);
  return *net::SocketAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&storage));
}

// A socket listening on `address` (port 0 picks one). With `dual_stack`, an
// IPv6 socket that also takes IPv4 connections.
Fd Listen(const std::string& address, bool dual_stack = false) {
  const auto parsed = net::SocketAddress::Parse(address);
  EXPECT_TRUE(parsed) << address;
  sockaddr_storage storage;
  const socklen_t length = parsed->ToSockaddr(&storage);
  Fd fd(socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int off = 0, on = 1;
  if (storage.ss_family == AF_INET6) {
    setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, dual_stack ? &off : &on, sizeof(int));
  }
  EXPECT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&storage), length), 0) << address;
  EXPECT_EQ(listen(fd.get(), 8), 0);
  return fd;
}

Fd Connect(const net::SocketAddress& address) {
  sockaddr_storage storage;
  const socklen_t length = address.ToSockaddr(&storage);
  Fd fd(socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(connect(fd.get(), reinterpret_cast<sockaddr*>(&storage), length), 0);
  return fd;
}

bool WaitReadable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, kWaitMillis) == 1;
}

Fd Accept(int listener) {
  if (!WaitReadable(listener)) return Fd();
  return Fd(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

// Exactly `count` bytes, or fewer when the peer stops or goes quiet.
std::vector<uint8_t> ReadExactly(int fd, size_t count) {
  std::vector<uint8_t> out(count);
  size_t have = 0;
  while (have < count && WaitReadable(fd)) {
    const ssize_t n = recv(fd, out.data() + have, count - have, 0);
    if (n <= 0) break;
    have += static_cast<size_t>(n);
  }
  out.resize(have);
  return out;
}

struct Capture {
  std::vector<uint8_t> preamble;
  net::SocketAddress client;    // the client's end of its connection to haproxy
  net::SocketAddress frontend;  // the address the client connected to
};

// Connects through haproxy to the backend and reads the preamble as the TCP
// transport would; checks that the client's bytes follow it unchanged.
Capture CaptureThroughHaproxy(const std::string& frontend_bind, bool dual_stack,
                              const std::string& connect_host) {
  Capture capture;
  Fd backend = Listen("127.0.0.1:0");
  Fd frontend = Listen(frontend_bind, dual_stack);
  const uint16_t frontend_port = LocalAddress(frontend.get()).port();
  tazu_rpc::testing::HaproxyFront haproxy(frontend.get(), LocalAddress(backend.get()));
  if (!haproxy.spawned()) {
    ADD_FAILURE() << "could not start " << kHaproxy;
    return capture;
  }
  capture.frontend = net::SocketAddress(*net::IpAddress::Parse(connect_host), frontend_port);
  Fd client = Connect(capture.frontend);
  capture.client = LocalAddress(client.get());
  constexpr std::string_view kHello = "hello";
  EXPECT_EQ(send(client.get(), kHello.data(), kHello.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(kHello.size()));

  Fd forwarded = Accept(backend.get());
  if (forwarded.get() < 0) {
    ADD_FAILURE() << "haproxy did not connect to the backend; its log:\n" << haproxy.log();
    return capture;
  }
  capture.preamble = ReadExactly(forwarded.get(), kFixedPreambleBytes);
  if (capture.preamble.size() != kFixedPreambleBytes) {
    ADD_FAILURE() << "short fixed preamble; haproxy log:\n" << haproxy.log();
    return capture;
  }
  const size_t rest = static_cast<size_t>(capture.preamble[14] << 8 | capture.preamble[15]);
  EXPECT_LE(kFixedPreambleBytes + rest, kDefaultMaxPreambleBytes);
  const std::vector<uint8_t> tail = ReadExactly(forwarded.get(), rest);
  EXPECT_EQ(tail.size(), rest);
  capture.preamble.insert(capture.preamble.end(), tail.begin(), tail.end());
  const std::vector<uint8_t> after = ReadExactly(forwarded.get(), kHello.size());
  EXPECT_EQ(std::string(after.begin(), after.end()), kHello);
  return capture;
}

// The TLV types after an address block of `block` bytes.
std::set<uint8_t> TlvTypes(const std::vector<uint8_t>& preamble, size_t block) {
  std::set<uint8_t> types;
  size_t offset = kFixedPreambleBytes + block;
  while (offset + 3 <= preamble.size()) {
    types.insert(preamble[offset]);
    offset += 3 + static_cast<size_t>(preamble[offset + 1] << 8 | preamble[offset + 2]);
  }
  return types;
}

void ExpectParsed(const Capture& capture, const std::string& source_text) {
  auto header = parse_proxy_protocol_v2_with_options(capture.preamble, {});
  ASSERT_TRUE(header) << header.error().ToString();
  ASSERT_TRUE(header->addresses);
  EXPECT_EQ(header->addresses->first, capture.client.Canonical());
  EXPECT_EQ(header->addresses->first.ToString(), source_text);
  EXPECT_EQ(header->addresses->second, capture.frontend.Canonical());
  EXPECT_FALSE(header->iroh_endpoint_id);
  // Accepting the endpoint-id TLV changes nothing for a TCP preamble without one.
  EXPECT_TRUE(parse_proxy_protocol_v2_with_options(capture.preamble, {0, true}));
}

TEST(ProxyProtocolHaproxy, Ipv4) {
  const Capture capture = CaptureThroughHaproxy("127.0.0.1:0", false, "127.0.0.1");
  ASSERT_GE(capture.preamble.size(), kFixedPreambleBytes);
  EXPECT_EQ(capture.preamble[12], 0x21);
  EXPECT_EQ(capture.preamble[13], 0x11);
  const std::set<uint8_t> types = TlvTypes(capture.preamble, 12);
  EXPECT_TRUE(types.contains(0x03)) << "no CRC32C TLV";
  EXPECT_TRUE(types.contains(0x05)) << "no unique-id TLV";
  ExpectParsed(capture, "127.0.0.1:" + std::to_string(capture.client.port()));
}

TEST(ProxyProtocolHaproxy, Ipv6Loopback) {
  const Capture capture = CaptureThroughHaproxy("[::1]:0", false, "::1");
  ASSERT_GE(capture.preamble.size(), kFixedPreambleBytes);
  EXPECT_EQ(capture.preamble[13], 0x21);
  ExpectParsed(capture, "[::1]:" + std::to_string(capture.client.port()));
}

TEST(ProxyProtocolHaproxy, DualStackFrontendReachedOverIpv4) {
  // An IPv6 socket taking IPv4 connections, bound to loopback only.
  const Capture capture = CaptureThroughHaproxy("[::ffff:127.0.0.1]:0", true, "127.0.0.1");
  ASSERT_GE(capture.preamble.size(), kFixedPreambleBytes);
  EXPECT_EQ(capture.preamble[13], 0x21) << "haproxy sent the IPv4-mapped addresses as IPv6";
  const std::vector<uint8_t> mapped_prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  EXPECT_TRUE(std::equal(mapped_prefix.begin(), mapped_prefix.end(), capture.preamble.begin() + 16));
  ExpectParsed(capture, "127.0.0.1:" + std::to_string(capture.client.port()));
  auto header = parse_proxy_protocol_v2_with_options(capture.preamble, {});
  ASSERT_TRUE(header);
  EXPECT_TRUE(header->addresses->first.ip().is_v4());
  EXPECT_TRUE(header->addresses->second.ip().is_v4());
}

}  // namespace
}  // namespace tazu_rpc::proxy_protocol
