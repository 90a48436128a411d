// The raw TCP listener, whole: its accept loop at a bound of one to eight
// connections, each address's share of them, the connections' threads and
// serve loops, their deadlines and the drain at its stop, with a few
// clients driven by the input. Each client comes from a loopback address
// of its own or shares one with another; each connects, sends pieces of
// requests (whole calls from a vocabulary, some too large or too slow to
// be let in, PROXY v2 preambles naming sources of their own, or the
// input's own bytes), reads, half-closes and closes, with short pauses
// between. Admission's numbers and the phases' deadlines are shrunk to
// milliseconds, so that at the bound connections give way and clients are
// refused, shares fill and their newcomers wait, and requests run out of
// time, all within an input; then the listener stops.
//
// Byte 0 picks the bound (its three low bits), whether every connection
// opens with a PROXY v2 preamble (bit 3), and a small request bound
// (bit 4); byte 1 the clients and their addresses; the rest is the script.
//
// What must hold, whatever the bytes: the server sends only answers (IPC
// streams, which begin with their continuation marker), every client is
// let go (an end of stream or a reset) once it has sent all it will and
// the listener stops, the loop ends without an error, and it leaves no
// descriptor open behind it.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "arrow/builder.h"
#include "arrow/record_batch.h"
#include "tazu_rpc/admission/rules.h"
#include "tazu_rpc/server/call_context.h"
#include "tazu_rpc/server/method_info.h"
#include "tazu_rpc/server/request.h"
#include "tazu_rpc/server/rpc_server.h"
#include "tazu_rpc/tcp/connection_limits.h"
#include "tazu_rpc/tcp/identity_options.h"
#include "tazu_rpc/tcp/listener.h"
#include "tazu_rpc/wire/io.h"
#include "tazu_rpc/wire/writer.h"

