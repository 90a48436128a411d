// The HTTP connection machine and its accept loop, whole: a listener with
// a bound of one to three connections, serving the transport's own router
// (build_router of an HTTP state: the call routes in their layers, the
// bearer step, the pages), and a few clients driven by the input, each
// connecting, sending pieces of requests (well-formed ones from a
// vocabulary, calls among them, or the input's own bytes), reading,
// half-closing and closing, with short pauses between. Admission's numbers
// and the request time are shrunk to milliseconds, so that at the bound
// connections give way and clients are refused, requests and the calls
// they run time out (408), and a call that waits has its client watched,
// all within an input; then the listener drains.
//
// Byte 0 picks the bound (its two low bits) and the state (bit 2: a bearer
// authenticator; bit 3: a small request limit and a CORS origin); the rest
// is the script.
//
// What must hold, whatever the bytes: the server sends only HTTP/1
// answers, every client is let go (an end of stream or a reset) once it
// has sent all it will, the drain ends, and no call waits on for a client
// that is gone or an answer that timed out: its cancellation trips.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "arrow/builder.h"
#include "arrow/record_batch.h"
#include "http/listener.h"
#include "tazu_rpc/auth/bearer.h"
#include "tazu_rpc/http/response.h"
#include "tazu_rpc/http/router.h"
#include "tazu_rpc/http/routes.h"
#include "tazu_rpc/http/server.h"
#include "tazu_rpc/http/state.h"
#include "tazu_rpc/runtime.h"
#include "tazu_rpc/server/call_context.h"
#include "tazu_rpc/server/method_info.h"
#include "tazu_rpc/server/request.h"
#include "tazu_rpc/server/rpc_server.h"
#include "tazu_rpc/wire/io.h"
#include "tazu_rpc/wire/writer.h"

