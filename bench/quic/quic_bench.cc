// The endpoint against loopback TCP and against quic-go's own server and
// client pair (go_pair/, a child process) in the same run, interleaved
// iteration by iteration so that load on the machine hits both:
//  - BM_QuicBulk / BM_TcpBulk: 32 MiB over one stream (one TCP connection),
//    written and read by two threads; reports bytes per second, the QUIC
//    case its ratio to TCP ("vs_tcp") and to quic-go moving the same bytes
//    ("quic_bulk_share_go" = quic-go's time / ours).
//  - BM_QuicConnect / BM_TcpConnect: one connection set up per iteration
//    until the server has read the first byte of the client's first stream
//    (a QUIC handshake with certificates, or a TCP three-way handshake); the
//    QUIC case reports its ratio of connections per second to TCP's and
//    "quic_connect_ratio_go" = our set-up time / quic-go's.
// The goal counters are also printed as name=value lines.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <optional>
#include <string>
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

// Runs the quic-go pair with `args` and returns the seconds of its output
// lines that start with `tag`.
std::vector<double> GoPair(const std::string& args, const std::string& tag) {
  std::vector<double> out;
  FILE* child = popen((std::string(QUIC_GO_PAIR) + " " + args).c_str(), "r");
  if (child == nullptr) return out;
  char line[256];
  while (std::fgets(line, sizeof line, child)) {
    std::string text(line);
    if (text.rfind(tag + " ", 0) == 0) out.push_back(std::stod(text.substr(tag.size() + 1)));
  }
  if (pclose(child) != 0) out.clear();
  return out;
}

void PrintGoal(const char* name, double value) { std::printf("%s=%.3f\n", name, value); }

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
  double total = 0, tcp = 0, go = 0;
  for (auto _ : state) {
    total += QuicBulkSeconds(*client, *server);
    state.PauseTiming();
    tcp += TcpBulkSeconds();
    auto go_runs = GoPair("bulk " + std::to_string(kBulk) + " 1", "bulk");
    if (go_runs.size() != 1) {
      state.SkipWithError("the quic-go pair failed");
      return;
    }
    go += go_runs[0];
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulk));
  state.counters["MiB/s"] = state.iterations() * (kBulk >> 20) / total;
  state.counters["go_MiB/s"] = state.iterations() * (kBulk >> 20) / go;
  state.counters["vs_tcp"] = tcp / total;  // throughput ratio, QUIC / TCP
  state.counters["quic_bulk_share_go"] = go / total;
  PrintGoal("quic_bulk_share_go", go / total);
}

void BM_TcpConnect(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(TcpConnectSeconds(1));
  state.counters["conn/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The server's side of BM_QuicConnect on one long-lived thread, as the Go
// pair's accept goroutine: each connection is taken, its first stream
// accepted and the stream's first byte read; then `first_byte` is set.
class FirstByteServer {
 public:
  explicit FirstByteServer(Endpoint& server)
      : thread_([this, &server] {
          for (;;) {
            std::promise<bool> done;
            {
              std::unique_lock lock(mu_);
              cv_.wait(lock, [&] { return next_.has_value() || stop_; });
              if (stop_) return;
              done = std::move(*next_);
              next_.reset();
            }
            Connection s = AcceptOne(server);
            auto in = Wait<BiStream>([&](auto d) { s.accept_bi(std::move(d)); });
            uint8_t byte;
            auto n =
                in ? Wait<size_t>([&](auto d) { in->recv.read(std::span(&byte, 1), std::move(d)); })
                   : Result<size_t>(size_t{0});
            done.set_value(n && *n == 1);
          }
        }) {}
  ~FirstByteServer() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }
  std::future<bool> Expect() {
    std::promise<bool> p;
    auto f = p.get_future();
    {
      std::lock_guard lock(mu_);
      next_ = std::move(p);
    }
    cv_.notify_one();
    return f;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::promise<bool>> next_;
  bool stop_ = false;
  std::thread thread_;
};

// One connection until the server has read the first byte of the client's
// first stream.
double QuicConnectSeconds(Endpoint& client, Endpoint& server, FirstByteServer& reader) {
  std::future<bool> first_byte = reader.Expect();
  auto start = std::chrono::steady_clock::now();
  auto c = Wait<Connection>([&](auto d) { client.connect(server.addr(), kAlpn, std::move(d)); });
  if (!c) return 1e9;
  auto out = Wait<BiStream>([&](auto d) { c->open_bi(std::move(d)); });
  const uint8_t byte = 1;
  if (out) (void)Wait<size_t>([&](auto d) { out->send.write(std::span(&byte, 1), std::move(d)); });
  bool ok = first_byte.get();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  c->close(0, "");
  return ok ? seconds : 1e9;
}

void BM_QuicConnect(benchmark::State& state) {
  constexpr int kGoBatch = 20;  // quic-go connections per child, after its warm-up
  auto server = Bind();
  auto client = Bind();
  FirstByteServer reader(*server);
  (void)QuicConnectSeconds(*client, *server, reader);  // warm-up, as the Go pair does
  double total = 0, go = 0;
  int64_t go_count = 0, ours = 0;
  for (auto _ : state) {
    total += QuicConnectSeconds(*client, *server, reader);
    if (go_count < ++ours) {
      state.PauseTiming();
      auto go_runs = GoPair("connect " + std::to_string(kGoBatch), "connect");
      if (go_runs.size() != 1) {
        state.SkipWithError("the quic-go pair failed");
        return;
      }
      go += go_runs[0] * kGoBatch;
      go_count += kGoBatch;
      state.ResumeTiming();
    }
  }
  const double per = total / ours;
  const double go_per = go / go_count;
  double tcp = TcpConnectSeconds(200);
  state.counters["conn/s"] = 1.0 / per;
  state.counters["go_conn/s"] = 1.0 / go_per;
  state.counters["vs_tcp"] = tcp / per;  // connections per second, QUIC / TCP
  state.counters["quic_connect_ratio_go"] = per / go_per;
  PrintGoal("quic_connect_ratio_go", per / go_per);
}

BENCHMARK(BM_TcpBulk)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_QuicBulk)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_TcpConnect)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_QuicConnect)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(200);

}  // namespace
