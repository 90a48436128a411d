// A UDP relay on loopback that drops, duplicates and reorders datagrams
// between one client and one server, from a seeded generator; optionally it
// also holds the server's side to a rate, dropping what exceeds it, like a
// slow path's policer, or replays the client's first datagram, as a peer
// replaying its first Initial does.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "quic/address.h"

namespace quic::testing {

class LossyRelay {
 public:
  struct Odds {
    double drop = 0.05, duplicate = 0.03, reorder = 0.05;
    // Bytes per second from the server to the client; 0: no limit.
    uint64_t server_rate = 0;
    // Copies of the client's first datagram sent to the server after it.
    int replay_first = 0;
  };

  LossyRelay(uint16_t server_port, Odds odds, uint32_t seed = 7) : odds_(odds), rng_(seed) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    server_.sin_family = AF_INET;
    server_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server_.sin_port = htons(server_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~LossyRelay() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  SocketAddress address() const { return SocketAddress::Ipv4Loopback(port_); }
  uint64_t dropped() const { return dropped_; }

 private:
  void Run() {
    std::vector<uint8_t> buf(65536);
    std::uniform_real_distribution<double> coin(0, 1);
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      bool from_server = from.sin_port == server_.sin_port;
      if (!from_server) client_ = from;
      if (!client_) continue;
      const sockaddr_in& to = from_server ? *client_ : server_;
      std::vector<uint8_t> datagram(buf.begin(), buf.begin() + n);
      if (from_server && !WithinRate(static_cast<size_t>(n))) {
        ++dropped_;
        continue;
      }
      double roll = coin(rng_);
      if (roll < odds_.drop) {
        ++dropped_;
        continue;
      }
      if (roll < odds_.drop + odds_.reorder && !held_) {
        held_ = Held{datagram, to};  // goes out after the next one
        continue;
      }
      Send(datagram, to);
      if (!from_server && !replayed_) {
        replayed_ = true;
        for (int i = 0; i < odds_.replay_first; ++i) Send(datagram, to);
      }
      if (roll < odds_.drop + odds_.reorder + odds_.duplicate) Send(datagram, to);
      if (held_) {
        Send(held_->data, held_->to);
        held_.reset();
      }
    }
  }
  // A token bucket of 16 KiB refilled at the server's rate.
  bool WithinRate(size_t bytes) {
    if (odds_.server_rate == 0) return true;
    const auto now = std::chrono::steady_clock::now();
    const double elapsed = std::chrono::duration<double>(now - refilled_).count();
    refilled_ = now;
    tokens_ = std::min(16384.0, tokens_ + elapsed * static_cast<double>(odds_.server_rate));
    if (tokens_ < static_cast<double>(bytes)) return false;
    tokens_ -= static_cast<double>(bytes);
    return true;
  }
  void Send(const std::vector<uint8_t>& d, const sockaddr_in& to) {
    sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }

  struct Held {
    std::vector<uint8_t> data;
    sockaddr_in to;
  };
  Odds odds_;
  std::mt19937 rng_;
  int fd_ = -1;
  uint16_t port_ = 0;
  sockaddr_in server_{};
  std::optional<sockaddr_in> client_;
  std::optional<Held> held_;
  bool replayed_ = false;
  double tokens_ = 16384;
  std::chrono::steady_clock::time_point refilled_ = std::chrono::steady_clock::now();
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> dropped_{0};
  std::thread thread_;
};

}  // namespace quic::testing
