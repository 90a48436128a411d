/*
 * Redirects the process's standard output and error into pipes and logs what arrives there line by
 * line. Copies of both original descriptors are made first: the one of standard output is returned
 * for the log to write to, and the one of standard error is kept for original_standard_error. Two
 * detached threads run Relay, one for each pipe. All steps that can report a failure come before
 * the streams are switched, so an error leaves descriptors 1 and 2 as they were.
 */
#include "corvane_server/telemetry/output_capture.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <system_error>
#include <thread>

#include "logging/log.h"

// The sanitizer runtimes' report descriptor, present only in builds with
// them.
extern "C" void __sanitizer_set_report_fd(void* fd) __attribute__((weak));

namespace corvane_server::telemetry {
namespace {

constexpr std::string_view kTarget = "corvane_server";

// Stays -1 until a capture has succeeded.
std::atomic<int> original_stderr{-1};

void LogLine(std::string_view stream, logging::Level level, std::string_view line, bool partial) {
  // Drops the '\r' of a CRLF ending. A partial piece keeps its last byte, since that may be part
  // of the text.
  if (!partial && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!logging::Enabled(level, kTarget)) return;
  logging::Event event{level,
                       std::string(kTarget),
                       "driver output",
                       {{"stream", std::string(stream)}, {"line", std::string(line)}}};
  if (partial) event.fields.push_back({"partial", "true"});
  logging::Emit(std::move(event));
}

// Reads `fd` until every writer has gone, logging each line.
void Relay(int fd, std::string_view stream, logging::Level level) {
  std::string pending;
  char buffer[8192];
  while (true) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    // Zero means that every write end is closed; any error but EINTR also ends the relay.
    if (got <= 0) break;
    pending.append(buffer, static_cast<size_t>(got));
    size_t start = 0;
    for (size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n', start)) {
      LogLine(stream, level, std::string_view(pending).substr(start, end - start), false);
      start = end + 1;
    }
    // Bounds the memory an unended line can take: with a limit of N, 2N + 5 bytes without a
    // newline give two partial pieces, and 5 bytes wait for the next read.
    while (pending.size() - start >= kMaxCapturedLine) {
      LogLine(stream, level, std::string_view(pending).substr(start, kMaxCapturedLine), true);
      start += kMaxCapturedLine;
    }
    pending.erase(0, start);
  }
  // The last output may end without a newline and is logged all the same.
  if (!pending.empty()) LogLine(stream, level, pending, false);
  ::close(fd);
}

// Reads errno, so call it before anything else can change it.
std::string Failure(std::string_view what) {
  return std::string(what) + ": " + std::generic_category().message(errno);
}

}  // namespace

std::expected<int, std::string> capture_standard_output() {
  // The copy gets a number of at least 3, so it cannot land on a standard descriptor that happens
  // to be closed.
  const int log_fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (log_fd < 0) return std::unexpected(Failure("copy standard output"));
  const int error_fd = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (error_fd < 0) {
    // Built before the close below, which could overwrite errno.
    const std::string failed = Failure("copy standard error");
    ::close(log_fd);
    return std::unexpected(failed);
  }
  // -1 marks an end that is not open, which undo skips; this covers a second pipe that could not
  // be made.
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  const auto undo = [&](std::string failed) -> std::expected<int, std::string> {
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1], log_fd, error_fd})
      if (fd >= 0) ::close(fd);
    return std::unexpected(std::move(failed));
  };
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0)
    return undo(Failure("make the pipes of standard output and error"));

  std::thread out_reader;
  std::thread err_reader;
  try {
    // The reader owns the read end from here on, and Relay closes it.
    out_reader = std::thread([fd = out_pipe[0]] {
      ::pthread_setname_np(::pthread_self(), "corvane-stdout");
      Relay(fd, "stdout", logging::Level::kInfo);
    });
    err_reader = std::thread([fd = err_pipe[0]] {
      ::pthread_setname_np(::pthread_self(), "corvane-stderr");
      Relay(fd, "stderr", logging::Level::kWarn);
    });
  } catch (const std::system_error& error) {
    // A reader that started ends when its pipe's write end closes.
    if (out_reader.joinable()) {
      ::close(out_pipe[1]);
      // Already closed, so undo must not close it again: the number may have been reused by then.
      out_pipe[1] = -1;
      out_pipe[0] = -1;  // the reader closes it
      out_reader.join();
    }
    return undo("start the readers of standard output and error: " + std::string(error.what()));
  }
  // Nothing fails from here: the streams move to their pipes.
  std::fflush(stdout);
  // Both flushes come before the switch, so that text buffered earlier goes to the original
  // streams and not into the log.
  std::fflush(stderr);
  ::dup2(out_pipe[1], STDOUT_FILENO);
  ::dup2(err_pipe[1], STDERR_FILENO);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // A pipe would make C's stdout fully buffered: a line goes as it ends.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Descriptors 1 and 2 are now this process's write ends, so the readers run until those and any
  // inherited copies are closed.
  out_reader.detach();
  err_reader.detach();
  original_stderr.store(error_fd);
  if (__sanitizer_set_report_fd != nullptr)
    __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(error_fd)));
  return log_fd;
}

int original_standard_error() {
  const int fd = original_stderr.load();
  return fd >= 0 ? fd : STDERR_FILENO;
}

}  // namespace corvane_server::telemetry
