// The built corvane-server serving over HTTP as a child process: the
// listening event, the health routes through curl, and the shutdown by
// SIGTERM and SIGINT.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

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

class ServeProcess : public ::testing::Test {
 protected:
  std::unique_ptr<ChildProcess> Start(const std::string& config) {
    std::ofstream(dir_ / "corvane.toml") << config;
    return ChildProcess::Start(
        ServerExecutable(),
        {.arguments = {"serve"}, .environment = {{"NO_COLOR", "1"}}, .working_directory = dir_});
  }

  // Waits for the listening event; the port the system chose.
  uint16_t Listening(ChildProcess& child) {
    const auto line = child.WaitForStdoutLine(
        [](std::string_view l) { return l.find("Corvane listening") != l.npos; });
    if (!line) return 0;
    // The event shows the configured address, port 0.
    EXPECT_TRUE(line->ends_with(" INFO corvane_server: Corvane listening address=127.0.0.1:0 transport=http"))
        << *line;
    const std::vector<ListeningSocket> sockets = child.ListeningSockets();
    EXPECT_EQ(sockets.size(), 1u);
    if (sockets.size() != 1) return 0;
    EXPECT_EQ(sockets[0].address, "127.0.0.1");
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

TEST_F(ServeProcess, InterruptAndTerminationBothShutDown) {
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    auto child = Start(Config("127.0.0.1:0"));
    ASSERT_NE(child, nullptr);
    ASSERT_NE(Listening(*child), 0);
    EXPECT_TRUE(child->Signal(signal));
    EXPECT_TRUE(child->WaitForStdoutLine(
        [](std::string_view l) { return l.find("closed ADBC sessions") != l.npos; }));
    // Absorbed: the first one already started the shutdown. Sent without
    // a pause until the process has ended, so that some arrive while the
    // shutdown lets go of its handlers and the process winds down.
    for (int sent = 0; sent < 1'000'000 && child->Signal(SIGTERM); ++sent) {}
    EXPECT_EQ(child->Wait(), ExitStatus::Exited(0));
    EXPECT_EQ(Count(child->Stdout(), "shutdown signal received"), 1u);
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
       "Error: bind 127.0.0.1:" + port + ": Address already in use\n"},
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
  ASSERT_TRUE(link) << "this machine has no link-local IPv6 address to bind";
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
  EXPECT_TRUE(http->ends_with("Corvane listening address=[" + zoned + "]:0 transport=http")) << *http;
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
