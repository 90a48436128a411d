#include "process_driver.h"

#include <charconv>
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <ostream>
#include <set>
#include <sstream>

namespace corvane_server::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Variables a sanitized child needs to report as the test process does.
constexpr const char* kSanitizerVariables[] = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"};

struct Pipe {
  int read = -1;
  int write = -1;
  bool Open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read = fds[0];
    write = fds[1];
    return true;
  }
  static void Close(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ~Pipe() {
    Close(read);
    Close(write);
  }
};

// Sets up descriptor `fd` of the child; `pipe` is the pipe it uses, if any.
// `child_reads` tells which end belongs to the child.
bool PlanDescriptor(posix_spawn_file_actions_t& actions, int fd, Stdio mode, Pipe& pipe,
                    bool child_reads) {
  switch (mode) {
    case Stdio::kDevNull:
      return posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0) == 0;
    case Stdio::kClosed: return posix_spawn_file_actions_addclose(&actions, fd) == 0;
    case Stdio::kPipe:
    case Stdio::kBrokenPipe:
      if (!pipe.Open()) return false;
      if (mode == Stdio::kBrokenPipe) Pipe::Close(pipe.read);
      return posix_spawn_file_actions_adddup2(&actions, child_reads ? pipe.read : pipe.write, fd) == 0;
  }
  return false;
}

// "0100007F" -> "127.0.0.1"; 32 hex digits (four host-order words) -> IPv6.
std::string AddressText(const std::string& hex) {
  char text[INET6_ADDRSTRLEN] = {0};
  if (hex.size() == 8) {
    in_addr address{};
    address.s_addr = static_cast<uint32_t>(std::stoul(hex, nullptr, 16));
    ::inet_ntop(AF_INET, &address, text, sizeof text);
  } else if (hex.size() == 32) {
    in6_addr address{};
    for (int word = 0; word < 4; ++word) {
      const uint32_t value = static_cast<uint32_t>(std::stoul(hex.substr(word * 8, 8), nullptr, 16));
      std::memcpy(&address.s6_addr[word * 4], &value, 4);
    }
    ::inet_ntop(AF_INET6, &address, text, sizeof text);
  }
  return text;
}

}  // namespace

fs::path ServerExecutable() { return CORVANE_SERVER_EXECUTABLE; }

std::ostream& operator<<(std::ostream& out, const ExitStatus& status) {
  if (status.signal != 0) return out << "signal " << status.signal;
  return out << "exit " << status.code;
}

std::unique_ptr<ChildProcess> ChildProcess::Start(const fs::path& program, ProcessOptions options) {
  std::unique_ptr<ChildProcess> child(new ChildProcess());
  std::vector<std::string> argv_text = {program.string()};
  argv_text.insert(argv_text.end(), options.arguments.begin(), options.arguments.end());
  std::map<std::string, std::string> environment = options.environment;
  for (const char* name : kSanitizerVariables) {
    if (const char* value = std::getenv(name); value != nullptr)
      environment.try_emplace(name, value);
  }
  std::vector<std::string> env_text;
  for (const auto& [name, value] : environment) env_text.push_back(name + "=" + value);
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  Pipe in, out, err;
  bool planned = PlanDescriptor(actions, 0, options.stdin_mode, in, true) &&
                 PlanDescriptor(actions, 1, options.stdout_mode, out, false) &&
                 PlanDescriptor(actions, 2, options.stderr_mode, err, false) &&
                 posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0;
  if (planned && !options.working_directory.empty()) {
    planned = posix_spawn_file_actions_addchdir_np(&actions, options.working_directory.c_str()) == 0;
  }
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  for (int signal : {SIGINT, SIGTERM, SIGPIPE}) sigaddset(&defaults, signal);
  planned = planned && posix_spawnattr_setsigmask(&attributes, &empty) == 0 &&
            posix_spawnattr_setsigdefault(&attributes, &defaults) == 0 &&
            posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
  int spawned =
      planned ? posix_spawn(&child->pid_, argv[0], &actions, &attributes, argv.data(), envp.data())
              : EINVAL;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) {
    ADD_FAILURE() << "could not start " << program << ": " << std::strerror(spawned);
    return nullptr;
  }

  // The child's ends close here; ours stay.
  if (options.stdin_mode == Stdio::kPipe) std::swap(child->stdin_fd_, in.write);
  if (options.stdout_mode == Stdio::kPipe) {
    child->StartReader(child->stdout_, out.read);
    out.read = -1;
  } else {
    child->stdout_.done = true;
  }
  if (options.stderr_mode == Stdio::kPipe) {
    child->StartReader(child->stderr_, err.read);
    err.read = -1;
  } else {
    child->stderr_.done = true;
  }
  ChildProcess* self = child.get();
  child->reaper_ = std::thread([self] {
    int status = 0;
    pid_t got;
    do {
      got = ::waitpid(self->pid_, &status, 0);
    } while (got < 0 && errno == EINTR);
    std::lock_guard<std::mutex> lock(self->exit_mu_);
    if (got < 0) {
      self->exit_ = ExitStatus::Exited(-1);
    } else if (WIFSIGNALED(status)) {
      self->exit_ = ExitStatus::Signalled(WTERMSIG(status));
    } else {
      self->exit_ = ExitStatus::Exited(WEXITSTATUS(status));
    }
    self->exit_cv_.notify_all();
  });
  return child;
}

