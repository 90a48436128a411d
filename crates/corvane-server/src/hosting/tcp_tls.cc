#include "corvane_server/hosting/tcp_tls.h"

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "corvane_server/config/config_error.h"
#include "corvane_server/hosting/certificate_files.h"
#include "tazu_rpc/debug_text.h"
#include "tazu_rpc/auth/identity/peer_authenticator.h"

namespace corvane_server::hosting {
namespace {

// A file's failure names the file and the key that gave it: the operator
// has three PEM files to tell apart.
template <typename T>
tazu_rpc::Result<T> NamingTheFile(tazu_rpc::Result<T> read, const std::filesystem::path& path,
                                  std::string_view key) {
  if (read) return read;
  tazu_rpc::RpcError error = std::move(read).error();
  config::IoSubject subject{.path = path.string(), .key = "tcp.tls." + std::string(key)};
  if (error.message.find(tazu_rpc::DebugQuote(subject.path)) != std::string::npos)
    subject.path.clear();
  error.message += subject.Suffix();
  return std::unexpected(std::move(error));
}

}  // namespace

tazu_rpc::Result<tazu_rpc::tcp::TcpMutualTlsConfig> load_tcp_tls_config(
    const std::filesystem::path& server_certificate_chain,
    const std::filesystem::path& server_private_key, const std::filesystem::path& client_ca,
    const std::vector<std::string>& trust_domains, std::chrono::seconds handshake_timeout) {
  TAZU_ASSIGN_OR_RETURN(auto chain, NamingTheFile(read_certificates(server_certificate_chain),
                                                  server_certificate_chain, "server_certificate_chain"));
  TAZU_ASSIGN_OR_RETURN(auto key, NamingTheFile(read_private_key(server_private_key),
                                                server_private_key, "server_private_key"));
  TAZU_ASSIGN_OR_RETURN(auto ca_certificates,
                        NamingTheFile(read_certificates(client_ca), client_ca, "client_ca"));
  tazu_rpc::tcp::ClientRootStore roots;
  for (const auto& der : ca_certificates) TAZU_RETURN_NOT_OK(roots.Add(der));
  TAZU_ASSIGN_OR_RETURN(auto config,
                        tazu_rpc::tcp::TcpMutualTlsConfig::New(chain, key, roots, trust_domains));
  constexpr auto kLongest =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds::max());
  return std::move(config).WithHandshakeTimeout(std::min(handshake_timeout, kLongest));
}

tazu_rpc::Result<tazu_rpc::tcp::TcpMutualTlsConfig> load_tcp_tls_config(const config::TcpTlsConfig& tls) {
  constexpr uint64_t kLongest = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds::max()).count());
  const auto timeout =
      std::chrono::seconds(static_cast<int64_t>(std::min(tls.handshake_timeout_seconds, kLongest)));
  return load_tcp_tls_config(tls.server_certificate_chain, tls.server_private_key, tls.client_ca,
                             tls.trust_domains, timeout);
}

tazu_rpc::Result<tazu_rpc::tcp::TcpMutualTlsOptions> tcp_mtls_options(const config::TcpTlsConfig& tls) {
  TAZU_ASSIGN_OR_RETURN(auto config, load_tcp_tls_config(tls));
  tazu_rpc::tcp::TcpIdentityOptions identity = tazu_rpc::tcp::TcpIdentityOptions::Default();
  identity.authenticate = std::make_shared<const tazu_rpc::auth::identity::PeerAuthenticateFn>(
      tazu_rpc::auth::identity::peer_identity_authenticator("spiffe"));
  return tazu_rpc::tcp::TcpMutualTlsOptions::New(std::move(config)).WithIdentity(std::move(identity));
}

}  // namespace corvane_server::hosting
