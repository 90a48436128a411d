// The error of loading a configuration: a single message (the loading error
// or a validation rule's text) or the operating system's I/O error with the
// file it was about.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "tazu_rpc/io_error.h"

namespace corvane_server::config {

// What an I/O error was about: the file as the user or the configuration
// gave it (not made absolute), and the configuration key that named it.
// Either may be empty.
struct IoSubject {
  std::string path = {};
  std::string key = {};
  // What the user may do about it, when there is more to say than the
  // system's text.
  std::string hint = {};

  // " at path \"<path>\"", " (<key>)" and "; <hint>", each when known: what
  // a display text adds after the system's text.
  std::string Suffix() const;
};

class ConfigError {
 public:
  static ConfigError Message(std::string message) { return ConfigError(std::move(message)); }
  static ConfigError Io(tazu_rpc::io::IoError error, IoSubject subject = {}) {
    return ConfigError(IoFailure{std::move(error), std::move(subject)});
  }

  // The I/O error, or nullptr for a message.
  const tazu_rpc::io::IoError* io() const {
    const auto* failure = std::get_if<IoFailure>(&error_);
    return failure ? &failure->error : nullptr;
  }
  // The file of the I/O error, or nullptr for a message.
  const IoSubject* subject() const {
    const auto* failure = std::get_if<IoFailure>(&error_);
    return failure ? &failure->subject : nullptr;
  }
  // The message, or nullptr for an I/O error.
  const std::string* message() const { return std::get_if<std::string>(&error_); }

  // The message, or the I/O error's display text and its file.
  std::string ToString() const {
    if (const auto* text = message()) return *text;
    return io()->ToString() + subject()->Suffix();
  }

 private:
  struct IoFailure {
    tazu_rpc::io::IoError error;
    IoSubject subject;
  };
  explicit ConfigError(std::variant<std::string, IoFailure> error) : error_(std::move(error)) {}

  std::variant<std::string, IoFailure> error_;
};

// The message of a file that cannot be read as a configuration.
inline constexpr std::string_view kLoadingErrorText = "invalid configuration syntax or field type";

}  // namespace corvane_server::config
