/*
 * Loads the configuration and supplies values derived from its settings. A file is read whole,
 * checked as UTF-8, parsed and then validated, so a Config returned from here has passed
 * validation. Errors from the system keep their code and path, while parse and validation failures
 * become plain messages.
 */
#include "corvane_server/config/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "arrow/validate.h"
#include "tazu_rpc/debug_text.h"
#include "reader.h"

namespace corvane_server::config {

ListenAddress DefaultListenAddress() {
  static const ListenAddress address = [] {
    // Parsed once, on the first call. A failure would be a mistake in the literal rather than user
    // input, so it aborts.
    std::optional<ListenAddress> parsed = ParseListenAddress("127.0.0.1:8080");
    if (!parsed) {
      std::fputs("valid default address\n", stderr);
      std::abort();
    }
    return *parsed;
  }();
  return address;
}

uint64_t RequestMemoryBytes(const ServerConfig& server) {
  if (server.max_request_memory_bytes) return *server.max_request_memory_bytes;
  const uint64_t message = server.max_request_body_bytes;
  // The limit is tested by division because the product itself could wrap round to a small budget;
  // too large a product becomes UINT64_MAX.
  return message > UINT64_MAX / defaults::kRequestMemoryMessages
             ? UINT64_MAX
             : message * defaults::kRequestMemoryMessages;
}

std::string default_principal_claim() { return "sub"; }
std::string default_storage_region() { return "auto"; }

// The views point into this Audience and must not outlive it. A single string gives a list of one.
std::vector<std::string_view> Audience::values() const {
  if (const auto* single = std::get_if<std::string>(&value)) return {*single};
  const auto& list = std::get<std::vector<std::string>>(value);
  return {list.begin(), list.end()};
}

// Without configured servers the token issuer stands in. The views then borrow from `jwt`,
// otherwise from this object.
std::vector<std::string_view> OAuthConfig::effective_authorization_servers(const JwtAuthConfig& jwt) const {
  if (authorization_servers.empty()) return {jwt.issuer};
  return {authorization_servers.begin(), authorization_servers.end()};
}

std::expected<Config, ConfigError> Config::from_toml(std::string_view text) {
  auto config = reader::ParseConfig(text);
  if (!config) {
    std::string message(kLoadingErrorText);
    // The parser's error adds just its byte offset, when it has one, to the fixed text.
    if (config.error().offset) message += " at byte " + std::to_string(*config.error().offset);
    return std::unexpected(ConfigError::Message(std::move(message)));
  }
  if (auto valid = config->validate(); !valid) {
    return std::unexpected(ConfigError::Message(std::move(valid).error()));
  }
  return std::move(*config);
}

// Empty parts are skipped: key `k` and hint `h` without a path give ` (k); h`.
std::string IoSubject::Suffix() const {
  std::string text;
  if (!path.empty()) text += " at path " + tazu_rpc::DebugQuote(path);
  if (!key.empty()) text += " (" + key + ")";
  if (!hint.empty()) text += "; " + hint;
  return text;
}

std::expected<Config, ConfigError> Config::from_path(const std::filesystem::path& path) {
  const auto OsError = [&](int code) {
    return std::unexpected(
        ConfigError::Io(tazu_rpc::io::IoError::FromErrno(code), {.path = path.string()}));
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return OsError(errno);
  std::string text;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // A signal interrupted the read before any data came; trying again loses nothing.
      if (errno == EINTR) continue;
      // close may change errno, so the read's code is saved first.
      const int code = errno;
      ::close(fd);
      return OsError(code);
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  // Checked on the whole text, since a character may be split between two reads of the buffer.
  if (!arrow::IsValidUtf8(reinterpret_cast<const uint8_t*>(text.data()), text.size())) {
    return std::unexpected(ConfigError::Io(tazu_rpc::io::IoError(tazu_rpc::io::IoErrorKind::kInvalidData,
                                                                 "stream did not contain valid UTF-8"),
                                           {.path = path.string()}));
  }
  return from_toml(text);
}

}  // namespace corvane_server::config
