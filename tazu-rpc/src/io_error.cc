#include "tazu_rpc/io_error.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "tazu_rpc/errors.h"

namespace tazu_rpc::io {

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
    default: break;
  }
  IoError e(kind, std::string(text) + " (os error " + std::to_string(code) + ")");
  e.os_code_ = code;
  return e;
}

IoError IoError::Wrapping(errors::RpcError error) {
  IoError e(IoErrorKind::kOther, error.ToString());
  e.payload_ = std::make_shared<const errors::RpcError>(std::move(error));
  return e;
}

std::string IoError::ToString() const { return message_; }

}  // namespace tazu_rpc::io
