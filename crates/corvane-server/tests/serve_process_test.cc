// The built corvane-server serving over HTTP as a child process: the
// listening event, the health routes through curl, the shutdown by SIGTERM
// and SIGINT, and hostile anonymous peers that must not stall the server.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "child_resources.h"
#include "driver_paths.h"
#include "process_driver.h"
#include "test_support/temp_dir.h"

namespace corvane_server::testing {
namespace {

namespace fs = std::filesystem;

std::string Config(const std::string& listen, const std::string& extra = "") {
  return "[server]\nlisten = \"" + listen + "\"\n" + extra +
         "[auth.static_bearer_tokens]\n\"token-0123456789\" = \"alice\"\n"
         "[targets.main]\ndriver = \"sqlite\"\n";
}

std::string Curl(const std::string& arguments) {
  return ShellOutput("curl -sS --max-time 10 " + arguments);
}

size_t Count(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    ++count;
  return count;
}

// A blocking client socket on 127.0.0.1:`port` whose reads give up after
// `wait`; -1 when the connection failed.
int Connect(uint16_t port, std::chrono::seconds wait = std::chrono::seconds(20)) {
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
  return fd;
}

// What the server sent on one connection, and whether it closed it.
struct Exchanged {
  std::string bytes;
  bool closed = false;
};

// Sends `request` on a new connection and reads until the server closes it
// or the read time-out passes.
Exchanged Exchange(uint16_t port, const std::string& request) {
  Exchanged out;
  const int fd = Connect(port);
  if (fd < 0) return out;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char scratch[65536];
    ssize_t got;
    while ((got = ::recv(fd, scratch, sizeof scratch, 0)) > 0)
      out.bytes.append(scratch, static_cast<size_t>(got));
    out.closed = got == 0 || errno == ECONNRESET;
  }
  ::close(fd);
  return out;
}

// The write end of `fifo`, opened once a reader has opened it; -1 when
// none did within a bound far above what that takes (the open is then
// released by a reader of the test's own).
int OpenWhenRead(const fs::path& fifo) {
  auto opened = std::async(std::launch::async, [&] { return ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC); });
  if (opened.wait_for(std::chrono::seconds(120)) == std::future_status::ready) return opened.get();
  const int release = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  const int writer = opened.get();
  ::close(release);
  if (writer >= 0) ::close(writer);
  return -1;
}

class ServeProcess : public ::testing::Test {
 protected:
  std::unique_ptr<ChildProcess> Start(const std::string& config, int descriptor_limit = 0) {
    std::ofstream(dir_ / "corvane.toml") << config;
    if (descriptor_limit == 0) {
      return ChildProcess::Start(
          ServerExecutable(),
          {.arguments = {"serve"}, .environment = {{"NO_COLOR", "1"}}, .working_directory = dir_});
    }
    return ChildProcess::Start(
        "/bin/sh",
        {.arguments = {"-c", "ulimit -n " + std::to_string(descriptor_limit) + " && exec \"$0\" serve",
                       ServerExecutable().string()},
         .environment = {{"NO_COLOR", "1"}},
         .working_directory = dir_});
  }

  // Waits for the listening event; the port the system chose.
  uint16_t Listening(ChildProcess& child) {
    const auto line = child.WaitForStdoutLine(
        [](std::string_view l) { return l.find("Corvane listening") != l.npos; });
    if (!line) return 0;
    const std::vector<ListeningSocket> sockets = child.ListeningSockets();
    EXPECT_EQ(sockets.size(), 1u);
    if (sockets.size() != 1) return 0;
    EXPECT_EQ(sockets[0].address, "127.0.0.1");
    // The event shows the bound address, with the port the system chose.
    EXPECT_TRUE(line->ends_with(" INFO corvane_server: Corvane listening address=127.0.0.1:" +
                                std::to_string(sockets[0].port) + " transport=http"))
        << *line;
    return sockets[0].port;
  }

  test_support::TempDir temp_{"corvane-serve"};
  const fs::path dir_ = temp_.path();
};

