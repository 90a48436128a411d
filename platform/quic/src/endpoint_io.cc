// The endpoint's sockets and I/O thread, and binding.
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include "shared.h"

namespace quic::internal {

// The IP bytes are copied as they stand because they are already in network order; only the port
// needs htons. The whole storage is zeroed first, so the fields not set here (the IPv6 flow label,
// the IPv4 padding) reach the kernel as zero.
void ToSockaddr(const SocketAddress& a, sockaddr_storage& out, socklen_t& len) {
  std::memset(&out, 0, sizeof out);
  if (a.is_ipv4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&out);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(a.port());
    std::memcpy(&sin->sin_addr, a.ip().data(), 4);
    len = sizeof(sockaddr_in);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(a.port());
    std::memcpy(&sin6->sin6_addr, a.ip().data(), 16);
    sin6->sin6_scope_id = a.scope_id();
    len = sizeof(sockaddr_in6);
  }
}

// The reverse of ToSockaddr. Any family other than AF_INET is read as IPv6, so callers must pass
// only those two; DirectAddresses filters by family for this reason.
SocketAddress FromSockaddr(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
    std::array<uint8_t, 4> ip;
    std::memcpy(ip.data(), &sin->sin_addr, 4);
    return SocketAddress::Ipv4(ip, ntohs(sin->sin_port));
  }
  auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
  std::array<uint8_t, 16> ip;
  std::memcpy(ip.data(), &sin6->sin6_addr, 16);
  return SocketAddress::Ipv6(ip, ntohs(sin6->sin6_port), sin6->sin6_scope_id);
}

// Teardown order matters: the thread goes first because its loop uses the core and the sockets,
// then the core, and the descriptors last.
EndpointShared::~EndpointShared() {
  if (thread.joinable()) {
    // The thread's own closure holds a reference, so the last one may be dropped on the I/O thread
    // itself. A thread cannot join itself, and destroying a joinable std::thread ends the process,
    // so it is detached instead.
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
  core.reset();
  for (int fd : sockets) ::close(fd);
  if (wake_fd >= 0) ::close(wake_fd);
}

// Hands a task to the I/O thread, the one place where the core is used while the loop runs.
// Testing stopped and queuing happen under one lock, so a task is either seen by the loop's last
// swap or takes the path below; it cannot be stranded between the two.
void EndpointShared::Post(Task task) {
  {
    std::lock_guard lock(mu);
    if (!stopped) {
      tasks.push_back(std::move(task));
      uint64_t one = 1;
      // The eventfd counter adds up, so several posts before the loop wakes cost one wakeup. The
      // result can be ignored: a write fails for lack of room only when the counter is already
      // high, and then the descriptor is readable anyway.
      [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof one);
      return;
    }
  }
  // The I/O thread has ended: run here, one task at a time, never nested.
  std::lock_guard lock(after_stop_mu);
  // Tasks run with after_stop_mu held, which keeps the core to one thread at a time. A task or
  // callback that posts again locks it a second time on the same thread, so the mutex has to be
  // recursive; that inner call sees running_late, queues its task and returns, and the loop below
  // picks it up.
  late_tasks.push_back(std::move(task));
  if (running_late) return;
  running_late = true;
  while (!late_tasks.empty()) {
    Task t = std::move(late_tasks.front());
    late_tasks.pop_front();
    t(*core);
    // Callbacks made ready by a late task run here, on the posting thread, before the next task
    // starts.
    core->RunCompletions();
  }
  running_late = false;
}

// Asks the loop to end and waits for it. Called from a callback on the I/O thread it only sets the
// flag and returns, since waiting there would be waiting for itself; the loop then stops on a
// later pass.
void EndpointShared::Close() {
  std::call_once(close_once, [&] {
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof one);
  });
  if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
}

