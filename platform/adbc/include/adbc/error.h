// ADBC errors as C++ values.
//
// A driver reports a failure as a status code plus a C `AdbcError` that it
// owns until its `release` is called. `adbc::Error` is a self-contained copy
// of everything in it: the status, the message, the vendor code, the five
// SQLSTATE bytes and, for ADBC 1.1 drivers, the error details. Copying out
// happens before the C error is released, so an `adbc::Error` never points
// into driver memory and may outlive the driver.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "adbc/adbc.h"

namespace adbc {

// One extra piece of error information: a key text and opaque bytes.
struct ErrorDetail {
  std::string key;
  std::vector<uint8_t> value;

  bool operator==(const ErrorDetail&) const = default;
};

class Error {
 public:
  using SqlState = std::array<char, 5>;

  // An error raised by this layer itself: vendor code 0, SQLSTATE of five zero
  // bytes, no details unless given.
  Error(AdbcStatusCode status, std::string message);
  Error(AdbcStatusCode status, std::string message, int32_t vendor_code, SqlState sqlstate,
        std::vector<ErrorDetail> details);

  // Copies a driver's error out of `error` and releases it (through its
  // `release`, when set). `driver` is the function table of the driver that
  // filled it, used to read ADBC 1.1 error details; it may be null. A vendor
  // code of ADBC_ERROR_VENDOR_CODE_PRIVATE_DATA (the caller's marker, not a
  // code the driver chose) is reported as 0. A missing message becomes the
  // status name, so an error never has an empty text; a native stack trace
  // at its end is logged, not kept (WithoutNativeTrace).
  static Error FromDriver(AdbcStatusCode status, AdbcError* error, const AdbcDriver* driver);

  AdbcStatusCode status() const { return status_; }
  const std::string& message() const { return message_; }
  int32_t vendor_code() const { return vendor_code_; }
  const SqlState& sqlstate() const { return sqlstate_; }
  const std::vector<ErrorDetail>& details() const { return details_; }
  std::vector<ErrorDetail>& mutable_details() { return details_; }

  // The value of the first detail with `key`, or nullptr.
  const ErrorDetail* FindDetail(std::string_view key) const;

  // "[NOT_FOUND] message" plus ", vendor code N" and ", SQLSTATE XXXXX" when
  // present. For logs and test failures, not a wire format.
  std::string ToString() const;

  bool operator==(const Error&) const = default;

 private:
  AdbcStatusCode status_;
  std::string message_;
  int32_t vendor_code_ = 0;
  SqlState sqlstate_{};
  std::vector<ErrorDetail> details_;
};

template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(AdbcStatusCode status, std::string message) {
  return std::unexpected<Error>(Error(status, std::move(message)));
}

// A driver's text parted from the native stack trace it may end with
// (DuckDB's internal errors carry one: library paths and load addresses,
// which no caller is handed). The trace starts at the first line that heads
// one ("Stack Trace:", "Backtrace:") or is a frame of one
// ("/lib/x.so(+0x1f) [0x7f..]", "#3 0x7f.. in f"); `text` is what comes
// before it, trailing blanks removed, and `trace` the rest, empty when there
// is none.
struct TracedText {
  std::string text;
  std::string trace;
};
TracedText SplitNativeTrace(std::string_view message);

// The driver's text without its native stack trace, which goes to the log
// (target "adbc", level debug) instead. A text that is all trace becomes
// `fallback`.
std::string WithoutNativeTrace(std::string message, std::string_view fallback);

// Upper-case name of a status code ("OK", "NOT_IMPLEMENTED", ...), or
// "UNKNOWN_STATUS" for a value outside the ADBC set.
std::string_view StatusCodeName(AdbcStatusCode status);

// A C error prepared for one driver call: zero-initialised, vendor code set
// to ADBC_ERROR_VENDOR_CODE_PRIVATE_DATA so that 1.1 drivers may attach
// details. Releases whatever the driver left in it when destroyed.
class CallError {
 public:
  CallError();
  ~CallError();
  CallError(const CallError&) = delete;
  CallError& operator=(const CallError&) = delete;

  AdbcError* get() { return &error_; }
  // The error for a failed call, releasing the C error.
  Error Take(AdbcStatusCode status, const AdbcDriver* driver);

 private:
  AdbcError error_;
};

}  // namespace adbc