void ChildProcess::StartReader(Output& output, int fd) {
  output.reader = std::thread([&output, fd] {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard<std::mutex> lock(output.mu);
      if (n <= 0) {
        output.done = true;
        output.cv.notify_all();
        break;
      }
      output.data.append(buffer, static_cast<size_t>(n));
      output.cv.notify_all();
    }
    ::close(fd);
  });
}

ChildProcess::~ChildProcess() {
  KillAndReap();
  CloseStdin();
  for (Output* output : {&stdout_, &stderr_}) {
    if (output->reader.joinable()) output->reader.join();
  }
}

void ChildProcess::KillAndReap() {
  if (!reaper_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(exit_mu_);
    if (!exit_) ::kill(pid_, SIGKILL);
  }
  reaper_.join();
}

std::optional<std::string> ChildProcess::ReadLine(Output& output, std::chrono::milliseconds timeout,
                                                  const char* name) {
  std::unique_lock<std::mutex> lock(output.mu);
  size_t newline = std::string::npos;
  const bool ready = output.cv.wait_for(lock, timeout, [&] {
    newline = output.data.find('\n', output.line_start);
    return newline != std::string::npos || output.done;
  });
  if (!ready) {
    ADD_FAILURE() << "no line on " << name << " within " << timeout.count() << " ms; so far:\n"
                  << output.data;
    return std::nullopt;
  }
  if (newline == std::string::npos) {
    if (output.line_start == output.data.size()) return std::nullopt;
    std::string last = output.data.substr(output.line_start);
    output.line_start = output.data.size();
    return last;
  }
  std::string line = output.data.substr(output.line_start, newline - output.line_start);
  output.line_start = newline + 1;
  return line;
}

std::optional<std::string> ChildProcess::WaitForLine(Output& output,
                                                     const std::function<bool(std::string_view)>& match,
                                                     std::chrono::milliseconds timeout,
                                                     const char* name) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    std::optional<std::string> line =
        ReadLine(output, std::max(left, std::chrono::milliseconds(0)), name);
    if (!line) return std::nullopt;
    if (match(*line)) return line;
  }
}

std::optional<std::string> ChildProcess::ReadStdoutLine(std::chrono::milliseconds timeout) {
  return ReadLine(stdout_, timeout, "stdout");
}
std::optional<std::string> ChildProcess::ReadStderrLine(std::chrono::milliseconds timeout) {
  return ReadLine(stderr_, timeout, "stderr");
}
std::optional<std::string> ChildProcess::WaitForStdoutLine(const std::function<bool(std::string_view)>& match,
                                                           std::chrono::milliseconds timeout) {
  return WaitForLine(stdout_, match, timeout, "stdout");
}
std::optional<std::string> ChildProcess::WaitForStderrLine(const std::function<bool(std::string_view)>& match,
                                                           std::chrono::milliseconds timeout) {
  return WaitForLine(stderr_, match, timeout, "stderr");
}

