// The built corvane-server under a small descriptor limit (so a small HTTP
// connection bound), flooded by one kind of hostile peer after another: a
// fresh health probe and a fresh authenticated query are served meanwhile,
// the server's memory stays within a few MB per held connection, and its
// descriptors come back once the peers have gone.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "driver_paths.h"
#include "child_resources.h"
#include "process_driver.h"

namespace corvane_server::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kExamples = fs::path(CORVANE_SOURCE_DIR) / "examples";
constexpr int kDescriptorLimit = 256;
// Half the descriptors: the server's HTTP connection bound.
constexpr size_t kBound = kDescriptorLimit / 2;
const std::string kToken = "flood-token-0123456789abcdefghijklmnopqrstuvwxyz";

// One group of peers of a kind: `count` connections, each sending
// `opening(port)` when it connects and then `trickle` every `every`. A peer
// that `reads` takes what the server sends; one that does not leaves it in
// a small receive buffer. A peer the server closes connects again.
struct PeerGroup {
  size_t count;
  std::function<std::string()> opening;
  std::string trickle;
  bool reads = true;
  std::chrono::milliseconds every = 1s;
};

struct PeerKind {
  const char* name;
  std::vector<PeerGroup> groups;
};

std::string Head(const std::string& method, const std::string& path, const std::string& fields) {
  return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + fields + "\r\n";
}

