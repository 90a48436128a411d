// Trace export of the built corvane-server: the export decision from the
// environment as the serving process makes it, its thread, the exporter
// settings that stop start-up, and the span of one HTTP call delivered to a
// stub collector at shutdown, and a collector that never answers, which
// the shutdown waits for no longer than its grace.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <chrono>
#include <map>
#include <string>

#include "command.h"
#include "open_connection_call.h"
#include "process_driver.h"
#include "stub_collector.h"
#include "test_support/temp_dir.h"

namespace corvane_server::testing {
namespace {

namespace fs = std::filesystem;

// The names of the child's threads.
std::vector<std::string> ThreadNames(pid_t pid) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  return names;
}

size_t Count(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    ++count;
  return count;
}

bool HasThread(pid_t pid, const std::string& name) {
  for (const auto& n : ThreadNames(pid)) {
    if (n == name) return true;
  }
  return false;
}

class TelemetryExportProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(dir_ / "corvane.toml")
        << "[server]\nlisten = \"127.0.0.1:0\"\n"
           "[auth.static_bearer_tokens]\n\"token-0123456789\" = \"alice\"\n"
           "[targets.main]\ndriver = \"sqlite\"\n";
  }

  std::unique_ptr<ChildProcess> Start(std::map<std::string, std::string> environment) {
    environment["NO_COLOR"] = "1";
    return ChildProcess::Start(
        ServerExecutable(),
        {.arguments = {"serve"}, .environment = std::move(environment), .working_directory = dir_});
  }

  test_support::TempDir temp_{"corvane-otlp"};
  const fs::path dir_ = temp_.path();
};

TEST_F(TelemetryExportProcess, TheExportThreadExistsOnlyWhenExportIsOn) {
  otlp::testing::StubCollector stub;
  ASSERT_GT(stub.port(), 0) << "the stub collector did not start";
  struct Row {
    std::map<std::string, std::string> environment;
    bool thread;
  } rows[] = {
      {{}, false},
      {{{"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", stub.url()}}, true},
      {{{"OTEL_EXPORTER_OTLP_ENDPOINT", ""}}, true},
      {{{"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", stub.url()}, {"OTEL_SDK_DISABLED", "TRUE"}}, false},
      {{{"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", stub.url()}, {"OTEL_SDK_DISABLED", "yes"}}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.environment));
    auto child = Start(row.environment);
    ASSERT_NE(child, nullptr);
    ASSERT_TRUE(child->WaitForStdoutLine(
        [](std::string_view l) { return l.find("Corvane listening") != l.npos; }));
    EXPECT_EQ(HasThread(child->pid(), "corvane-otlp"), row.thread)
        << ::testing::PrintToString(ThreadNames(child->pid()));
    EXPECT_TRUE(child->Signal(SIGTERM));
    // Nothing was traced, so the shutdown has nothing to send and succeeds.
    EXPECT_EQ(child->Wait(), ExitStatus::Exited(0));
    EXPECT_EQ(child->Stderr(), "");
  }
  EXPECT_FALSE(stub.Body(1).has_value());
}

