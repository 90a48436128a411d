// I/O errors of the byte sources and sinks that the transports hand to the
// IPC reader and writer.
//
// The display text follows one convention everywhere: an error raised by the
// operating system shows the system's text followed by " (os error N)"; a
// short read shows "failed to fill whole buffer"; any other error its message.
// An IoError may carry an RpcError as its payload: the connection transports
// wrap their refusals this way so they survive a trip through an I/O layer.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace tazu_rpc::errors {
struct RpcError;
}  // namespace tazu_rpc::errors

namespace tazu_rpc::io {

enum class IoErrorKind {
  kUnexpectedEof,
  kBrokenPipe,
  kConnectionReset,
  kConnectionAborted,
  kNotConnected,
  kTimedOut,
  kWouldBlock,
  kInterrupted,
  kInvalidData,
  kInvalidInput,
  kPermissionDenied,
  kWriteZero,
  kOutOfMemory,
  // The operation was given up because its work was called off; final, not
  // retried (unlike kInterrupted).
  kCancelled,
  // The kinds below name what the operating system reported, so that a
  // message says which file or address to fix.
  kNotFound,
  kAlreadyExists,
  kIsADirectory,
  kNotADirectory,
  kDirectoryNotEmpty,
  kReadOnlyFilesystem,
  kStorageFull,
  kQuotaExceeded,
  kFileTooLarge,
  kInvalidFilename,
  kFilesystemLoop,
  kResourceBusy,
  kExecutableFileBusy,
  kCrossesDevices,
  kTooManyLinks,
  kArgumentListTooLong,
  kNotSeekable,
  kAddrInUse,
  kAddrNotAvailable,
  kConnectionRefused,
  kHostUnreachable,
  kNetworkUnreachable,
  kNetworkDown,
  kStaleNetworkFileHandle,
  kDeadlock,
  kUnsupported,
  kOther,
};

// The kind's name as logs show it: "UnexpectedEof", "PermissionDenied",
// "NotFound", "AddrInUse", "Other", ...
std::string_view IoErrorKindName(IoErrorKind kind);

class IoError {
 public:
  IoError(IoErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  // The error of errno value `code`, with the system's text.
  static IoError FromErrno(int code);
  // A read that ended before it had all the bytes it needed.
  static IoError UnexpectedEof() {
    return {IoErrorKind::kUnexpectedEof, "failed to fill whole buffer"};
  }
  // An I/O error of `kind` (kOther unless given) whose payload is `error`;
  // its display text is the error's.
  static IoError Wrapping(errors::RpcError error, IoErrorKind kind = IoErrorKind::kOther);

  IoErrorKind kind() const { return kind_; }
  int os_code() const { return os_code_; }
  const std::shared_ptr<const errors::RpcError>& payload() const { return payload_; }
  std::string ToString() const;

 private:
  IoErrorKind kind_;
  std::string message_;
  int os_code_ = 0;
  std::shared_ptr<const errors::RpcError> payload_;
};

}  // namespace tazu_rpc::io
