// The endpoint against loopback TCP in the same run:
//  - BM_QuicBulk / BM_TcpBulk: 32 MiB over one stream (one TCP connection),
//    written and read by two threads; reports bytes per second, and the
//    QUIC case its ratio to TCP ("vs_tcp").
//  - BM_QuicConnect / BM_TcpConnect: one connection set up and closed per
//    iteration (a QUIC handshake with Retry and certificates, or a TCP
//    three-way handshake); the QUIC case reports its ratio of connections
//    per second to TCP's.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "quic/endpoint.h"

namespace {

using namespace quic;
constexpr size_t kBulk = 32u << 20;
const std::string kAlpn = "bench/1";

template <typename T, typename Start>
Result<T> Wait(Start&& start) {
  auto p = std::make_shared<std::promise<Result<T>>>();
  auto f = p->get_future();
  start([p](Result<T> r) { p->set_value(std::move(r)); });
  return f.get();
}

std::shared_ptr<Endpoint> Bind() {
  return *EndpointBuilder().alpns({kAlpn}).bind_address(SocketAddress::Ipv4Loopback()).bind();
}

Connection AcceptOne(Endpoint& server) {
  auto in = Wait<std::optional<Incoming>>([&](auto d) { server.next_incoming(std::move(d)); });
  auto connecting = (*in)->accept();
  return *Wait<Connection>([&](auto d) { connecting->handshake(std::move(d)); });
}

double QuicBulkSeconds(Endpoint& client, Endpoint& server) {
  std::future<Connection> accepted = std::async(std::launch::async, [&] { return AcceptOne(server); });
  Connection c =
      *Wait<Connection>([&](auto d) { client.connect(server.addr(), kAlpn, std::move(d)); });
  Connection s = accepted.get();
  std::vector<uint8_t> data(1 << 20, 0x5a), sink(1 << 20);
  auto start = std::chrono::steady_clock::now();
  BiStream out = *Wait<BiStream>([&](auto d) { c.open_bi(std::move(d)); });
  std::thread writer([&] {
    size_t left = kBulk;
    while (left > 0) {
      auto n = Wait<size_t>([&](auto d) {
        out.send.write(std::span(data).first(std::min(left, data.size())), std::move(d));
      });
      if (!n) return;
      left -= *n;
    }
    out.send.finish();
  });
  BiStream in = *Wait<BiStream>([&](auto d) { s.accept_bi(std::move(d)); });
  size_t got = 0;
  for (;;) {
    auto n = Wait<size_t>([&](auto d) { in.recv.read(sink, std::move(d)); });
    if (!n || *n == 0) break;
    got += *n;
  }
  writer.join();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  c.close(0, "");
  return got == kBulk ? seconds : 1e9;
}

int TcpListener(uint16_t& port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  listen(fd, 128);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  port = ntohs(sa.sin_port);
  return fd;
}

int TcpConnect(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  return fd;
}

double TcpBulkSeconds() {
  uint16_t port;
  int lfd = TcpListener(port);
  std::vector<uint8_t> data(1 << 20, 0x5a), sink(1 << 20);
  auto start = std::chrono::steady_clock::now();
  std::thread writer([&] {
    int fd = TcpConnect(port);
    size_t left = kBulk;
    while (left > 0) {
      ssize_t n = send(fd, data.data(), std::min(left, data.size()), 0);
      if (n <= 0) break;
      left -= static_cast<size_t>(n);
    }
    close(fd);
  });
  int afd = accept(lfd, nullptr, nullptr);
  while (recv(afd, sink.data(), sink.size(), 0) > 0) {}
  writer.join();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  close(afd);
  close(lfd);
  return seconds;
}

double TcpConnectSeconds(int count) {
  uint16_t port;
  int lfd = TcpListener(port);
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    int fd = TcpConnect(port);
    int afd = accept(lfd, nullptr, nullptr);
    close(fd);
    close(afd);
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  close(lfd);
  return seconds / count;
}

void BM_TcpBulk(benchmark::State& state) {
  double total = 0;
  for (auto _ : state) total += TcpBulkSeconds();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulk));
  state.counters["MiB/s"] = state.iterations() * (kBulk >> 20) / total;
}

void BM_QuicBulk(benchmark::State& state) {
  auto server = Bind();
  auto client = Bind();
  double total = 0;
  for (auto _ : state) total += QuicBulkSeconds(*client, *server);
  double tcp = 0;
  for (int64_t i = 0; i < state.iterations(); ++i) tcp += TcpBulkSeconds();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulk));
  state.counters["MiB/s"] = state.iterations() * (kBulk >> 20) / total;
  state.counters["vs_tcp"] = tcp / total;  // throughput ratio, QUIC / TCP
}

void BM_TcpConnect(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(TcpConnectSeconds(1));
  state.counters["conn/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_QuicConnect(benchmark::State& state) {
  auto server = Bind();
  auto client = Bind();
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::future<Connection> accepted =
        std::async(std::launch::async, [&] { return AcceptOne(*server); });
    auto c = Wait<Connection>([&](auto d) { client->connect(server->addr(), kAlpn, std::move(d)); });
    Connection s = accepted.get();
    c->close(0, "");
  }
  double per = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
               state.iterations();
  double tcp = TcpConnectSeconds(200);
  state.counters["conn/s"] = 1.0 / per;
  state.counters["vs_tcp"] = tcp / per;  // connections per second, QUIC / TCP
}

BENCHMARK(BM_TcpBulk)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_QuicBulk)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TcpConnect)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_QuicConnect)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
