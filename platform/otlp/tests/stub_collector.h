// Starts the python stub collector as a child process for a test and stops
// it when the test ends.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "test_support/temp_dir.h"

extern char** environ;

namespace otlp::testing {

class StubCollector {
 public:
  StubCollector() {
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    const std::string script = std::string(CORVANE_OTLP_TEST_DIR) + "/stub_collector.py";
    // Debian's own interpreter: the stub needs nothing beyond its stdlib,
    // and the first python3 on PATH may be another installation.
    char* argv[] = {const_cast<char*>("/usr/bin/python3"), const_cast<char*>(script.c_str()),
                    const_cast<char*>(dir_.c_str()), nullptr};
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    // The port line; read() returns 0 if the stub died first.
    std::string line;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    close(fds[0]);
    port_ = std::atoi(line.c_str());
  }

  ~StubCollector() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status;
      waitpid(pid_, &status, 0);
    }
  }

  int port() const { return port_; }
  std::string url(const std::string& path = "/v1/traces") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  void AnswerWith(int status) { std::ofstream(dir_ + "/status") << status; }

  // The n-th request's saved body or metadata (from 1), if it arrived.
  std::optional<std::string> Body(int n) const { return Read(n, ".body"); }
  std::optional<std::string> Metadata(int n) const { return Read(n, ".json"); }

 private:
  std::optional<std::string> Read(int n, const char* suffix) const {
    std::ifstream in(dir_ + "/request-" + std::to_string(n) + suffix, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }

  test_support::TempDir temp_{"otlp-collector"};
  const std::string dir_ = temp_.path().string();
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace otlp::testing
