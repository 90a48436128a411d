// When the endpoint asks for a Retry: two cores wired by hand, so that every
// datagram between them is seen.
#include <gtest/gtest.h>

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

TEST(Retry, OnlyAttemptsBeyondTheUnvalidatedLimitAreAskedToProveTheirAddress) {
  const SecretKey server_key = SecretKey::Generate(), client_key = SecretKey::Generate();
  const std::string alpn = "retry-test/1";
  Datagrams from_server, from_client;
  CoreConfig server_config{server_key, {alpn}, TransportConfig{}, 64};
  server_config.unvalidated_attempt_limit = 2;
  EndpointCore server(std::move(server_config), std::move(*TlsIdentity::Create(server_key)),
                      {Slot(4433)}, Capture(from_server));
  EndpointCore client(CoreConfig{client_key, {alpn}, TransportConfig{}, 64},
                      std::move(*TlsIdentity::Create(client_key)), {Slot(50000)}, Capture(from_client));
  const SocketSlot client_slot = Slot(50000), server_slot = Slot(4433);
  const auto* client_sa = reinterpret_cast<const sockaddr*>(&client_slot.local_sa);
  const auto* server_sa = reinterpret_cast<const sockaddr*>(&server_slot.local_sa);
  const EndpointAddr server_addr{server_key.public_key(), {server_slot.local}};
  auto deliver = [](EndpointCore& to, const sockaddr* from, socklen_t from_len, Datagrams datagrams) {
    for (auto& d : datagrams) to.OnDatagram(0, from, from_len, d.data(), d.size());
    to.Flush();
  };

  // Three dials at once; nobody takes attempts yet, so the first two stay
  // held with unproven addresses and the third must prove its own.
  for (int i = 0; i < 3; ++i) {
    client.Connect(client.NewId(), server_addr, alpn,
                   {std::make_shared<OperationState>(), [](Result<Connection>) {}});
    client.Flush();
    Datagrams initial = Take(from_client);
    ASSERT_FALSE(initial.empty());
    deliver(server, client_sa, client_slot.local_len, std::move(initial));
    Datagrams answer = Take(from_server);
    if (i < 2) {
      EXPECT_TRUE(answer.empty()) << "dial " << i << " was answered before it was taken";
    } else {
      ASSERT_EQ(answer.size(), 1u);
      EXPECT_TRUE(IsRetry(answer[0]));
      // The client answers the Retry with its token; that attempt is held
      // too, its address proven.
      deliver(client, server_sa, server_slot.local_len, std::move(answer));
      Datagrams retried = Take(from_client);
      ASSERT_FALSE(retried.empty());
      deliver(server, client_sa, client_slot.local_len, std::move(retried));
      EXPECT_TRUE(Take(from_server).empty());
    }
  }
  // Taking them starts three handshakes: each attempt was kept, none is
  // refused or asked again.
  server.AcceptAllIncoming();
  server.Flush();
  Datagrams flights = Take(from_server);
  EXPECT_GE(flights.size(), 3u);
  for (const auto& d : flights) EXPECT_FALSE(IsRetry(d));
  client.Shutdown();
  server.Shutdown();
  client.RunCompletions();
  server.RunCompletions();
}

}  // namespace
}  // namespace quic::internal
