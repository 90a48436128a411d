// A python3 stdlib stub (an object store, a key-set server, a trace
// collector) as a child process for a test or benchmark.
//
// The stub runs on Debian's own interpreter, /usr/bin/python3: it needs
// nothing beyond the standard library, and the first python3 on PATH may be
// another installation. It binds 127.0.0.1 port 0 and prints the port as its
// first line. Its standard input is a pipe the launcher holds: a stub that
// watches it ends when the launcher goes, so it never outlives its test; the
// launcher also sends SIGTERM and waits for it. A stub that does not start
// has port 0 (the reason goes to standard error), and every request to it
// then fails.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace test_support {

class PythonStub {
 public:
  // Runs `script` with `arguments`; a relative script is found from the
  // working directory (tests run in the source tree).
  PythonStub(std::string script, std::vector<std::string> arguments) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) {
      std::perror("python stub: pipe");
      return;
    }
    if (::pipe2(out, O_CLOEXEC) != 0) {
      std::perror("python stub: pipe");
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    std::vector<std::string> args = {"/usr/bin/python3", std::move(script)};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    if (pid_ < 0) {
      std::perror("python stub: fork");
      ::close(out[0]);
      return;
    }
    // The port line; the read ends at once if the stub died first.
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    port_ = std::atoi(line.c_str());
    if (port_ <= 0) {
      port_ = 0;
      std::fprintf(stderr, "python stub %s did not start (is /usr/bin/python3 there?)\n",
                   args[1].c_str());
    }
  }
  ~PythonStub() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  PythonStub(const PythonStub&) = delete;
  PythonStub& operator=(const PythonStub&) = delete;

  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

}  // namespace test_support
