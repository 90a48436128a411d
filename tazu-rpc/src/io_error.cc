/*
 * Builds IoError values from two sources, operating-system error numbers and RPC errors, and gives
 * a printable name for each IoErrorKind. Both factories construct the error from a kind and a
 * message, then fill in one extra field that keeps the cause: the errno number in one case, the
 * original RpcError in the other. The mapping from errno to kind loses detail where several
 * numbers share a kind, so the number is also written into the message.
 */
#include "tazu_rpc/io_error.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "tazu_rpc/errors.h"

namespace tazu_rpc::io {

// The returned views point at string literals, so they stay valid for the whole run and need no
// copy. The switch has no default label, which lets a compiler warn when a new enumerator is added
// without a name here.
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
    case IoErrorKind::kNotFound: return "NotFound";
    case IoErrorKind::kAlreadyExists: return "AlreadyExists";
    case IoErrorKind::kIsADirectory: return "IsADirectory";
    case IoErrorKind::kNotADirectory: return "NotADirectory";
    case IoErrorKind::kDirectoryNotEmpty: return "DirectoryNotEmpty";
    case IoErrorKind::kReadOnlyFilesystem: return "ReadOnlyFilesystem";
    case IoErrorKind::kStorageFull: return "StorageFull";
    case IoErrorKind::kQuotaExceeded: return "QuotaExceeded";
    case IoErrorKind::kFileTooLarge: return "FileTooLarge";
    case IoErrorKind::kInvalidFilename: return "InvalidFilename";
    case IoErrorKind::kFilesystemLoop: return "FilesystemLoop";
    case IoErrorKind::kResourceBusy: return "ResourceBusy";
    case IoErrorKind::kExecutableFileBusy: return "ExecutableFileBusy";
    case IoErrorKind::kCrossesDevices: return "CrossesDevices";
    case IoErrorKind::kTooManyLinks: return "TooManyLinks";
    case IoErrorKind::kArgumentListTooLong: return "ArgumentListTooLong";
    case IoErrorKind::kNotSeekable: return "NotSeekable";
    case IoErrorKind::kAddrInUse: return "AddrInUse";
    case IoErrorKind::kAddrNotAvailable: return "AddrNotAvailable";
    case IoErrorKind::kConnectionRefused: return "ConnectionRefused";
    case IoErrorKind::kHostUnreachable: return "HostUnreachable";
    case IoErrorKind::kNetworkUnreachable: return "NetworkUnreachable";
    case IoErrorKind::kNetworkDown: return "NetworkDown";
    case IoErrorKind::kStaleNetworkFileHandle: return "StaleNetworkFileHandle";
    case IoErrorKind::kDeadlock: return "Deadlock";
    case IoErrorKind::kUnsupported: return "Unsupported";
    case IoErrorKind::kOther: return "Other";
  }
  // Reached when `kind` holds a number that matches none of the enumerators above, for example
  // after a cast from an integer.
  return "Other";
}