namespace {

namespace server = tazu_rpc::server;
namespace tcp = tazu_rpc::tcp;
using tazu_rpc::Result;
using namespace std::chrono_literals;

void Check(bool holds, const char* promise) {
  if (holds) return;
  std::fprintf(stderr, "TCP listener promise broken: %s\n", promise);
  std::abort();
}

arrow::SchemaPtr NSchema() { return arrow::schema({arrow::field("n", arrow::int64(), false)}); }

arrow::RecordBatchPtr NBatch(int64_t value) {
  arrow::Int64Builder builder;
  Check(builder.Append(value).has_value(), "a value appends");
  return *arrow::RecordBatch::Make(NSchema(), 1, {*builder.Finish()});
}

// A call of `method` with "n" = `n` (and a pad of `pad` bytes in its
// metadata), as one IPC stream.
std::string Call(std::string_view method, int64_t n, size_t pad = 0) {
  tazu_rpc::MetadataMap metadata{{"tazu_rpc.method", std::string(method)},
                                 {"tazu_rpc.request_version", "1"},
                                 {"tazu_rpc.protocol", "Fuzz.v1"},
                                 {"tazu_rpc.request_id", "fuzz"}};
  if (pad > 0) metadata["pad"] = std::string(pad, 'p');
  tazu_rpc::wire::VectorSink sink;
  auto writer = tazu_rpc::wire::IpcStreamWriter::Open(sink, NSchema());
  Check(writer.has_value(), "a call opens");
  Check((*writer)->WriteBatch(*NBatch(n), &metadata).has_value(), "a call writes");
  Check((*writer)->Finish().has_value(), "a call ends");
  return std::string(sink.bytes().begin(), sink.bytes().end());
}

// A PROXY v2 PROXY command over TCP from `source` (IPv4, four bytes) or,
// when `v6`, from 2001:db8::`source`; LOCAL when `local`.
std::string Preamble(uint8_t source, bool v6, bool local = false) {
  std::string out("\r\n\r\n\0\r\nQUIT\n", 12);
  out.push_back(static_cast<char>(local ? 0x20 : 0x21));
  if (local) {
    out.push_back(0x00);
    out.append("\0\0", 2);
    return out;
  }
  out.push_back(static_cast<char>(v6 ? 0x21 : 0x11));
  const uint16_t length = v6 ? 36 : 12;
  out.push_back(static_cast<char>(length >> 8));
  out.push_back(static_cast<char>(length & 0xff));
  if (v6) {
    std::string address(16, '\0');
    address[0] = 0x20, address[1] = 0x01, address[2] = 0x0d, address[3] = static_cast<char>(0xb8);
    address[15] = static_cast<char>(source);
    out += address;
    out += std::string(15, '\0') + '\1';  // ::1
  } else {
    out += std::string{static_cast<char>(192), 0, 2, static_cast<char>(source)};
    out += std::string{127, 0, 0, 1};
  }
  out += std::string{static_cast<char>(0xc3), 0x50, 0x1f, static_cast<char>(0x90)};
  return out;
}

struct World {
  std::shared_ptr<server::RpcServer> server;
  std::vector<std::string> pieces;
};

World& TheWorld() {
  static World world = [] {
    World w;
    w.server = server::RpcServerBuilder::New("fuzz").protocol_name("Fuzz.v1").build();
    w.server->register_method(server::MethodInfo::unary(
        "echo", NSchema(), NSchema(),
        [](const server::Request& request, const server::CallContext&) -> Result<arrow::RecordBatchPtr> {
          return NBatch(arrow::Int64Array(request.column("n")).Value(0));
        }));
    // A call that works a moment: its connection is in a call meanwhile.
    w.server->register_method(server::MethodInfo::unary(
        "slow", NSchema(), NSchema(),
        [](const server::Request&, const server::CallContext&) -> Result<arrow::RecordBatchPtr> {
          std::this_thread::sleep_for(15ms);
          return NBatch(0);
        }));
    const std::string echo = Call("echo", 7);
    w.pieces = {
        echo,
        Call("slow", 1),
        Call("nowhere", 1),
        // Past the small request bound.
        Call("echo", 2, 6000),
        echo.substr(0, 8),
        echo.substr(8, echo.size() / 2),
        echo.substr(echo.size() / 2),
        echo.substr(0, echo.size() - 8),
        Preamble(1, false),
        Preamble(2, false),
        Preamble(1, true),
        Preamble(0, false, true),
        Preamble(3, false).substr(0, 10),
        std::string("\xff\xff\xff\xff\x10\x00\x00\x00", 8),
        std::string(8, '\0'),
        "GET / HTTP/1.1\r\n\r\n",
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
  // The loopback address it connects from: 127.0.0.(2 + source).
  uint8_t source = 0;
  int fd = -1;
  std::string received;
  bool ended = false;
};

void Connect(Client& client, uint16_t port) {
  client.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  Check(client.fd >= 0, "a client socket opens");
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 2 + client.source);
  (void)::bind(client.fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
  ::fcntl(client.fd, F_SETFL, O_NONBLOCK);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::connect(client.fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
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
    // A connect still under way has nothing yet.
    if (got < 0 && errno == ENOTCONN) return false;
    client.ended = true;
    return true;
  }
}

void Send(Client& client, std::string_view bytes) {
  if (client.fd < 0) return;
  (void)::send(client.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

size_t OpenDescriptors() {
  size_t count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  Check(dir != nullptr, "the descriptors are listed");
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& world = TheWorld();
  Script script(data, size);
  const uint8_t setting = script.byte();
  const size_t before = OpenDescriptors();

  tcp::TcpConnectionLimits limits;
  limits.max_connections = 1 + setting % 8;
  limits.first_request_timeout = 120ms;
  limits.idle_timeout = 80ms;
  limits.request_progress_timeout = 60ms;
  limits.write_timeout = 60ms;
  limits.request_head_timeout = 100ms;
  limits.request_timeout = 250ms;
  if (setting & 0x10) limits.max_request_bytes = 4096;
  std::optional<tcp::TcpIdentityOptions> identity;
  if (setting & 0x08) {
    identity = tcp::TcpIdentityOptions::Default();
    identity->require_proxy_protocol = true;
    identity->trusted_proxies.insert(*tazu_rpc::net::IpAddress::Parse("127.0.0.2"));
    identity->trusted_proxies.insert(*tazu_rpc::net::IpAddress::Parse("127.0.0.3"));
    identity->proxy_protocol_timeout = 100ms;
  }
  tcp::ListenerSeams seams;
  seams.defer_accept = false;
  seams.shedding = tazu_rpc::admission::Shedding{.silent_grace = 5ms,
                                                 .stall_after = 20ms,
                                                 .idle_grace = 10ms,
                                                 .refuse_after = 40ms,
                                                 .victim_grace = 20ms};
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::promise<uint16_t> bound;
  std::future<uint16_t> port_known = bound.get_future();
  std::future<std::expected<void, tazu_rpc::io::IoError>> served =
      std::async(std::launch::async, [&, identity] {
        return tcp::serve_tcp_inner(
            world.server, "127.0.0.1", 0, std::nullopt, stop, identity, std::nullopt,
            [&bound](std::string address) {
              bound.set_value(static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1))));
            },
            seams, limits);
      });
  Check(port_known.wait_for(10s) == std::future_status::ready, "the listener binds");
  const uint16_t port = port_known.get();

  // Up to four clients, from one to four addresses.
  const uint8_t who = script.byte();
  std::vector<Client> clients(1 + who % 4);
  for (size_t i = 0; i < clients.size(); ++i) clients[i].source = (who >> (2 + i)) % (1 + (who >> 6));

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
          const uint8_t source = client.source;
          client = Client{};
          client.source = source;
        }
        break;
      case 6:
        if (paused < 300ms) {
          const auto pause = std::chrono::milliseconds(script.byte() % 40);
          std::this_thread::sleep_for(pause);
          paused += pause;
        }
        break;
    }
  }

  // Each client has sent all it will; the listener stops and lets every
  // one go.
  for (Client& client : clients) {
    if (client.fd >= 0) ::shutdown(client.fd, SHUT_WR);
  }
  stop->store(true);
  for (auto until = std::chrono::steady_clock::now() + 10s;;) {
    bool all = true;
    for (Client& client : clients) all = ReadSome(client) && all;
    if (all) break;
    Check(std::chrono::steady_clock::now() < until, "every client is let go");
    std::this_thread::sleep_for(2ms);
  }
  Check(served.wait_for(10s) == std::future_status::ready, "the loop ends at its stop");
  Check(served.get().has_value(), "the loop ends without an error");
  for (Client& client : clients) {
    Check(client.received.empty() || client.received.starts_with("\xff\xff\xff\xff"),
          "only answers are sent");
    if (client.fd >= 0) ::close(client.fd);
  }
  // The connections' lingering closes may still be ending: the count comes
  // back to where it was.
  for (auto until = std::chrono::steady_clock::now() + 5s; OpenDescriptors() > before;) {
    Check(std::chrono::steady_clock::now() < until, "the listener leaves no descriptor open");
    std::this_thread::sleep_for(2ms);
  }
  return 0;
}
