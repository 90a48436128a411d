/*
 * Binds the listening socket, owns its descriptor, and runs a Listener on it until its connections
 * have drained. bind puts the descriptor in an HttpListener, which closes it unless it is moved or
 * released. serve releases it to the Listener, starts accepting, ties the cancellation tokens to
 * stop and abort, and then waits.
 */
#include "tazu_rpc/http/server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "http/listener.h"
#include "tazu_rpc/admission/bounds.h"

namespace tazu_rpc::http {

Result<HttpListener> HttpListener::bind(const net::SocketAddress& address, uint32_t scope_id) {
  sockaddr_storage storage{};
  const unsigned length = address.ToSockaddr(&storage, scope_id);
  const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto fail = [&](int fd_to_close) {
    // Read before close, which may overwrite errno.
    const std::string text = std::strerror(errno);
    if (fd_to_close >= 0) ::close(fd_to_close);
    return errors::Fail(RpcError::WithMessage("IOError", "bind " + address.ToString() + ": " + text));
  };
  if (fd < 0) return fail(-1);
  // Lets a restarted server bind its port while connections of the previous run are still in
  // TIME_WAIT.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) return fail(fd);
  // A deep backlog: at the connection bound new clients wait there while
  // room is made, and peers that reconnect as fast as they are shed would
  // otherwise keep it full, so that an honest client's connection attempts
  // are dropped before the server could see them.
  if (::listen(fd, SOMAXCONN) != 0) return fail(fd);
  // With port 0 the kernel picks the port, so the address is read back from the socket; the
  // requested one stands in if it cannot be converted.
  sockaddr_storage bound{};
  socklen_t bound_length = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_length);
  auto local = net::SocketAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&bound));
  return HttpListener(fd, local.value_or(address));
}

HttpListener::HttpListener(HttpListener&& other) noexcept : fd_(other.fd_), local_(other.local_) {
  // A descriptor of -1 means nothing is owned, so just one of the two objects closes it.
  other.fd_ = -1;
}

HttpListener& HttpListener::operator=(HttpListener&& other) noexcept {
  // Without this test a self-move would close the descriptor and then lose it.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    local_ = other.local_;
    other.fd_ = -1;
  }
  return *this;
}

HttpListener::~HttpListener() {
  if (fd_ >= 0) ::close(fd_);
}

int HttpListener::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

size_t default_max_connections(uint64_t descriptor_limit, uint64_t physical_memory, size_t max_head_bytes) {
  return static_cast<size_t>(
      admission::HttpConnectionBound(descriptor_limit, physical_memory, max_head_bytes));
}

Result<void> serve(runtime::Runtime& runtime, HttpListener listener, std::shared_ptr<const Router> router,
                   runtime::CancellationToken token, ServeOptions options) {
  auto server = std::make_shared<Listener>(runtime, std::move(router), options);
  // After release the destructor of `listener` closes nothing: the descriptor is the Listener's
  // concern, also when open fails.
  TAZU_RETURN_NOT_OK(server->open(listener.release()));
  server->accept();
  runtime::CancelRegistration registration = token.on_cancel([server] { server->stop(); });
  // Declared outside the if so that it lives until the wait below is over.
  runtime::CancelRegistration aborting;
  if (options.abort) aborting = options.abort->on_cancel([server] { server->abort(); });
  server->wait_drained();
  return {};
}

}  // namespace tazu_rpc::http
