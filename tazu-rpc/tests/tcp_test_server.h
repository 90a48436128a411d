// A small RPC server and a listener run for the TCP transport's tests.
//
// Methods of protocol "Demo.v1":
//   "echo"   answers its Int64 parameter "n";
//   "whoami" answers one Utf8 "who": domain|principal|subject claim|, then
//            per identity of the connection's evidence provider:source>proxy;
//   "block"  enters `entered` and waits for `release` (a connection thread
//            that does not end when its socket is shut down);
//   "hold"   makes the connection hold `held` (as a session opened over it
//            would) and answers "n" 1;
//   "big"    answers one Utf8 "who" of "n" bytes.
#pragma once

#include <atomic>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <latch>
#include <memory>
#include <string>
#include <thread>

#include "loopback_source.h"
#include "rpc_test_util.h"
#include "scripted_peer.h"
#include "tazu_rpc/auth/identity/evidence_set.h"
#include "tazu_rpc/server/call_context.h"
#include "tazu_rpc/server/method_info.h"
#include "tazu_rpc/server/rpc_server.h"
#include "tazu_rpc/tcp/listener.h"

namespace tazu_rpc::testing {

inline arrow::SchemaPtr NSchema() {
  return arrow::schema({arrow::field("n", arrow::int64(), false)});
}

inline arrow::RecordBatchPtr NBatch(int64_t value) {
  arrow::Int64Builder b;
  EXPECT_TRUE(b.Append(value).has_value());
  return *arrow::RecordBatch::Make(NSchema(), 1, {*b.Finish()});
}

struct TestServer {
  std::shared_ptr<server::RpcServer> server;
  std::shared_ptr<std::latch> entered = std::make_shared<std::latch>(1);
  std::shared_ptr<std::latch> release = std::make_shared<std::latch>(1);
  // Reset it to let the connections that called "hold" go.
  std::shared_ptr<int> held = std::make_shared<int>(0);
};

inline std::string Describe(const server::CallContext& context) {
  const auth::AuthContext& a = context.auth();
  std::string who = a.domain + "|" + a.principal + "|";
  if (auto it = a.claims.find("subject"); it != a.claims.end()) who += it->second;
  who += "|";
  if (context.peer_evidence()) {
    for (const auto& identity : context.peer_evidence()->identities()) {
      who += identity.provider() + ":" + identity.source_address().value_or("-") + ">" +
             identity.proxy_address().value_or("-") + ";";
    }
  }
  return who;
}

inline TestServer BuildTestServer() {
  TestServer t;
  t.server =
      server::RpcServerBuilder::New("srv").protocol_name("Demo.v1").protocol_version("1.0").build();
  t.server->register_method(server::MethodInfo::unary(
      "echo", NSchema(), NSchema(),
      [](const server::Request& request, const server::CallContext&) -> Result<arrow::RecordBatchPtr> {
        return NBatch(arrow::Int64Array(request.column("n")).Value(0));
      }));
  const auto who_schema = arrow::schema({arrow::field("who", arrow::utf8(), false)});
  t.server->register_method(server::MethodInfo::unary(
      "whoami", arrow::schema({}), who_schema,
      [](const server::Request&, const server::CallContext& context) -> Result<arrow::RecordBatchPtr> {
        return Utf8Batch("who", Describe(context));
      }));
  t.server->register_method(server::MethodInfo::unary(
      "block", arrow::schema({}), NSchema(),
      [entered = t.entered, release = t.release](
          const server::Request&, const server::CallContext&) -> Result<arrow::RecordBatchPtr> {
        entered->count_down();
        release->wait();
        return NBatch(0);
      }));
  t.server->register_method(server::MethodInfo::unary(
      "hold", arrow::schema({}), NSchema(),
      [held = std::weak_ptr<int>(t.held)](const server::Request&, const server::CallContext& context)
          -> Result<arrow::RecordBatchPtr> {
        if (!context.connection_holds()) return std::unexpected(RpcError("RuntimeError", "no holds"));
        context.connection_holds()->hold(held);
        return NBatch(1);
      }));
  t.server->register_method(server::MethodInfo::unary(
      "big", NSchema(), who_schema,
      [](const server::Request& request, const server::CallContext&) -> Result<arrow::RecordBatchPtr> {
        const int64_t n = arrow::Int64Array(request.column("n")).Value(0);
        return Utf8Batch("who", std::string(static_cast<size_t>(n), 'x'));
      }));
  return t;
}

// One run of the listener loop on its own thread.
class RunningListener {
 public:
  using Loop =
      std::function<std::expected<void, io::IoError>(std::shared_ptr<std::atomic<bool>>, tcp::BoundAddressCallback)>;
  explicit RunningListener(Loop loop) {
    auto bound = std::make_shared<std::promise<std::string>>();
    bound_ = bound->get_future();
    auto calls = calls_;
    result_ = std::async(std::launch::async, [loop = std::move(loop), stop = stop_, bound, calls] {
      return loop(stop, [bound, calls](std::string address) {
        ++*calls;
        bound->set_value(std::move(address));
      });
    });
  }
  ~RunningListener() {
    stop_->store(true);
    if (result_.valid()) result_.wait();
  }

  // The reported "host:port", or "" when the loop ended first.
  std::string address() {
    if (address_) return *address_;
    while (bound_.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
      if (result_.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return "";
    }
    address_ = bound_.get();
    return *address_;
  }
  uint16_t port() {
    address();
    return static_cast<uint16_t>(std::stoi(address_->substr(address_->rfind(':') + 1)));
  }
  void Stop() { stop_->store(true); }
  bool done() { return result_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
  std::expected<void, io::IoError> Wait() { return result_.get(); }
  int bound_calls() const { return *calls_; }

 private:
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<int>> calls_ = std::make_shared<std::atomic<int>>(0);
  std::future<std::string> bound_;
  std::optional<std::string> address_;
  std::future<std::expected<void, io::IoError>> result_;
};

// A socket listening on a port of 127.0.0.1 the kernel chose, and that
// port; fd is -1 when none could be made.
struct LoopbackListener {
  int fd = -1;
  uint16_t port = 0;
};
inline LoopbackListener ListenOnLoopback(int backlog) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, backlog) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) close(fd);
    return {};
  }
  return {.fd = fd, .port = ntohs(address.sin_port)};
}

// A connected TCP client socket (-1 on failure).
inline int ConnectTcp(const std::string& ip, uint16_t port) {
  const net::SocketAddress target(*net::IpAddress::Parse(ip), port);
  sockaddr_storage storage;
  const socklen_t length = target.ToSockaddr(&storage);
  const int fd = socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// As ConnectTcp to 127.0.0.1, from a loopback address of its own (127.0.0.2
// on, in turn): each client stands for another machine, so that none of
// them meets its address's share of a listener's places.
inline int ConnectTcpFromOwnAddress(uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (!BindOwnLoopbackSource(fd) || connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Calls "echo" with `n` on `client` and answers the echoed value, or -1.
inline int64_t Echo(ScriptedClient& client, int64_t n) {
  client.Call("echo", "Demo.v1", NBatch(n));
  const auto tokens = client.Read(3);
  if (tokens != std::vector<std::string>{"stream", "data:1", "end"}) return -1;
  return arrow::Int64Array(client.last_data()->column(0)).Value(0);
}

inline std::string WhoAmI(ScriptedClient& client) {
  client.Call("whoami");
  const auto tokens = client.Read(3);
  if (tokens != std::vector<std::string>{"stream", "data:1", "end"}) return "fail";
  return arrow::StringArray(client.last_data()->column(0)).GetString(0);
}

}  // namespace tazu_rpc::testing
