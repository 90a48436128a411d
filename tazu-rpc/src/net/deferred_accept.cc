#include "tazu_rpc/net/deferred_accept.h"

#include <netinet/in.h>
#include <linux/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace tazu_rpc::net {

std::expected<void, io::IoError> DeferAccept(int listening_fd) {
  const int seconds = static_cast<int>(kDeferAcceptFor.count());
  if (setsockopt(listening_fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds) != 0) {
    return std::unexpected(io::IoError::FromErrno(errno));
  }
  return {};
}

std::chrono::steady_clock::time_point ConnectedBy(int fd, std::chrono::steady_clock::time_point accepted) {
  int unread = 0;
  if (ioctl(fd, FIONREAD, &unread) != 0 || unread > 0) return accepted;
  tcp_info info{};
  socklen_t length = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return accepted;
  // Held back: the kernel answered the handshake again once its period
  // passed (the only retransmission a connection can have before it is
  // accepted), and the peer has sent nothing.
  if (info.tcpi_total_retrans == 0 || info.tcpi_bytes_received != 0) return accepted;
  return accepted - kDeferAcceptFor;
}

}  // namespace tazu_rpc::net
