#include "corvane_server/hosting/tcp_listener.h"

#include <condition_variable>
#include <mutex>
#include <utility>

#include "corvane_server/hosting/certificate_validity.h"
#include "corvane_server/hosting/configured_files.h"
#include "logging/log.h"
#include "tazu_rpc/tcp/listener.h"

namespace corvane_server::hosting {
namespace {

// The loop's one-shot report of its bound address; closed when the loop's
// task ends, or when its work is dropped without having run.
class BoundReport {
 public:
  void Send(std::string address) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!address_) address_ = std::move(address);
    cv_.notify_all();
  }
  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  // The address, or nothing once closed without one.
  std::optional<std::string> Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return address_.has_value() || closed_; });
    return address_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> address_;
  bool closed_ = false;
};

// The host text the listener resolves: the address, with its zone when it
// has one ("fe80::1%2").
std::string ListenHost(const config::ListenAddress& listen) {
  std::string host = listen.socket.ip().ToString();
  if (listen.scope_id != 0) host += "%" + std::to_string(listen.scope_id);
  return host;
}

struct CloseOnDrop {
  std::shared_ptr<BoundReport> report;
  ~CloseOnDrop() { report->Close(); }
};

}  // namespace

std::expected<StartedTcpListener, ProcessError> start_tcp_listener(
    tazu_rpc::runtime::Runtime& runtime, std::shared_ptr<const tazu_rpc::server::RpcServer> server,
    const config::ListenAddress& listen, std::optional<tazu_rpc::tcp::TcpMutualTlsOptions> tls,
    std::shared_ptr<std::atomic<bool>> stop, tazu_rpc::tcp::TcpConnectionLimits limits) {
  auto report = std::make_shared<BoundReport>();
  // A listener task's work is copyable; the options are taken by its one run.
  auto options = std::make_shared<std::optional<tazu_rpc::tcp::TcpMutualTlsOptions>>(std::move(tls));
  ListenerTaskPtr task = ListenerTask::Spawn(
      runtime, "TCP",
      [server = std::move(server), host = ListenHost(listen), port = listen.socket.port(),
       address = listen.ToString(), options, stop = std::move(stop), report,
       drop = std::make_shared<CloseOnDrop>(report), limits]() -> ProcessResult {
        auto bound = std::make_shared<std::atomic<bool>>(false);
        auto on_bound = [report, bound](std::string address) {
          bound->store(true);
          report->Send(std::move(address));
        };
        std::expected<void, tazu_rpc::io::IoError> served =
            *options
                ? tazu_rpc::tcp::serve_tcp_mtls(server, host, port, std::nullopt, stop,
                                                std::move(**options), std::move(on_bound), {}, limits)
                : tazu_rpc::tcp::serve_tcp(server, host, port, std::nullopt, stop,
                                           std::move(on_bound), limits);
        if (!served) {
          // Before the report the loop was still binding: the operator
          // needs the address and the key that gave it, as HTTP says them.
          if (!bound->load()) return std::unexpected(ProcessError::BindFailure(address, served.error(), "tcp.listen"));
          return std::unexpected(ProcessError::Io(std::move(served).error()));
        }
        return {};
      });
  task->on_finish([report] { report->Close(); });

  std::optional<std::string> address = report->Wait();
  if (address) return StartedTcpListener{.task = std::move(task), .address = std::move(*address)};
  // The report closes at the task's end, or earlier only when the runtime
  // dropped the work unrun.
  if (!task->finished()) return std::unexpected(ProcessError::Message("TCP task was cancelled"));
  ProcessResult ended = task->join();
  if (!ended) return std::unexpected(std::move(ended).error());
  return std::unexpected(ProcessError::Other("TCP listener exited before binding"));
}

std::expected<ListenerTaskPtr, ProcessError> start_configured_tcp_listener(
    tazu_rpc::runtime::Runtime& runtime, std::shared_ptr<const tazu_rpc::server::RpcServer> server,
    const config::TcpConfig& tcp, std::shared_ptr<std::atomic<bool>> stop,
    tazu_rpc::tcp::TcpConnectionLimits limits) {
  std::optional<tazu_rpc::tcp::TcpMutualTlsOptions> options;
  if (tcp.tls) {
    auto loaded = read_tcp_tls_files(*tcp.tls);
    if (!loaded) return std::unexpected(std::move(loaded).error());
    options = std::move(*loaded);
    if (auto outside = server_certificate_outside_validity(*tcp.tls, std::chrono::system_clock::now())) {
      logging::Log(logging::Level::kWarn, "corvane_server", outside->message(),
                   {{"path", outside->path},
                    {"not_before", outside->not_before},
                    {"not_after", outside->not_after}});
    }
  }
  const char* transport = options ? "tls+tcp" : "tcp";
  auto started =
      start_tcp_listener(runtime, std::move(server), tcp.listen, std::move(options), std::move(stop), limits);
  if (!started) return std::unexpected(std::move(started).error());
  logging::Log(logging::Level::kInfo, "corvane_server", "Corvane listening",
               {{"address", started->address}, {"transport", transport}});
  return std::move(started->task);
}

ProcessError stop_tcp_listener_after(const ListenerTaskPtr& task, std::atomic<bool>& stop,
                                     ProcessError failure) {
  stop.store(true);
  if (!task) return failure;
  ProcessResult ended = task->join();
  if (!ended) return std::move(ended).error();
  return failure;
}

}  // namespace corvane_server::hosting
