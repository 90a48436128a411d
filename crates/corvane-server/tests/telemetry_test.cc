// The logs of a serving process: the filter directives, the environment
// they come from, and the text lines on a descriptor.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "corvane_server/telemetry/init.h"
#include "corvane_server/telemetry/log_filter.h"
#include "corvane_server/telemetry/text_sink.h"

namespace corvane_server::telemetry {
namespace {

using logging::Level;

// Every row builds a new filter from one directive string and asks it about one target and level,
// so rows do not affect each other.
TEST(LogFilter, DirectivesDecideWhichEventsPass) {
  struct Row {
    const char* directives;  // null: the variable is unset
    const char* target;
    Level level;
    bool shown;
  };
  // For example, "corvane_server=debug,warn" shows debug events of corvane_server, while tazu_rpc
  // falls under the bare warn and loses its info events.
  const Row rows[] = {
      // The default: the three targets at info, nothing else.
      {nullptr, "corvane_server", Level::kInfo, true},
      {nullptr, "corvane_server", Level::kDebug, false},
      {nullptr, "corvane_server.session", Level::kWarn, true},
      {nullptr, "tazu_rpc.http", Level::kInfo, true},
      {nullptr, "tazu_rpc.otel", Level::kInfo, true},
      {nullptr, "tazu_rpc.otel", Level::kDebug, false},
      {nullptr, "curl", Level::kError, false},
      {nullptr, "", Level::kError, false},
      // A bare level covers every target.
      {"debug", "anything", Level::kDebug, true},
      {"debug", "anything", Level::kTrace, false},
      {"corvane_server=debug,warn", "corvane_server", Level::kDebug, true},
      {"corvane_server=debug,warn", "tazu_rpc", Level::kInfo, false},
      {"corvane_server=debug,warn", "tazu_rpc", Level::kWarn, true},
      // The longest matching target decides, in any order given.
      {"tazu_rpc.otel=trace,tazu_rpc=error", "tazu_rpc.otel", Level::kTrace, true},
      {"tazu_rpc.otel=trace,tazu_rpc=error", "tazu_rpc.http", Level::kWarn, false},
      {"info,tazu_rpc.otel=off", "tazu_rpc.otel", Level::kError, false},
      {"info,tazu_rpc.otel=off", "tazu_rpc.otelx", Level::kError, false},
      {"info,tazu_rpc.otel=off", "tazu_rpc", Level::kInfo, true},
      // A plain prefix: no word boundary is needed.
      {"corvane=info", "corvane_server", Level::kInfo, true},
      // Only the named targets: without a bare level the rest stays quiet.
      {"corvane_server=trace", "tazu_rpc", Level::kError, false},
      // A repeated target takes its last level.
      {"x=trace,x=error", "x", Level::kWarn, false},
      // Letter case of levels and white space around items do not matter;
      // targets compare exactly.
      {" corvane_server = DEBUG , ", "corvane_server", Level::kDebug, true},
      {"Corvane_server=debug", "corvane_server", Level::kInfo, false},
      {"off", "corvane_server", Level::kError, false},
      // Anything unparsable gives the default, silently.
      {"corvane_server=loud", "corvane_server", Level::kInfo, true},
      {"corvane_server=loud", "corvane_server", Level::kDebug, false},
      {"trace,garbage", "corvane_server", Level::kDebug, false},
      {"trace,garbage", "corvane_server", Level::kInfo, true},
      {"=debug", "corvane_server", Level::kDebug, false},
      {"a=b=debug", "a", Level::kError, false},
      {"a b=debug", "a b", Level::kError, false},
      {"", "corvane_server", Level::kInfo, true},
      {",", "x", Level::kError, false},
      {"", "x", Level::kError, false},
  };
  for (const Row& row : rows) {
    // A null directive is replaced before the string is built, because constructing std::string
    // from a null pointer is undefined.
    SCOPED_TRACE(std::string(row.directives ? row.directives : "<unset>") + " / " + row.target +
                 " / " + std::string(logging::LevelName(row.level)));
    EXPECT_EQ(LogFilter::FromVariable(row.directives).enabled(row.level, row.target), row.shown);
  }
}

TEST(TelemetrySettings, ReadsTheFilterThenNoColorOnce) {
  struct Row {
    const char* no_color;
    bool colours;
  };
  // Any non-empty value turns colours off, "0" included, while an empty value counts the same as
  // an unset variable.
  for (const Row& row : {Row{nullptr, true}, Row{"", true}, Row{"1", false}, Row{"0", false}}) {
    SCOPED_TRACE(row.no_color ? row.no_color : "<unset>");
    std::vector<std::string> read;
    // The lookup is passed in, so the test leaves the real environment alone and can record which
    // names are asked for, and in what order.
    const TelemetrySettings settings =
        TelemetrySettings::FromEnvironment([&](const char* name) -> const char* {
          read.emplace_back(name);
          // Wrapping the name in a string_view compares its text; comparing the two pointers would
          // not.
          if (std::string_view(name) == "NO_COLOR") return row.no_color;
          if (std::string_view(name) == "CORVANE_LOG") return "warn";
          return nullptr;
        });
    EXPECT_EQ(settings.colours, row.colours);
    // The default filter hides unlisted targets, so a shown warning from "other" proves that the
    // value of CORVANE_LOG was used.
    EXPECT_TRUE(settings.filter.enabled(Level::kWarn, "other"));
    // Exact equality also rules out a second read of either variable.
    EXPECT_EQ(read, (std::vector<std::string>{"CORVANE_LOG", "NO_COLOR"}));
  }
}

// 2026-05-04T10:11:12.000345Z
const auto kTime = std::chrono::system_clock::time_point(std::chrono::seconds(1'777'889'472)) +
                   std::chrono::microseconds(345);

// Formats one event at a fixed time, so the expected lines can be written out in full, down to the
// microseconds .000345.
std::string Line(const logging::Event& event, bool colours = false) {
  std::string out;
  TextSink::AppendLine(out, event, kTime, colours);
  return out;
}

TEST(TextSink, OneEventIsOneLine) {
  const logging::Event listening{Level::kInfo,
                                 "corvane_server",
                                 "Corvane listening",
                                 {{"address", "127.0.0.1:0"}, {"transport", "http"}}};
  // Levels are padded on the left to five characters, which gives two spaces before INFO and one
  // before ERROR. Field values without spaces stay unquoted.
  EXPECT_EQ(Line(listening),
            "2026-05-04T10:11:12.000345Z  INFO corvane_server: Corvane listening address=127.0.0.1:0 transport=http\n");
  // The padding space sits inside the coloured level, and the message and fields carry no colour
  // of their own.
  EXPECT_EQ(Line(listening, true),
            "\x1b[2m2026-05-04T10:11:12.000345Z\x1b[0m \x1b[32m INFO\x1b[0m \x1b[2mcorvane_server:\x1b[0m "
            "Corvane listening address=127.0.0.1:0 transport=http\n");
  EXPECT_EQ(Line({Level::kWarn, "t", "m", {{"grace", "30s"}}}, true),
            "\x1b[2m2026-05-04T10:11:12.000345Z\x1b[0m \x1b[33m WARN\x1b[0m \x1b[2mt:\x1b[0m m grace=30s\n");

  // What callers put into messages and fields cannot break the line or
  // steer a terminal.
  struct Row {
    logging::Event event;
    std::string tail;  // after the time and level
  };
  // Messages are escaped without quotes, while a field value is quoted when it is empty or holds a
  // space, a quote or a control character. A literal backslash in a message is doubled, so it
  // cannot be mistaken for an escape. The invalid byte 0xFF becomes the three bytes EF BF BD, the
  // UTF-8 replacement character.
  const Row rows[] = {
      {{Level::kError, "t", "two\nlines\r", {}}, "ERROR t: two\\nlines\\r\n"},
      {{Level::kError, "t", "\x1b[31mred", {}}, "ERROR t: \\u{1b}[31mred\n"},
      {{Level::kError, "t\n", "m", {}}, "ERROR t\\n: m\n"},
      {{Level::kError, "t", "back\\slash", {}}, "ERROR t: back\\\\slash\n"},
      {{Level::kError, "t", "m", {{"error", "no such file"}}}, "ERROR t: m error=\"no such file\"\n"},
      {{Level::kError, "t", "m", {{"error", ""}}}, "ERROR t: m error=\"\"\n"},
      {{Level::kError, "t", "m", {{"error", "a\nb\x7f"}}}, "ERROR t: m error=\"a\\nb\\u{7f}\"\n"},
      {{Level::kError, "t", "m", {{"path", "say \"hi\""}}}, "ERROR t: m path=\"say \\\"hi\\\"\"\n"},
      {{Level::kError, "t", "bad \xff byte", {}}, "ERROR t: bad \xEF\xBF\xBD byte\n"},
      {{Level::kTrace, "t", "m", {{"count", "3"}, {"closed", "0"}}}, "TRACE t: m count=3 closed=0\n"},
      {{Level::kDebug, "t", "m", {}}, "DEBUG t: m\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.tail);
    EXPECT_EQ(Line(row.event), "2026-05-04T10:11:12.000345Z " + row.tail);
  }
}

// Owns both ends of a pipe. An end that is -1 is not open, which is how a failed pipe2 or an early
// close keeps the destructor from closing it.
struct PipeFds {
  int read = -1, write = -1;
  PipeFds() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) read = fds[0], write = fds[1];
  }
  ~PipeFds() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
};

TEST(TextSink, WritesFilteredEventsWholeFromManyThreads) {
  PipeFds pipe;
  // Keeps the pipe from filling while the threads write.
  std::string collected;
  // The writers send 800 payloads of 300 bytes, at least 240,000 bytes, which is more than a Linux
  // pipe holds by default. Without a reader already running they could block forever.
  std::thread reader([&] {
    char buffer[4096];
    ssize_t n;
    // Reading ends at zero, which a pipe returns only once its write end is closed and its data
    // drained.
    while ((n = ::read(pipe.read, buffer, sizeof buffer)) > 0)
      collected.append(buffer, static_cast<size_t>(n));
  });
  {
    auto sink =
        std::make_shared<TextSink>(std::make_shared<const LogFilter>(*LogFilter::Parse("app=info")),
                                   TextSinkOptions{.fd = pipe.write, .colours = false});
    // The sink is shared by the whole process, so the previous one is kept to be put back before
    // the pipe closes.
    const auto previous = logging::SetSink(sink);
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
      // The thread number is captured by value because the loop changes t while the threads run.
      writers.emplace_back([t] {
        for (int i = 0; i < 200; ++i) {
          // Of the three events in each round only this one passes "app=info": the next is below
          // the level and the last has a target the filter does not name. Four threads of 200
          // rounds therefore give 800 lines.
          logging::Log(Level::kInfo, "app", "event",
                       {{"thread", std::to_string(t)}, {"payload", std::string(300, 'x')}});
          logging::Log(Level::kDebug, "app", "filtered");
          logging::Log(Level::kError, "other", "filtered");
        }
      });
    }
    // All writers must finish before the sink is replaced and the descriptor closed.
    for (std::thread& w : writers) w.join();
    // Emit without the Enabled check still filters.
    logging::Emit({Level::kTrace, "app", "filtered", {}});
    logging::SetSink(previous);
  }
  ::close(pipe.write);
  // Marks the end as closed, so the destructor does not close a descriptor number that may have
  // been reused.
  pipe.write = -1;
  // Joining must follow the close, or the reader would never see the end. Only after it may this
  // thread use the collected text.
  reader.join();
  size_t lines = 0, start = 0;
  for (size_t end; (end = collected.find('\n', start)) != std::string::npos; start = end + 1, ++lines) {
    const std::string_view line(collected.data() + start, end - start);
    // Two lines mixed together would break this fixed ending or the fixed middle checked next.
    ASSERT_TRUE(line.ends_with(" payload=" + std::string(300, 'x'))) << line;
    ASSERT_NE(line.find(" INFO app: event thread="), std::string_view::npos) << line;
  }
  // The scan stops just past the last line break, so any remaining bytes would be an incomplete
  // line.
  EXPECT_EQ(start, collected.size());
  EXPECT_EQ(lines, 800u);
}

TEST(TextSink, AFailedWriteIsDropped) {
  // On Linux every write to this device fails with "no space left", giving a descriptor that is
  // valid but never accepts data.
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  TextSink sink(std::make_shared<const LogFilter>(LogFilter::Default()), {.fd = full, .colours = false});
  // Nothing is asserted afterwards: the test passes when the failed write returns without an
  // exception or a crash.
  sink.Write({Level::kError, "corvane_server", "lost", {}});
  ::close(full);
  // The second case fails differently, because -1 is not a valid descriptor at all.
  TextSink closed(std::make_shared<const LogFilter>(LogFilter::Default()), {.fd = -1, .colours = false});
  closed.Write({Level::kError, "corvane_server", "lost", {}});
}

}  // namespace
}  // namespace corvane_server::telemetry
