// WireAdbcError: the client-facing copy of an ADBC error.
//
// The gateway service sends ToJson() as the message of an "AdbcError". The
// JSON text is a fixed format that clients parse:
//
//   {"status":"invalid_arguments","message":"...","vendor_code":-7,
//    "sqlstate":[72,89,48,48,48],"details":[["key","base64 of bytes"]]}
//
// without any whitespace, keys in this order. `sqlstate` holds the five
// SQLSTATE bytes as signed numbers (a byte above 127 is negative, NUL bytes
// are 0: nothing is trimmed or decoded). Detail values are standard base64
// with padding. Texts that are not valid UTF-8 (driver messages may be
// anything) have each invalid sequence replaced by U+FFFD, so the output is
// always valid JSON.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adbc/adbc.h"
#include "adbc/error.h"

namespace corvane_protocol {

// The status word of an ADBC status code: "ok", "unknown", "not_implemented",
// "not_found", "already_exists", "invalid_arguments" (plural), "invalid_state",
// "invalid_data", "integrity", "internal", "io", "cancelled", "timeout",
// "unauthenticated", "unauthorized". A code outside the ADBC set (only a
// misbehaving driver returns one) is reported as "unknown".
std::string_view AdbcStatusWord(AdbcStatusCode status);

struct WireAdbcError {
  std::string status;
  std::string message;
  int32_t vendor_code = 0;
  std::array<int8_t, 5> sqlstate{};
  // (key, base64 of the detail's bytes), in the error's order.
  std::vector<std::pair<std::string, std::string>> details;

  // Copies the parts of an ADBC error; the error is left unchanged.
  static WireAdbcError From(AdbcStatusCode status, std::string_view message, int32_t vendor_code,
                            std::span<const char, 5> sqlstate,
                            const std::vector<adbc::ErrorDetail>& details);
  static WireAdbcError From(const adbc::Error& error) {
    return From(error.status(), error.message(), error.vendor_code(), error.sqlstate(), error.details());
  }

  std::string ToJson() const;

  bool operator==(const WireAdbcError&) const = default;
};

// Appends `text` as a JSON string (quotes included) with the standard JSON
// escapes; invalid UTF-8 sequences become U+FFFD.
void AppendJsonString(std::string& out, std::string_view text);

}  // namespace corvane_protocol