TEST_F(TelemetryExportProcess, UnusableExporterSettingsStopStartUp) {
  struct Row {
    std::map<std::string, std::string> environment;
    std::string error;
  } rows[] = {
      {{{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://127.0.0.1:1"}, {"OTEL_EXPORTER_OTLP_PROTOCOL", "grpc"}},
       "Error: \"OTLP protocol \\\"grpc\\\" is not supported: only \\\"http/protobuf\\\" is\"\n"},
      {{{"OTEL_EXPORTER_OTLP_ENDPOINT", ""}, {"OTEL_EXPORTER_OTLP_TRACES_COMPRESSION", "br"}},
       "Error: \"OTLP compression \\\"br\\\" is not supported: use \\\"none\\\" or \\\"gzip\\\"\"\n"},
  };
  for (const Row& row : rows) {
    auto outcome = RunProcess(
        ServerExecutable(),
        {.arguments = {"serve"}, .environment = row.environment, .working_directory = dir_});
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->status, ExitStatus::Exited(1));
    EXPECT_EQ(outcome->err, row.error);
    EXPECT_EQ(outcome->out.find("Corvane listening"), std::string::npos) << outcome->out;
  }
}

TEST_F(TelemetryExportProcess, OneCallsSpanIsSentAtShutdownAndAFailedDeliveryIsTheProcessError) {
  std::ofstream(dir_ / "open.arrows", std::ios::binary) << OpenConnectionBody("main");
  struct Row {
    const char* name;
    bool disabled;
    int answer;  // the stub's status
    ExitStatus exit;
  } rows[] = {
      {"delivered", false, 200, ExitStatus::Exited(0)},
      {"refused by the collector", false, 500, ExitStatus::Exited(1)},
      {"export disabled", true, 200, ExitStatus::Exited(0)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    otlp::testing::StubCollector stub;
    ASSERT_GT(stub.port(), 0) << "the stub collector did not start";
    stub.AnswerWith(row.answer);
    std::map<std::string, std::string> environment = {
        {"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", stub.url()},
        {"ADBC_DRIVER_PATH", fs::path(CORVANE_SQLITE_DRIVER_PATH).parent_path().string()}};
    if (row.disabled) environment["OTEL_SDK_DISABLED"] = "TRUE";
    // The processor's 5-second schedule starts with the process.
    const auto started = std::chrono::steady_clock::now();
    auto child = Start(environment);
    ASSERT_NE(child, nullptr);
    ASSERT_TRUE(child->WaitForStdoutLine(
        [](std::string_view l) { return l.find("Corvane listening") != l.npos; }));
    const std::vector<ListeningSocket> sockets = child->ListeningSockets();
    ASSERT_EQ(sockets.size(), 1u);
    EXPECT_EQ(
        ShellOutput("curl -sS --max-time 10 -o /dev/null -w '%{http_code}' -H 'Authorization: Bearer "
                    "token-0123456789' -H 'Content-Type: application/vnd.apache.arrow.stream' --data-binary @" +
                    (dir_ / "open.arrows").string() +
                    " http://127.0.0.1:" + std::to_string(sockets[0].port) + OpenConnectionPath()),
        "200");
    // Before the schedule's first turn the span is still queued, and what
    // the stub holds below was sent at shutdown. A machine so slow that the
    // turn came first makes that check meaningless, not false.
    if (std::chrono::steady_clock::now() - started < std::chrono::milliseconds(4500)) {
      EXPECT_FALSE(stub.Body(1).has_value());
    }
    EXPECT_TRUE(child->Signal(SIGTERM));
    EXPECT_EQ(child->Wait(), row.exit);
    if (row.disabled) {
      EXPECT_FALSE(stub.Body(1).has_value());
      EXPECT_EQ(child->Stderr(), "");
      continue;
    }
    const std::optional<std::string> body = stub.Body(1);
    ASSERT_TRUE(body.has_value()) << "nothing reached the collector";
    EXPECT_FALSE(stub.Body(2).has_value());
    const std::string decoded = otlp::testing::ProtocDecode(*body);
    for (const char* part :
         {"resource {\n    attributes {\n      key: \"service.name\"\n      value {\n"
          "        string_value: \"corvane\"\n",
          "scope {\n      name: \"corvane\"\n    }\n", "name: \"rpc.call\"\n", "kind: SPAN_KIND_INTERNAL\n",
          "key: \"rpc.method\"\n        value {\n          string_value: \"open_connection\"\n"}) {
      EXPECT_NE(decoded.find(part), std::string::npos) << part << "\nin:\n" << decoded;
    }
    // One span: field 2 (scope_spans) of field 1 holds one field 2 (spans).
    const std::string raw = otlp::testing::ProtocDecodeRaw(*body);
    EXPECT_EQ(Count(raw, "\n    2 {\n"), 1u) << raw;
    if (row.answer == 200) {
      EXPECT_EQ(child->Stderr(), "");
    } else {
      EXPECT_TRUE(child->Stderr().starts_with("Error: ")) << child->Stderr();
      EXPECT_NE(child->Stderr().find("500"), std::string::npos) << child->Stderr();
    }
  }
}

// A collector that accepts the connection and never reads or answers: a
// socket of the test's own that listens and never accepts.
class DeadCollector {
 public:
  DeadCollector() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::listen(fd_, 16) == 0 && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) == 0)
      port_ = ntohs(address.sin_port);
  }
  ~DeadCollector() {
    if (accepted_ >= 0) ::close(accepted_);
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1/traces"; }
  uint16_t port() const { return port_; }
  // Waits for the exporter's connection and takes it, to read nothing.
  bool Accept(std::chrono::milliseconds within) {
    pollfd wait{.fd = fd_, .events = POLLIN, .revents = 0};
    if (::poll(&wait, 1, static_cast<int>(within.count())) != 1) return false;
    accepted_ = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    return accepted_ >= 0;
  }

 private:
  int fd_ = -1;
  int accepted_ = -1;
  uint16_t port_ = 0;
};

