#include "adbc/error.h"

#include <cstring>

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

Error Error::FromDriver(AdbcStatusCode status, AdbcError* error, const AdbcDriver* driver) {
  if (error == nullptr) return Error(status, std::string(StatusCodeName(status)));
  std::string message = error->message != nullptr ? std::string(error->message)
                                                  : std::string(StatusCodeName(status));
  SqlState sqlstate{};
  std::memcpy(sqlstate.data(), error->sqlstate, sqlstate.size());
  int32_t vendor_code = error->vendor_code;
  std::vector<ErrorDetail> details;
  if (vendor_code == ADBC_ERROR_VENDOR_CODE_PRIVATE_DATA) {
    vendor_code = 0;
    if (error->private_data != nullptr && driver != nullptr &&
        driver->ErrorGetDetailCount != nullptr && driver->ErrorGetDetail != nullptr) {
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

const ErrorDetail* Error::FindDetail(std::string_view key) const {
  for (const auto& detail : details_)
    if (detail.key == key) return &detail;
  return nullptr;
}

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
    for (char c : sqlstate_) text += c != 0 ? c : '?';
  }
  return text;
}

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
  error_.vendor_code = ADBC_ERROR_VENDOR_CODE_PRIVATE_DATA;
}

CallError::~CallError() {
  if (error_.release != nullptr) error_.release(&error_);
}

Error CallError::Take(AdbcStatusCode status, const AdbcDriver* driver) {
  Error result = Error::FromDriver(status, &error_, driver);
  std::memset(&error_, 0, sizeof(error_));
  error_.vendor_code = ADBC_ERROR_VENDOR_CODE_PRIVATE_DATA;
  return result;
}

}  // namespace adbc
