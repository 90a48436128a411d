// The gateway served over real QUIC connections for the lifecycle tests: a
// session manager over two SQLite targets, the gateway's RPC server, the
// peer-to-peer accept loop on a loopback endpoint, and clients with keys of
// their own that call the gateway one stream per call.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "corvane_server/hosting/iroh_listener.h"
#include "corvane_server/iroh_lifecycle/iroh_lifecycle.h"
#include "quic_test_support.h"
#include "service_test_support.h"
#include "tazu_iroh_transport/endpoint_id.h"
#include "tazu_rpc_iroh/server.h"

namespace corvane_server::iroh_testing {

using namespace std::chrono_literals;
using service::testing::CallMetadata;
using service::testing::InnerText;
using service::testing::TypedBatch;

// The gateway's lifecycle, with a count of the hooks that returned so a
// test can wait for the server's side of a close.
class ObservedLifecycle : public tazu_rpc_iroh::IrohConnectionLifecycle {
 public:
  explicit ObservedLifecycle(std::shared_ptr<iroh_lifecycle::IrohSessionLifecycle> inner)
      : inner_(std::move(inner)) {}

  tazu_rpc::Result<void> opened(tazu_rpc_iroh::ConnectionIdentity& identity) override {
    auto opened = inner_->opened(identity);
    Count(opened ? opened_ : refused_);
    return opened;
  }
  void closed(const tazu_rpc_iroh::ConnectionIdentity& identity) override {
    inner_->closed(identity);
    Count(closed_);
  }
  tazu_rpc::admission::Standing standing(const tazu_rpc_iroh::ConnectionIdentity& identity) const override {
    return inner_->standing(identity);
  }

  // Waits until `closed` has returned `count` times in all.
  bool WaitClosed(int count) { return WaitFor(closed_, count); }
  bool WaitRefused(int count) { return WaitFor(refused_, count); }
  // Connections `opened` has let in so far, and a wait for `count` in all.
  int opened() {
    std::lock_guard<std::mutex> lock(mu_);
    return opened_;
  }
  bool WaitOpened(int count) { return WaitFor(opened_, count); }

 private:
  void Count(int& counter) {
    std::lock_guard<std::mutex> lock(mu_);
    ++counter;
    cv_.notify_all();
  }
  bool WaitFor(int& counter, int count) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return counter >= count; });
  }

  std::shared_ptr<iroh_lifecycle::IrohSessionLifecycle> inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  int opened_ = 0, refused_ = 0, closed_ = 0;
};

// The secret key of a client whose endpoint id the test knows.
inline quic::SecretKey ClientKey(uint8_t seed) {
  std::array<uint8_t, 32> bytes{};
  bytes.fill(seed);
  return quic::SecretKey(bytes);
}

inline std::string EndpointIdOf(const quic::SecretKey& key) {
  return tazu_iroh_transport::endpoint_id_hex(key.public_key().bytes());
}

struct Access {
  iroh_lifecycle::IrohSessionLifecycle::Principals principals;
  std::vector<std::string> public_targets;
  bool require_authentication = false;
  // Principal name to the targets it may open; absent: every target.
  std::optional<session::TargetAuthorizer> authorizer;
  // Absent: the transport's defaults.
  std::optional<uint64_t> max_active_connections;
  std::optional<uint64_t> max_pending_handshakes;
};

class IrohGateway {
 public:
  explicit IrohGateway(Access access) {
    auto targets = std::make_shared<session::TargetMap>();
    for (const char* name : {"main", "other"}) {
      config::TargetConfig target;
      target.driver = testing::SqliteDriverPath();
      target.database_options = {{"uri", corvane_protocol::JsonOptionValue::String(
                                             (dir_.path() / (std::string(name) + ".db")).string())}};
      (*targets)[name] = target;
    }
    manager = session::SessionManager::with_limits_authorizer_and_timeout(
        std::make_shared<backend::DriverManagerBackend>(), targets, 3600s,
        access.require_authentication, {}, access.authorizer, 30s);
    auto lifecycle = std::make_shared<iroh_lifecycle::IrohSessionLifecycle>(
        iroh_lifecycle::IrohSessionLifecycle::New(manager).with_access_policy(
            access.principals, access.public_targets));
    lifecycle_ = lifecycle;
    config::IrohConfig section{
        .issuer = "iroh", .principals = access.principals, .public_targets = access.public_targets};
    tazu_rpc_iroh::IrohServerOptions options =
        hosting::iroh_server_options(section, 3600s, lifecycle, access.require_authentication);
    observed = std::make_shared<ObservedLifecycle>(lifecycle);
    options = std::move(options).with_lifecycle(observed);
    if (access.max_active_connections)
      options.max_active_connections = *access.max_active_connections;
    if (access.max_pending_handshakes)
      options.max_pending_handshakes = *access.max_pending_handshakes;

    runtime_ = *tazu_rpc::runtime::Runtime::New({.io_threads = 1});
    quic::EndpointBuilder builder;
    builder.alpns({std::string(tazu_iroh_transport::kAlpn)});
    endpoint_ = quic::testing::Bind(std::move(builder));
    iroh_ = tazu_rpc_iroh::IrohServer::with_options(
        service::build_server_with_max_bind(manager, "iroh-gateway-test", 1 << 20), std::move(options));
    serving_ = std::async(std::launch::async,
                          [runtime = runtime_, endpoint = endpoint_, shutdown = shutdown_, iroh = *iroh_] {
                            return iroh.serve(*runtime, endpoint, shutdown);
                          });
  }
  ~IrohGateway() {
    shutdown_.cancel();
    auto served = serving_.get();
    EXPECT_TRUE(served.has_value()) << served.error().ToString();
  }

