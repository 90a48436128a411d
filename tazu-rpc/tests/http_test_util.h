// Helpers of the HTTP transport tests: running command-line tools on bytes.
#pragma once

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <span>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>

#include "tazu_rpc/external/external.h"
#include "tazu_rpc/hooks/dispatch_hook.h"

namespace tazu_rpc::http::testing {

// A file in the temp directory removed with the object.
class TempFile {
 public:
  explicit TempFile(std::span<const uint8_t> bytes = {}) {
    char name[] = "/tmp/tazu-http-XXXXXX";
    const int fd = ::mkstemp(name);
    EXPECT_GE(fd, 0);
    ::close(fd);
    path_ = name;
    std::ofstream(path_, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Runs `command` through the shell and answers its standard output; the
// exit status goes to `status`. A missing tool fails the calling test.
inline std::vector<uint8_t> RunTool(const std::string& command, int* status = nullptr) {
  std::vector<uint8_t> out;
  FILE* pipe = ::popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr) << command;
  if (!pipe) return out;
  uint8_t buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
    out.insert(out.end(), buffer, buffer + n);
  const int rc = ::pclose(pipe);
  if (status) {
    *status = rc;
  } else {
    EXPECT_EQ(rc, 0) << command;
  }
  return out;
}

// The output of `tool` (a shell command reading standard input) on `input`.
inline std::vector<uint8_t> Filter(const std::string& tool, std::span<const uint8_t> input) {
  TempFile file(input);
  return RunTool(tool + " < " + file.path());
}

// The output of `tool` given the path of a file holding `input` (so that
// tools such as zstd know the input's size and record it in their frame).
inline std::vector<uint8_t> FilterFile(const std::string& tool, std::span<const uint8_t> input) {
  TempFile file(input);
  return RunTool(tool + " " + file.path());
}

// Sends `payload` on a new connection with python3, keeps reading until the
// server closes it or `wait` seconds pass, and answers everything received
// and whether the server closed it.
struct RawReply {
  std::string bytes;
  bool closed = false;
};

inline RawReply Raw(uint16_t port, const std::string& payload, double wait = 5, double pause = 0) {
  testing::TempFile file(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
  const std::string script =
      "import socket,sys,time\n"
      "data=open(sys.argv[1],'rb').read()\n"
      "try:\n"
      "  s=socket.create_connection(('127.0.0.1'," +
      std::to_string(port) +
      "))\n"
      "except OSError:\n"
      "  sys.stdout.buffer.write(b'C')\n"
      "  sys.exit(0)\n"
      "s.sendall(data)\n"
      "time.sleep(" +
      std::to_string(pause) +
      ")\n"
      "s.settimeout(" +
      std::to_string(wait) +
      ")\n"
      "out=b''\n"
      "closed=False\n"
      "try:\n"
      "  while True:\n"
      "    b=s.recv(65536)\n"
      "    if not b:\n"
      "      closed=True\n"
      "      break\n"
      "    out+=b\n"
      "except socket.timeout:\n"
      "  pass\n"
      "except ConnectionResetError:\n"
      "  closed=True\n"
      "sys.stdout.buffer.write((b'C' if closed else b'O')+out)\n";
  testing::TempFile code(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(script.data()), script.size()));
  std::vector<uint8_t> out = RunTool("/usr/bin/python3 " + code.path() + " " + file.path());
  RawReply reply;
  if (out.empty()) return reply;
  reply.closed = out[0] == 'C';
  reply.bytes.assign(out.begin() + 1, out.end());
  return reply;
}

// Sends `first` on a new connection, waits until the server answers
// something (or closes), then sends `second` and reads on as Raw does: a
// client that goes on writing its request after the server has answered.
inline RawReply RawAfterAnswer(uint16_t port, const std::string& first, const std::string& second,
                               double wait = 5) {
  testing::TempFile one(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(first.data()), first.size()));
  testing::TempFile two(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(second.data()), second.size()));
  const std::string script =
      "import socket,sys\n"
      "s=socket.create_connection(('127.0.0.1'," +
      std::to_string(port) +
      "))\n"
      "s.settimeout(" +
      std::to_string(wait) +
      ")\n"
      "s.sendall(open(sys.argv[1],'rb').read())\n"
      "out=b''\n"
      "closed=False\n"
      "try:\n"
      "  out=s.recv(65536)\n"
      "  closed=not out\n"
      "  s.sendall(open(sys.argv[2],'rb').read())\n"
      "  while not closed:\n"
      "    b=s.recv(65536)\n"
      "    closed=not b\n"
      "    out+=b\n"
      "except socket.timeout:\n"
      "  pass\n"
      "except (ConnectionResetError,BrokenPipeError):\n"
      "  closed=True\n"
      "sys.stdout.buffer.write((b'C' if closed else b'O')+out)\n";
  testing::TempFile code(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(script.data()), script.size()));
  std::vector<uint8_t> out =
      RunTool("/usr/bin/python3 " + code.path() + " " + one.path() + " " + two.path());
  RawReply reply;
  if (out.empty()) return reply;
  reply.closed = out[0] == 'C';
  reply.bytes.assign(out.begin() + 1, out.end());
  return reply;
}

