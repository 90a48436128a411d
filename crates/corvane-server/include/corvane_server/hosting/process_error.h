// The process result: success, or the one error that ends the process.
//
// Whatever failed (a configuration or command-line error, an I/O error of
// the operating system or of serving itself, an RPC-layer error) is carried
// as a ProcessError. The executable prints "Error: " and its DebugString on
// standard error and exits with status 1.
//
// Debug texts, one layout per kind of error:
//   a message                   "the message"  (DebugQuote)
//   an I/O error                IoError { kind: Other, message: "..." }
//   an operating-system error   Os { code: 2, kind: NotFound, message: "No such file or directory" }
// An I/O error about a file adds the file, and the configuration key that
// named it, before the closing brace:
//   Os { code: 2, kind: NotFound, message: "...", key: "tcp.tls.client_ca", path: "ca.pem" }
//   a start-up failure          bind 127.0.0.1:8080: Address already in use (server.listen)
//   an RPC error                RpcError { ... }  (RpcError::DebugString)
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <variant>

#include "corvane_server/config/config_error.h"
#include "tazu_rpc/errors.h"
#include "tazu_rpc/io_error.h"

namespace corvane_server::hosting {

class ProcessError {
 public:
  static ProcessError Message(std::string message);
  static ProcessError Io(tazu_rpc::io::IoError error, config::IoSubject subject = {});
  // The I/O error of kind other that serving reports about itself
  // ("TCP listener exited before binding", ...).
  static ProcessError Other(std::string message);
  // A failure to start that the operating system reported, already worded
  // for the operator ("bind 127.0.0.1:8080: Address already in use (server.listen)"); its
  // "Error: " line shows the text as it is.
  static ProcessError StartupFailure(std::string text);
  // A listener that could not bind `address`, which the configuration key
  // `key` gives: "bind 127.0.0.1:9090: Address already in use (tcp.listen)",
  // the system's text without its error number (or the error's own text
  // when the system gave none). A start-up failure.
  static ProcessError BindFailure(std::string_view address, const tazu_rpc::io::IoError& error,
                                  std::string_view key);
  static ProcessError Rpc(tazu_rpc::RpcError error);
  static ProcessError FromConfig(config::ConfigError error);

  // The display text: the message, or the error's own display text.
  std::string ToString() const;
  // The text of the "Error: " line; see the file comment.
  std::string DebugString() const;

  // The carried error, for callers that compare kinds.
  const std::string* message() const { return std::get_if<std::string>(error_.get()); }
  const tazu_rpc::io::IoError* io() const {
    const auto* failure = std::get_if<IoFailure>(error_.get());
    return failure ? &failure->error : nullptr;
  }
  const tazu_rpc::RpcError* rpc() const { return std::get_if<tazu_rpc::RpcError>(error_.get()); }

 private:
  struct Startup {
    std::string text;
  };
  struct IoFailure {
    tazu_rpc::io::IoError error;
    config::IoSubject subject;
  };
  using Error = std::variant<std::string, IoFailure, Startup, tazu_rpc::RpcError>;
  explicit ProcessError(Error error) : error_(std::make_shared<const Error>(std::move(error))) {}

  // Shared: copies of one result refer to the same error.
  std::shared_ptr<const Error> error_;
};

using ProcessResult = std::expected<void, ProcessError>;

}  // namespace corvane_server::hosting