  // A connection from a client endpoint with `key`.
  quic::Connection Dial(const quic::SecretKey& key) {
    auto connection = TryDial(key);
    EXPECT_TRUE(connection.has_value()) << connection.error().message();
    return connection ? *connection : quic::Connection();
  }
  // The same, or why the handshake failed (the gateway refused it); from
  // 127.0.0.`from` when given. Any thread may dial.
  quic::Result<quic::Connection> TryDial(const quic::SecretKey& key, uint8_t from = 0) {
    quic::EndpointBuilder builder;
    builder.secret_key(key).alpns({std::string(tazu_iroh_transport::kAlpn)});
    if (from != 0) builder.bind_address(quic::SocketAddress::Ipv4({127, 0, 0, from}, 0));
    std::shared_ptr<quic::Endpoint> client = from == 0 ? quic::testing::Bind(std::move(builder))
                                                       : builder.bind().value_or(nullptr);
    if (client == nullptr)
      return std::unexpected(quic::Error(quic::ErrorKind::kBind, "client bind"));
    {
      std::lock_guard<std::mutex> lock(clients_mu_);
      clients_.push_back(client);
    }
    return quic::testing::Connect(*client, *endpoint_);
  }

  iroh_lifecycle::IrohSessionLifecycle& lifecycle() { return *lifecycle_; }
  const quic::Endpoint& endpoint() const { return *endpoint_; }
  // Connections holding a place at the connection limit.
  uint64_t active_connections() const { return iroh_->admission().active_connections(); }

  std::shared_ptr<session::SessionManager> manager;
  std::shared_ptr<ObservedLifecycle> observed;

 private:
  testing::TempDir dir_;
  std::shared_ptr<iroh_lifecycle::IrohSessionLifecycle> lifecycle_;
  std::shared_ptr<tazu_rpc::runtime::Runtime> runtime_;
  std::shared_ptr<quic::Endpoint> endpoint_;
  std::optional<tazu_rpc_iroh::IrohServer> iroh_;
  std::mutex clients_mu_;
  std::vector<std::shared_ptr<quic::Endpoint>> clients_;
  tazu_rpc::runtime::CancellationToken shutdown_;
  std::future<tazu_rpc::Result<void>> serving_;
};

// One call on a stream of its own: the request, the end of the stream, the
// answer to its end. A failure of the stream itself comes back as a
// "TransportError" with the QUIC error's text.
inline tazu_rpc::Result<arrow::RecordBatchPtr> Call(quic::Connection& connection,
                                                    const std::string& method,
                                                    const arrow::RecordBatchPtr& params) {
  tazu_rpc::wire::VectorSink request;
  auto writer = tazu_rpc::wire::IpcStreamWriter::Open(request, params->schema());
  EXPECT_TRUE(writer.has_value());
  EXPECT_TRUE((*writer)->WriteBatch(*params, CallMetadata(method)).has_value());
  EXPECT_TRUE((*writer)->Finish().has_value());
  auto transport = [](const quic::Error& error) {
    return tazu_rpc::errors::Fail("TransportError", error.message());
  };
  auto stream = quic::testing::Open(connection);
  if (!stream) return transport(stream.error());
  if (auto sent = quic::testing::WriteAll(stream->send, request.bytes()); !sent)
    return transport(sent.error());
  if (auto finished = stream->send.finish(); !finished) return transport(finished.error());
  auto answer = quic::testing::ReadToEnd(stream->recv);
  if (!answer) return transport(answer.error());

  tazu_rpc::wire::MemorySource source(*answer);
  return service::testing::ReadAnswer(source);
}

// Opens a session on `target` over `connection`: its id, or the error.
inline tazu_rpc::Result<std::string> OpenSession(quic::Connection& connection, const std::string& target) {
  auto answer = Call(connection, "open_connection",
                     TypedBatch(corvane_protocol::requests::OpenConnectionRequest{target, {}, {}}));
  if (!answer) return std::unexpected(answer.error());
  return InnerText(*answer, "session_id");
}

}  // namespace corvane_server::iroh_testing
