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
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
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
#include "flood_peers.h"
#include "service_test_support.h"

namespace corvane_server::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tazu_rpc::http::testing::Flood;
using tazu_rpc::http::testing::PeerGroup;

const fs::path kExamples = fs::path(CORVANE_SOURCE_DIR) / "examples";
constexpr int kDescriptorLimit = 256;
// Half the descriptors: the server's HTTP connection bound.
constexpr size_t kBound = kDescriptorLimit / 2;
const std::string kToken = "flood-token-0123456789abcdefghijklmnopqrstuvwxyz";

struct PeerKind {
  const char* name;
  std::vector<PeerGroup> groups;
};

// Peers from `addresses` addresses that drip their heads at 10 KB/s.
PeerGroup DrippedHeads(uint8_t addresses) {
  return {.count = 2 * kBound,
          .opening = [] { return "POST /open_connection HTTP/1.1\r\nHost: 127.0.0.1\r\n"; },
          .trickle = "X-Drip: " + std::string(2000, 'd') + "\r\n",
          .every = std::chrono::milliseconds(200),
          .addresses = addresses};
}

std::string Head(const std::string& method, const std::string& path, const std::string& fields) {
  return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + fields + "\r\n";
}

// The Arrow IPC body of a call of the gateway's `method`.
std::string CallBody(const std::string& method, const arrow::RecordBatchPtr& params) {
  tazu_rpc::wire::VectorSink sink;
  auto writer = tazu_rpc::wire::IpcStreamWriter::Open(sink, params->schema());
  EXPECT_TRUE(writer.has_value());
  if (!writer) return "";
  EXPECT_TRUE((*writer)->WriteBatch(*params, service::testing::CallMetadata(method)).has_value());
  EXPECT_TRUE((*writer)->Finish().has_value());
  return std::string(sink.bytes().begin(), sink.bytes().end());
}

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
    ASSERT_NE(port_ = AwaitListening(*server_), 0);
  }

  void TearDown() override {
    if (!server_) return;
    EXPECT_TRUE(server_->Signal(SIGTERM));
    EXPECT_EQ(server_->Wait(), ExitStatus::Exited(0));
  }

  std::string Shell(const std::string& command) const {
    return ShellOutput("cd '" + dir_.string() + "' && (" + command + ")");
  }

  // A fresh health probe (from `from`, a loopback address, when given): its
  // status line, or curl's complaint.
  std::string Probe(const std::string& from = "") const {
    return Shell("curl -sS --max-time 5 -o /dev/null -w '%{http_code}' " +
                 (from.empty() ? "" : "--interface " + from + " ") +
                 "http://127.0.0.1:" + std::to_string(port_) + "/healthz 2>&1");
  }

  // A fresh session and query over HTTP, as a newcomer runs it. Its few
  // connections each wait their turn behind a flood (a stall threshold or
  // two at the bound), on a loaded machine several times that.
  std::string Query() const {
    return Shell("CORVANE_URL=http://127.0.0.1:" + std::to_string(port_) +
                 " CORVANE_TOKEN_FILE=token timeout 60 node '" + (kExamples / "first_query.mjs").string() +
                 "' 'SELECT 1 AS one' 2>&1");
  }

  // Waits for the flood of `groups` to hold the places it surely holds (the
  // descriptors of the process before it, `before`, and one per place):
  // every place of the bound, but for silent peers, which the listener
  // holds back while they send nothing and which, once handed out, give
  // way at once to the silent ones waiting behind them, each holding a
  // place for moments only.
  void WaitFull(size_t before, const std::vector<PeerGroup>& groups) const {
    size_t sending = 0;
    for (const PeerGroup& group : groups) {
      if (group.opening) sending += group.count;
    }
    const size_t held = before + std::min(sending, kBound - 1);
    for (auto until = std::chrono::steady_clock::now() + 30s;
         OpenDescriptors(server_->pid()) < held && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(20ms);
    EXPECT_GE(OpenDescriptors(server_->pid()), held);
  }

  // A blocking connection whose every read and write gives up after 20 s.
  int Connect() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return -1;
    }
    timeval limit{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    return fd;
  }

  // One answer on `fd`: its status (0 when the connection ended first),
  // and its body into `body` when given.
  static int ReadAnswer(int fd, std::string* body = nullptr) {
    std::string answer;
    char scratch[4096];
    while (true) {
      const size_t head = answer.find("\r\n\r\n");
      if (head != std::string::npos) {
        std::string lower = answer.substr(0, head);
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        const size_t field = lower.find("\r\ncontent-length: ");
        const size_t length = field < head ? std::stoul(answer.substr(field + 18)) : 0;
        if (answer.size() >= head + 4 + length) {
          if (body != nullptr) *body = answer.substr(head + 4, length);
          break;
        }
      }
      const ssize_t got = ::recv(fd, scratch, sizeof scratch, 0);
      if (got <= 0) return 0;
      answer.append(scratch, static_cast<size_t>(got));
    }
    return answer.starts_with("HTTP/1.1 ") ? std::stoi(answer.substr(9, 3)) : 0;
  }

  // An authenticated POST of `size` bytes on `fd`, its body sent at about
  // 200 KB/s as a client on a slow link sends it: the answer's status.
  int Upload(int fd, size_t size) const {
    std::string head = Head("POST", "/open_connection",
                            "Authorization: Bearer " + kToken +
                                "\r\nContent-Type: application/vnd.apache.arrow.stream\r\nContent-Length: " +
                                std::to_string(size) + "\r\n");
    if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) return 0;
    const std::string piece(10'000, 'u');
    for (size_t sent = 0; sent < size; sent += piece.size()) {
      const size_t n = std::min(piece.size(), size - sent);
      if (::send(fd, piece.data(), n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) return 0;
      std::this_thread::sleep_for(50ms);
    }
    return ReadAnswer(fd);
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
         .opening =
             [&] {
               return Head("POST", "/open_connection",
                           authorization +
                               "Content-Type: application/vnd.apache.arrow.stream\r\n"
                               "Content-Length: 10000000\r\n");
             },
         .trickle = "x"}}},
      // One byte of a head, and again once the server lets go.
      {"one-byte heads that reconnect", {{.count = 2 * kBound, .opening = [] { return "G"; }}}},
      // Heads dripped well above the progress floor, from more addresses
      // than the bound holds shares: none ends in time, and each peer
      // comes again once let go.
      {"heads dripped from five addresses", {DrippedHeads(5)}},
      {"heads dripped from eight addresses", {DrippedHeads(8)}},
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
    const size_t descriptors_before = RestingDescriptors(pid);
    const size_t resident_before = Resident(pid);
    {
      Flood flood(port_, kind.groups);
      // The flood holds its places before the honest clients come.
      WaitFull(descriptors_before, kind.groups);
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
    // Every connection of the flood ends once its peer has gone. What is
    // left, when something is: the server's descriptors and its port's
    // sockets.
    EXPECT_LE(SettledDescriptors(pid, descriptors_before, 30s), descriptors_before)
        << ShellOutput("ls -l /proc/" + std::to_string(pid) + "/fd; ss -tan '( sport = :" +
                       std::to_string(port_) + " )'");
  }
}

