// The object-store stub (s3_stub.py, on Debian's python3) as a child
// process on 127.0.0.1 port 0. It ends when its standard input closes, so
// it never outlives the test (or benchmark) that started it. A stub that
// does not start has port 0 and its message on standard error; every
// request to it then fails.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace tazu_rpc_s3::testing {

inline constexpr char kAccessKey[] = "AKIDSTUB";
inline constexpr char kSecret[] = "stub/secret+key";
inline constexpr char kRegion[] = "auto";

class S3Stub {
 public:
  // Extra arguments: a certificate and key file for TLS. `script` is
  // relative to the working directory (tests run in the source tree).
  explicit S3Stub(std::vector<std::string> tls = {}, std::string script = "tazu-rpc-s3/tests/s3_stub.py") {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) {
      std::fprintf(stderr, "S3 stub: pipe failed\n");
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      std::vector<std::string> args = {"/usr/bin/python3", script, kAccessKey, kSecret, kRegion};
      args.insert(args.end(), tls.begin(), tls.end());
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    FILE* port_line = ::fdopen(out[0], "r");
    char line[32] = {0};
    if (port_line == nullptr || std::fgets(line, sizeof line, port_line) == nullptr) {
      std::fprintf(stderr, "S3 stub: it did not start (is /usr/bin/python3 there?)\n");
    } else {
      port_ = std::stoi(line);
    }
    if (port_line != nullptr) std::fclose(port_line);
  }
  ~S3Stub() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  S3Stub(const S3Stub&) = delete;
  S3Stub& operator=(const S3Stub&) = delete;

  int port() const { return port_; }
  std::string base(std::string_view scheme = "http", std::string_view host = "127.0.0.1") const {
    return std::string(scheme) + "://" + std::string(host) + ":" + std::to_string(port_);
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

}  // namespace tazu_rpc_s3::testing
