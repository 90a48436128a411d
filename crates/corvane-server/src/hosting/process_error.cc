/*
 * Builds the hosting errors and renders them in two ways. The factories choose what a value holds:
 * a plain message, a start-up text, an I/O error with its subject or an RPC error. ToString() and
 * DebugString() then pick the wording by the type held; start-up text reads the same in both.
 */
#include "corvane_server/hosting/process_error.h"

#include <cstring>

#include "tazu_rpc/debug_text.h"

namespace corvane_server::hosting {
namespace {

// The system's text for `code`, without the " (os error N)" that the I/O
// error's display text appends.
std::string SystemText(int code) {
  char buffer[256];
  // Relies on the GNU strerror_r, which returns the text and may leave the buffer unused; the
  // POSIX one returns an int, which would not compile here.
  return ::strerror_r(code, buffer, sizeof buffer);
}

std::string IoDebug(const tazu_rpc::io::IoError& error, const config::IoSubject& subject) {
  const std::string kind(tazu_rpc::io::IoErrorKindName(error.kind()));
  // Each part brings its own leading comma, so an empty subject adds nothing.
  std::string about;
  if (!subject.key.empty()) about += ", key: " + tazu_rpc::DebugQuote(subject.key);
  if (!subject.path.empty()) about += ", path: " + tazu_rpc::DebugQuote(subject.path);
  if (!subject.hint.empty()) about += ", hint: " + tazu_rpc::DebugQuote(subject.hint);
  if (error.os_code() != 0) {
    return "Os { code: " + std::to_string(error.os_code()) + ", kind: " + kind +
           ", message: " + tazu_rpc::DebugQuote(SystemText(error.os_code())) + about + " }";
  }
  return "IoError { kind: " + kind + ", message: " + tazu_rpc::DebugQuote(error.ToString()) + about + " }";
}

}  // namespace

ProcessError ProcessError::Message(std::string message) { return ProcessError(std::move(message)); }

ProcessError ProcessError::Io(tazu_rpc::io::IoError error, config::IoSubject subject) {
  return ProcessError(IoFailure{std::move(error), std::move(subject)});
}

ProcessError ProcessError::Other(std::string message) {
  // Held as an I/O error, so DebugString() prints it with a kind, where Message() gives only the
  // quoted text.
  return Io(tazu_rpc::io::IoError(tazu_rpc::io::IoErrorKind::kOther, std::move(message)));
}

ProcessError ProcessError::StartupFailure(std::string text) {
  return ProcessError(Startup{std::move(text)});
}

ProcessError ProcessError::BindFailure(std::string_view address, const tazu_rpc::io::IoError& error,
                                       std::string_view key) {
  // Code 0 means there is no system error to look up. With address A, key K and EACCES the line is
  // "bind A: Permission denied (K)".
  const std::string reason = error.os_code() != 0 ? SystemText(error.os_code()) : error.ToString();
  return StartupFailure("bind " + std::string(address) + ": " + reason + " (" + std::string(key) + ")");
}

ProcessError ProcessError::Rpc(tazu_rpc::RpcError error) { return ProcessError(std::move(error)); }

ProcessError ProcessError::FromConfig(config::ConfigError error) {
  // A config error must hold either an I/O error with its subject or a message, as both are
  // dereferenced unchecked.
  if (const auto* io = error.io()) return Io(*io, *error.subject());
  return Message(*error.message());
}

std::string ProcessError::ToString() const {
  return std::visit(
      [](const auto& error) -> std::string {
        using T = std::decay_t<decltype(error)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return error;
        } else if constexpr (std::is_same_v<T, Startup>) {
          return error.text;
        } else if constexpr (std::is_same_v<T, IoFailure>) {
          return error.error.ToString() + error.subject.Suffix();
        } else {
          return error.ToString();
        }
      },
      *error_);
}

std::string ProcessError::DebugString() const {
  return std::visit(
      [](const auto& error) -> std::string {
        using T = std::decay_t<decltype(error)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return tazu_rpc::DebugQuote(error);
        } else if constexpr (std::is_same_v<T, IoFailure>) {
          return IoDebug(error.error, error.subject);
        } else if constexpr (std::is_same_v<T, Startup>) {
          return error.text;
        } else {
          return error.DebugString();
        }
      },
      *error_);
}

}  // namespace corvane_server::hosting
