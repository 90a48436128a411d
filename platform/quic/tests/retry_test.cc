// When the endpoint asks for a Retry: two cores wired by hand, so that every
// datagram between them is seen.
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <vector>

#include "core.h"
#include "shared.h"

namespace quic::internal {
namespace {

using Datagrams = std::vector<std::vector<uint8_t>>;

SocketSlot Slot(uint16_t port) {
  SocketSlot slot;
  slot.local = SocketAddress::Ipv4Loopback(port);
  ToSockaddr(slot.local, slot.local_sa, slot.local_len);
  return slot;
}

Transmit Capture(Datagrams& out) {
  return [&out](size_t, const sockaddr*, socklen_t, const uint8_t* data, size_t len, size_t segment) {
    const size_t step = segment > 0 && segment < len ? segment : len;
    for (size_t at = 0; at < len; at += step)
      out.emplace_back(data + at, data + std::min(len, at + step));
  };
}

// A QUIC v1 long header of type Retry.
bool IsRetry(const std::vector<uint8_t>& d) { return !d.empty() && (d[0] & 0xf0) == 0xf0; }

Datagrams Take(Datagrams& d) {
  Datagrams out;
  out.swap(d);
  return out;
}

// Shuts both endpoints of a test down as it ends, and runs what their
// shutdown completes.
struct ShutBoth {
  EndpointCore& client;
  EndpointCore& server;
  ~ShutBoth() {
    client.Shutdown();
    server.Shutdown();
    client.RunCompletions();
    server.RunCompletions();
  }
};

// Dials `dials` times at once from one client, each attempt from an address
// of its own, nobody taking attempts yet:
// the number of dials held before the first one asked to prove its address,
// or -1 when the endpoint answered in another way. The dial asked answers
// the Retry with its token, and that attempt is held too, its address
// proven; once taken, every attempt starts its handshake.
int HeldBeforeRetry(CoreConfig server_config, int dials) {
  const SecretKey server_key = server_config.key, client_key = SecretKey::Generate();
  const std::string alpn = server_config.alpns.at(0);
  Datagrams from_server, from_client;
  EndpointCore server(std::move(server_config), std::move(*TlsIdentity::Create(server_key)),
                      {Slot(4433)}, Capture(from_server));
  EndpointCore client(CoreConfig{.key = client_key, .alpns = {alpn}, .transport = {}},
                      std::move(*TlsIdentity::Create(client_key)), {Slot(50000)}, Capture(from_client));
  const SocketSlot client_slot = Slot(50000), server_slot = Slot(4433);
  const auto* server_sa = reinterpret_cast<const sockaddr*>(&server_slot.local_sa);
  const EndpointAddr server_addr{server_key.public_key(), {server_slot.local}};
  auto deliver = [](EndpointCore& to, const sockaddr* from, socklen_t from_len, Datagrams datagrams) {
    for (auto& d : datagrams) to.OnDatagram(0, from, from_len, d.data(), d.size());
    to.Flush();
  };
  const ShutBoth stop{client, server};

  int held = -1;
  for (int i = 0; i < dials; ++i) {
    // Each from a machine of its own: one source holds no more than a
    // quarter of the queue.
    sockaddr_storage source = client_slot.local_sa;
    reinterpret_cast<sockaddr_in*>(&source)->sin_addr.s_addr = htonl((127u << 24) | (2 + i));
    const auto* client_sa = reinterpret_cast<const sockaddr*>(&source);
    client.Connect(client.NewId(), server_addr, alpn,
                   {std::make_shared<OperationState>(), [](Result<Connection>) {}});
    client.Flush();
    Datagrams initial = Take(from_client);
    EXPECT_FALSE(initial.empty());
    deliver(server, client_sa, client_slot.local_len, std::move(initial));
    Datagrams answer = Take(from_server);
    if (answer.empty()) continue;  // held, unanswered until taken
    if (answer.size() != 1 || !IsRetry(answer[0]) || held >= 0) return -1;
    held = i;
    deliver(client, server_sa, server_slot.local_len, std::move(answer));
    Datagrams retried = Take(from_client);
    EXPECT_FALSE(retried.empty());
    deliver(server, client_sa, client_slot.local_len, std::move(retried));
    EXPECT_TRUE(Take(from_server).empty());
  }
  // Taking them starts every handshake: each attempt was kept, none is
  // refused or asked again.
  server.AcceptAllIncoming();
  server.Flush();
  Datagrams flights = Take(from_server);
  EXPECT_GE(flights.size(), static_cast<size_t>(dials));
  for (const auto& d : flights) EXPECT_FALSE(IsRetry(d));
  return held;
}

TEST(Retry, OnlyAttemptsBeyondTheUnvalidatedLimitAreAskedToProveTheirAddress) {
  const std::string alpn = "retry-test/1";
  struct Case {
    const char* name;
    CoreConfig config;
    int dials;
    int held;
  };
  Case cases[] = {
      {"a limit of two",
       CoreConfig{
           .key = SecretKey::Generate(), .alpns = {alpn}, .transport = {}, .unvalidated_attempt_limit = 2},
       3, 2},
      // What EndpointBuilder binds: sixteen clients spared the round trip.
      {"the endpoint's own",
       EndpointCoreConfig(SecretKey::Generate(), {alpn}, TransportConfig{}, 64), 17, 16},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.config.require_retry);
    EXPECT_EQ(HeldBeforeRetry(std::move(c.config), c.dials), c.held);
  }
}

// The attempts held for the accept loop to take: one source (an address)
// holds no more than a quarter of them however fast it dials, so that
// another's attempt is still held.
TEST(AttemptQueue, OneSourceHoldsAQuarterOfItAndAnotherIsStillHeld) {
  const std::string alpn = "retry-test/1";
  const SecretKey server_key = SecretKey::Generate(), client_key = SecretKey::Generate();
  Datagrams from_server, from_client;
  EndpointCore server(CoreConfig{.key = server_key,
                                 .alpns = {alpn},
                                 .transport = {},
                                 .incoming_queue_limit = 8,
                                 .unvalidated_attempt_limit = 64},
                      std::move(*TlsIdentity::Create(server_key)), {Slot(4433)}, Capture(from_server));
  EndpointCore client(CoreConfig{.key = client_key, .alpns = {alpn}, .transport = {}},
                      std::move(*TlsIdentity::Create(client_key)), {Slot(50000)}, Capture(from_client));
  const ShutBoth stop{client, server};
  const SocketSlot client_slot = Slot(50000), server_slot = Slot(4433);
  const EndpointAddr server_addr{server_key.public_key(), {server_slot.local}};
  // Whether an attempt from 127.0.0.`from` is held: it has no answer yet.
  auto held_from = [&](uint8_t from) {
    sockaddr_storage source = client_slot.local_sa;
    reinterpret_cast<sockaddr_in*>(&source)->sin_addr.s_addr = htonl((127u << 24) | from);
    client.Connect(client.NewId(), server_addr, alpn,
                   {std::make_shared<OperationState>(), [](Result<Connection>) {}});
    client.Flush();
    for (auto& d : Take(from_client))
      server.OnDatagram(0, reinterpret_cast<const sockaddr*>(&source), client_slot.local_len,
                        d.data(), d.size());
    server.Flush();
    return Take(from_server).empty();
  };
  EXPECT_TRUE(held_from(2));
  EXPECT_TRUE(held_from(2));
  EXPECT_FALSE(held_from(2));
  EXPECT_TRUE(held_from(3));
}

}  // namespace
}  // namespace quic::internal
