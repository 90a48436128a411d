// A real haproxy (Debian's /usr/sbin/haproxy) in front of a test's backend:
// TCP mode, forwarding every connection with a PROXY v2 preamble
// (`send-proxy-v2 proxy-v2-options crc32c,unique-id`).
//
// The test owns both ends: a frontend socket it listens on at port 0 and
// hands to haproxy as `bind fd@N`, and the backend it forwards to. haproxy
// runs in the foreground (-db) from a generated configuration until the
// object is destroyed. A missing haproxy fails the test (spawned() false).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tazu_rpc/net/socket_address.h"

extern char** environ;

namespace tazu_rpc::testing {

inline constexpr const char* kHaproxy = "/usr/sbin/haproxy";

class HaproxyFront {
 public:
  HaproxyFront(int frontend_fd, const net::SocketAddress& backend) {
    dir_ = std::filesystem::temp_directory_path() /
           ("proxy_v2_haproxy_" + std::to_string(getpid()) + "_" + std::to_string(frontend_fd));
    std::filesystem::create_directories(dir_);
    const std::string config = (dir_ / "haproxy.cfg").string();
    std::ofstream(config) << "global\n"
                             "  maxconn 64\n"
                             "defaults\n"
                             "  mode tcp\n"
                             "  timeout connect 5s\n"
                             "  timeout client 30s\n"
                             "  timeout server 30s\n"
                             "frontend fe\n"
                             "  bind fd@"
                          << frontend_fd
                          << "\n"
                             "  unique-id-format %{+X}o\\ %ci:%cp_%fi:%fp_%Ts_%rt:%pid\n"
                             "  default_backend be\n"
                             "backend be\n"
                             "  server s1 "
                          << backend.ToString() << " send-proxy-v2 proxy-v2-options crc32c,unique-id\n";
    // The frontend socket must survive the exec.
    fcntl(frontend_fd, F_SETFD, 0);
    const std::string log = (dir_ / "haproxy.log").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<std::string> args = {kHaproxy, "-db", "-f", config};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    spawned_ = posix_spawn(&pid_, kHaproxy, &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    fcntl(frontend_fd, F_SETFD, FD_CLOEXEC);
  }
  ~HaproxyFront() {
    if (spawned_) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  HaproxyFront(const HaproxyFront&) = delete;
  HaproxyFront& operator=(const HaproxyFront&) = delete;

  bool spawned() const { return spawned_; }
  std::string log() const {
    std::ifstream in(dir_ / "haproxy.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  bool spawned_ = false;
};

}  // namespace tazu_rpc::testing
