// The built corvane-server under a small descriptor limit against anonymous
// peers that make it answer: heads declaring bodies of 60 MB with no
// credential, and preflights whose requested headers would be echoed at any
// length. Honest clients stay served, memory stays small, descriptors come
// back and the process still ends on SIGTERM.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "child_resources.h"
#include "process_driver.h"
#include "test_support/temp_dir.h"

namespace corvane_server::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kDescriptorLimit = 256;

// A blocking client socket whose reads and writes give up after `wait`.
int Connect(uint16_t port, std::chrono::seconds wait) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  timeval limit{static_cast<time_t>(wait.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  return fd;
}

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

// Reads until the server closes or `fd`'s read time-out passes.
std::string ReadAll(int fd) {
  std::string out;
  char scratch[65536];
  ssize_t got;
  while ((got = ::recv(fd, scratch, sizeof scratch, 0)) > 0) out.append(scratch, static_cast<size_t>(got));
  return out;
}

// One request on a fresh connection whose every read must come within 5 s.
std::string Fresh(uint16_t port, const std::string& request) {
  const int fd = Connect(port, 5s);
  if (fd < 0) return "";
  std::string answer = SendAll(fd, request) ? ReadAll(fd) : "";
  ::close(fd);
  return answer;
}

class UnauthenticatedPeers : public ::testing::Test {
 protected:
  std::unique_ptr<ChildProcess> Start() {
    std::ofstream(dir_ / "corvane.toml")
        << "[server]\nlisten = \"127.0.0.1:0\"\ncors_origins = \"https://app.test\"\n"
           "[auth.static_bearer_tokens]\n\"token-0123456789\" = \"alice\"\n"
           "[targets.main]\ndriver = \"sqlite\"\n";
    return ChildProcess::Start(
        "/bin/sh",
        {.arguments = {"-c", "ulimit -n " + std::to_string(kDescriptorLimit) + " && exec \"$0\" serve",
                       ServerExecutable().string()},
         .environment = {{"NO_COLOR", "1"}},
         .working_directory = dir_});
  }

  uint16_t Listening(ChildProcess& child) {
    if (!child.WaitForStdoutLine([](std::string_view l) { return l.find("Corvane listening") != l.npos; }))
      return 0;
    const std::vector<ListeningSocket> sockets = child.ListeningSockets();
    return sockets.size() == 1 ? sockets[0].port : 0;
  }

  test_support::TempDir temp_{"corvane-unauthenticated"};
  const fs::path dir_ = temp_.path();
};

TEST_F(UnauthenticatedPeers, TheyAreAnsweredWithoutHoldingTheServer) {
  auto child = Start();
  ASSERT_NE(child, nullptr);
  const uint16_t port = Listening(*child);
  ASSERT_NE(port, 0) << child->Stdout() << child->Stderr();
  const pid_t pid = child->pid();
  const std::string healthz = "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_TRUE(Fresh(port, healthz).starts_with("HTTP/1.1 204 "));
  const size_t descriptors = RestingDescriptors(pid);
  // The peak from here on: "5" resets the high-water mark to the current RSS.
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
  const long rss_before = StatusKb(pid, "VmRSS");
  ASSERT_GT(rss_before, 0);

  // Peers that declare 60 MB each and then push it as fast as they can; the
  // server answers each from the head and never holds the body.
  constexpr int kPeers = 12;
  const std::string head =
      "POST /open_connection HTTP/1.1\r\nHost: x\r\nContent-Type: application/vnd.apache.arrow.stream\r\n"
      "Content-Length: 60000000\r\n\r\n";
  std::atomic<int> answered_401{0};
  std::latch headed(kPeers);
  std::vector<std::thread> peers;
  for (int i = 0; i < kPeers; ++i) {
    peers.emplace_back([&] {
      const int fd = Connect(port, 10s);
      if (fd < 0 || !SendAll(fd, head)) {
        headed.count_down();
        if (fd >= 0) ::close(fd);
        return;
      }
      // The answer comes before any body byte is sent.
      char status[12];
      if (::recv(fd, status, sizeof status, MSG_WAITALL) == sizeof status &&
          std::string_view(status, sizeof status) == "HTTP/1.1 401")
        answered_401++;
      headed.count_down();
      const std::string piece(1 << 16, 'b');
      for (size_t sent = 0; sent < 60'000'000 && SendAll(fd, piece); sent += piece.size()) {}
      ::close(fd);
    });
  }
  headed.wait();
  // Meanwhile, preflights asking for 70,000 bytes of headers to be echoed.
  const std::string preflight = "OPTIONS /open_connection HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                "Origin: https://app.test\r\nAccess-Control-Request-Headers: " +
                                std::string(70'000, 'a') + "\r\n\r\n";
  // The answer's request id is random hex and may hold a few a's; an echo
  // of the requested headers would hold thousands.
  const std::string echoed(64, 'a');
  for (int i = 0; i < 70; ++i) {
    const std::string answer = Fresh(port, preflight);
    const bool fixed_list = answer.starts_with("HTTP/1.1 204 ") && answer.find(echoed) == std::string::npos;
    EXPECT_TRUE(fixed_list) << i << ": " << answer.substr(0, 1200);
    if (!fixed_list) break;  // the peers are still joined below
  }
  EXPECT_TRUE(Fresh(port, healthz).starts_with("HTTP/1.1 204 "));
  for (std::thread& peer : peers) peer.join();
  EXPECT_EQ(answered_401.load(), kPeers);

  // Far from the 720 MB the peers declared together, which a server reading
  // their bodies would hold (the sanitizers' quarantine of freed memory, up
  // to a few hundred MB under load, counts here too).
  const long peak_growth_kb = StatusKb(pid, "VmHWM") - rss_before;
  EXPECT_LT(peak_growth_kb, 320 * 1024) << "peak RSS grew by " << peak_growth_kb << " kB";
  // Every connection is let go.
  EXPECT_LE(SettledDescriptors(pid, descriptors, 20s), descriptors);
  EXPECT_TRUE(Fresh(port, healthz).starts_with("HTTP/1.1 204 "));

  EXPECT_TRUE(child->Signal(SIGTERM));
  EXPECT_EQ(child->Wait(), ExitStatus::Exited(0));
  EXPECT_EQ(child->Stdout().find("runtime task threw"), std::string::npos) << child->Stdout();
}

}  // namespace
}  // namespace corvane_server::testing
