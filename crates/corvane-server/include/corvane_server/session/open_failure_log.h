// The warning of a failed connection open.
//
// A target whose driver cannot be found or whose database cannot be opened
// passes `check` and leaves the server ready: nothing opens a database
// before a client does. The operator learns of it from this warning, one
// per failed open, naming the target and the driver's reason.
//
// What a driver reports may echo what it was given, so the reason is
// scrubbed first (ScrubReason). A client that retries in a loop must not
// flood the log: each target has a burst of lines per window, and the
// first line of the next window says how many were left out.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_server/backend/adbc_types.h"
#include "corvane_server/config/target_config.h"
#include "corvane_server/runtime/env.h"

namespace corvane_server::session {

// Lines per target and window.
inline constexpr uint32_t kOpenFailureBurst = 5;
inline constexpr runtime::Duration kOpenFailureWindow = std::chrono::minutes(1);

// The message of the warning; its fields are "target", "status" (the ADBC
// status name), "reason" and, after left-out lines, "suppressed".
inline constexpr std::string_view kOpenFailedMessage = "opening a connection to the target failed";

// `reason` with every occurrence of a text in `secrets` (of 4 or more
// bytes), the credentials of a URI ("scheme://user:password@host") and the
// value after "password=" or "pwd=" replaced by "<redacted>".
std::string ScrubReason(std::string_view reason, const std::vector<std::string>& secrets);

// The texts an open hands to the driver, for ScrubReason: the target's
// string and bytes option values and the client's.
std::vector<std::string> OptionTexts(const config::TargetConfig& target,
                                     const backend::OptionList& database_options,
                                     const backend::OptionList& connection_options);

class OpenFailureLog {
 public:
  explicit OpenFailureLog(runtime::EnvPtr env) : env_(std::move(env)) {}

  // Logs the failure (or counts it, past the target's burst).
  void report(const std::string& target, const backend::AdbcError& error,
              const std::vector<std::string>& secrets);

 private:
  struct Window {
    runtime::Instant start;
    uint32_t logged = 0;
    uint64_t suppressed = 0;
  };
  const runtime::EnvPtr env_;
  std::mutex mu_;
  // One entry per configured target that failed: bounded by the configuration.
  std::map<std::string, Window, std::less<>> windows_;
};

}  // namespace corvane_server::session