// Maps an errno value to a kind and a message. On Linux, 32 (EPIPE) gives kBrokenPipe and "Broken
// pipe (os error 32)" in the C locale. The kinds kUnexpectedEof, kInvalidData, kWriteZero and
// kCancelled have no errno here, so this function does not produce them.
IoError IoError::FromErrno(int code) {
  // `text` may point into this buffer, so the buffer has to stay in scope until the message string
  // below has copied the text.
  char buf[256];
  // GNU strerror_r returns the text (possibly not in buf).
  const char* text = strerror_r(code, buf, sizeof buf);
  // Stays in force for a number the switch does not list. The caller then still gets the system
  // text and the number, just no specific kind.
  IoErrorKind kind = IoErrorKind::kOther;
  switch (code) {
    case EPIPE: kind = IoErrorKind::kBrokenPipe; break;
    case ECONNRESET: kind = IoErrorKind::kConnectionReset; break;
    case ECONNABORTED: kind = IoErrorKind::kConnectionAborted; break;
    case ENOTCONN: kind = IoErrorKind::kNotConnected; break;
    case ETIMEDOUT: kind = IoErrorKind::kTimedOut; break;
    // EWOULDBLOCK has the same value as EAGAIN on Linux, so it lands here too; a separate label
    // for it would be a duplicate case and fail to compile.
    case EAGAIN: kind = IoErrorKind::kWouldBlock; break;
    case EINTR: kind = IoErrorKind::kInterrupted; break;
    case ENOMEM: kind = IoErrorKind::kOutOfMemory; break;
    case EINVAL: kind = IoErrorKind::kInvalidInput; break;
    // Two numbers share this kind; `os_code_` still tells them apart.
    case EACCES:
    case EPERM: kind = IoErrorKind::kPermissionDenied; break;
    case ENOENT: kind = IoErrorKind::kNotFound; break;
    case EEXIST: kind = IoErrorKind::kAlreadyExists; break;
    case EISDIR: kind = IoErrorKind::kIsADirectory; break;
    case ENOTDIR: kind = IoErrorKind::kNotADirectory; break;
    case ENOTEMPTY: kind = IoErrorKind::kDirectoryNotEmpty; break;
    case EROFS: kind = IoErrorKind::kReadOnlyFilesystem; break;
    case ENOSPC: kind = IoErrorKind::kStorageFull; break;
    case EDQUOT: kind = IoErrorKind::kQuotaExceeded; break;
    case EFBIG: kind = IoErrorKind::kFileTooLarge; break;
    case ENAMETOOLONG: kind = IoErrorKind::kInvalidFilename; break;
    case ELOOP: kind = IoErrorKind::kFilesystemLoop; break;
    case EBUSY: kind = IoErrorKind::kResourceBusy; break;
    case ETXTBSY: kind = IoErrorKind::kExecutableFileBusy; break;
    case EXDEV: kind = IoErrorKind::kCrossesDevices; break;
    case EMLINK: kind = IoErrorKind::kTooManyLinks; break;
    case E2BIG: kind = IoErrorKind::kArgumentListTooLong; break;
    case ESPIPE: kind = IoErrorKind::kNotSeekable; break;
    case EADDRINUSE: kind = IoErrorKind::kAddrInUse; break;
    case EADDRNOTAVAIL: kind = IoErrorKind::kAddrNotAvailable; break;
    case ECONNREFUSED: kind = IoErrorKind::kConnectionRefused; break;
    case EHOSTUNREACH: kind = IoErrorKind::kHostUnreachable; break;
    case ENETUNREACH: kind = IoErrorKind::kNetworkUnreachable; break;
    case ENETDOWN: kind = IoErrorKind::kNetworkDown; break;
    case ESTALE: kind = IoErrorKind::kStaleNetworkFileHandle; break;
    case EDEADLK: kind = IoErrorKind::kDeadlock; break;
    // On Linux ENOTSUP equals EOPNOTSUPP and is therefore covered as well.
    case ENOSYS:
    case EOPNOTSUPP: kind = IoErrorKind::kUnsupported; break;
    default: break;
  }
  IoError e(kind, std::string(text) + " (os error " + std::to_string(code) + ")");
  e.os_code_ = code;
  return e;
}

// Carries an RpcError through an interface that reports IoError. The caller picks the kind, since
// nothing here derives one from the RPC error.
IoError IoError::Wrapping(errors::RpcError error, IoErrorKind kind) {
  // The text must be taken before the next statement moves `error` away.
  IoError e(kind, error.ToString());
  // Held through a pointer to const, so the wrapped error cannot be changed through the payload.
  e.payload_ = std::make_shared<const errors::RpcError>(std::move(error));
  return e;
}

// Returns the stored message as it is, without adding the kind name.
std::string IoError::ToString() const { return message_; }

}  // namespace tazu_rpc::io
