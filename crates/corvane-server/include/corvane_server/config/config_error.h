// The error of loading a configuration: a single message (the loading error
// or a validation rule's text) or the operating system's I/O error,
// unchanged.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "tazu_rpc/io_error.h"

namespace corvane_server::config {

class ConfigError {
 public:
  static ConfigError Message(std::string message) { return ConfigError(std::move(message)); }
  static ConfigError Io(tazu_rpc::io::IoError error) { return ConfigError(std::move(error)); }

  // The I/O error, or nullptr for a message.
  const tazu_rpc::io::IoError* io() const { return std::get_if<tazu_rpc::io::IoError>(&error_); }
  // The message, or nullptr for an I/O error.
  const std::string* message() const { return std::get_if<std::string>(&error_); }

  // The message, or the I/O error's display text.
  std::string ToString() const {
    if (const auto* text = message()) return *text;
    return io()->ToString();
  }

 private:
  explicit ConfigError(std::variant<std::string, tazu_rpc::io::IoError> error)
      : error_(std::move(error)) {}

  std::variant<std::string, tazu_rpc::io::IoError> error_;
};

// The message of a file that cannot be read as a configuration.
inline constexpr std::string_view kLoadingErrorText = "invalid configuration syntax or field type";

}  // namespace corvane_server::config