bool ChildProcess::WriteStdin(std::string_view bytes) {
  while (!bytes.empty() && stdin_fd_ >= 0) {
    const ssize_t n = ::write(stdin_fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return bytes.empty();
}

void ChildProcess::CloseStdin() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
}

bool ChildProcess::Signal(int signal) {
  std::lock_guard<std::mutex> lock(exit_mu_);
  // Under the lock the reaper has not yet reaped, so the pid is still ours.
  return !exit_ && ::kill(pid_, signal) == 0;
}

bool ChildProcess::WaitOutputDone(Output& output, Clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(output.mu);
  return output.cv.wait_until(lock, deadline, [&] { return output.done; });
}

std::optional<ExitStatus> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::optional<ExitStatus> status;
  {
    std::unique_lock<std::mutex> lock(exit_mu_);
    if (exit_cv_.wait_until(lock, deadline, [&] { return exit_.has_value(); })) status = exit_;
  }
  // A child that has ended may have left a descendant holding its pipes.
  const bool drained = status && WaitOutputDone(stdout_, deadline) && WaitOutputDone(stderr_, deadline);
  if (!status || !drained) {
    ADD_FAILURE() << "child " << pid_ << (status ? "'s output did not end" : " did not end")
                  << " within " << timeout.count() << " ms; stdout:\n"
                  << Stdout() << "\nstderr:\n"
                  << Stderr();
    KillAndReap();
    return std::nullopt;
  }
  return status;
}

std::string ChildProcess::Stdout() const {
  std::lock_guard<std::mutex> lock(stdout_.mu);
  return stdout_.data;
}
std::string ChildProcess::Stderr() const {
  std::lock_guard<std::mutex> lock(stderr_.mu);
  return stderr_.data;
}

std::vector<ListeningSocket> ChildProcess::ListeningSockets() const {
  const fs::path proc = fs::path("/proc") / std::to_string(pid_);
  std::set<std::string> inodes;
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(proc / "fd", error)) {
    const fs::path target = fs::read_symlink(entry.path(), error);
    const std::string text = target.string();
    if (!error && text.starts_with("socket:[") && text.ends_with("]")) {
      inodes.insert(text.substr(8, text.size() - 9));
    }
  }
  std::vector<ListeningSocket> sockets;
  // The tables are read in pieces while other sockets come and go, and a
  // socket may then be listed twice: each counts once, by its inode.
  std::set<std::string> listed;
  for (const char* table : {"tcp", "tcp6"}) {
    std::ifstream in(proc / "net" / table);
    std::string line;
    std::getline(in, line);  // the column titles
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> inode)) {
        continue;
      }
      const size_t colon = local.find(':');
      if (state != "0A" || colon == std::string::npos || !inodes.contains(inode) ||
          !listed.insert(inode).second)
        continue;
      sockets.push_back(
          ListeningSocket{AddressText(local.substr(0, colon)),
                          static_cast<uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16))});
    }
  }
  return sockets;
}

std::string ShellOutput(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) {
    ADD_FAILURE() << "could not run " << command;
    return out;
  }
  char buffer[4096];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

std::optional<ProcessOutcome> RunProcess(const fs::path& program, ProcessOptions options,
                                         std::chrono::milliseconds timeout) {
  std::unique_ptr<ChildProcess> child = ChildProcess::Start(program, std::move(options));
  if (!child) return std::nullopt;
  child->CloseStdin();
  std::optional<ExitStatus> status = child->Wait(timeout);
  if (!status) return std::nullopt;
  return ProcessOutcome{*status, child->Stdout(), child->Stderr()};
}

uint16_t ListeningPortOf(std::string_view line) {
  const size_t colon = line.rfind(':', line.find(" transport="));
  if (colon == std::string_view::npos) return 0;
  uint16_t port = 0;
  const std::string_view digits = line.substr(colon + 1);
  std::from_chars(digits.data(), digits.data() + digits.size(), port);
  return port;
}

uint16_t AwaitListening(ChildProcess& server, std::string_view transport, std::chrono::milliseconds timeout) {
  const std::string suffix = " transport=" + std::string(transport);
  const std::optional<std::string> line =
      server.WaitForStdoutLine([&](std::string_view l) { return l.ends_with(suffix); }, timeout);
  const uint16_t port = line ? ListeningPortOf(*line) : 0;
  if (port == 0) {
    ADD_FAILURE() << "the server did not say it listens on " << transport << "; it wrote:\n"
                  << server.Stdout() << server.Stderr();
  }
  return port;
}

}  // namespace corvane_server::testing
