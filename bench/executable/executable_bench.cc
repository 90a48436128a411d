// The built corvane-server as a process, in wall-clock time per run.
//
//   startup/ours       spawn `serve` (HTTP on 127.0.0.1:0) to the first 204
//                      of /healthz
//   startup/reference  spawn `check` on the same configuration to its exit:
//                      the cost of starting the binary and reading the file
//   shutdown/ours      SIGTERM to exit 0 of an idle server
//   shutdown/reference the same `check` run
//   shutdown_100_sessions/ours       SIGTERM to exit 0 of a server holding
//                                    100 idle SQLite sessions, opened over
//                                    HTTP before the clock starts
//   shutdown_100_sessions/reference  the same `check` run
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "http_load.h"
#include "open_connection_call.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Made on the first call and shared by every child process; main removes it at the end. Port 0
// lets the system choose a free port, which ListeningPort then finds, and the limit of 128
// sessions leaves room for the 100 that one benchmark opens.
const fs::path& Workdir() {
  static const fs::path dir = [] {
    // mkdtemp replaces the X characters in place, so the path has to be a writable string.
    std::string pattern = (fs::temp_directory_path() / "corvane-exec-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    // The temporary stream closes at the end of this statement, so the file is complete before a
    // child can read it.
    std::ofstream(fs::path(pattern) / "corvane.toml")
        << "[server]\nlisten = \"127.0.0.1:0\"\nmax_sessions_per_principal = 128\n"
           "[auth.static_bearer_tokens]\n\"token-0123456789\" = \"alice\"\n"
           "[targets.main]\ndriver = \"sqlite\"\n";
    return fs::path(pattern);
  }();
  return dir;
}

// Starts the server binary and returns without waiting. The caller owns the pid and has to pass it
// to Reap, or the child stays a zombie.
pid_t Spawn(const std::vector<std::string>& arguments) {
  std::vector<std::string> text = {CORVANE_SERVER_EXECUTABLE};
  text.insert(text.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // argv points into the strings of `text`, which must not change or grow from here until
  // posix_spawn returns.
  for (std::string& a : text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string no_color = "NO_COLOR=1";
  std::string driver_path = "ADBC_DRIVER_PATH=" CORVANE_SQLITE_MANIFEST_DIR;
  // This is the child's whole environment; nothing is inherited from the benchmark's own.
  char* envp[] = {no_color.data(), driver_path.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only standard output is dropped; the child's error messages still reach the benchmark's
  // stderr.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // The arguments name no configuration file, so the working directory is what leads the child to
  // corvane.toml. A relative executable path would be resolved from there as well.
  posix_spawn_file_actions_addchdir_np(&actions, Workdir().c_str());
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Retries when a signal interrupts the wait. `pid` must be a child not yet reaped, since waitpid
// would otherwise fail every time and the loop would not end. The result is the raw wait status,
// to be read with WIFEXITED and WEXITSTATUS.
int Reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {}
  return status;
}

// The port of the child's own listening socket once it has one (its
// descriptors' socket inodes matched against the namespace's table); 0
// until then.
uint16_t ListeningPort(pid_t pid) {
  const fs::path proc = "/proc/" + std::to_string(pid);
  std::vector<std::string> inodes;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(proc / "fd", error)) {
    // A descriptor can close between the listing and this read; the error code lets it be skipped
    // without an exception. For "socket:[12345]", 14 characters long, the substring takes 14 - 9 =
    // 5 characters from position 8: "12345".
    const std::string target = fs::read_symlink(entry.path(), error).string();
    if (!error && target.starts_with("socket:["))
      inodes.push_back(target.substr(8, target.size() - 9));
  }
  std::ifstream in(proc / "net" / "tcp");
  std::string line;
  // The first line holds the column headings.
  std::getline(in, line);
  while (std::getline(in, line)) {
    char local[64], state[8], inode[32];
    // Keeps the local address, the state and the inode, and skips the columns between. Each width
    // is one less than its buffer, leaving room for the terminator.
    if (std::sscanf(line.c_str(), "%*s %63s %*s %7s %*s %*s %*s %*s %*s %31s", local, state, inode) != 3)
      continue;
    // 0A is the listening state. The table covers the whole network namespace, so the inode check
    // keeps out other processes' listeners.
    if (std::string(state) != "0A" || std::find(inodes.begin(), inodes.end(), inode) == inodes.end())
      continue;
    const std::string address = local;
    // The port is the hexadecimal part after the colon: "0100007F:1F90" gives 0x1F90 = 8080.
    return static_cast<uint16_t>(std::stoul(address.substr(address.find(':') + 1), nullptr, 16));
  }
  return 0;
}

// Makes one attempt on a fresh connection; a refused connection or another status gives false, and
// StartServing asks again.
bool Healthy(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string request = "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buffer[64] = {0};
    // "HTTP/1.1 204" is 12 characters, so a shorter first read counts as not healthy. The zeroed
    // buffer keeps its last byte, which terminates the string.
    ok = ::recv(fd, buffer, sizeof buffer - 1, 0) > 12 &&
         std::string(buffer).starts_with("HTTP/1.1 204");
  }
  ::close(fd);
  return ok;
}

// A server up and answering; its pid and port.
pid_t StartServing(uint16_t* port_out = nullptr) {
  const pid_t pid = Spawn({"serve"});
  // Polls without a pause, because a sleep here would add to the measured startup time.
  for (;;) {
    const uint16_t port = ListeningPort(pid);
    if (port != 0 && Healthy(port)) {
      if (port_out) *port_out = port;
      return pid;
    }
  }
}

// Opens `count` sessions on one connection; false when one was refused.
bool OpenSessions(uint16_t port, size_t count) {
  static const std::string request =
      corvane_server::testing::OpenConnectionHttpRequest("main", "token-0123456789");
  corvane::bench::LoadConnection connection(port);
  for (size_t i = 0; i < count; ++i) {
    if (connection.round_trip(request) != 200) return false;
    // An RPC can fail under status 200, in which case the error shows only in this header, so both
    // are checked.
    if (connection.last_head().find("x-tazu-rpc-error") != std::string::npos) return false;
  }
  return true;
}

void BM_Startup_Ours(benchmark::State& state) {
  for (auto _ : state) {
    const auto start = Clock::now();
    const pid_t pid = StartServing();
    // The clock is read before SIGTERM is sent, so the shutdown is not counted.
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    ::kill(pid, SIGTERM);
    Reap(pid);
  }
}
BENCHMARK(BM_Startup_Ours)->Name("startup/ours")->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

// Times a whole `check` process from spawn to exit. It is registered under three names, one
// reference for each "ours" benchmark.
void CheckRun(benchmark::State& state) {
  for (auto _ : state) {
    const auto start = Clock::now();
    const int status = Reap(Spawn({"check"}));
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("check failed");
  }
}
BENCHMARK(CheckRun)->Name("startup/reference")->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_Shutdown_Ours(benchmark::State& state) {
  for (auto _ : state) {
    const pid_t pid = StartServing();
    // The server has already answered /healthz, so its startup stays outside the measurement.
    const auto start = Clock::now();
    ::kill(pid, SIGTERM);
    const int status = Reap(pid);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      state.SkipWithError("shutdown did not exit 0");
  }
}
BENCHMARK(BM_Shutdown_Ours)->Name("shutdown/ours")->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(CheckRun)->Name("shutdown/reference")->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_ShutdownWithSessions_Ours(benchmark::State& state) {
  for (auto _ : state) {
    uint16_t port = 0;
    const pid_t pid = StartServing(&port);
    // A refused session ends the benchmark, but the server is still killed and reaped first so
    // that no process is left behind.
    if (!OpenSessions(port, 100)) {
      ::kill(pid, SIGKILL);
      Reap(pid);
      state.SkipWithError("a session was refused");
      break;
    }
    // Starting the clock here leaves out opening the sessions.
    const auto start = Clock::now();
    ::kill(pid, SIGTERM);
    const int status = Reap(pid);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      state.SkipWithError("shutdown did not exit 0");
  }
}
BENCHMARK(BM_ShutdownWithSessions_Ours)
    ->Name("shutdown_100_sessions/ours")
    ->UseManualTime()
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(CheckRun)->Name("shutdown_100_sessions/reference")->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  const int status = corvane::bench::RunWithRatios(argc, argv);
  // Runs after the benchmarks, since children start in this directory; the status was saved
  // before, so the clean-up does not alter the exit code.
  fs::remove_all(Workdir());
  return status;
}
