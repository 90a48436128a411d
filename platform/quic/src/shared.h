// What the public handles share with the endpoint's I/O thread.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core.h"
#include "quic/endpoint.h"

namespace quic::internal {

using Task = std::move_only_function<void(EndpointCore&)>;

struct EndpointShared : std::enable_shared_from_this<EndpointShared> {
  // Fixed at bind.
  SecretKey key{std::array<uint8_t, 32>{}};
  RelayMode relay_mode = RelayMode::kDefault;
  std::vector<SocketAddress> bound;
  EndpointAddr addr;

  std::unique_ptr<EndpointCore> core;
  // Counted by the core, read by any handle (Endpoint::queue_refusals).
  std::atomic<uint64_t> queue_refusals{0};
  std::vector<int> sockets;
  int wake_fd = -1;
  std::thread thread;

  std::mutex mu;
  std::vector<Task> tasks;
  bool stopping = false;
  bool stopped = false;  // the I/O thread has ended; tasks run on their caller
  std::recursive_mutex after_stop_mu;
  std::deque<Task> late_tasks;  // guarded by after_stop_mu
  bool running_late = false;
  std::once_flag close_once;

  ~EndpointShared();
  // Runs `task` on the I/O thread; once that thread has ended, runs it here
  // (the core is shut down then, so the task only fails what it carries).
  void Post(Task task);
  void Run();    // the I/O thread's loop
  void Close();  // stops the I/O thread and waits for it
};

// The control block of one connection's handles (Connection copies and
// stream halves). Its destruction closes the connection.
struct ConnectionShared {
  std::shared_ptr<EndpointShared> endpoint;
  uint64_t conn_id = 0;
  PublicKey remote_id;
  SocketAddress remote;
  std::string alpn;

  mutable std::mutex mu;
  std::optional<Error> close_error;

  ~ConnectionShared();
  static Connection MakeConnection(std::shared_ptr<ConnectionShared> shared) {
    return Connection(std::move(shared));
  }
  static BiStream MakeStreams(const std::shared_ptr<ConnectionShared>& shared, int64_t stream_id,
                              std::shared_ptr<const SendWatch> watch) {
    return BiStream{SendStream(shared, stream_id, std::move(watch)), RecvStream(shared, stream_id)};
  }
};

struct IncomingShared {
  std::shared_ptr<EndpointShared> endpoint;
  uint64_t id = 0;
  SocketAddress remote;
  std::atomic<bool> accepted{false};

  ~IncomingShared();
  static Incoming MakeIncoming(std::shared_ptr<IncomingShared> shared) {
    return Incoming(std::move(shared));
  }
  static Connecting MakeConnecting(std::shared_ptr<EndpointShared> endpoint, uint64_t id) {
    return Connecting(std::move(endpoint), id);
  }
};

// The core's configuration for an endpoint that EndpointBuilder binds: the
// address validation of CoreConfig's defaults.
CoreConfig EndpointCoreConfig(SecretKey key, std::vector<std::string> alpns,
                              TransportConfig transport, size_t incoming_queue_limit);

// Socket address conversions.
void ToSockaddr(const SocketAddress& a, sockaddr_storage& out, socklen_t& len);
SocketAddress FromSockaddr(const sockaddr* sa);
// Sends `len` bytes as datagrams of `segment` bytes (the last may be
// shorter) in one call. False when the socket cannot segment; a datagram
// lost to a full buffer counts as sent.
bool SendSegmented(int fd, const sockaddr* to, socklen_t to_len, const uint8_t* data, size_t len,
                   size_t segment);

}  // namespace quic::internal