// One pass runs the queued tasks, sends what they produced, sleeps until a socket, the wake
// descriptor or a timer is due, then takes in datagrams, fires timers and sends again. Only this
// thread touches the core until stopped is set, so the core needs no lock of its own here.
void EndpointShared::Run() {
  std::vector<pollfd> fds;
  for (int fd : sockets) fds.push_back({fd, POLLIN, 0});
  fds.push_back({wake_fd, POLLIN, 0});
  // Datagrams are taken several at a time; untouched buffer pages cost
  // nothing, so each holds the largest datagram.
  constexpr size_t kRecvBatch = 16, kDatagramRoom = 65536;
  // Plain new[] leaves the 16 x 65536 bytes (1 MiB) unwritten; std::make_unique would zero them
  // and so touch every page.
  std::unique_ptr<uint8_t[]> room(new uint8_t[kRecvBatch * kDatagramRoom]);
  std::array<mmsghdr, kRecvBatch> msgs{};
  std::array<iovec, kRecvBatch> iovs{};
  std::array<sockaddr_storage, kRecvBatch> froms{};
  for (;;) {
    std::vector<Task> batch;
    bool stop;
    {
      std::lock_guard lock(mu);
      // Tasks are swapped out and run without the lock, so a task may call Post. Reading stopping
      // in the same locked step means that tasks queued before Close still run before the shutdown
      // begins.
      batch.swap(tasks);
      stop = stopping;
    }
    for (auto& t : batch) t(*core);
    // Destroys the closures now, not after the sleep, so handles they captured are let go at once.
    batch.clear();
    // Reached on each pass while connections linger, so BeginShutdown must bear being called
    // repeatedly.
    if (stop) core->BeginShutdown();
    // Connections closing with data in flight keep the loop running until
    // the peer has it all (or their linger bound passes).
    if (stop && !core->Lingering()) {
      core->Shutdown();
      core->RunCompletions();
      std::vector<Task> rest;
      {
        std::lock_guard lock(mu);
        // From here on Post runs tasks on the caller's thread. Setting the flag and taking the
        // remaining tasks under one lock leaves nothing behind in the queue.
        stopped = true;
        rest.swap(tasks);
      }
      // Done after the lock is released, because Post takes mu itself. These tasks run right here,
      // through the late path.
      for (auto& t : rest) Post(std::move(t));
      return;
    }
    core->Flush();
    core->RunCompletions();

    ngtcp2_tstamp expiry = core->NextExpiry();
    ngtcp2_tstamp now = Now();
    timespec timeout{};
    timespec* timeout_ptr = nullptr;
    // Unsent data turns the sleep into a plain check: expiry equals now, the wait is 0 and ppoll
    // returns at once, so the next Flush can go on.
    if (core->HasPendingWrites()) expiry = now;
    if (expiry != UINT64_MAX) {
      // An expiry already past gives 0 instead of wrapping round. A wait of 1,500,000,000 ns
      // becomes 1 s and 500,000,000 ns. With UINT64_MAX no timer is set, and the null pointer lets
      // ppoll sleep until a descriptor is ready.
      uint64_t wait = expiry > now ? expiry - now : 0;
      timeout.tv_sec = static_cast<time_t>(wait / 1'000'000'000);
      timeout.tv_nsec = static_cast<long>(wait % 1'000'000'000);
      timeout_ptr = &timeout;
    }
    int ready = ::ppoll(fds.data(), fds.size(), timeout_ptr, nullptr);
    if (ready < 0 && errno != EINTR) continue;
    if (fds.back().revents & POLLIN) {
      uint64_t count;
      // Reading resets the counter to zero; otherwise the descriptor would stay readable and the
      // loop would never sleep.
      [[maybe_unused]] ssize_t n = ::read(wake_fd, &count, sizeof count);
    }
    // The last entry is wake_fd, so it is left out. Index i is also the position in sockets and in
    // the slots given to the core, which is how OnDatagram knows the socket.
    for (size_t i = 0; i + 1 < fds.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      // A bounded batch per socket, so that timers and tasks keep their turn.
      for (size_t taken = 0; taken < 256;) {
        // The headers are rebuilt for each call because recvmmsg overwrites the address length and
        // flags with what it received.
        for (size_t k = 0; k < kRecvBatch; ++k) {
          iovs[k] = {room.get() + k * kDatagramRoom, kDatagramRoom};
          msgs[k].msg_hdr = {};
          msgs[k].msg_hdr.msg_name = &froms[k];
          msgs[k].msg_hdr.msg_namelen = sizeof froms[k];
          msgs[k].msg_hdr.msg_iov = &iovs[k];
          msgs[k].msg_hdr.msg_iovlen = 1;
        }
        int got = ::recvmmsg(fds[i].fd, msgs.data(), kRecvBatch, 0, nullptr);
        if (got <= 0) break;
        for (int k = 0; k < got; ++k) {
          // These pointers lead into buffers that the next recvmmsg overwrites, so their contents
          // hold only until then.
          core->OnDatagram(i, reinterpret_cast<sockaddr*>(&froms[k]), msgs[k].msg_hdr.msg_namelen,
                           static_cast<const uint8_t*>(iovs[k].iov_base), msgs[k].msg_len);
        }
        taken += static_cast<size_t>(got);
        // A short batch means the socket had no more waiting, which saves a call that would only
        // return EAGAIN.
        if (static_cast<size_t>(got) < kRecvBatch) break;
      }
    }
    core->OnTimers();
    core->Flush();
    core->RunCompletions();
  }
}

// True means the batch is dealt with, sent or lost, and must not be sent again. False tells the
// caller to send the same bytes one datagram at a time. segment must fit in 16 bits, the size of
// the kernel's option.
bool SendSegmented(int fd, const sockaddr* to, socklen_t to_len, const uint8_t* data, size_t len,
                   size_t segment) {
  // One call for many datagrams: the kernel cuts the buffer into `segment`
  // sized ones (UDP generic segmentation offload).
  iovec iov{const_cast<uint8_t*>(data), len};
  // Aligned as a cmsghdr because CMSG_FIRSTHDR returns a pointer to one inside this array.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr*>(to);
  msg.msg_namelen = to_len;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* cm = CMSG_FIRSTHDR(&msg);
  cm->cmsg_level = SOL_UDP;
  cm->cmsg_type = UDP_SEGMENT;
  cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
  const uint16_t size = static_cast<uint16_t>(segment);
  std::memcpy(CMSG_DATA(cm), &size, sizeof size);
  if (::sendmsg(fd, &msg, 0) >= 0) return true;
  // A full buffer loses the batch like any datagram; anything else says the
  // socket or its device cannot segment.
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS;
}

namespace {

// Returns an open, non-blocking socket that the caller owns, and puts the address it really has in
// bound. On failure the descriptor is closed here.
Result<int> BindUdp(const SocketAddress& address, SocketAddress& bound) {
  int family = address.is_ipv4() ? AF_INET : AF_INET6;
  int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  auto fail = [&](const char* what) {
    // The text is built before close, which may change errno.
    std::string text = std::string("cannot ") + what + " UDP socket on " + address.ToString() +
                       ": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return Fail(ErrorKind::kBind, text);
  };
  if (fd < 0) return fail("open");
  int one = 1;
  // Keeps IPv4 traffic off the IPv6 socket, so both families can be bound to the same port number
  // side by side.
  if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  // Larger buffers are only a request: the kernel may cap them, and binding goes on whatever the
  // result.
  int size = 4 * 1024 * 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  sockaddr_storage sa;
  socklen_t len;
  ToSockaddr(address, sa, len);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) return fail("bind");
  // getsockname reads len as the room available, so it is set back to the full size. Asking for
  // port 0 yields the port the kernel picked.
  len = sizeof sa;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return fail("inspect");
  bound = FromSockaddr(reinterpret_cast<sockaddr*>(&sa));
  return fd;
}

// The bound port on every interface address of each bound family.
std::vector<SocketAddress> DirectAddresses(const std::vector<SocketAddress>& bound) {
  std::vector<SocketAddress> out;
  ifaddrs* list = nullptr;
  bool listed = ::getifaddrs(&list) == 0;
  for (const auto& b : bound) {
    // A specific address is already reachable as it stands. Only a wildcard is expanded: bound to
    // port 5000 on a host with two IPv4 interface addresses, it gives two entries, both with port
    // 5000.
    if (!b.is_unspecified()) {
      out.push_back(b);
      continue;
    }
    for (ifaddrs* ifa = listed ? list : nullptr; ifa; ifa = ifa->ifa_next) {
      // getifaddrs may list an interface that has no address.
      if (ifa->ifa_addr == nullptr) continue;
      int family = ifa->ifa_addr->sa_family;
      if ((family == AF_INET && b.is_ipv4()) || (family == AF_INET6 && !b.is_ipv4())) {
        out.push_back(FromSockaddr(ifa->ifa_addr).with_port(b.port()));
      }
    }
  }
  if (list) ::freeifaddrs(list);
  // std::unique removes only neighbouring duplicates, so the list must be sorted first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

CoreConfig EndpointCoreConfig(SecretKey key, std::vector<std::string> alpns,
                              TransportConfig transport, size_t incoming_queue_limit) {
  return CoreConfig{.key = std::move(key),
                    .alpns = std::move(alpns),
                    .transport = transport,
                    .incoming_queue_limit = incoming_queue_limit};
}

}  // namespace quic::internal

namespace quic {

using internal::EndpointShared;

Result<void> TransportConfig::set_max_idle_timeout_seconds(uint64_t seconds) {
  // Dividing the limit, not multiplying the input, keeps the check free of overflow. With the
  // limit quoted in the message, 4611686018427387 s passes and one second more is refused.
  if (seconds > kMaxIdleTimeoutMs / 1000) {
    return Fail(ErrorKind::kInvalidArgument,
                "idle timeout of " + std::to_string(seconds) +
                    " s is too large for QUIC (at most 4611686018427387903 ms)");
  }
  max_idle_timeout_ms_ = seconds * 1000;
  return {};
}

Result<void> TransportConfig::set_max_idle_timeout(std::chrono::milliseconds timeout) {
  // Tested before the cast to unsigned, where -1 would become a huge number and be reported as too
  // large.
  if (timeout.count() < 0)
    return Fail(ErrorKind::kInvalidArgument, "idle timeout must not be negative");
  if (static_cast<uint64_t>(timeout.count()) > kMaxIdleTimeoutMs) {
    return Fail(ErrorKind::kInvalidArgument,
                "idle timeout is too large for QUIC (at most 4611686018427387903 ms)");
  }
  max_idle_timeout_ms_ = static_cast<uint64_t>(timeout.count());
  return {};
}

void TransportConfig::set_keep_alive_interval(std::chrono::nanoseconds interval) {
  // Zero or a negative interval is stored as zero.
  keep_alive_interval_ = interval.count() > 0 ? interval : std::chrono::nanoseconds(0);
}

void TransportConfig::set_max_concurrent_bidi_streams(uint64_t streams) {
  // A request for 0 streams becomes 1.
  max_concurrent_bidi_streams_ = std::max<uint64_t>(streams, 1);
}

EndpointBuilder::EndpointBuilder() = default;
EndpointBuilder& EndpointBuilder::public_preset() { return *this; }
EndpointBuilder& EndpointBuilder::secret_key(SecretKey key) {
  key_ = std::move(key);
  return *this;
}
EndpointBuilder& EndpointBuilder::alpns(std::vector<std::string> alpns) {
  alpns_ = std::move(alpns);
  return *this;
}
EndpointBuilder& EndpointBuilder::relay_mode(RelayMode mode) {
  relay_mode_ = mode;
  return *this;
}
EndpointBuilder& EndpointBuilder::transport_config(TransportConfig config) {
  transport_ = config;
  return *this;
}
EndpointBuilder& EndpointBuilder::bind_address(SocketAddress address) {
  bind_address_ = address;
  return *this;
}
EndpointBuilder& EndpointBuilder::incoming_queue_limit(size_t limit) {
  incoming_queue_limit_ = limit;
  return *this;
}

// Builds the shared state in full before the thread starts, as the thread uses it at once. An
// early return drops the last reference to shared, whose destructor closes the sockets opened so
// far.
Result<std::shared_ptr<Endpoint>> EndpointBuilder::bind() {
  SecretKey key = key_ ? *key_ : SecretKey::Generate();
  auto shared = std::make_shared<EndpointShared>();
  shared->key = key;
  shared->relay_mode = relay_mode_;
  std::vector<internal::SocketSlot> slots;
  std::vector<SocketAddress> wanted;
  if (bind_address_) {
    wanted.push_back(*bind_address_);
  } else {
    wanted = {SocketAddress::Ipv4Any(), SocketAddress::Ipv6Any()};
  }
  for (const auto& address : wanted) {
    SocketAddress bound;
    auto fd = internal::BindUdp(address, bound);
    if (!fd) {
      // A host without IPv6 still serves IPv4.
      if (!bind_address_ && !address.is_ipv4()) continue;
      return std::unexpected(fd.error());
    }
    // sockets, bound and slots grow together, so one index means the same socket in all three, in
    // Run and in transmit.
    shared->sockets.push_back(*fd);
    shared->bound.push_back(bound);
    internal::SocketSlot slot;
    slot.local = bound;
    internal::ToSockaddr(bound, slot.local_sa, slot.local_len);
    slots.push_back(slot);
  }
  shared->addr = EndpointAddr{key.public_key(), internal::DirectAddresses(shared->bound)};
  auto identity = internal::TlsIdentity::Create(key);
  if (!identity) return std::unexpected(identity.error());
  // Must exist before the thread starts and before anything is posted. Non-blocking, so a read
  // with nothing pending returns instead of stalling the loop.
  shared->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (shared->wake_fd < 0)
    return Fail(ErrorKind::kBind, std::string("eventfd: ") + std::strerror(errno));

  internal::CoreConfig config =
      internal::EndpointCoreConfig(key, alpns_, transport_, incoming_queue_limit_);
  // transmit gets its own copy of the descriptors. Capturing shared would form a cycle, as shared
  // owns the core and the core owns transmit.
  std::vector<int> fds = shared->sockets;
  // The flag sits behind a pointer so that the non-mutable lambda can change it and copies of the
  // lambda agree on it. One refusal turns segmentation off for all the endpoint's sockets.
  auto transmit = [fds, segmented = std::make_shared<bool>(true)](
                      size_t socket, const sockaddr* to, socklen_t to_len, const uint8_t* data,
                      size_t len, size_t segment) {
    // A full socket buffer drops the datagrams; QUIC's loss recovery resends.
    if (segment > 0 && segment < len && *segmented) {
      if (internal::SendSegmented(fds[socket], to, to_len, data, len, segment)) return;
      *segmented = false;  // not offered here: one datagram per call from now on
    }
    // With len 3000 and segment 1200 the loop sends 1200, 1200 and 600 bytes. A segment of 0, or
    // one not below len, sends everything as one datagram.
    const size_t step = segment > 0 && segment < len ? segment : len;
    for (size_t at = 0; at < len; at += step) {
      [[maybe_unused]] ssize_t n =
          ::sendto(fds[socket], data + at, std::min(step, len - at), 0, to, to_len);
    }
  };
  shared->core = std::make_unique<internal::EndpointCore>(std::move(config), std::move(*identity),
                                                          std::move(slots), std::move(transmit));
  // Set before the thread starts, so no task can meet a core without it.
  shared->core->set_shared(shared);
  // The thread holds the shared state until its loop has ended.
  shared->thread = std::thread([self = shared] { self->Run(); });
  return std::shared_ptr<Endpoint>(new Endpoint(shared));
}

}  // namespace quic
