// Loopback source addresses for test clients that stand for machines of
// their own: listeners share their places out per source address, so
// clients that must not meet one address's share each come from another.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>

namespace tazu_rpc::testing {

// Binds the IPv4 socket `fd` to 127.a.b.c (any port) before it connects.
inline bool BindLoopbackSource(int fd, uint8_t a, uint8_t b, uint8_t c) {
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl((127u << 24) | (uint32_t{a} << 16) | (uint32_t{b} << 8) | c);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  return ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0;
}

// Binds `fd` to a loopback address of its own: 127.0.0.2 on, in turn.
inline bool BindOwnLoopbackSource(int fd) {
  static std::atomic<uint32_t> next{0};
  return BindLoopbackSource(fd, 0, 0, static_cast<uint8_t>(2 + next.fetch_add(1) % 250));
}

}  // namespace tazu_rpc::testing
