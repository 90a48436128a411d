// Fuzz target over the TCP transport's PROXY v2 reader on a real loopback
// connection, its bytes arriving in pieces. The first input byte picks the
// options (bit 0: accept the endpoint-id TLV; bit 1: the peer is not a
// trusted sender; bit 2: the connection's watch times the wait, else the
// socket's read time-out does; bit 3: the sender keeps the connection open
// after its bytes; the other bits: the byte limit), the second how the
// bytes are cut into pieces, the rest is what the peer sends.
//
// Whatever the input, nothing may crash or hang past the deadline, every
// refusal is one the reader documents, and an accepted preamble is exactly
// 16 + L bytes, parses alike on its own, and left every later byte unread.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <thread>
#include <vector>

#include "tazu_rpc/admission/places.h"
#include "tazu_rpc/proxy_protocol.h"
#include "tazu_rpc/tcp/peer_watch.h"
#include "tazu_rpc/tcp/proxy_preamble.h"
#include "tazu_rpc/wire/io.h"

namespace {

using namespace tazu_rpc;
using namespace std::chrono_literals;

void Require(bool condition) {
  if (!condition) std::abort();
}

// Short enough that a peer which stops mid-preamble costs the run little.
constexpr auto kDeadline = 15ms;

class Loopback {
 public:
  Loopback() {
    listening_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    Require(bind(listening_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
    Require(listen(listening_, 8) == 0);
    Require(getsockname(listening_, reinterpret_cast<sockaddr*>(&address), &length) == 0);
    address_ = address;
  }
  // A connected pair: the peer's end and the server's. libFuzzer's alarm
  // (-timeout) interrupts the calls now and then: a connect interrupted goes
  // on in the kernel and is waited for; an accept is asked again.
  std::pair<int, int> Connect() const {
    const int peer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    Require(peer >= 0);
    if (connect(peer, reinterpret_cast<const sockaddr*>(&address_), sizeof address_) != 0) {
      Require(errno == EINTR);
      AwaitConnected(peer);
    }
    int served;
    do {
      served = accept4(listening_, nullptr, nullptr, SOCK_CLOEXEC);
    } while (served < 0 && errno == EINTR);
    Require(served >= 0);
    (void)wire::SetTcpNoDelay(peer);
    return {peer, served};
  }

 private:
  // The rest of a connect the alarm interrupted: it completes on its own,
  // and the socket reports how.
  static void AwaitConnected(int fd) {
    for (;;) {
      pollfd p{fd, POLLOUT, 0};
      const int ready = poll(&p, 1, 5000);
      if (ready < 0 && errno == EINTR) continue;
      Require(ready == 1);
      int error = 0;
      socklen_t length = sizeof error;
      Require(getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0);
      return;
    }
  }

  int listening_ = -1;
  sockaddr_in address_{};
};

// What is left to read on `fd` until the peer closes (or a moment passes).
std::vector<uint8_t> Rest(int fd) {
  std::vector<uint8_t> rest;
  uint8_t buffer[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, 1000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return rest;
    const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return rest;
    rest.insert(rest.end(), buffer, buffer + got);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const Loopback loopback;
  static constexpr size_t kLimits[] = {16, 28, 52, 64, 536, 600};
  const uint8_t flags = data[0];
  const uint8_t cuts = data[1];
  const std::span<const uint8_t> sent(data + 2, size - 2);
  tcp::TcpIdentityOptions options = tcp::TcpIdentityOptions::Default();
  options.require_proxy_protocol = true;
  if ((flags & 2) == 0) options.trusted_proxies.insert(*net::IpAddress::Parse("127.0.0.1"));
  options.proxy_protocol_timeout = kDeadline;
  options.max_proxy_protocol_bytes = kLimits[(flags >> 4) % (sizeof kLimits / sizeof kLimits[0])];
  if ((flags & 1) != 0) options.iroh_issuer = "iroh";
  const bool watched = (flags & 4) != 0;
  const bool stays_open = (flags & 8) != 0;

  auto [peer, served] = loopback.Connect();
  // The peer's bytes, in pieces of 1 to 16 bytes as the second byte says,
  // each sent on its own.
  std::thread sender([peer, sent, cuts, stays_open] {
    size_t at = 0;
    for (unsigned turn = 0; at < sent.size(); ++turn) {
      const size_t piece = std::min<size_t>(sent.size() - at, 1 + ((cuts >> (turn % 8)) & 0x0f));
      const ssize_t put = send(peer, sent.data() + at, piece, MSG_NOSIGNAL);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) break;
      at += static_cast<size_t>(put);
      std::this_thread::sleep_for(20us);
    }
    if (!stays_open) shutdown(peer, SHUT_WR);
  });

  admission::Rules rules;
  rules.deadlines.handshake = kDeadline;
  auto places = admission::Places::New(
      {.bound = 1, .rules = rules, .now = [] { return std::chrono::steady_clock::now(); }});
  std::shared_ptr<tcp::PeerWatch> watch;
  if (watched) {
    watch = *tcp::PeerWatch::New(served);
    watch->Attach(places->Join(admission::Phase::kHandshake, [](admission::GiveWayClass) {}),
                  nullptr, 1h);
  }
  const net::SocketAddress from = *net::SocketAddress::Parse("127.0.0.1:1");
  const auto started = std::chrono::steady_clock::now();
  auto read = tcp::read_proxy_preamble(
      served, from, options,
      watched ? std::optional(std::chrono::steady_clock::now() + kDeadline) : std::nullopt,
      watch.get());
  // Bounded by the deadline, whatever the peer does (with room for a
  // loaded machine).
  Require(std::chrono::steady_clock::now() - started < kDeadline + 5s);
  if (!read) {
    switch (read.error().kind()) {
      case io::IoErrorKind::kInvalidData:
      case io::IoErrorKind::kTimedOut:
      case io::IoErrorKind::kUnexpectedEof:
      case io::IoErrorKind::kPermissionDenied: break;
      default: Require(false);
    }
  } else {
    Require(sent.size() >= proxy_protocol::kFixedPreambleBytes);
    const size_t total = proxy_protocol::kFixedPreambleBytes + (size_t{sent[14]} << 8 | sent[15]);
    Require(total <= options.max_proxy_protocol_bytes && total <= sent.size());
    auto alone = proxy_protocol::parse_proxy_protocol_v2_with_options(
        sent.first(total), {.max_bytes = options.max_proxy_protocol_bytes,
                            .accept_iroh_identity = options.iroh_issuer.has_value()});
    Require(alone.has_value());
    Require(alone->iroh_endpoint_id == read->endpoint_id);
    Require(read->asserted_peer_address.has_value() == alone->addresses.has_value());
    // Every byte after the preamble is the next layer's.
    sender.join();
    if (stays_open) shutdown(peer, SHUT_WR);
    const std::vector<uint8_t> rest = Rest(served);
    Require(std::equal(rest.begin(), rest.end(), sent.begin() + static_cast<ptrdiff_t>(total),
                       sent.end()));
    Require(rest.size() == sent.size() - total);
  }
  if (sender.joinable()) {
    shutdown(peer, SHUT_RDWR);
    sender.join();
  }
  if (watch) watch->Close();
  watch.reset();
  close(served);
  close(peer);
  return 0;
}
