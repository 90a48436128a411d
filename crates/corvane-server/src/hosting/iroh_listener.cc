#include "corvane_server/hosting/iroh_listener.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "arrow/validate.h"
#include "corvane_server/io/fd_read.h"
#include "corvane_server/io/fd_write.h"
#include "logging/log.h"
#include "tazu_iroh_transport/endpoint_id.h"
#include "tazu_rpc/auth/white_space.h"
#include "tazu_rpc_iroh/server.h"

namespace corvane_server::hosting {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "corvane_server";
constexpr std::chrono::seconds kLongestKeepAlive{5};

// The system's error about one of the section's files names the file as
// configured and its key.
ProcessError OsFailure(int code, const fs::path& path, std::string_view key) {
  return ProcessError::Io(tazu_rpc::io::IoError::FromErrno(code),
                          {.path = path.string(), .key = "iroh." + std::string(key)});
}

ProcessError QuicFailure(const quic::Error& error) {
  return ProcessError::Message(error.message());
}

// Closes the descriptor when it goes.
struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::expected<quic::SecretKey, ProcessError> read_served_identity_key(const fs::path& path) {
  // About the key file as configured, and the key that named it.
  const auto refused = [&](tazu_rpc::io::IoErrorKind kind, std::string message) {
    return std::unexpected(ProcessError::Io(tazu_rpc::io::IoError(kind, std::move(message)),
                                            {.path = path.string(), .key = "iroh.secret_key_file"}));
  };
  // The link is followed: a mounted secret is often a symbolic link to a
  // file its owner controls. The file it reaches is held to the rule of
  // every secret file, as `identity show` and `check` hold it: no access
  // for group or others.
  Descriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return std::unexpected(OsFailure(errno, path, "secret_key_file"));
  struct stat status {};
  if (::fstat(file.fd, &status) != 0)
    return std::unexpected(OsFailure(errno, path, "secret_key_file"));
  if ((status.st_mode & 077) != 0) {
    return refused(tazu_rpc::io::IoErrorKind::kPermissionDenied,
                   "identity key is accessible to other users; set permissions to 0600");
  }
  // A key file is small; one byte past the bound is enough to refuse it
  // without reading a large (or endless) file whole.
  auto read = io::ReadSecretBytes(file.fd, kMaxServedKeyFileBytes);
  if (!read) return std::unexpected(OsFailure(read.error(), path, "secret_key_file"));
  std::string& content = *read;
  struct Wipe {
    std::string& bytes;
    ~Wipe() { sodium_memzero(bytes.data(), bytes.size()); }
  } wipe{content};
  if (content.size() > kMaxServedKeyFileBytes) {
    return refused(tazu_rpc::io::IoErrorKind::kInvalidData, "identity key file exceeds 65536 bytes");
  }
  const std::string_view text(content);
  if (!arrow::IsValidUtf8(reinterpret_cast<const uint8_t*>(text.data()), text.size())) {
    return refused(tazu_rpc::io::IoErrorKind::kInvalidData, "stream did not contain valid UTF-8");
  }
  auto key = quic::SecretKey::Parse(tazu_rpc::auth::TrimWhiteSpace(text));
  if (!key) return refused(tazu_rpc::io::IoErrorKind::kInvalidData, key.error().message());
  return std::move(*key);
}

std::expected<std::optional<quic::TransportConfig>, ProcessError> iroh_transport_config(
    std::optional<uint64_t> connection_idle_timeout_seconds) {
  if (!connection_idle_timeout_seconds) return std::nullopt;
  const uint64_t seconds = *connection_idle_timeout_seconds;
  quic::TransportConfig transport;
  if (auto set = transport.set_max_idle_timeout_seconds(seconds); !set) {
    return std::unexpected(QuicFailure(set.error()));
  }
  // A third of the timeout, exact to the nanosecond, and never longer than
  // five seconds (so never past a count of nanoseconds that could overflow).
  const std::chrono::nanoseconds keep_alive =
      seconds >= 15 ? std::chrono::nanoseconds(kLongestKeepAlive)
                    : std::chrono::nanoseconds(static_cast<int64_t>(seconds * 1'000'000'000 / 3));
  transport.set_keep_alive_interval(keep_alive);
  return transport;
}

quic::TransportConfig with_stream_credit(quic::TransportConfig transport, const config::IrohConfig& config) {
  transport.set_max_concurrent_bidi_streams(config.max_active_streams_per_connection);
  return transport;
}

tazu_rpc_iroh::IrohServerOptions iroh_server_options(
    const config::IrohConfig& config, runtime::Duration session_ttl,
    std::shared_ptr<iroh_lifecycle::IrohSessionLifecycle> lifecycle, bool require_authentication,
    const StreamRequestBounds& requests) {
  tazu_rpc::auth::identity::PeerAuthenticateFn policy =
      lifecycle->authentication_policy(require_authentication);
  tazu_rpc_iroh::IrohServerOptions options = tazu_rpc_iroh::IrohServerOptions::Default()
                                                 .with_policy(std::move(policy))
                                                 .with_lifecycle(std::move(lifecycle));
  options.issuer = config.issuer;
  options.max_active_streams = config.max_active_streams;
  // By default a stream may wait as long as a session lives.
  options.stream_idle_timeout = config.stream_idle_timeout_seconds
                                    ? runtime::saturating_seconds(*config.stream_idle_timeout_seconds)
                                    : session_ttl;
  options.max_streams_per_connection = config.max_active_streams_per_connection;
  options.max_request_bytes = requests.max_request_bytes;
  options.request_timeout = requests.request_timeout;
  options.ledger = requests.ledger;
  return options;
}

std::string endpoint_info_json(const quic::EndpointAddr& addr) {
  nlohmann::json addresses = nlohmann::json::array();
  for (const quic::SocketAddress& address : addr.direct_addresses)
    addresses.push_back(address.ToString());
  nlohmann::json info = nlohmann::json::object();
  info["direct_addresses"] = std::move(addresses);
  info["endpoint_id"] = tazu_iroh_transport::endpoint_id_hex(addr.id.bytes());
  return info.dump(2);
}

std::expected<void, ProcessError> write_endpoint_info(const fs::path& path, const std::string& content) {
  // In place, not through a temporary file and a rename: the path may be a
  // single file bind-mounted into a container.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(OsFailure(errno, path, "endpoint_info_file"));
  auto written = io::WriteAll(fd, content);
  // A close can report a write the file system deferred.
  const int closed = ::close(fd);
  if (!written) return std::unexpected(OsFailure(written.error(), path, "endpoint_info_file"));
  if (closed != 0 && errno != EINTR) return std::unexpected(OsFailure(errno, path, "endpoint_info_file"));
  return {};
}

std::expected<StartedIrohListener, ProcessError> start_iroh_listener(
    tazu_rpc::runtime::Runtime& runtime, config::IrohConfig config, runtime::Duration session_ttl,
    std::shared_ptr<const tazu_rpc::server::RpcServer> server,
    std::shared_ptr<session::SessionManager> sessions, tazu_rpc::runtime::CancellationToken token,
    bool require_authentication, const StreamRequestBounds& requests) {
  auto key = read_served_identity_key(config.secret_key_file);
  if (!key) return std::unexpected(std::move(key).error());

  quic::EndpointBuilder builder;
  builder.public_preset().secret_key(std::move(*key)).alpns({std::string(tazu_iroh_transport::kAlpn)});
  if (config.disable_relays) builder.relay_mode(quic::RelayMode::kDisabled);
  auto transport = iroh_transport_config(config.connection_idle_timeout_seconds);
  if (!transport) return std::unexpected(std::move(transport).error());
  builder.transport_config(with_stream_credit(transport->value_or(quic::TransportConfig()), config));
  auto bound = builder.bind();
  if (!bound) {
    // The endpoint binds ports the system chooses; no key fixes them, so
    // the section is what the operator can act on.
    if (bound.error().kind() == quic::ErrorKind::kBind)
      return std::unexpected(ProcessError::StartupFailure(bound.error().message() + " (iroh)"));
    return std::unexpected(QuicFailure(bound.error()));
  }
  std::shared_ptr<quic::Endpoint> endpoint = std::move(*bound);

  quic::EndpointAddr addr = endpoint->addr();
  logging::Log(logging::Level::kInfo, kTarget, "Corvane listening",
               {{"endpoint_id", tazu_iroh_transport::endpoint_id_hex(addr.id.bytes())},
                {"endpoint_addr", addr.ToDebugString()},
                {"transport", "iroh"}});
  if (config.endpoint_info_file) {
    // The endpoint closes as it goes out of scope on failure.
    if (auto written = write_endpoint_info(*config.endpoint_info_file, endpoint_info_json(addr));
        !written) {
      return std::unexpected(std::move(written).error());
    }
  }
  if (!require_authentication && config.principals.empty() && config.public_targets.empty()) {
    logging::Log(logging::Level::kWarn, kTarget,
                 "Iroh endpoint serves every peer anonymously: neither iroh.principals nor iroh.public_targets "
                 "is configured and authentication is not required",
                 {});
  }

  auto lifecycle = std::make_shared<iroh_lifecycle::IrohSessionLifecycle>(
      iroh_lifecycle::IrohSessionLifecycle::New(std::move(sessions))
          .with_access_policy(std::move(config.principals), config.public_targets));
  tazu_rpc_iroh::IrohServer iroh = tazu_rpc_iroh::IrohServer::with_options(
      std::move(server), iroh_server_options(config, session_ttl, std::move(lifecycle),
                                             require_authentication, requests));

  tazu_rpc::runtime::CancellationToken abort;
  ListenerTaskPtr task = ListenerTask::Spawn(
      runtime, "Iroh",
      [&runtime, iroh = std::move(iroh), endpoint = std::move(endpoint), token = std::move(token),
       abort]() mutable -> ProcessResult {
        // The endpoint is the loop's: it closes when the loop is done.
        std::shared_ptr<quic::Endpoint> owned = std::move(endpoint);
        tazu_rpc::Result<void> served = iroh.serve(runtime, owned, token, abort);
        owned->close();
        if (!served) return std::unexpected(ProcessError::Rpc(std::move(served).error()));
        return {};
      },
      [abort] { abort.cancel(); });
  return StartedIrohListener{.task = std::move(task), .addr = std::move(addr)};
}

}  // namespace corvane_server::hosting
