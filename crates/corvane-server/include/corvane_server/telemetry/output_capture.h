// The process's standard output and error, handed to the log.
//
// A serving process writes its log to standard output, one escaped line per
// event. Drivers run inside the process and may write to either stream
// themselves (DuckDB's profiler prints its reports, a library its warnings),
// and what they write can carry a client's text: written raw, a line of it
// could pass for one of the log's own. So, once capture_standard_output()
// has run, descriptors 1 and 2 are the write ends of two pipes, each read by
// a thread of its own ("corvane-stdout", "corvane-stderr") that logs every
// line written to it as the event "driver output" (target corvane_server,
// info for standard output, warn for standard error) with the fields
// `stream` ("stdout" or "stderr") and `line`; a line longer than
// kMaxCapturedLine bytes is logged in pieces of that length, each with
// `partial=true` but the last. The log itself writes to a copy of the
// original standard output, and the sanitizers' reports, when built with
// them, go to a copy of the original standard error, as do the process's
// last words (original_standard_error()).
#pragma once

#include <cstddef>
#include <expected>
#include <string>

namespace corvane_server::telemetry {

inline constexpr size_t kMaxCapturedLine = 4096;

// Redirects descriptors 1 and 2 and starts their readers; returns the
// descriptor of the original standard output, for the log. A failure (no
// descriptor or thread to be had) leaves the descriptors as they were and is
// the system's text.
std::expected<int, std::string> capture_standard_output();

// The original standard error once the capture runs, else STDERR_FILENO.
int original_standard_error();

}  // namespace corvane_server::telemetry
