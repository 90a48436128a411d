// The HTTP connection machine and its accept loop, whole: a listener with
// a bound of one to three connections, and a few clients driven by the
// input, each connecting, sending pieces of requests (well-formed ones
// from a vocabulary, or the input's own bytes), reading, half-closing and
// closing, with short pauses between. Admission's numbers are shrunk to
// milliseconds, so that at the bound connections give way and clients are
// refused within an input; then the listener drains.
//
// What must hold, whatever the bytes: the server sends only HTTP/1
// answers, every client is let go (an end of stream or a reset) once it
// has sent all it will, and the drain ends.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iterator>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/listener.h"
#include "tazu_rpc/http/router.h"
#include "tazu_rpc/http/server.h"
#include "tazu_rpc/runtime.h"

namespace {

namespace http = tazu_rpc::http;
using namespace std::chrono_literals;

void Check(bool holds, const char* promise) {
  if (holds) return;
  std::fprintf(stderr, "HTTP connection promise broken: %s\n", promise);
  std::abort();
}

struct World {
  std::shared_ptr<tazu_rpc::runtime::Runtime> runtime;
  std::shared_ptr<http::Router> router;
};

World& TheWorld() {
  static World world = [] {
    World w;
    auto runtime = tazu_rpc::runtime::Runtime::New({.io_threads = 2});
    Check(runtime.has_value(), "a runtime starts");
    w.runtime = *runtime;
    w.router = std::make_shared<http::Router>();
    w.router->add("POST", "/echo", [](http::HttpRequest& r) {
      http::HttpResponse response = http::HttpResponse::Empty(200);
      response.body = r.body;
      return response;
    });
    w.router->add("POST", "/slow", [](http::HttpRequest&) {
      std::this_thread::sleep_for(15ms);
      return http::HttpResponse::Text(200, "slow");
    });
    w.router->add("GET", "/page",
                  [](http::HttpRequest&) { return http::HttpResponse::Text(200, "page"); });
    w.router->add_root("GET", "/healthz",
                       [](http::HttpRequest&) { return http::HttpResponse::Empty(204); });
    return w;
  }();
  return world;
}

constexpr std::string_view kPieces[] = {
    "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n",
    "GET /page HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
    "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello",
    "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
    "POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n",
    "POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n",
    "GET /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n",
    "GET /nowhere HTTP/1.0\r\n\r\n",
    "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n",
    "data",
    "\r\n",
};

class Script {
 public:
  Script(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool done() const { return at_ >= size_; }
  uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::string_view bytes(size_t n) {
    n = std::min(n, size_ - at_);
    std::string_view out(reinterpret_cast<const char*>(data_ + at_), n);
    at_ += n;
    return out;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

struct Client {
  int fd = -1;
  std::string received;
  bool ended = false;
};

void Connect(Client& client, uint16_t port) {
  client.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::connect(client.fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::fcntl(client.fd, F_SETFL, O_NONBLOCK);
}

// Reads what has arrived; true once the server has let the client go.
bool ReadSome(Client& client) {
  if (client.fd < 0 || client.ended) return true;
  char scratch[16384];
  while (true) {
    const ssize_t got = ::recv(client.fd, scratch, sizeof scratch, 0);
    if (got > 0) {
      client.received.append(scratch, static_cast<size_t>(got));
      continue;
    }
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return false;
    client.ended = true;
    return true;
  }
}

void Send(Client& client, std::string_view bytes) {
  if (client.fd < 0) return;
  (void)::send(client.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& world = TheWorld();
  Script script(data, size);
  const size_t bound = 1 + script.byte() % 3;
  auto listening = http::HttpListener::bind(*tazu_rpc::net::SocketAddress::Parse("127.0.0.1:0"));
  Check(listening.has_value(), "a listener binds");
  const uint16_t port = listening->local_address().port();
  auto listener = std::make_shared<http::Listener>(
      *world.runtime, world.router,
      http::ServeOptions{.request_timeout = 1s,
                         .head_timeout = 300ms,
                         .body_progress_timeout = 300ms,
                         .write_progress_timeout = 300ms,
                         .max_connections = bound,
                         .defer_accept = false},
      http::ListenerSeams{.accepted = {},
                          .shedding = tazu_rpc::admission::Shedding{.silent_grace = 5ms,
                                                                    .stall_after = 20ms,
                                                                    .idle_grace = 10ms,
                                                                    .refuse_after = 40ms,
                                                                    .victim_grace = 20ms}});
  Check(listener->open(listening->release()).has_value(), "the listener opens");
  listener->accept();

  std::vector<Client> clients(1 + script.byte() % 4);
  auto paused = std::chrono::milliseconds(0);
  for (int steps = 0; steps < 48 && !script.done(); ++steps) {
    const uint8_t op = script.byte();
    Client& client = clients[script.byte() % clients.size()];
    switch (op % 7) {
      case 0:
        if (client.fd < 0) Connect(client, port);
        break;
      case 1: Send(client, kPieces[script.byte() % std::size(kPieces)]); break;
      case 2: Send(client, script.bytes(script.byte() % 64)); break;
      case 3: ReadSome(client); break;
      case 4:
        if (client.fd >= 0) ::shutdown(client.fd, SHUT_WR);
        break;
      case 5:
        if (client.fd >= 0) {
          ::close(client.fd);
          client = Client{};
        }
        break;
      case 6:
        if (paused < 200ms) {
          const auto pause = std::chrono::milliseconds(script.byte() % 30);
          std::this_thread::sleep_for(pause);
          paused += pause;
        }
        break;
    }
  }

  // Each client has sent all it will: the server lets every one go.
  for (Client& client : clients) {
    if (client.fd >= 0) ::shutdown(client.fd, SHUT_WR);
  }
  listener->stop();
  for (auto until = std::chrono::steady_clock::now() + 10s;;) {
    bool all = true;
    for (Client& client : clients) all = ReadSome(client) && all;
    if (all) break;
    Check(std::chrono::steady_clock::now() < until, "every client is let go");
    std::this_thread::sleep_for(2ms);
  }
  for (Client& client : clients) {
    Check(client.received.empty() || client.received.starts_with("HTTP/1.1 ") ||
              client.received.starts_with("HTTP/1.0 "),
          "only HTTP/1 answers");
    if (client.fd >= 0) ::close(client.fd);
  }
  std::promise<void> drained;
  std::future<void> done = drained.get_future();
  std::thread waiter([&] {
    listener->wait_drained();
    drained.set_value();
  });
  Check(done.wait_for(10s) == std::future_status::ready, "the drain ends");
  waiter.join();
  return 0;
}
