// Runs a built program (corvane-server) as a child process for tests.
//
//   ProcessOptions options;
//   options.arguments = {"--config", path, "check"};
//   auto child = ChildProcess::Start(kServerExecutable, options);
//   std::optional<ExitStatus> status = child->Wait();
//   EXPECT_EQ(child->Stdout(), "...");
//
// The child is started with posix_spawn: the given arguments, exactly the
// given environment (plus the sanitizers' option variables of the test
// process, so a sanitized child reports as the test does), the given working
// directory, its standard descriptors each a pipe read by the driver,
// /dev/null, closed, or a pipe whose reader has gone, and no other
// descriptor of the test process. Signal mask and the dispositions of
// SIGINT, SIGTERM and SIGPIPE are reset to the defaults.
//
// Every wait has a hang guard: when its time-out passes, the wait records a
// test failure and answers nothing; Wait() then kills the child. Destroying
// a ChildProcess kills a child that is still running and reaps it, so no
// test leaves a process behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace corvane_server::testing {

// The built corvane-server.
std::filesystem::path ServerExecutable();

enum class Stdio {
  // A pipe whose output the driver collects (for stdin: a pipe the driver
  // holds open until CloseStdin()).
  kPipe,
  kDevNull,
  // Not open in the child.
  kClosed,
  // A pipe whose read end is closed before the child starts: every write
  // fails with EPIPE.
  kBrokenPipe,
};

struct ProcessOptions {
  // Arguments after the program name.
  std::vector<std::string> arguments;
  // The child's whole environment.
  std::map<std::string, std::string> environment;
  // Empty: the test process's own.
  std::filesystem::path working_directory;
  Stdio stdin_mode = Stdio::kDevNull;
  Stdio stdout_mode = Stdio::kPipe;
  Stdio stderr_mode = Stdio::kPipe;
};

struct ExitStatus {
  // The exit code, or -1 when a signal ended the child.
  int code = -1;
  // The signal that ended the child, or 0.
  int signal = 0;

  static ExitStatus Exited(int code) { return {code, 0}; }
  static ExitStatus Signalled(int signal) { return {-1, signal}; }
  bool operator==(const ExitStatus&) const = default;
};
std::ostream& operator<<(std::ostream& out, const ExitStatus& status);

// A TCP socket of the child in the listening state.
struct ListeningSocket {
  // "127.0.0.1", "::1", "0.0.0.0", ...
  std::string address;
  uint16_t port = 0;
  bool operator==(const ListeningSocket&) const = default;
};

class ChildProcess {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout{30'000};

  // Starts `program`. A failure to start is a test failure and answers null.
  static std::unique_ptr<ChildProcess> Start(const std::filesystem::path& program, ProcessOptions options);

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }

  // The next line of the child's standard output or error, without its
  // newline (a last line without one counts). Nothing at the end of the
  // output, or (with a test failure) after `timeout`.
  std::optional<std::string> ReadStdoutLine(std::chrono::milliseconds timeout = kDefaultTimeout);
  std::optional<std::string> ReadStderrLine(std::chrono::milliseconds timeout = kDefaultTimeout);
  // Reads standard output or error line by line until a line satisfies
  // `match`; that line. Lines passed over stay in Stdout() / Stderr().
  std::optional<std::string> WaitForStdoutLine(const std::function<bool(std::string_view)>& match,
                                               std::chrono::milliseconds timeout = kDefaultTimeout);
  std::optional<std::string> WaitForStderrLine(const std::function<bool(std::string_view)>& match,
                                               std::chrono::milliseconds timeout = kDefaultTimeout);

  // Writes to the child's standard input (kPipe), then optionally closes it.
  bool WriteStdin(std::string_view bytes);
  void CloseStdin();

  // Sends `signal` to the child while it runs; false once it has ended.
  bool Signal(int signal);

  // Waits for the child to end and for its output to be read to the end.
  // After `timeout` the child is killed and nothing is answered (a test
  // failure).
  std::optional<ExitStatus> Wait(std::chrono::milliseconds timeout = kDefaultTimeout);

  // Everything the child wrote so far (the whole output once Wait returned).
  std::string Stdout() const;
  std::string Stderr() const;

  // The child's listening TCP sockets, from /proc/PID/fd and
  // /proc/PID/net/tcp and tcp6.
  std::vector<ListeningSocket> ListeningSockets() const;

 private:
  // One output pipe: a thread reads it to the end into `data`.
  struct Output {
    mutable std::mutex mu;
    std::condition_variable cv;
    std::string data;
    size_t line_start = 0;
    bool done = false;
    std::thread reader;
  };

  ChildProcess() = default;
  void StartReader(Output& output, int fd);
  std::optional<std::string> ReadLine(Output& output, std::chrono::milliseconds timeout, const char* name);
  std::optional<std::string> WaitForLine(Output& output,
                                         const std::function<bool(std::string_view)>& match,
                                         std::chrono::milliseconds timeout, const char* name);
  bool WaitOutputDone(Output& output, std::chrono::steady_clock::time_point deadline);
  void KillAndReap();

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  Output stdout_;
  Output stderr_;

  // The reaper thread's result.
  mutable std::mutex exit_mu_;
  std::condition_variable exit_cv_;
  std::optional<ExitStatus> exit_;
  std::thread reaper_;
};

// Reads the server's output until it says it listens on `transport`
// ("... address=HOST:PORT transport=http"); that port, or 0 with a test
// failure that shows what the server wrote.
uint16_t AwaitListening(ChildProcess& server, std::string_view transport = "http",
                        std::chrono::milliseconds timeout = ChildProcess::kDefaultTimeout);

// The port of a "... address=HOST:PORT transport=..." line.
uint16_t ListeningPortOf(std::string_view line);

// The standard output and error of a shell command (curl, sqlite3, ...).
std::string ShellOutput(const std::string& command);

// Starts `program`, waits for it and answers its status with its whole
// output; nothing (a test failure) when it could not start or hung.
struct ProcessOutcome {
  ExitStatus status;
  std::string out;
  std::string err;
};
std::optional<ProcessOutcome> RunProcess(const std::filesystem::path& program, ProcessOptions options,
                                         std::chrono::milliseconds timeout = ChildProcess::kDefaultTimeout);

}  // namespace corvane_server::testing
