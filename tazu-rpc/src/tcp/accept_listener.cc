/*
 * Pairs a listening socket with an epoll instance, so that an accept loop can wait for a peer with
 * a time limit before taking it. New owns the socket from the call on and closes it even when it
 * fails. Wait consumes nothing: the level-triggered event stays ready until Accept takes the peer.
 * A descriptor of -1 means none is held.
 */
#include "tazu_rpc/tcp/accept_listener.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace tazu_rpc::tcp::accept {

std::expected<Listener, io::IoError> Listener::New(int listening_fd) {
  const int epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd < 0) {
    // Saved first because close may overwrite errno.
    const int code = errno;
    close(listening_fd);
    return std::unexpected(io::IoError::FromErrno(code));
  }
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = 0;  // token 0: the listening socket
  if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, listening_fd, &event) != 0) {
    const int code = errno;
    close(epoll_fd);
    close(listening_fd);
    return std::unexpected(io::IoError::FromErrno(code));
  }
  return Listener(listening_fd, epoll_fd);
}

Listener::Listener(Listener&& other) noexcept
    : listening_fd_(std::exchange(other.listening_fd_, -1)),
      epoll_fd_(std::exchange(other.epoll_fd_, -1)) {}

Listener& Listener::operator=(Listener&& other) noexcept {
  // Without this check a self-move would close the very descriptors it is about to keep.
  if (this != &other) {
    Close();
    listening_fd_ = std::exchange(other.listening_fd_, -1);
    epoll_fd_ = std::exchange(other.epoll_fd_, -1);
  }
  return *this;
}

Listener::~Listener() { Close(); }

void Listener::Close() {
  if (epoll_fd_ >= 0) close(std::exchange(epoll_fd_, -1));
  if (listening_fd_ >= 0) close(std::exchange(listening_fd_, -1));
}

std::expected<bool, io::IoError> Listener::Wait(std::chrono::milliseconds timeout) {
  epoll_event event{};
  // epoll_wait takes -1 as no limit, so a negative timeout such as -5 becomes 0 and returns at
  // once.
  const int millis = static_cast<int>(std::max<int64_t>(0, timeout.count()));
  const int events = epoll_wait(epoll_fd_, &event, 1, millis);
  if (events < 0) return std::unexpected(io::IoError::FromErrno(errno));
  return events > 0;
}

std::expected<Accepted, io::IoError> Listener::Accept() {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  const int fd = accept4(listening_fd_, reinterpret_cast<sockaddr*>(&storage), &length, SOCK_CLOEXEC);
  if (fd < 0) return std::unexpected(io::IoError::FromErrno(errno));
  auto peer = net::SocketAddress::FromSockaddr(reinterpret_cast<const sockaddr*>(&storage));
  // A peer whose address can't be read is still accepted, under a default address.
  return Accepted{fd, peer.value_or(net::SocketAddress())};
}

}  // namespace tazu_rpc::tcp::accept
