// One log event through the logging facade.
//
//   dropped/ours       an event at debug that the default filter drops,
//                      with the text sink installed
//   dropped/reference  the same event with no sink installed (the facade's
//                      floor)
//   written/ours       an event at info formatted by the text sink and
//                      written to /dev/null (one write per event)
//   written/reference  fwrite of the same preformatted line to /dev/null
//                      (buffered by stdio)
//   written_syscall    write(2) of the same preformatted line, for scale
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "bench_ratio.h"
#include "corvane_server/telemetry/log_filter.h"
#include "corvane_server/telemetry/text_sink.h"
#include "logging/log.h"

namespace {

using corvane_server::telemetry::LogFilter;
using corvane_server::telemetry::TextSink;
using corvane_server::telemetry::TextSinkOptions;

void LogListening(logging::Level level) {
  logging::Log(level, "corvane_server", "Corvane listening",
               {{"address", "127.0.0.1:8080"}, {"transport", "http"}});
}

std::shared_ptr<TextSink> DevNullSink(int fd) {
  return std::make_shared<TextSink>(std::make_shared<const LogFilter>(LogFilter::Default()),
                                    TextSinkOptions{.fd = fd, .colours = false});
}

std::string PreformattedLine() {
  std::string line;
  TextSink::AppendLine(line,
                       {logging::Level::kInfo,
                        "corvane_server",
                        "Corvane listening",
                        {{"address", "127.0.0.1:8080"}, {"transport", "http"}}},
                       std::chrono::system_clock::now(), false);
  return line;
}

void BM_Dropped_Ours(benchmark::State& state) {
  const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const auto previous = logging::SetSink(DevNullSink(fd));
  for (auto _ : state) LogListening(logging::Level::kDebug);
  logging::SetSink(previous);
  ::close(fd);
}
BENCHMARK(BM_Dropped_Ours)->Name("dropped/ours");

void BM_Dropped_Reference(benchmark::State& state) {
  const auto previous = logging::SetSink(nullptr);
  for (auto _ : state) LogListening(logging::Level::kDebug);
  logging::SetSink(previous);
}
BENCHMARK(BM_Dropped_Reference)->Name("dropped/reference");

void BM_Written_Ours(benchmark::State& state) {
  const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const auto previous = logging::SetSink(DevNullSink(fd));
  for (auto _ : state) LogListening(logging::Level::kInfo);
  logging::SetSink(previous);
  ::close(fd);
}
BENCHMARK(BM_Written_Ours)->Name("written/ours");

void BM_Written_Reference(benchmark::State& state) {
  FILE* out = std::fopen("/dev/null", "we");
  const std::string line = PreformattedLine();
  for (auto _ : state) benchmark::DoNotOptimize(std::fwrite(line.data(), 1, line.size(), out));
  std::fclose(out);
}
BENCHMARK(BM_Written_Reference)->Name("written/reference");

void BM_Written_Syscall(benchmark::State& state) {
  const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const std::string line = PreformattedLine();
  for (auto _ : state) benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
  ::close(fd);
}
BENCHMARK(BM_Written_Syscall)->Name("written_syscall");

}  // namespace

int main(int argc, char** argv) { return corvane::bench::RunWithRatios(argc, argv); }
