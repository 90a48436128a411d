// Loopback endpoints and streams for the peer-to-peer transport's tests.
#pragma once

#include <atomic>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "quic_test_support.h"
#include "tazu_iroh_transport/endpoint_id.h"

namespace tazu_rpc_iroh::testing {

using namespace quic::testing;

inline std::shared_ptr<quic::Endpoint> BindLoopback(size_t incoming_queue_limit = 64) {
  quic::EndpointBuilder builder;
  builder.alpns({std::string(tazu_iroh_transport::kAlpn)}).incoming_queue_limit(incoming_queue_limit);
  return Bind(std::move(builder));
}

// Without keep-alive: a connection that goes quiet ends only by a close
// (or its idle timeout, long after a test has failed).
inline std::shared_ptr<quic::Endpoint> BindQuietLoopback() {
  quic::TransportConfig quiet;
  quiet.set_keep_alive_interval(std::chrono::nanoseconds(0));
  quic::EndpointBuilder builder;
  builder.alpns({std::string(tazu_iroh_transport::kAlpn)}).transport_config(quiet);
  return Bind(std::move(builder));
}

// The same with `key`, on a loopback address of its own (127.0.0.2 on, in
// turn): it stands for another machine, so that none of them meets its
// address's share of a server's places.
inline std::shared_ptr<quic::Endpoint> BindQuietOwnLoopback(const quic::SecretKey& key) {
  static std::atomic<uint32_t> next{0};
  quic::TransportConfig quiet;
  quiet.set_keep_alive_interval(std::chrono::nanoseconds(0));
  quic::EndpointBuilder builder;
  builder.alpns({std::string(tazu_iroh_transport::kAlpn)}).transport_config(quiet).secret_key(key);
  const auto last = static_cast<uint8_t>(2 + next.fetch_add(1) % 250);
  auto e = builder.bind_address(quic::SocketAddress::Ipv4({127, 0, 0, last}, 0)).bind();
  EXPECT_TRUE(e.has_value()) << (e ? "" : e.error().message());
  return e ? *e : nullptr;
}

// The server's halves of a stream the client opened, and the client's. The
// client sends one byte to make the stream known; the server has read it.
struct StreamPair {
  quic::BiStream server;
  quic::BiStream client;
};

inline StreamPair OpenStream(quic::Connection& client, quic::Connection& server) {
  auto opened = Open(client);
  EXPECT_TRUE(opened.has_value());
  const uint8_t hello = 'h';
  EXPECT_TRUE(WriteAll(opened->send, std::span(&hello, 1)).has_value());
  auto accepted = Accept(server);
  EXPECT_TRUE(accepted.has_value()) << (accepted ? "" : accepted.error().message());
  uint8_t first = 0;
  auto n = ReadSome(accepted->recv, std::span(&first, 1));
  EXPECT_TRUE(n.has_value() && *n == 1 && first == hello);
  return StreamPair{std::move(*accepted), std::move(*opened)};
}

}  // namespace tazu_rpc_iroh::testing
