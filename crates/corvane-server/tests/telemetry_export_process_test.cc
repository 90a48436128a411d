// Trace export of the built corvane-server: the export decision from the
// environment as the serving process makes it, its thread, the exporter
// settings that stop start-up, and the span of one HTTP call delivered to a
// stub collector at shutdown.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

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

}  // namespace
}  // namespace corvane_server::testing
