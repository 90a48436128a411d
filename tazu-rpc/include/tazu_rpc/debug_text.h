// Texts that error messages embed: debug-quoted strings, debug lists and
// durations, written the same way wherever a message shows them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tazu_rpc {

// `text` in double quotes. Inside, a double quote and a backslash get a
// backslash; newline, carriage return, tab and NUL become \n, \r, \t and \0;
// other control characters, non-printable characters and combining marks
// become \u{hex} (lower case, no leading zeros). A single quote and every
// other printable character stay as they are. Bytes that are not valid UTF-8
// are shown as U+FFFD.
std::string DebugQuote(std::string_view text);

// "[" + the debug-quoted items joined by ", " + "]".
std::string DebugList(const std::vector<std::string>& items);

// A duration as "270s", "1.5s", "500ms", "1.5ms", "20µs" or "7ns": the largest
// unit in which the whole part is non-zero (seconds, milliseconds,
// microseconds, nanoseconds), with the exact remainder as decimal fraction and
// no trailing zeros.
std::string FormatDuration(std::chrono::nanoseconds duration);
std::string FormatDuration(uint64_t seconds, uint32_t nanos);

}  // namespace tazu_rpc
