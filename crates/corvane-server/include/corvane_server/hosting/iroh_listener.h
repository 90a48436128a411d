// The optional peer-to-peer QUIC endpoint of a serving process: the `iroh`
// section turned into a bound endpoint with a running accept loop.
//
// start_iroh_listener, in order (the first failure ends it, with nothing
// left running):
//   1. reads the identity key file with a plain read: symbolic links are
//      followed and no mode is required, since mounted secrets are often
//      links to files of another owner; but the file must hold at most
//      64 KiB, and one readable by group or others draws the warning
//      "Iroh identity key file is readable by group or others" {path};
//   2. binds the endpoint with the framework's ALPN (relays off with
//      `disable_relays`; with `connection_idle_timeout_seconds` t, the QUIC
//      idle timeout t and keep-alive every min(t / 3, 5 s)), granting each
//      peer as many concurrent streams as a connection may have admitted
//      (`max_active_streams_per_connection`): its further streams wait in
//      its own stack until one ends, rather than being refused;
//   3. logs "Corvane listening" {endpoint_id, endpoint_addr, transport =
//      "iroh"};
//   4. writes the endpoint-info file when one is configured, in place (a
//      bind-mounted single file cannot be renamed over);
//   5. warns "Iroh endpoint serves every peer anonymously" when
//      authentication is not required and neither `principals` nor
//      `public_targets` is configured;
//   6. starts the accept loop on the runtime's blocking pool, serving the
//      given RPC server under the gateway's session lifecycle, until `token`
//      is cancelled. Aborting the task tears the connections down.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "corvane_server/config/iroh_config.h"
#include "corvane_server/hosting/listener_task.h"
#include "corvane_server/hosting/process_error.h"
#include "corvane_server/iroh_lifecycle/iroh_lifecycle.h"
#include "corvane_server/runtime/time.h"
#include "corvane_server/session/manager.h"
#include "quic/address.h"
#include "quic/endpoint.h"
#include "quic/keys.h"
#include "tazu_rpc/runtime.h"
#include "tazu_rpc/server/rpc_server.h"
#include "tazu_rpc_iroh/options.h"

namespace corvane_server::hosting {

struct StartedIrohListener {
  // The accept loop's task; its result is the loop's.
  ListenerTaskPtr task;
  // The endpoint's id and direct addresses as bound (what the endpoint-info
  // file holds).
  quic::EndpointAddr addr;
};

// What one request on a stream may hold and how long its bytes may take to
// arrive: the server section's body limit and request timeout, which bound
// the same requests over HTTP.
struct StreamRequestBounds {
  uint64_t max_request_bytes = tazu_rpc::wire::kDefaultMaxRequestBytes;
  runtime::Duration request_timeout = std::chrono::seconds(300);
  // Where each caller's requests count together (hosting/caller_ledger.h).
  std::shared_ptr<tazu_rpc::admission::Ledger> ledger = nullptr;
};

// Steps 1 to 6 of the file comment. `session_ttl` is the stream idle
// timeout unless the section sets its own. Errors are the underlying ones:
// the read's, the key parser's, the QUIC layer's, the bind's, the write's.
std::expected<StartedIrohListener, ProcessError> start_iroh_listener(
    tazu_rpc::runtime::Runtime& runtime, config::IrohConfig config, runtime::Duration session_ttl,
    std::shared_ptr<const tazu_rpc::server::RpcServer> server,
    std::shared_ptr<session::SessionManager> sessions, tazu_rpc::runtime::CancellationToken token,
    bool require_authentication, const StreamRequestBounds& requests = {});

// The pieces of start_iroh_listener, each on its own for tests.

// The largest identity key file served from.
inline constexpr size_t kMaxServedKeyFileBytes = 64 * 1024;

// Step 1: the key of the file at `path`, white space around it ignored. A
// symbolic link is followed; a file that group or others may access is
// refused ("identity key is accessible to other users; set permissions to
// 0600"), as every secret file is. Each refusal names the file and
// iroh.secret_key_file.
std::expected<quic::SecretKey, ProcessError> read_served_identity_key(const std::filesystem::path& path);

// Step 2's QUIC settings: nothing without an idle timeout (the endpoint's
// defaults apply), else the timeout and its keep-alive interval; the QUIC
// layer's error for a timeout beyond its range.
std::expected<std::optional<quic::TransportConfig>, ProcessError> iroh_transport_config(
    std::optional<uint64_t> connection_idle_timeout_seconds);

// Step 2's stream credit: `transport` granting each peer
// max_active_streams_per_connection concurrent bidirectional streams.
quic::TransportConfig with_stream_credit(quic::TransportConfig transport, const config::IrohConfig& config);

// The server options: the defaults with the section's issuer, stream limits
// and stream idle timeout (else `session_ttl`), the request bounds, the
// lifecycle and its policy.
tazu_rpc_iroh::IrohServerOptions iroh_server_options(
    const config::IrohConfig& config, runtime::Duration session_ttl,
    std::shared_ptr<iroh_lifecycle::IrohSessionLifecycle> lifecycle, bool require_authentication,
    const StreamRequestBounds& requests = {});

// The endpoint-info file's content: {"direct_addresses": [...],
// "endpoint_id": "..."}, pretty-printed with two-space indents and no final
// newline.
std::string endpoint_info_json(const quic::EndpointAddr& addr);

// Writes `content` to `path` in place (created with the default mode, or
// truncated); a failed or short write is the system's error.
std::expected<void, ProcessError> write_endpoint_info(const std::filesystem::path& path,
                                                      const std::string& content);

}  // namespace corvane_server::hosting