// A request whose body arrives at a steady, honest pace never gives its
// place to peers that connect and send nothing, or trickle, however many
// and however young they are; nor does a keep-alive client's next request.
TEST_F(HttpFloodProcess, HonestUploadsCompleteThroughFloods) {
  const std::string authorization = "Authorization: Bearer " + kToken + "\r\n";
  constexpr size_t kUpload = 400'000;
  // What the server answers such a body without a flood.
  const int fd = Connect();
  ASSERT_GE(fd, 0);
  const int expected = Upload(fd, kUpload);
  ::close(fd);
  ASSERT_NE(expected, 0);
  const PeerKind kinds[] = {
      {"silent peers that reconnect", {{.count = 300}}},
      {"body trickle",
       {{.count = 2 * kBound,
         .opening = [&] {
           return Head("POST", "/open_connection",
                       authorization + "Content-Type: application/vnd.apache.arrow.stream\r\n"
                                       "Content-Length: 10000000\r\n");
         },
         .trickle = "x"}}},
      {"one-byte heads that reconnect", {{.count = 2 * kBound, .opening = [] { return "G"; }}}},
  };
  const size_t descriptors_before = RestingDescriptors(server_->pid());
  for (const PeerKind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    // The last flood's connections have ended.
    EXPECT_LE(SettledDescriptors(server_->pid(), descriptors_before, 30s), descriptors_before);
    Flood flood(port_, kind.groups);
    WaitFull(descriptors_before, kind.groups);
    const int fresh = Connect();
    ASSERT_GE(fresh, 0);
    EXPECT_EQ(Upload(fresh, kUpload), expected);
    ::close(fresh);
    // A keep-alive client, answered once, a moment idle, then uploading.
    const int kept = Connect();
    ASSERT_GE(kept, 0);
    const std::string probe = Head("GET", "/healthz", "");
    ASSERT_EQ(::send(kept, probe.data(), probe.size(), MSG_NOSIGNAL), static_cast<ssize_t>(probe.size()));
    EXPECT_EQ(ReadAnswer(kept), 204);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(Upload(kept, kUpload), expected);
    ::close(kept);
  }
}

