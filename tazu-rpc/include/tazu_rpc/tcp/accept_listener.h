// The TCP listener's socket: non-blocking, registered with an epoll
// instance, so that the listener loop never blocks in accept and waits at
// most as long as it chooses for the next connection.
#pragma once

#include <chrono>
#include <expected>

#include "tazu_rpc/io_error.h"
#include "tazu_rpc/net/socket_address.h"

namespace tazu_rpc::tcp::accept {

// One accepted connection: its socket (owned by the caller, still
// non-blocking) and the peer address the system reported.
struct Accepted {
  int fd = -1;
  net::SocketAddress peer;
};

class Listener {
 public:
  // Takes ownership of `listening_fd` (a bound, listening socket already in
  // non-blocking mode) and registers it for readability.
  static std::expected<Listener, io::IoError> New(int listening_fd);

  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  ~Listener();  // closes the poller and the socket

  // Waits at most `timeout` for a pending connection; an interrupted wait
  // is the error of kind kInterrupted.
  // Whether one is pending.
  std::expected<bool, io::IoError> Wait(std::chrono::milliseconds timeout);
  // One pending connection, without blocking: the error of kind kWouldBlock
  // when none is pending, kInterrupted when interrupted, else the system's
  // error (os_code() tells which).
  std::expected<Accepted, io::IoError> Accept();

  // Closes the poller and the socket now; new connections are refused.
  void Close();

  int fd() const { return listening_fd_; }

 private:
  Listener(int listening_fd, int epoll_fd) : listening_fd_(listening_fd), epoll_fd_(epoll_fd) {}

  int listening_fd_ = -1;
  int epoll_fd_ = -1;
};

}  // namespace tazu_rpc::tcp::accept
