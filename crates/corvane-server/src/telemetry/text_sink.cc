/*
 * Formats log events as single lines of text and writes them to a descriptor. Write drops events
 * the filter rejects, builds the line in a buffer of the calling thread through AppendLine, and
 * takes the mutex just for the output. A line holds the UTC time, level, target, message and then
 * name=value fields, with optional colour codes. Control characters are escaped on the way, so an
 * event cannot spread over several lines.
 */
#include "corvane_server/telemetry/text_sink.h"

#include <time.h>

#include <cstdio>

#include "corvane_server/io/fd_write.h"
#include "tazu_rpc/debug_text.h"

namespace corvane_server::telemetry {
namespace {

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

std::string_view LevelColour(logging::Level level) {
  switch (level) {
    case logging::Level::kTrace: return "\x1b[35m";
    case logging::Level::kDebug: return "\x1b[34m";
    case logging::Level::kInfo: return "\x1b[32m";
    case logging::Level::kWarn: return "\x1b[33m";
    case logging::Level::kError: return "\x1b[31m";
  }
  return "";
}

// Each name is five characters wide, so that the targets line up.
std::string_view PaddedLevel(logging::Level level) {
  switch (level) {
    case logging::Level::kTrace: return "TRACE";
    case logging::Level::kDebug: return "DEBUG";
    case logging::Level::kInfo: return " INFO";
    case logging::Level::kWarn: return " WARN";
    case logging::Level::kError: return "ERROR";
  }
  return " INFO";
}

// Printable ASCII without the space, the quote and the backslash; bytes of UTF-8 sequences are not
// plain either.
bool IsPlainByte(unsigned char c) { return c > 0x20 && c < 0x7f && c != '"' && c != '\\'; }

// Text that needs no escape goes out as it is; anything else through the
// escapes of a quoted string, without the quotes.
void AppendEscaped(std::string& out, std::string_view text) {
  for (unsigned char c : text) {
    if (!IsPlainByte(c) && c != ' ') {
      const std::string quoted = tazu_rpc::DebugQuote(text);
      // Cuts off the first and last character, which are the quotes.
      out.append(quoted, 1, quoted.size() - 2);
      return;
    }
  }
  out.append(text);
}

// Quotes anything that would blur where a field ends: x1 stays bare, while two words or an empty
// value go out in quotes.
void AppendValue(std::string& out, std::string_view value) {
  if (!value.empty()) {
    bool plain = true;
    for (unsigned char c : value) plain = plain && IsPlainByte(c);
    if (plain) {
      out.append(value);
      return;
    }
  }
  out.append(tazu_rpc::DebugQuote(value));
}

// "YYYY-MM-DDTHH:MM:SS" of the second, remembered per thread: most events
// fall into the second of the one before.
void AppendTime(std::string& out, std::chrono::system_clock::time_point time) {
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
  long long seconds = micros / 1'000'000;
  long long fraction = micros % 1'000'000;
  // Division rounds toward zero, so times before 1970 need a step back: -1,500,000 microseconds
  // first give -1 s and -500,000, then -2 s and 500,000.
  if (fraction < 0) {
    fraction += 1'000'000;
    --seconds;
  }
  thread_local long long cached_second = -1;
  thread_local char cached[64];
  if (seconds != cached_second) {
    // Reached when the second differs from the thread's last one; otherwise the cached text is
    // reused and just the fraction is formatted.
    const time_t t = static_cast<time_t>(seconds);
    struct tm parts;
    ::gmtime_r(&t, &parts);
    std::snprintf(cached, sizeof cached, "%04d-%02d-%02dT%02d:%02d:%02d", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    cached_second = seconds;
  }
  char tail[16];
  // Pads to six digits, so 42 microseconds become ".000042Z".
  std::snprintf(tail, sizeof tail, ".%06lldZ", fraction);
  out.append(cached);
  out.append(tail);
}

}  // namespace

TextSink::TextSink(std::shared_ptr<const LogFilter> filter, TextSinkOptions options)
    : filter_(std::move(filter)), options_(options) {}

// Takes the time and the colour choice as arguments, so the same input gives the same line.
void TextSink::AppendLine(std::string& out, const logging::Event& event,
                          std::chrono::system_clock::time_point time, bool colours) {
  if (colours) out.append(kDim);
  AppendTime(out, time);
  if (colours) out.append(kReset);
  out.push_back(' ');
  if (colours) out.append(LevelColour(event.level));
  out.append(PaddedLevel(event.level));
  if (colours) out.append(kReset);
  out.push_back(' ');
  if (colours) out.append(kDim);
  AppendEscaped(out, event.target);
  out.push_back(':');
  if (colours) out.append(kReset);
  out.push_back(' ');
  AppendEscaped(out, event.message);
  for (const logging::Field& field : event.fields) {
    out.push_back(' ');
    AppendEscaped(out, field.name);
    out.push_back('=');
    AppendValue(out, field.value);
  }
  out.push_back('\n');
}

void TextSink::Write(const logging::Event& event) {
  // Checked first, so that a rejected event costs no formatting.
  if (!filter_->enabled(event.level, event.target)) return;
  // Kept per thread, so its capacity is reused and formatting needs no lock.
  thread_local std::string line;
  line.clear();
  AppendLine(line, event, std::chrono::system_clock::now(), options_.colours);
  // Keeps lines from different threads from mixing, even if one takes several writes.
  std::lock_guard<std::mutex> lock(write_mu_);
  // A full disk or a closed pipe costs the line, never the caller.
  (void)io::WriteAll(options_.fd, line);
}

}  // namespace corvane_server::telemetry