// Peers that pipeline requests far past what the server may hold and read
// the answers a little at a time, through a small window, more than fill
// the bound: a fresh client is still answered within a few seconds,
// served or refused with 503.
TEST_F(HttpFloodProcess, BesideSlowPipelinedReadersAFreshClientIsAnswered) {
  const std::string one = Head("GET", "/healthz", "");
  std::string pipelined;
  while (pipelined.size() < (1u << 20)) pipelined += one;
  const size_t descriptors_before = RestingDescriptors(server_->pid());
  const std::vector<PeerGroup> readers = {
      {.count = kBound + 12, .opening = [&] { return pipelined; }, .every = 1s, .read_chunk = 2048}};
  Flood flood(port_, readers);
  WaitFull(descriptors_before, readers);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const std::string status = Probe();
    EXPECT_TRUE(status == "204" || status == "503") << status;
  }
}

// At SIGTERM connections that only wait for their peer to read end at once;
// the process does not wait out their write deadlines.
TEST_F(HttpFloodProcess, SigtermBesideNonReadingPipelinersEndsTheProcessSoon) {
  const std::string one = Head("GET", "/healthz", "");
  std::string pipelined;
  while (pipelined.size() < (1u << 20)) pipelined += one;
  const size_t descriptors_before = RestingDescriptors(server_->pid());
  Flood flood(port_, {{.count = 20, .opening = [&] { return pipelined; }, .reads = false}});
  for (auto until = std::chrono::steady_clock::now() + 30s;
       OpenDescriptors(server_->pid()) < descriptors_before + 20 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(20ms);
  ASSERT_GE(OpenDescriptors(server_->pid()), descriptors_before + 20);
  ASSERT_TRUE(server_->Signal(SIGTERM));
  // Well under the write deadline (30 s) that ended them before.
  EXPECT_EQ(server_->Wait(10s), ExitStatus::Exited(0));
  server_.reset();
}

// A connection told to give way while it idles ends with an end of
// stream; a request its client sends a moment after it saw that end is
// neither run nor answered, so that the client may safely send it again:
// the session it would have closed is still open at shutdown.
TEST_F(HttpFloodProcess, ARequestSentJustAfterAGiveWayEndOfStreamIsNotRun) {
  using service::testing::ParamBatch;
  auto call = [](const std::string& method, const arrow::RecordBatchPtr& params) {
    const std::string body = CallBody(method, params);
    return Head("POST", "/" + method,
                "Authorization: Bearer " + kToken +
                    "\r\nContent-Type: application/vnd.apache.arrow.stream\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n") +
           body;
  };
  auto send_all = [](int fd, const std::string& bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  };
  const int holder = Connect();
  ASSERT_GE(holder, 0);
  ASSERT_TRUE(send_all(
      holder, call("open_connection",
                   service::testing::TypedBatch(
                       corvane_protocol::requests::OpenConnectionRequest{"sqlite", {}, {}}))));
  std::string opened;
  ASSERT_EQ(ReadAnswer(holder, &opened), 200);
  tazu_rpc::wire::MemorySource source(
      std::span(reinterpret_cast<const uint8_t*>(opened.data()), opened.size()));
  auto answer = service::testing::ReadAnswer(source);
  ASSERT_TRUE(answer.has_value()) << answer.error().ToString();
  const std::string session = service::testing::InnerText(*answer, "session_id");
  ASSERT_FALSE(session.empty());
  // Every other place held by a client answered and idle since: the
  // holder has been idle longest, and gives way to the next newcomer.
  std::vector<int> idle;
  const std::string probe = Head("GET", "/healthz", "");
  for (size_t i = 1; i < kBound; ++i) {
    const int fd = Connect();
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
    ASSERT_TRUE(send_all(fd, probe));
    ASSERT_EQ(ReadAnswer(fd), 204);
  }
  const int newcomer = Connect();
  ASSERT_GE(newcomer, 0);
  ASSERT_TRUE(send_all(newcomer, probe));
  char byte = 0;
  ASSERT_EQ(::recv(holder, &byte, 1, 0), 0) << "the holder was not let go";
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(send_all(holder, call("close_connection", ParamBatch({{"session_id", session}}))));
  EXPECT_EQ(ReadAnswer(newcomer), 204);
  for (int fd : idle) ::close(fd);
  ::close(newcomer);
  ::close(holder);
  ASSERT_TRUE(server_->Signal(SIGTERM));
  EXPECT_EQ(server_->Wait(), ExitStatus::Exited(0));
  EXPECT_NE(server_->Stdout().find("closed ADBC sessions during shutdown closed=1\n"), std::string::npos)
      << server_->Stdout();
  server_.reset();
}

// Bodies where none belongs, dripped just above the progress floor to a
// route that takes none: each is answered at once, unread, and its
// connection closes, so that such peers, however many, hold no place for
// long, and fresh clients are served beside them.
TEST_F(HttpFloodProcess, BodiesDrippedToARouteThatTakesNoneHoldNoPlace) {
  constexpr size_t kPeers = 140;
  Flood flood(port_,
              {{.count = kPeers,
                .opening = [] { return Head("GET", "/healthz", "Content-Length: 1000000\r\n"); },
                .trickle = std::string(5000, 'b')}});
  // Each peer is answered and let go, and comes back, again and again.
  for (auto until = std::chrono::steady_clock::now() + 30s;
       flood.opened() < 10 * kPeers && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(20ms);
  EXPECT_GE(flood.opened(), 10 * kPeers);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(Probe(), "204");
    EXPECT_EQ(Query(), "one\n1\n");
  }
}

// Callers without a configured identity from one address that drip their
// heads well above the progress floor never stall, and when one is let go
// it comes again at once; however many come, they hold no more than their
// address's share of the places. A fresh client from another address is
// served within 5 s, and a newcomer from theirs is answered, served or
// refused with 503, never left waiting.
TEST_F(HttpFloodProcess, DrippersFromOneAddressCannotFillTheListener) {
  const std::vector<PeerGroup> drippers = {
      {.count = kBound + 12,
       .opening = [] { return "POST /open_connection HTTP/1.1\r\nHost: 127.0.0.1\r\n"; },
       .trickle = "X-Drip: " + std::string(2000, 'd') + "\r\n",
       .every = 200ms,
       .from = 1}};
  Flood flood(port_, drippers);
  // Their share is held, and more of them wait for it than may.
  for (auto until = std::chrono::steady_clock::now() + 30s;
       flood.opened() < 2 * kBound && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(20ms);
  EXPECT_GE(flood.opened(), 2 * kBound);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Probe(), "204");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(Query(), "one\n1\n");
    const std::string theirs = Probe("127.0.2.1");
    EXPECT_TRUE(theirs == "503" || theirs == "204") << theirs;
  }
}

