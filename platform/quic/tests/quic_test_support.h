// Helpers of the endpoint tests: blocking waits on completions and a pair of
// loopback endpoints.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "quic/endpoint.h"

namespace quic::testing {

// The default for both Builder and Connect, so that endpoints made without naming a protocol agree
// on one.
inline const std::string kAlpn = "tazu-rpc/arrow-mux/1";

// Waits for an operation's completion (no time bound: a hang is a failure the
// test runner's timeout reports).
template <typename T, typename Start>
Result<T> Wait(Start&& start) {
  // Shared with the callback, because set_value may still be running on another thread when get()
  // returns here. The callback must run exactly once: a second set_value throws, and a callback
  // due on this blocked thread would never come.
  auto promise = std::make_shared<std::promise<Result<T>>>();
  auto future = promise->get_future();
  start([promise](Result<T> r) { promise->set_value(std::move(r)); });
  return future.get();
}

template <typename T>
bool Ready(std::future<T>& f, std::chrono::milliseconds within = std::chrono::milliseconds(0)) {
  // Only looks: the result stays in the future for a later get(). The default of zero polls
  // without waiting.
  return f.wait_for(within) == std::future_status::ready;
}

inline std::shared_ptr<Endpoint> Bind(EndpointBuilder builder = {}) {
  auto e = builder.bind_address(SocketAddress::Ipv4Loopback()).bind();
  // Records the failure but does not stop the test; the caller then gets a null pointer.
  EXPECT_TRUE(e.has_value()) << (e ? "" : e.error().message());
  return e ? *e : nullptr;
}

inline EndpointBuilder Builder(std::vector<std::string> alpns = {kAlpn}) {
  EndpointBuilder b;
  b.alpns(std::move(alpns));
  return b;
}

// Blocks until the handshake ends, so the server's side has to be driven from another thread.
inline Result<Connection> Connect(Endpoint& client, const Endpoint& server,
                                  const std::string& alpn = kAlpn) {
  return Wait<Connection>([&](auto done) { client.connect(server.addr(), alpn, std::move(done)); });
}

// Takes the next incoming attempt and completes its handshake.
inline Result<Connection> AcceptOne(Endpoint& server) {
  auto incoming =
      Wait<std::optional<Incoming>>([&](auto done) { server.next_incoming(std::move(done)); });
  if (!incoming) return std::unexpected(incoming.error());
  // A completion without an attempt is turned into an error, so callers have a single failure
  // path.
  if (!*incoming) return Fail(ErrorKind::kEndpointClosed, "no incoming");
  auto connecting = (*incoming)->accept();
  if (!connecting) return std::unexpected(connecting.error());
  return Wait<Connection>([&](auto done) { connecting->handshake(std::move(done)); });
}

struct Pair {
  Connection client;
  Connection server;
};

inline Pair Establish(Endpoint& client, Endpoint& server) {
  // Accepting runs on its own thread because both sides of a handshake must progress together, and
  // each call blocks until its side is done.
  auto accepted = std::async(std::launch::async, [&] { return AcceptOne(server); });
  auto c = Connect(client, server);
  auto s = accepted.get();
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message());
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
  // A side that failed is a default Connection, the failure having been recorded above.
  return Pair{c ? *c : Connection(), s ? *s : Connection()};
}

inline Result<size_t> WriteSome(SendStream& s, std::span<const uint8_t> bytes) {
  // The span is borrowed; waiting here keeps the caller's bytes alive until the write completes.
  return Wait<size_t>([&](auto done) { s.write(bytes, std::move(done)); });
}

inline Result<void> WriteAll(SendStream& s, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    auto n = WriteSome(s, bytes);
    if (!n) return std::unexpected(n.error());
    // A write may take fewer bytes than offered, so the rest is offered again. Empty input
    // succeeds without a write.
    bytes = bytes.subspan(*n);
  }
  return {};
}

inline Result<size_t> ReadSome(RecvStream& s, std::span<uint8_t> into) {
  return Wait<size_t>([&](auto done) { s.read(into, std::move(done)); });
}

// Reads to the end of the stream.
inline Result<std::vector<uint8_t>> ReadToEnd(RecvStream& s) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = ReadSome(s, buf);
    // An error discards what was read so far; only a clean end returns data.
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
  }
}

inline Result<BiStream> Open(Connection& c) {
  return Wait<BiStream>([&](auto done) { c.open_bi(std::move(done)); });
}
inline Result<BiStream> Accept(Connection& c) {
  return Wait<BiStream>([&](auto done) { c.accept_bi(std::move(done)); });
}

inline std::vector<uint8_t> Pattern(size_t n, uint32_t seed = 1) {
  std::vector<uint8_t> v(n);
  // Unsigned arithmetic wraps modulo 2^32. The added 1 keeps seed 0 from giving state 0, which
  // would yield only zero bytes; seed 1 starts at 2654435762.
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return v;
}

}  // namespace quic::testing
