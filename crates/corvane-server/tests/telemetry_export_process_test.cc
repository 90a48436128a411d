// Trace export of the built corvane-server: the export decision from the
// environment as the serving process makes it, its thread, and the
// exporter settings that stop start-up.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "process_driver.h"
#include "stub_collector.h"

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

bool HasThread(pid_t pid, const std::string& name) {
  for (const auto& n : ThreadNames(pid)) {
    if (n == name) return true;
  }
  return false;
}

class TelemetryExportProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "corvane-otlp-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    std::ofstream(dir_ / "corvane.toml") << "[server]\nlisten = \"127.0.0.1:0\"\n"
                                            "[auth.static_bearer_tokens]\n\"token-0123456789\" = \"alice\"\n"
                                            "[targets.main]\ndriver = \"sqlite\"\n";
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<ChildProcess> Start(std::map<std::string, std::string> environment) {
    environment["NO_COLOR"] = "1";
    return ChildProcess::Start(ServerExecutable(), {.arguments = {"serve"},
                                                    .environment = std::move(environment),
                                                    .working_directory = dir_});
  }

  fs::path dir_;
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
    ASSERT_TRUE(child->WaitForStdoutLine([](std::string_view l) { return l.find("Corvane listening") != l.npos; }));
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
    auto outcome = RunProcess(ServerExecutable(), {.arguments = {"serve"},
                                                   .environment = row.environment,
                                                   .working_directory = dir_});
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->status, ExitStatus::Exited(1));
    EXPECT_EQ(outcome->err, row.error);
    EXPECT_EQ(outcome->out.find("Corvane listening"), std::string::npos) << outcome->out;
  }
}

}  // namespace
}  // namespace corvane_server::testing