namespace {

namespace http = tazu_rpc::http;
namespace server = tazu_rpc::server;
using tazu_rpc::Result;
using namespace std::chrono_literals;

void Check(bool holds, const char* promise) {
  if (holds) return;
  std::fprintf(stderr, "HTTP connection promise broken: %s\n", promise);
  std::abort();
}

// The request time of the states: a call that waits longer, or a body that
// arrives slower, is answered 408 within an input.
constexpr auto kRequestTimeout = 150ms;
// How long the "wait" method waits for its cancellation: far past the
// request time, so that a wait that lasts it was never cancelled.
constexpr auto kLongestWait = 4s;
constexpr std::string_view kGoodToken = "good-token";

// The calls of the "wait" method now waiting, and whether one outlived its
// cancellation's reasons (the request time, its client's end).
std::atomic<int> g_waiting{0};
std::atomic<bool> g_wait_ran_out{false};

arrow::SchemaPtr XSchema() { return arrow::schema({arrow::field("x", arrow::utf8(), false)}); }

arrow::RecordBatchPtr Utf8Batch(std::string_view name, std::string_view value) {
  arrow::StringBuilder builder;
  Check(builder.Append(std::string(value)).has_value(), "a value appends");
  return *arrow::RecordBatch::Make(arrow::schema({arrow::field(std::string(name), arrow::utf8(), false)}),
                                   1, {*builder.Finish()});
}

Result<arrow::RecordBatchPtr> Echo(const server::Request& request, const server::CallContext&) {
  return Utf8Batch("y", std::string(arrow::StringArray(request.column("x")).GetView(0)));
}

// Waits until nobody waits for its answer any more.
Result<arrow::RecordBatchPtr> Wait(const server::Request&, const server::CallContext& context) {
  const std::shared_ptr<server::CallCancellation>& cancellation = context.cancellation();
  Check(cancellation != nullptr, "an HTTP call has its cancellation");
  std::mutex mu;
  std::condition_variable cancelled;
  bool tripped = false;
  ++g_waiting;
  {
    server::CallCancellation::Subscription subscription = cancellation->on_cancel([&] {
      std::lock_guard lock(mu);
      tripped = true;
      cancelled.notify_all();
    });
    std::unique_lock lock(mu);
    if (!cancelled.wait_for(lock, kLongestWait, [&] { return tripped; })) g_wait_ran_out = true;
  }
  --g_waiting;
  return Utf8Batch("y", "waited");
}

// The body of a call of `method`: one batch with the request envelope.
std::string CallBody(std::string_view method, std::string_view text) {
  tazu_rpc::MetadataMap metadata{{"tazu_rpc.method", std::string(method)},
                                 {"tazu_rpc.request_version", "1"},
                                 {"tazu_rpc.request_id", "fuzz"}};
  tazu_rpc::wire::VectorSink sink;
  auto batch = Utf8Batch("x", text);
  auto writer = tazu_rpc::wire::IpcStreamWriter::Open(sink, batch->schema());
  Check(writer.has_value(), "a call body opens");
  Check((*writer)->WriteBatch(*batch, &metadata).has_value(), "a call body writes");
  Check((*writer)->Finish().has_value(), "a call body ends");
  return std::string(sink.bytes().begin(), sink.bytes().end());
}

std::string Head(std::string_view path, size_t length, std::string_view extra) {
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: x\r\nContent-Type: " +
         std::string(http::kArrowStreamContentType) + "\r\n" + std::string(extra) +
         "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

std::string Post(std::string_view path, std::string_view body, std::string_view extra) {
  return Head(path, body.size(), extra) + std::string(body);
}

struct World {
  std::shared_ptr<tazu_rpc::runtime::Runtime> runtime;
  // By bits 2 and 3 of the first byte.
  std::shared_ptr<http::Router> routers[4];
  std::vector<std::string> pieces;
};

World& TheWorld() {
  static World world = [] {
    World w;
    auto runtime = tazu_rpc::runtime::Runtime::New({.io_threads = 2});
    Check(runtime.has_value(), "a runtime starts");
    w.runtime = *runtime;
    std::shared_ptr<server::RpcServer> rpc = server::RpcServerBuilder::New("fuzz").build();
    const arrow::SchemaPtr y = arrow::schema({arrow::field("y", arrow::utf8(), false)});
    rpc->register_method(server::MethodInfo::unary("echo", XSchema(), y, Echo));
    rpc->register_method(server::MethodInfo::unary("wait", XSchema(), y, Wait));
    tazu_rpc::auth::AuthContext alice;
    alice.domain = "bearer";
    alice.principal = "alice";
    alice.authenticated = true;
    for (int bits = 0; bits < 4; ++bits) {
      http::HttpStateBuilder builder = http::HttpStateBuilder().server(rpc).request_timeout(kRequestTimeout);
      if (bits & 1) {
        builder = std::move(builder).authenticate(
            tazu_rpc::auth::bearer::bearer_authenticate_static({{std::string(kGoodToken), alice}}));
      }
      if (bits & 2) builder = std::move(builder).max_request_bytes(64).cors_origins("https://app.example");
      auto state = std::move(builder).build();
      Check(state.has_value(), "a state builds");
      w.routers[bits] = http::build_router(*state);
      w.routers[bits]->add_root("GET", "/healthz",
                                [](http::HttpRequest&) { return http::HttpResponse::Empty(204); });
    }
    const std::string bearer = "Authorization: Bearer " + std::string(kGoodToken) + "\r\n";
    const std::string echo = CallBody("echo", "hello");
    const std::string wait = CallBody("wait", "");
    const std::string large = CallBody("echo", std::string(200, 'a'));
    w.pieces = {
        "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n",
        "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
        "GET /describe HTTP/1.1\r\nHost: x\r\n\r\n",
        Post("/echo", echo, ""),
        Post("/echo", echo, bearer),
        Post("/echo", echo, "Authorization: Bearer bad\r\nAccept-Encoding: gzip\r\n"),
        Post("/wait", wait, ""),
        Post("/wait", wait, bearer),
        Post("/echo", large, bearer),
        // A call's head alone: its body follows in pieces, or never.
        Head("/echo", echo.size(), bearer),
        echo.substr(0, echo.size() / 2),
        echo.substr(echo.size() / 2),
        "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
        "POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n",
        "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n",
        "OPTIONS /echo HTTP/1.1\r\nHost: x\r\nOrigin: https://app.example\r\n"
        "Access-Control-Request-Method: POST\r\n\r\n",
        "GET /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n",
        "GET /nowhere HTTP/1.0\r\n\r\n",
        "data",
        "\r\n",
    };
    return w;
  }();
  return world;
}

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
  const uint8_t setting = script.byte();
  const size_t bound = 1 + setting % 3;
  const std::shared_ptr<http::Router>& router = world.routers[(setting >> 2) % 4];
  auto listening = http::HttpListener::bind(*tazu_rpc::net::SocketAddress::Parse("127.0.0.1:0"));
  Check(listening.has_value(), "a listener binds");
  const uint16_t port = listening->local_address().port();
  auto listener = std::make_shared<http::Listener>(
      *world.runtime, router,
      http::ServeOptions{.head_timeout = 100ms,
                         .body_progress_timeout = 60ms,
                         .write_progress_timeout = 60ms,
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
      case 1: Send(client, world.pieces[script.byte() % world.pieces.size()]); break;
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
  // Every wait's answer has timed out or lost its client by now: each ends
  // by its cancellation, long before it would run out.
  for (auto until = std::chrono::steady_clock::now() + kLongestWait / 2; g_waiting.load() > 0;) {
    Check(std::chrono::steady_clock::now() < until, "a call nobody waits for is cancelled");
    std::this_thread::sleep_for(1ms);
  }
  Check(!g_wait_ran_out.load(), "a call nobody waits for is cancelled");
  return 0;
}
