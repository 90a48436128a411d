// The text output of the process's logs: one line per event on a file
// descriptor (standard output when serving).
//
//   2026-05-04T10:11:12.345678Z  INFO corvane_server: Corvane listening address=127.0.0.1:8080 transport=http
//
// The time is UTC with microseconds; the level is padded to five columns;
// then the target, a colon, the message and the fields as name=value in
// their order. The message and target have control characters escaped
// (\n, \t, \u{1b}, ...) and bytes that are not UTF-8 shown as U+FFFD, so one
// event is always one line; a field value that is not a plain word (empty,
// or holding a blank, a quote, a backslash, a control or a non-ASCII
// character) is written double-quoted with the same escapes. With colours,
// the time and target are dimmed and the level coloured by ANSI escapes.
//
// Each line goes out under a lock in as few writes as the descriptor takes;
// a line that cannot be written is dropped.
#pragma once

#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "corvane_server/telemetry/log_filter.h"
#include "logging/log.h"

namespace corvane_server::telemetry {

struct TextSinkOptions {
  int fd = STDOUT_FILENO;
  bool colours = true;
};

class TextSink final : public logging::Sink {
 public:
  TextSink(std::shared_ptr<const LogFilter> filter, TextSinkOptions options);

  bool Enabled(logging::Level level, std::string_view target) const override {
    return filter_->enabled(level, target);
  }
  void Write(const logging::Event& event) override;

  // Appends the line of `event` at `time`, newline included, to `out`.
  static void AppendLine(std::string& out, const logging::Event& event,
                         std::chrono::system_clock::time_point time, bool colours);

 private:
  std::shared_ptr<const LogFilter> filter_;
  TextSinkOptions options_;
  std::mutex write_mu_;
};

}  // namespace corvane_server::telemetry
