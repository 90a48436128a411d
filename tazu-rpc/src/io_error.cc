#include "tazu_rpc/io_error.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "tazu_rpc/errors.h"

namespace tazu_rpc::io {

std::string_view IoErrorKindName(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::kUnexpectedEof: return "UnexpectedEof";
    case IoErrorKind::kBrokenPipe: return "BrokenPipe";
    case IoErrorKind::kConnectionReset: return "ConnectionReset";
    case IoErrorKind::kConnectionAborted: return "ConnectionAborted";
    case IoErrorKind::kNotConnected: return "NotConnected";
    case IoErrorKind::kTimedOut: return "TimedOut";
    case IoErrorKind::kWouldBlock: return "WouldBlock";
    case IoErrorKind::kInterrupted: return "Interrupted";
    case IoErrorKind::kInvalidData: return "InvalidData";
    case IoErrorKind::kInvalidInput: return "InvalidInput";
    case IoErrorKind::kPermissionDenied: return "PermissionDenied";
    case IoErrorKind::kWriteZero: return "WriteZero";
    case IoErrorKind::kOutOfMemory: return "OutOfMemory";
    case IoErrorKind::kCancelled: return "Cancelled";
    case IoErrorKind::kOther: return "Other";
  }
  return "Other";
}

IoError IoError::FromErrno(int code) {
  char buf[256];
  // GNU strerror_r returns the text (possibly not in buf).
  const char* text = strerror_r(code, buf, sizeof buf);
  IoErrorKind kind = IoErrorKind::kOther;
  switch (code) {
    case EPIPE: kind = IoErrorKind::kBrokenPipe; break;
    case ECONNRESET: kind = IoErrorKind::kConnectionReset; break;
    case ECONNABORTED: kind = IoErrorKind::kConnectionAborted; break;
    case ENOTCONN: kind = IoErrorKind::kNotConnected; break;
    case ETIMEDOUT: kind = IoErrorKind::kTimedOut; break;
    case EAGAIN: kind = IoErrorKind::kWouldBlock; break;
    case EINTR: kind = IoErrorKind::kInterrupted; break;
    case ENOMEM: kind = IoErrorKind::kOutOfMemory; break;
    case EINVAL: kind = IoErrorKind::kInvalidInput; break;
    case EACCES:
    case EPERM: kind = IoErrorKind::kPermissionDenied; break;
    default: break;
  }
  IoError e(kind, std::string(text) + " (os error " + std::to_string(code) + ")");
  e.os_code_ = code;
  return e;
}

IoError IoError::Wrapping(errors::RpcError error, IoErrorKind kind) {
  IoError e(kind, error.ToString());
  e.payload_ = std::make_shared<const errors::RpcError>(std::move(error));
  return e;
}

std::string IoError::ToString() const { return message_; }

}  // namespace tazu_rpc::io
