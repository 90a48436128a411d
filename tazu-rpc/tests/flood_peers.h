// Hostile HTTP peers for flood tests: groups of connections that each send
// an opening, trickle, read slowly or not at all, and connect again when
// the server lets them go.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "loopback_source.h"

namespace tazu_rpc::http::testing {

using namespace std::chrono_literals;

// One group of peers of a kind: `count` connections, each sending
// `opening(port)` when it connects and then `trickle` every `every`. A peer
// that `reads` takes what the server sends (`read_chunk` bytes every
// `every` when set, else all of it); one that does not leaves it in a small
// receive buffer. A peer the server closes connects again. Peers come from
// 127.0.2.`from` when it is set, else in turn from `addresses` addresses,
// 127.0.1.1 on.
struct PeerGroup {
  size_t count = 0;
  std::function<std::string()> opening = {};
  std::string trickle = {};
  bool reads = true;
  std::chrono::milliseconds every = 1s;
  size_t read_chunk = 0;
  uint8_t from = 0;
  uint8_t addresses = 5;
};

// The peers, run on one thread until stopped.
class Flood {
 public:
  Flood(uint16_t port, std::vector<PeerGroup> groups) : port_(port), groups_(std::move(groups)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~Flood() { Stop(); }

  // The connections the peers have opened so far: more than their count
  // once the server has let some go.
  size_t opened() const { return opened_.load(); }

  // Ends every peer's connection.
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct Peer {
    const PeerGroup* group = nullptr;
    int fd = -1;
    std::string pending = {};
    std::chrono::steady_clock::time_point next = {};
    // What a paced reader may still read.
    size_t allowance = 0;
  };

  void Open(Peer& peer) {
    peer.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (peer.group->from != 0) {
      tazu_rpc::testing::BindLoopbackSource(peer.fd, 0, 2, peer.group->from);
    } else {
      tazu_rpc::testing::BindLoopbackSource(
          peer.fd, 0, 1,
          static_cast<uint8_t>(1 + next_source_++ % std::max<uint8_t>(peer.group->addresses, 1)));
    }
    if (!peer.group->reads || peer.group->read_chunk > 0) {
      const int small = 4096;
      ::setsockopt(peer.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(peer.fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    opened_.fetch_add(1);
    peer.pending = peer.group->opening ? peer.group->opening() : "";
    peer.next = std::chrono::steady_clock::now() + peer.group->every;
  }

  void Close(Peer& peer) {
    ::close(peer.fd);
    peer.fd = -1;
  }

  void Run() {
    std::vector<Peer> peers;
    for (const PeerGroup& group : groups_)
      for (size_t i = 0; i < group.count; ++i) peers.push_back({.group = &group});
    for (Peer& peer : peers) Open(peer);
    std::vector<pollfd> polled(peers.size());
    std::vector<char> scratch(1 << 16);
    while (!stop_) {
      const auto now = std::chrono::steady_clock::now();
      for (size_t i = 0; i < peers.size(); ++i) {
        Peer& peer = peers[i];
        if (now >= peer.next) {
          peer.pending += peer.group->trickle;
          peer.allowance = peer.group->read_chunk;
          peer.next = now + peer.group->every;
        }
        const bool reading = peer.group->reads && (peer.group->read_chunk == 0 || peer.allowance > 0);
        short events = POLLRDHUP | (reading ? POLLIN : 0) | (peer.pending.empty() ? 0 : POLLOUT);
        polled[i] = {.fd = peer.fd, .events = events, .revents = 0};
      }
      ::poll(polled.data(), polled.size(), 50);
      for (size_t i = 0; i < peers.size(); ++i) {
        Peer& peer = peers[i];
        const short revents = polled[i].revents;
        bool ended = revents & (POLLERR | POLLHUP | POLLRDHUP);
        if (!ended && (revents & POLLIN)) {
          const size_t room = peer.group->read_chunk > 0 ? peer.allowance : scratch.size();
          const ssize_t got = ::recv(peer.fd, scratch.data(), room, 0);
          ended = got == 0 || (got < 0 && errno != EAGAIN);
          if (got > 0 && peer.group->read_chunk > 0) peer.allowance -= static_cast<size_t>(got);
        }
        if (!ended && (revents & POLLOUT) && !peer.pending.empty()) {
          const ssize_t sent = ::send(peer.fd, peer.pending.data(), peer.pending.size(), MSG_NOSIGNAL);
          if (sent > 0) peer.pending.erase(0, static_cast<size_t>(sent));
          ended = sent < 0 && errno != EAGAIN && errno != ENOTCONN;
        }
        if (ended) {
          Close(peer);
          Open(peer);
        }
      }
    }
    for (Peer& peer : peers) Close(peer);
  }

  const uint16_t port_;
  const std::vector<PeerGroup> groups_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> opened_{0};
  uint32_t next_source_ = 0;
  std::thread thread_;
};

}  // namespace tazu_rpc::http::testing