// Every place held by a reader that takes its pipelined answers steadily
// (above the progress floor: it never gives way), and new clients
// arriving 60 a second that send a request and then never read nor close:
// each is refused once its own wait is over, not behind the refusals
// before it, so that a fresh client's 503 comes within about the refusal
// wait however long the flood goes on. A SIGTERM amid the refusals ends
// the process.
TEST_F(HttpFloodProcess, BesideClientsThatNeverCloseAFreshClientIsRefusedWithinItsWait) {
  const std::string one = Head("GET", "/healthz", "");
  std::string pipelined;
  while (pipelined.size() < (1u << 20)) pipelined += one;
  const std::vector<PeerGroup> readers = {
      {.count = kBound, .opening = [&] { return pipelined; }, .every = 250ms, .read_chunk = 8192}};
  const size_t descriptors_before = RestingDescriptors(server_->pid());
  Flood flood(port_, readers);
  WaitFull(descriptors_before, readers);
  std::atomic<bool> stop{false};
  std::atomic<size_t> arrived{0};
  std::vector<int> never_closed;
  std::thread arrivals([&] {
    const std::string probe = Head("GET", "/healthz", "");
    while (!stop) {
      const int fd = Connect();
      if (fd >= 0) {
        (void)::send(fd, probe.data(), probe.size(), MSG_NOSIGNAL);
        never_closed.push_back(fd);
      }
      ++arrived;
      std::this_thread::sleep_for(16ms);
    }
  });
  // Two seconds of them: a line of refusals to be answered.
  while (arrived < 120) std::this_thread::sleep_for(20ms);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Probe(), "503");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  }
  ASSERT_TRUE(server_->Signal(SIGTERM));
  flood.Stop();
  EXPECT_EQ(server_->Wait(15s), ExitStatus::Exited(0));
  server_.reset();
  stop = true;
  arrivals.join();
  for (int fd : never_closed) ::close(fd);
}

}  // namespace
}  // namespace corvane_server::testing