TEST_F(ServeProcess, HealthRoutesAndASignalShutdown) {
  auto child = Start(Config("127.0.0.1:0", "cors_origins = \"https://app.test\"\n"));
  ASSERT_NE(child, nullptr);
  const uint16_t port = Listening(*child);
  ASSERT_NE(port, 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  // No credentials needed, and none of the transport's headers.
  for (const std::string& request : {"-D - -o /dev/null " + base + "/healthz",
                                     "-D - -o /dev/null -H 'Origin: https://app.test' " + base + "/readyz",
                                     "-I " + base + "/healthz", "-I " + base + "/readyz"}) {
    SCOPED_TRACE(request);
    const std::string head = Curl(request);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 204")) << head;
    EXPECT_EQ(head.find("ccess-Control"), std::string::npos) << head;
    EXPECT_EQ(head.find("ccess-control"), std::string::npos) << head;
    EXPECT_EQ(head.find("tazu"), std::string::npos) << head;
  }
  EXPECT_EQ(Curl("-o - " + base + "/healthz"), "");
  EXPECT_EQ(Curl("-o /dev/null -w '%{http_code}' -X POST " + base + "/healthz"), "405");
  EXPECT_EQ(Curl("-o /dev/null -w '%{http_code}' -X POST " + base + "/readyz"), "405");

  EXPECT_TRUE(child->Signal(SIGTERM));
  EXPECT_EQ(child->Wait(), ExitStatus::Exited(0));
  const std::string out = child->Stdout();
  EXPECT_EQ(Count(out, "shutdown signal received"), 1u) << out;
  EXPECT_EQ(Count(out, "closed ADBC sessions during shutdown closed=0\n"), 1u) << out;
  EXPECT_EQ(Count(out, "shutdown drain deadline expired"), 0u) << out;
  EXPECT_EQ(child->Stderr(), "");
}

// Each signal takes the orderly shutdown, and says what it waits for.
TEST_F(ServeProcess, InterruptTerminationAndHangUpShutDownInOrder) {
  for (const auto& [signal, name] : {std::pair{SIGINT, "SIGINT"}, std::pair{SIGTERM, "SIGTERM"},
                                     std::pair{SIGHUP, "SIGHUP"}}) {
    SCOPED_TRACE(name);
    auto child = Start(Config("127.0.0.1:0"));
    ASSERT_NE(child, nullptr);
    ASSERT_NE(Listening(*child), 0);
    EXPECT_TRUE(child->Signal(signal));
    EXPECT_EQ(child->Wait(), ExitStatus::Exited(0));
    // The messages after the timestamp and level, in the order they came,
    // from the signal on: what start-up says is not the shutdown's.
    std::vector<std::string> said;
    std::istringstream lines(child->Stdout());
    for (std::string line; std::getline(lines, line);) {
      const size_t at = line.find("corvane_server: ");
      if (at == std::string::npos) continue;
      const std::string message = line.substr(at + 16);
      if (!said.empty() || message.rfind("shutdown signal received", 0) == 0) said.push_back(message);
    }
    // With no connection open, the HTTP task may have ended before the
    // line is written: it then names no transport to wait for.
    // After a hang-up, another (a closing terminal's) ends nothing.
    const std::string waiting =
        "waiting for the transports to finish their calls; " +
        std::string(signal == SIGHUP ? "SIGINT or SIGTERM" : "SIGINT, SIGTERM or SIGHUP") +
        " ends the process at once transports=";
    const std::string rest = " calls_in_flight=0 grace=30s";
    const std::vector<std::string> expected_http = {"shutdown signal received signal=" + std::string(name),
                                                    "closed ADBC sessions during shutdown closed=0",
                                                    waiting + "http" + rest};
    const std::vector<std::string> expected_none = {expected_http[0], expected_http[1], waiting + "none" + rest};
    EXPECT_TRUE(said == expected_http || said == expected_none) << child->Stdout();
    EXPECT_EQ(child->Stderr(), "");
  }
}

// Signals sent without a pause once the shutdown has begun: whichever
// arrives before the process is done ends it through the server's own
// handler (its line, 128 + the signal), never by the default action, also
// while the shutdown lets go of its handlers and the process winds down.
TEST_F(ServeProcess, SignalsDuringTheShutdownEndItThroughItsHandler) {
  auto child = Start(Config("127.0.0.1:0"));
  ASSERT_NE(child, nullptr);
  ASSERT_NE(Listening(*child), 0);
  EXPECT_TRUE(child->Signal(SIGINT));
  EXPECT_TRUE(child->WaitForStdoutLine(
      [](std::string_view l) { return l.find("closed ADBC sessions") != l.npos; }));
  for (int sent = 0; sent < 1'000'000 && child->Signal(SIGTERM); ++sent) {}
  const std::optional<ExitStatus> status = child->Wait();
  ASSERT_TRUE(status);
  const std::string out = child->Stdout();
  if (*status == ExitStatus::Exited(0)) {
    EXPECT_EQ(Count(out, "second shutdown signal received"), 0u) << out;
  } else {
    EXPECT_EQ(*status, ExitStatus::Exited(128 + SIGTERM)) << child->Stderr();
    EXPECT_EQ(Count(out, "WARN corvane_server: second shutdown signal received; exiting at once signal=SIGTERM\n"),
              1u)
        << out;
  }
  EXPECT_EQ(Count(out, "shutdown signal received signal=SIGINT"), 1u) << out;
}

// A call that cannot end by itself: DuckDB reads a FIFO that the test holds
// open without writing. The test's open returns once DuckDB has opened the
// FIFO, so the call is running when the first signal comes; the shutdown
// would wait the whole grace for it, and the second signal ends the wait.
TEST_F(ServeProcess, ASecondSignalWhileACallRunsEndsTheProcessAtOnce) {
  const fs::path fifo = dir_ / "rows.csv";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::ofstream(dir_ / "token") << "token-0123456789";
  const std::string config =
      "[server]\nlisten = \"127.0.0.1:0\"\nshutdown_grace_seconds = 3600\n"
      "[auth.static_bearer_tokens]\n\"token-0123456789\" = \"alice\"\n"
      "[targets.duck]\ndriver = \"" + DuckDbPath() + "\"\nentrypoint = \"duckdb_adbc_init\"\n";
  // The hang-ups of a closing terminal come together and are one signal;
  // one more during the drain is absorbed too, and a SIGTERM still ends it.
  struct Row {
    std::vector<int> first;
    std::vector<int> absorbed;
    int second;
    const char* second_name;
  };
  for (const Row& row : {Row{{SIGINT}, {}, SIGINT, "SIGINT"}, Row{{SIGTERM}, {}, SIGHUP, "SIGHUP"},
                         Row{{SIGHUP, SIGHUP}, {SIGHUP}, SIGTERM, "SIGTERM"}}) {
    SCOPED_TRACE(row.second_name);
    auto child = Start(config);
    ASSERT_NE(child, nullptr);
    const uint16_t port = Listening(*child);
    ASSERT_NE(port, 0);
    auto client = ChildProcess::Start(
        "/usr/bin/env",
        {.arguments = {"node", std::string(CORVANE_SOURCE_DIR) + "/examples/first_query.mjs",
                       "SELECT count(*) FROM read_csv('" + fifo.string() + "')"},
         .environment = {{"PATH", ::getenv("PATH")},
                         {"CORVANE_URL", "http://127.0.0.1:" + std::to_string(port)},
                         {"CORVANE_TOKEN_FILE", (dir_ / "token").string()},
                         {"CORVANE_TARGET", "duck"}},
         .working_directory = dir_});
    ASSERT_NE(client, nullptr);
    const int writer = OpenWhenRead(fifo);
    ASSERT_GE(writer, 0) << client->Stdout() << client->Stderr();

    for (int number : row.first) EXPECT_TRUE(child->Signal(number));
    const auto waiting = child->WaitForStdoutLine(
        [](std::string_view l) { return l.find("waiting for the transports") != l.npos; });
    ASSERT_TRUE(waiting) << child->Stdout();
    EXPECT_TRUE(waiting->ends_with(" transports=http calls_in_flight=1 grace=3600s")) << *waiting;
    for (int number : row.absorbed) EXPECT_TRUE(child->Signal(number));
    EXPECT_TRUE(child->Signal(row.second));
    EXPECT_EQ(child->Wait(), ExitStatus::Exited(128 + row.second));
    EXPECT_EQ(Count(child->Stdout(), "WARN corvane_server: second shutdown signal received; exiting at once "
                                     "signal=" + std::string(row.second_name) + "\n"),
              1u)
        << child->Stdout();
    // The client learns that the server went away; its read of the FIFO
    // went with the server.
    ::close(writer);
    EXPECT_TRUE(client->Wait());
  }
}

TEST_F(ServeProcess, StartUpFailuresEndBeforeListening) {
  // A port taken by the test.
  const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(taken, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string port = std::to_string(ntohs(address.sin_port));

  struct Row {
    const char* name;
    std::string config;
    std::string error;  // the whole standard error
  };
  const Row rows[] = {
      // The address and the system's text, on one line the operator reads.
      {"taken port", Config("127.0.0.1:" + port),
       "Error: bind 127.0.0.1:" + port + ": Address already in use (server.listen)\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto child = Start(row.config);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->Wait(), ExitStatus::Exited(1));
    EXPECT_EQ(child->Stderr(), row.error);
    EXPECT_EQ(Count(child->Stdout(), "Corvane listening"), 0u) << child->Stdout();
  }
  ::close(taken);
}

TEST_F(ServeProcess, ATransferEncodingNotEndingInChunkedIsRefusedAndCloses) {
  auto child = Start(Config("127.0.0.1:0"));
  ASSERT_NE(child, nullptr);
  const uint16_t port = Listening(*child);
  ASSERT_NE(port, 0);
  // Read as bodiless, the "body" would be served as a next request.
  const std::string smuggled = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
  for (const char* coding : {"xchunked", "identity", "chunked, identity", "chunked, chunked", ""}) {
    SCOPED_TRACE(coding);
    const Exchanged reply =
        Exchange(port, std::string("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: ") +
                           coding + "\r\n\r\n" + smuggled);
    EXPECT_TRUE(reply.bytes.starts_with("HTTP/1.1 400 ")) << reply.bytes;
    EXPECT_EQ(Count(reply.bytes, "HTTP/1.1 "), 1u) << reply.bytes;
    EXPECT_TRUE(reply.closed);
  }
  // A declared length does not make such a coding acceptable.
  const Exchanged with_length = Exchange(
      port, "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\nContent-Length: " +
                std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled);
  EXPECT_TRUE(with_length.bytes.starts_with("HTTP/1.1 400 ")) << with_length.bytes;
  EXPECT_TRUE(with_length.closed);
  // Chunked last is read as chunked.
  const Exchanged chunked = Exchange(port,
                                     "POST /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                     "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n");
  EXPECT_TRUE(chunked.bytes.starts_with("HTTP/1.1 401 ")) << chunked.bytes;
  EXPECT_TRUE(child->Signal(SIGTERM));
  EXPECT_EQ(child->Wait(), ExitStatus::Exited(0));
}

TEST_F(ServeProcess, AHeadOfManyDistinctNamesCostsWhatItsBytesCost) {
  auto child = Start(Config("127.0.0.1:0"));
  ASSERT_NE(child, nullptr);
  const uint16_t port = Listening(*child);
  ASSERT_NE(port, 0);
  // Unauthenticated heads just under the 128 KiB limit: about 17,000 fields
  // of four-letter names, all different or all one name, the same bytes.
  auto head = [](bool distinct) {
    std::string fields;
    for (int i = 0; fields.size() < 120'000; ++i) {
      const int n = distinct ? i : 0;
      // Names of 'x' and three letters: none is Host, which may come once.
      fields += {'x', static_cast<char>('a' + n / 676 % 26), static_cast<char>('a' + n / 26 % 26),
                 static_cast<char>('a' + n % 26)};
      fields += ":\r\n";
    }
    return "POST /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 0\r\n" + fields + "\r\n";
  };
  long costs[2] = {0, 0};
  for (int round = 0; round < 4; ++round) {
    for (bool distinct : {false, true}) {
      const long before = CpuTicks(child->pid());
      const Exchanged reply = Exchange(port, head(distinct));
      costs[distinct] += CpuTicks(child->pid()) - before;
      EXPECT_TRUE(reply.bytes.starts_with("HTTP/1.1 401 ")) << reply.bytes.substr(0, 200);
    }
  }
  // A generous factor, and two ticks for the clock's grain.
  EXPECT_LE(costs[1], 4 * costs[0] + 2) << "distinct " << costs[1] << " repeated " << costs[0];
  EXPECT_TRUE(child->Signal(SIGTERM));
  EXPECT_EQ(child->Wait(), ExitStatus::Exited(0));
}

TEST_F(ServeProcess, AFloodOfSilentConnectionsLocksNoClientOut) {
  auto child = Start(Config("127.0.0.1:0"), 256);
  ASSERT_NE(child, nullptr);
  const uint16_t port = Listening(*child);
  ASSERT_NE(port, 0);
  // More silent sockets than the server has descriptors. The listener
  // holds them back while they send nothing, then hands them out, and the
  // oldest give way as clients come: clients are served while the flood
  // waits in the kernel and once it holds every place.
  std::vector<int> silent;
  for (int i = 0; i < 400; ++i) {
    const int fd = Connect(port);
    ASSERT_GE(fd, 0) << i;
    silent.push_back(fd);
  }
  const auto flooded = std::chrono::steady_clock::now();
  for (int round = 0; round == 0 || std::chrono::steady_clock::now() - flooded < std::chrono::seconds(3); ++round) {
    const Exchanged fresh = Exchange(port, "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(fresh.bytes.starts_with("HTTP/1.1 204 ")) << round << ": " << fresh.bytes;
  }
  for (int fd : silent) ::close(fd);
  EXPECT_TRUE(child->Signal(SIGTERM));
  EXPECT_EQ(child->Wait(), ExitStatus::Exited(0));
  // One warning for the whole flood, and no accept failed.
  const std::string out = child->Stdout();
  EXPECT_EQ(Count(out, "HTTP connection limit reached"), 1u) << out;
  EXPECT_EQ(Count(out, "could not accept"), 0u) << out;
}

// A link-local IPv6 address of this machine and its zone (interface
// index): such an address binds only with its zone.
struct LinkLocal {
  std::string address;  // "fe80::1"
  uint32_t zone = 0;
};

std::optional<LinkLocal> FindLinkLocal() {
  ifaddrs* all = nullptr;
  if (::getifaddrs(&all) != 0) return std::nullopt;
  std::optional<LinkLocal> found;
  for (const ifaddrs* a = all; a != nullptr && !found; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET6 || !(a->ifa_flags & IFF_UP))
      continue;
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
    if (!IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr) || in6->sin6_scope_id == 0) continue;
    char text[INET6_ADDRSTRLEN];
    if (::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text) == nullptr) continue;
    found = LinkLocal{text, in6->sin6_scope_id};
  }
  ::freeifaddrs(all);
  return found;
}

// The zone of "[fe80::1%2]:8080" passes the configuration and reaches bind,
// for the HTTP and the raw TCP listener alike.
TEST_F(ServeProcess, ListenersBindALinkLocalAddressWithItsZone) {
  const std::optional<LinkLocal> link = FindLinkLocal();
  // An interface's link-local address is the network's to give; no setup
  // step can add one (containers often have none).
  if (!link) GTEST_SKIP() << "this machine has no link-local IPv6 address to bind";
  const std::string zoned = link->address + "%" + std::to_string(link->zone);
  auto child = Start("[server]\nlisten = \"[" + zoned +
                     "]:0\"\nallow_insecure_remote = true\n"
                     "require_authentication = false\n"
                     "[tcp]\nlisten = \"[" +
                     zoned +
                     "]:0\"\nallow_insecure = true\n"
                     "[targets.main]\ndriver = \"sqlite\"\n");
  ASSERT_NE(child, nullptr);
  const auto http =
      child->WaitForStdoutLine([](std::string_view l) { return l.find("transport=http") != l.npos; });
  ASSERT_TRUE(http) << child->Stdout() << child->Stderr();
  // The bound port, not the configured 0.
  EXPECT_NE(http->find("Corvane listening address=[" + zoned + "]:"), std::string::npos) << *http;
  EXPECT_EQ(http->find("]:0 "), std::string::npos) << *http;
  EXPECT_NE(child->Stdout().find("Corvane listening address=" + zoned + ":"), std::string::npos)
      << child->Stdout();
  size_t bound = 0;
  for (const ListeningSocket& socket : child->ListeningSockets())
    bound += socket.address == link->address;
  EXPECT_EQ(bound, 2u);

  EXPECT_TRUE(child->Signal(SIGTERM));
  EXPECT_EQ(child->Wait(), ExitStatus::Exited(0));
  EXPECT_EQ(child->Stderr(), "");
}

}  // namespace
}  // namespace corvane_server::testing
