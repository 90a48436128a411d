// The optional raw TCP listener of a serving process: its mutual-TLS
// options from the `tcp.tls` files, and the loop started on a thread of the
// runtime's blocking pool with its listener task.
//
// The loop serves the first RPC server, which never moves batches to
// external storage. Start-up waits until the loop reports the address it
// bound, then logs "Corvane listening" {address, transport} with that text
// and "tcp" or "tls+tcp". The loop runs until the TCP stop flag is set
// (shutdown.h); aborting its task does not interrupt it.
#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "corvane_server/config/tcp_config.h"
#include "corvane_server/hosting/listener_task.h"
#include "corvane_server/hosting/process_error.h"
#include "tazu_rpc/runtime.h"
#include "tazu_rpc/server/rpc_server.h"
#include "tazu_rpc/tcp/connection_limits.h"
#include "tazu_rpc/tcp/mutual_tls_config.h"

namespace corvane_server::hosting {

struct StartedTcpListener {
  ListenerTaskPtr task;
  // The loop's report: host text as configured (no brackets), a colon, the
  // bound port.
  std::string address;
};

// Starts the loop (mutual TLS when `tls` is given) on `listen` and waits for
// its report. When the loop ends first, the error is the task's failure
// (a panic or cancellation), else the loop's failure to bind, naming the
// address and `tcp.listen` ("bind 127.0.0.1:9090: Address already in use
// (tcp.listen)"), else "TCP listener exited before binding". `limits` bound
// its connections; serving shares the descriptors out between the listeners
// and the sessions.
std::expected<StartedTcpListener, ProcessError> start_tcp_listener(
    tazu_rpc::runtime::Runtime& runtime, std::shared_ptr<const tazu_rpc::server::RpcServer> server,
    const config::ListenAddress& listen, std::optional<tazu_rpc::tcp::TcpMutualTlsOptions> tls,
    std::shared_ptr<std::atomic<bool>> stop,
    tazu_rpc::tcp::TcpConnectionLimits limits = tazu_rpc::tcp::TcpConnectionLimits::ForThisProcess());

// The `tcp` section at start-up: the mutual-TLS options when `tcp.tls` is
// present (read_tcp_tls_files, which `check` reads them with too),
// start_tcp_listener, and the listening event. The listener task.
std::expected<ListenerTaskPtr, ProcessError> start_configured_tcp_listener(
    tazu_rpc::runtime::Runtime& runtime, std::shared_ptr<const tazu_rpc::server::RpcServer> server,
    const config::TcpConfig& tcp, std::shared_ptr<std::atomic<bool>> stop,
    tazu_rpc::tcp::TcpConnectionLimits limits = tazu_rpc::tcp::TcpConnectionLimits::ForThisProcess());

// When a start-up step after the TCP listener's fails with `failure`: sets
// the stop flag, waits for the TCP task (when there is one) and answers what
// ends start-up: the TCP task's own failure, else `failure`.
ProcessError stop_tcp_listener_after(const ListenerTaskPtr& task, std::atomic<bool>& stop,
                                     ProcessError failure);

}  // namespace corvane_server::hosting