// The value of the first header line of that name (in any case) in a raw
// response; empty when there is none.
inline std::string Header(const std::string& response, const std::string& name) {
  const auto lower = [](std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  };
  const std::string lowered = lower(response);
  const std::string line = "\r\n" + lower(name) + ": ";
  for (size_t at = lowered.find(line); at != std::string::npos; at = lowered.find(line, at + 1)) {
    const size_t begin = at + line.size();
    const size_t end = response.find('\r', begin);
    if (end != std::string::npos && response.compare(end, 2, "\r\n") == 0)
      return response.substr(begin, end - begin);
  }
  return "";
}

inline std::string Body(const std::string& response) {
  const size_t end = response.find("\r\n\r\n");
  return end == std::string::npos ? "" : response.substr(end + 4);
}

inline int Status(const std::string& response) {
  if (response.size() < 12) return 0;
  return std::stoi(response.substr(9, 3));
}

inline std::vector<uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

// A dispatch hook that records every start and end and, when asked to,
// defers one closure per call that records the byte count it receives.
class RecordingHook final : public hooks::DispatchHook {
 public:
  struct Call {
    hooks::DispatchInfo info;
    bool ended = false;
    std::optional<RpcError> error;
    hooks::CallStatistics statistics;
  };

  explicit RecordingHook(bool defer = false) : defer_(defer) {}

  uint64_t on_dispatch_start(const hooks::DispatchInfo& info) override {
    std::lock_guard lock(mu_);
    const uint64_t token = next_++;
    calls_[token] = Call{Recorded(info), false, std::nullopt, {}};
    if (defer_ && info.deferral) {
      hooks::AccessSink sink = *info.deferral;
      sink.defer([this](std::optional<uint64_t> bytes) {
        std::lock_guard lock(mu_);
        flushed_.push_back(bytes);
      });
    }
    return token;
  }
  void on_dispatch_end(uint64_t token, const hooks::DispatchInfo& info, const RpcError* error,
                       const hooks::CallStatistics& statistics) override {
    std::lock_guard lock(mu_);
    Call& call = calls_.at(token);
    EXPECT_FALSE(call.ended) << "ended twice";
    call.ended = true;
    call.info = Recorded(info);
    if (error) call.error = *error;
    call.statistics = statistics;
  }

  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    std::vector<Call> out;
    for (const auto& [token, call] : calls_) out.push_back(call);
    return out;
  }
  std::vector<std::optional<uint64_t>> flushed() const {
    std::lock_guard lock(mu_);
    return flushed_;
  }

 private:
  // The info without its sink handle, so that keeping it does not keep the
  // call's sink alive.
  static hooks::DispatchInfo Recorded(const hooks::DispatchInfo& info) {
    hooks::DispatchInfo copy = info;
    copy.deferral.reset();
    return copy;
  }

  const bool defer_;
  mutable std::mutex mu_;
  uint64_t next_ = 1;
  std::map<uint64_t, Call> calls_;
  std::vector<std::optional<uint64_t>> flushed_;
};

// Keeps uploads in memory; can be told to throw.
class MemoryStorage final : public external::ExternalStorage {
 public:
  Result<std::string> upload(std::span<const uint8_t> payload, std::optional<int32_t>) override {
    if (explode) throw std::runtime_error("storage exploded");
    std::lock_guard lock(mu);
    payloads.emplace_back(payload.begin(), payload.end());
    return "https://storage.example/o/" + std::to_string(payloads.size());
  }
  std::mutex mu;
  std::atomic<bool> explode{false};
  std::vector<std::vector<uint8_t>> payloads;
};

// An external location over `storage` that moves batches from `threshold`
// bytes. The in-memory storage answers made-up hosts; nothing resolves them.
inline external::ExternalLocationConfig MemoryLocation(std::shared_ptr<MemoryStorage> storage,
                                                       uint64_t threshold) {
  auto config = external::ExternalLocationConfig::New(std::move(storage), nullptr);
  config.externalize_threshold_bytes = threshold;
  config.url_validator = [](std::string_view) -> Result<external::VettedAddresses> {
    return external::VettedAddresses{};
  };
  return config;
}

}  // namespace tazu_rpc::http::testing
