// Runs a shell command for the tests: protoc as the decoding oracle and the
// python stub collector.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <string>

namespace otlp::testing {

struct CommandOutput {
  int exit_code = -1;
  std::string out;
};

// Runs `command` through /bin/sh with `input` on its standard input and
// returns what it printed on standard output.
inline CommandOutput RunCommand(const std::string& command, const std::string& input = "") {
  char path[] = "/tmp/otlp-test-input-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return {};
  (void)!write(fd, input.data(), input.size());
  close(fd);
  CommandOutput result;
  const std::string full = command + " < " + path;
  FILE* pipe = popen(full.c_str(), "r");
  if (pipe != nullptr) {
    std::array<char, 4096> buffer;
    size_t n;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
      result.out.append(buffer.data(), n);
    const int status = pclose(pipe);
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  unlink(path);
  return result;
}

inline std::string ProtocDecode(const std::string& bytes) {
  return RunCommand(std::string("protoc --proto_path=") + CORVANE_OTLP_TEST_DIR +
                        "/proto --decode=opentelemetry.proto.collector.trace.v1."
                        "ExportTraceServiceRequest trace_export.proto",
                    bytes)
      .out;
}

inline std::string ProtocDecodeRaw(const std::string& bytes) {
  return RunCommand("protoc --decode_raw", bytes).out;
}

}  // namespace otlp::testing
