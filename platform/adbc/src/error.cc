/*
 * Turns the C error struct that a driver fills into an Error value that owns its data. CallError
 * supplies a zeroed struct for a driver call, and its Take hands the struct to Error::FromDriver,
 * which copies the contents out before releasing them. Native stack traces in driver messages are
 * cut off on the way and logged at debug level, so callers see the text in front of them.
 */
#include "adbc/error.h"

#include <cctype>
#include <cstring>

#include "logging/log.h"

namespace adbc {

Error::Error(AdbcStatusCode status, std::string message)
    : status_(status), message_(std::move(message)) {}

Error::Error(AdbcStatusCode status, std::string message, int32_t vendor_code, SqlState sqlstate,
             std::vector<ErrorDetail> details)
    : status_(status),
      message_(std::move(message)),
      vendor_code_(vendor_code),
      sqlstate_(sqlstate),
      details_(std::move(details)) {}

// Takes over the struct: the contents are copied, released, and the pointers cleared so that the
// owner does not release them again. With a null driver table the private details are left out.
Error Error::FromDriver(AdbcStatusCode status, AdbcError* error, const AdbcDriver* driver) {
  if (error == nullptr) return Error(status, std::string(StatusCodeName(status)));
  std::string message = error->message != nullptr
                            ? WithoutNativeTrace(error->message, StatusCodeName(status))
                            : std::string(StatusCodeName(status));
  SqlState sqlstate{};
  // The SQLSTATE has no terminating NUL in the struct, so it is copied by length.
  std::memcpy(sqlstate.data(), error->sqlstate, sqlstate.size());
  int32_t vendor_code = error->vendor_code;
  std::vector<ErrorDetail> details;
  // This value marks that private_data may be in use and is no vendor code of its own, so the
  // Error reports 0.
  if (vendor_code == ADBC_ERROR_VENDOR_CODE_PRIVATE_DATA) {
    vendor_code = 0;
    if (error->private_data != nullptr && driver != nullptr &&
        driver->ErrorGetDetailCount != nullptr && driver->ErrorGetDetail != nullptr) {
      // Details belong to the driver's error and have to be copied before the release below.
      int count = driver->ErrorGetDetailCount(error);
      for (int i = 0; i < count; ++i) {
        AdbcErrorDetail detail = driver->ErrorGetDetail(error, i);
        if (detail.key == nullptr) continue;
        ErrorDetail copy{detail.key, {}};
        if (detail.value != nullptr)
          copy.value.assign(detail.value, detail.value + detail.value_length);
        details.push_back(std::move(copy));
      }
    }
  }
  if (error->release != nullptr) error->release(error);
  error->message = nullptr;
  error->release = nullptr;
  error->private_data = nullptr;
  return Error(status, std::move(message), vendor_code, sqlstate, std::move(details));
}

// The result points into this Error and lasts only while its details stay unchanged. Of duplicate
// keys the first wins.
const ErrorDetail* Error::FindDetail(std::string_view key) const {
  for (const auto& detail : details_)
    if (detail.key == key) return &detail;
  return nullptr;
}

// Optional parts appear only when set, as in "[IO] connection lost, vendor code 7, SQLSTATE
// 08006".
std::string Error::ToString() const {
  std::string text = "[";
  text += StatusCodeName(status_);
  text += "] ";
  text += message_;
  if (vendor_code_ != 0) text += ", vendor code " + std::to_string(vendor_code_);
  bool has_sqlstate = false;
  for (char c : sqlstate_) has_sqlstate |= c != 0;
  if (has_sqlstate) {
    text += ", SQLSTATE ";
    // A NUL in a partly filled state is shown as '?', which keeps it out of the text.
    for (char c : sqlstate_) text += c != 0 ? c : '?';
  }
  return text;
}

namespace {

// The prefix must be given in lower case, because only the text is lowered.
bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// "0x" and at least one hex digit at `at`; the position after them, or npos.
size_t AfterHexNumber(std::string_view line, size_t at) {
  // The length test comes first, so the three characters read after it exist. For "0x1f)" at 0 the
  // result is 4.
  if (at + 2 >= line.size() || line[at] != '0' || (line[at + 1] != 'x' && line[at + 1] != 'X') ||
      !IsHex(line[at + 2]))
    return std::string_view::npos;
  size_t end = at + 2;
  while (end < line.size() && IsHex(line[end])) ++end;
  return end;
}

// A heading of a trace or one of its frames.
bool StartsTrace(std::string_view line) {
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  if (StartsWithIgnoringCase(line, "stack trace") || StartsWithIgnoringCase(line, "stacktrace") ||
      StartsWithIgnoringCase(line, "backtrace"))
    return true;
  // "#12 0x00007f.. in ..." (debuggers, symbolizers).
  if (line.size() > 1 && line[0] == '#' && std::isdigit(static_cast<unsigned char>(line[1]))) {
    size_t at = 1;
    while (at < line.size() && std::isdigit(static_cast<unsigned char>(line[at]))) ++at;
    while (at < line.size() && line[at] == ' ') ++at;
    // A number alone is not enough: "#12 failed" is ordinary text, "#12 0x7f" is a frame.
    if (AfterHexNumber(line, at) != std::string_view::npos) return true;
  }
  // "/path/lib.so(symbol+0x1f) [0x7f..]" (glibc's backtrace_symbols).
  for (size_t plus = line.find("+0x"); plus != std::string_view::npos;
       plus = line.find("+0x", plus + 1)) {
    // The number starts one past the plus sign. "a.so(f+0x1f) [0x7f]" matches, while "offset
    // +0x1f" drops out for lack of the bracket.
    size_t at = AfterHexNumber(line, plus + 1);
    if (at == std::string_view::npos || at >= line.size() || line[at] != ')') continue;
    ++at;
    while (at < line.size() && line[at] == ' ') ++at;
    if (at < line.size() && line[at] == '[' && AfterHexNumber(line, at + 1) != std::string_view::npos)
      return true;
  }
  return false;
}

}  // namespace

// Cuts before the first line that looks like a trace; all that follows counts as trace, even
// ordinary lines. "bad key\nstack trace:\n#0 0x1f" gives the text "bad key". A message without a
// trace comes back whole and untrimmed.
TracedText SplitNativeTrace(std::string_view message) {
  size_t line_start = 0;
  // The <= lets an empty message or empty last line be looked at once; line_start then passes the
  // size and the loop ends.
  while (line_start <= message.size()) {
    size_t line_end = message.find('\n', line_start);
    if (line_end == std::string_view::npos) line_end = message.size();
    if (StartsTrace(message.substr(line_start, line_end - line_start))) {
      std::string_view text = message.substr(0, line_start);
      while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
      return TracedText{std::string(text), std::string(message.substr(line_start))};
    }
    line_start = line_end + 1;
  }
  return TracedText{std::string(message), std::string()};
}

// The fallback stands in when the message was nothing but a trace, so the caller does not get an
// empty text.
std::string WithoutNativeTrace(std::string message, std::string_view fallback) {
  TracedText split = SplitNativeTrace(message);
  if (split.trace.empty()) return message;
  logging::Log(logging::Level::kDebug, "adbc", "driver error's native stack trace, kept from its caller",
               {{"error", split.text}, {"trace", split.trace}});
  if (split.text.empty()) return std::string(fallback);
  return std::move(split.text);
}

// The views point at literals and stay valid. A code outside the list gives UNKNOWN_STATUS,
// distinct from the driver's own UNKNOWN.
std::string_view StatusCodeName(AdbcStatusCode status) {
  switch (status) {
    case ADBC_STATUS_OK: return "OK";
    case ADBC_STATUS_UNKNOWN: return "UNKNOWN";
    case ADBC_STATUS_NOT_IMPLEMENTED: return "NOT_IMPLEMENTED";
    case ADBC_STATUS_NOT_FOUND: return "NOT_FOUND";
    case ADBC_STATUS_ALREADY_EXISTS: return "ALREADY_EXISTS";
    case ADBC_STATUS_INVALID_ARGUMENT: return "INVALID_ARGUMENT";
    case ADBC_STATUS_INVALID_STATE: return "INVALID_STATE";
    case ADBC_STATUS_INVALID_DATA: return "INVALID_DATA";
    case ADBC_STATUS_INTEGRITY: return "INTEGRITY";
    case ADBC_STATUS_INTERNAL: return "INTERNAL";
    case ADBC_STATUS_IO: return "IO";
    case ADBC_STATUS_CANCELLED: return "CANCELLED";
    case ADBC_STATUS_TIMEOUT: return "TIMEOUT";
    case ADBC_STATUS_UNAUTHENTICATED: return "UNAUTHENTICATED";
    case ADBC_STATUS_UNAUTHORIZED: return "UNAUTHORIZED";
    default: return "UNKNOWN_STATUS";
  }
}

CallError::CallError() {
  std::memset(&error_, 0, sizeof(error_));
  // Tells a 1.1.0 driver that this caller's struct has room for private_data. A driver with its
  // own vendor code overwrites it.
  error_.vendor_code = ADBC_ERROR_VENDOR_CODE_PRIVATE_DATA;
}

CallError::~CallError() {
  // Covers content that was never taken, such as an error nobody reads.
  if (error_.release != nullptr) error_.release(&error_);
}

Error CallError::Take(AdbcStatusCode status, const AdbcDriver* driver) {
  Error result = Error::FromDriver(status, &error_, driver);
  // Puts the struct back to its starting state, so it can serve another call and the destructor
  // finds nothing to release.
  std::memset(&error_, 0, sizeof(error_));
  error_.vendor_code = ADBC_ERROR_VENDOR_CODE_PRIVATE_DATA;
  return result;
}

}  // namespace adbc