// SIGTERM beside a collector that never answers: the last export has what
// is left of the grace (2 s), not its own minute, and the process ends
// with a line naming the collector that did not answer. Rows: the span
// queued when the signal comes, and an export under way on the schedule.
TEST_F(TelemetryExportProcess, ShutdownBesideADeadCollectorEndsWithinTheGraceNamingIt) {
  std::ofstream(dir_ / "corvane.toml")
      << "[server]\nlisten = \"127.0.0.1:0\"\nshutdown_grace_seconds = 2\n"
         "[auth.static_bearer_tokens]\n\"token-0123456789\" = \"alice\"\n"
         "[targets.main]\ndriver = \"sqlite\"\n";
  std::ofstream(dir_ / "open.arrows", std::ios::binary) << OpenConnectionBody("main");
  for (const bool under_way : {false, true}) {
    SCOPED_TRACE(under_way ? "an export under way" : "a span queued");
    DeadCollector collector;
    ASSERT_NE(collector.port(), 0);
    auto child =
        Start({{"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", collector.url()},
               {"OTEL_EXPORTER_OTLP_TIMEOUT", "60000"},
               {"ADBC_DRIVER_PATH", fs::path(CORVANE_SQLITE_DRIVER_PATH).parent_path().string()}});
    ASSERT_NE(child, nullptr);
    ASSERT_TRUE(child->WaitForStdoutLine(
        [](std::string_view l) { return l.find("Corvane listening") != l.npos; }));
    const std::vector<ListeningSocket> sockets = child->ListeningSockets();
    ASSERT_EQ(sockets.size(), 1u);
    ShellOutput(
        "curl -sS --max-time 10 -o /dev/null -H 'Authorization: Bearer token-0123456789' -H "
        "'Content-Type: application/vnd.apache.arrow.stream' --data-binary @" +
        (dir_ / "open.arrows").string() + " http://127.0.0.1:" + std::to_string(sockets[0].port) +
        OpenConnectionPath());
    if (under_way) {
      // The schedule's turn (5 s) sends the span and waits on the collector.
      ASSERT_TRUE(collector.Accept(std::chrono::seconds(30)));
    }
    const auto signalled = std::chrono::steady_clock::now();
    EXPECT_TRUE(child->Signal(SIGTERM));
    EXPECT_EQ(child->Wait(), ExitStatus::Exited(1));
    // Far below the export's own minute, on any machine.
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(30));
    const std::string err = child->Stderr();
    EXPECT_TRUE(err.starts_with("Error: ")) << err;
    EXPECT_NE(err.find("the collector at " + collector.url() + " did not answer"), std::string::npos)
        << err;
    EXPECT_EQ(Count(err, "\n"), 1u) << err;
  }
}

}  // namespace
}  // namespace corvane_server::testing