// The peers of the table's rows, run on one thread until stopped.
class Flood {
 public:
  Flood(uint16_t port, std::vector<PeerGroup> groups) : port_(port), groups_(std::move(groups)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~Flood() { Stop(); }

  // Ends every peer's connection.
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct Peer {
    const PeerGroup* group;
    int fd = -1;
    std::string pending;
    std::chrono::steady_clock::time_point next;
  };

  void Open(Peer& peer) {
    peer.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (!peer.group->reads) {
      const int small = 4096;
      ::setsockopt(peer.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(peer.fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    peer.pending = peer.group->opening ? peer.group->opening() : "";
    peer.next = std::chrono::steady_clock::now() + peer.group->every;
  }

  void Close(Peer& peer) {
    ::close(peer.fd);
    peer.fd = -1;
  }

  void Run() {
    std::vector<Peer> peers;
    for (const PeerGroup& group : groups_)
      for (size_t i = 0; i < group.count; ++i) peers.push_back({.group = &group});
    for (Peer& peer : peers) Open(peer);
    std::vector<pollfd> polled(peers.size());
    std::vector<char> scratch(1 << 16);
    while (!stop_) {
      const auto now = std::chrono::steady_clock::now();
      for (size_t i = 0; i < peers.size(); ++i) {
        Peer& peer = peers[i];
        if (now >= peer.next) {
          peer.pending += peer.group->trickle;
          peer.next = now + peer.group->every;
        }
        short events = POLLRDHUP | (peer.group->reads ? POLLIN : 0) | (peer.pending.empty() ? 0 : POLLOUT);
        polled[i] = {.fd = peer.fd, .events = events, .revents = 0};
      }
      ::poll(polled.data(), polled.size(), 50);
      for (size_t i = 0; i < peers.size(); ++i) {
        Peer& peer = peers[i];
        const short revents = polled[i].revents;
        bool ended = revents & (POLLERR | POLLHUP | POLLRDHUP);
        if (!ended && (revents & POLLIN)) {
          const ssize_t got = ::recv(peer.fd, scratch.data(), scratch.size(), 0);
          ended = got == 0 || (got < 0 && errno != EAGAIN);
        }
        if (!ended && (revents & POLLOUT) && !peer.pending.empty()) {
          const ssize_t sent = ::send(peer.fd, peer.pending.data(), peer.pending.size(), MSG_NOSIGNAL);
          if (sent > 0) peer.pending.erase(0, static_cast<size_t>(sent));
          ended = sent < 0 && errno != EAGAIN && errno != ENOTCONN;
        }
        if (ended) {
          Close(peer);
          Open(peer);
        }
      }
    }
    for (Peer& peer : peers) Close(peer);
  }

  const uint16_t port_;
  const std::vector<PeerGroup> groups_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The resident set, in bytes.
size_t Resident(pid_t pid) {
  const long kb = StatusKb(pid, "VmRSS");
  return kb < 0 ? 0 : static_cast<size_t>(kb) * 1024;
}

class HttpFloodProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(dir_ / "token") << kToken << "\n";
    fs::permissions(dir_ / "token", fs::perms::owner_read | fs::perms::owner_write);
    server_ = ChildProcess::Start(
        "/bin/sh",
        {.arguments = {"-c",
                       "ulimit -n " + std::to_string(kDescriptorLimit) +
                           " && exec \"$0\" serve sqlite demo.db --create --listen 127.0.0.1:0 --token-file token",
                       ServerExecutable().string()},
         .environment = {{"NO_COLOR", "1"},
                         {"ADBC_DRIVER_PATH", fs::path(SqliteDriverPath()).parent_path().string()}},
         .working_directory = dir_});
    ASSERT_NE(server_, nullptr);
    ASSERT_TRUE(server_->WaitForStdoutLine([](std::string_view l) { return l.ends_with(" transport=http"); }))
        << server_->Stderr();
    const std::vector<ListeningSocket> sockets = server_->ListeningSockets();
    ASSERT_EQ(sockets.size(), 1u);
    port_ = sockets[0].port;
  }

  void TearDown() override {
    if (!server_) return;
    EXPECT_TRUE(server_->Signal(SIGTERM));
    EXPECT_EQ(server_->Wait(), ExitStatus::Exited(0));
  }

  std::string Shell(const std::string& command) const {
    return ShellOutput("cd '" + dir_.string() + "' && (" + command + ")");
  }

  // A fresh health probe: its status line, or curl's complaint.
  std::string Probe() const {
    return Shell("curl -sS --max-time 5 -o /dev/null -w '%{http_code}' http://127.0.0.1:" +
                 std::to_string(port_) + "/healthz 2>&1");
  }

  // A fresh session and query over HTTP, as a newcomer runs it.
  std::string Query() const {
    return Shell("CORVANE_URL=http://127.0.0.1:" + std::to_string(port_) +
                 " CORVANE_TOKEN_FILE=token timeout 20 node '" + (kExamples / "first_query.mjs").string() +
                 "' 'SELECT 1 AS one' 2>&1");
  }

  test_support::TempDir temp_{"corvane-flood"};
  const fs::path dir_ = temp_.path();
  std::unique_ptr<ChildProcess> server_;
  uint16_t port_ = 0;
};

TEST_F(HttpFloodProcess, HonestClientsAreServedThroughEachKindOfFlood) {
  const std::string authorization = "Authorization: Bearer " + kToken + "\r\n";
  const PeerKind kinds[] = {
      // Bodies that a byte at a time never end, each from a client the
      // server would serve.
      {"body trickle",
       {{.count = 2 * kBound,
         .opening = [&] {
           return Head("POST", "/open_connection",
                       authorization + "Content-Type: application/vnd.apache.arrow.stream\r\n"
                                       "Content-Length: 10000000\r\n");
         },
         .trickle = "x"}}},
      // One byte of a head, and again once the server lets go.
      {"one-byte heads that reconnect", {{.count = 2 * kBound, .opening = [] { return "G"; }}}},
      // Requests pipelined far past what the server may hold, whose answers
      // are never read, beside peers that connect and send nothing.
      {"slow readers plus silent peers",
       {{.count = kBound / 2,
         .opening =
             [] {
               const std::string one = Head("GET", "/healthz", "");
               std::string pipelined;
               while (pipelined.size() < (1u << 20)) pipelined += one;
               return pipelined;
             },
         .reads = false},
        {.count = 2 * kBound}}},
  };

  for (const PeerKind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    const pid_t pid = server_->pid();
    ASSERT_EQ(Probe(), "204");
    ASSERT_EQ(Query(), "one\n1\n");
    const size_t descriptors_before = OpenDescriptors(pid);
    const size_t resident_before = Resident(pid);
    {
      Flood flood(port_, kind.groups);
      // The flood holds every place of the bound before the honest clients
      // come.
      for (auto until = std::chrono::steady_clock::now() + 30s;
           OpenDescriptors(pid) < descriptors_before + kBound - 1 && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(20ms);
      EXPECT_GE(OpenDescriptors(pid), descriptors_before + kBound - 1);
      for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(Probe(), "204");
        EXPECT_EQ(Query(), "one\n1\n");
      }
      // A held connection costs its buffers, not what its peer declares.
      EXPECT_LE(Resident(pid), resident_before + kBound * (4u << 20))
          << Resident(pid) << " resident, " << resident_before << " before";
      flood.Stop();
    }
    // Every connection of the flood ends once its peer has gone.
    for (auto until = std::chrono::steady_clock::now() + 30s;
         OpenDescriptors(pid) > descriptors_before && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(20ms);
    EXPECT_LE(OpenDescriptors(pid), descriptors_before);
  }
}

}  // namespace
}  // namespace corvane_server::testing
