// A target that cannot open, through the built corvane-server: `check`
// passes and the server is ready (nothing opens a database before a
// client does), so the failed opens themselves must tell the operator
// what is wrong - a warning naming the target and the driver's reason, and
// a client error naming where the driver was looked for.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "driver_paths.h"
#include "process_driver.h"
#include "test_support/temp_dir.h"

namespace corvane_server::testing {
namespace {

namespace fs = std::filesystem;

size_t Count(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    ++count;
  return count;
}

class OpenFailureProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(drivers_);
    // An unknown driver name, and the real SQLite driver on a file that is
    // not there, opened without creating it.
    std::ofstream(dir_ / "corvane.toml")
        << "[server]\nlisten = \"127.0.0.1:0\"\nrequire_authentication = false\n"
           "[tcp]\nlisten = \"127.0.0.1:0\"\n"
           "[targets.ghost]\ndriver = \"corvane-no-such-driver\"\n"
           "[targets.gone]\ndriver = \""
        << SqliteDriverPath()
        << "\"\ndatabase_options = [{ key = \"uri\", type = \"string\", value = \"file:"
        << (dir_ / "absent.db").string() << "?mode=rw\" }]\n";
  }

  ProcessOutcome Run(std::vector<std::string> arguments) {
    std::optional<ProcessOutcome> outcome = RunProcess(
        ServerExecutable(),
        {.arguments = std::move(arguments), .environment = Environment(), .working_directory = dir_});
    return outcome ? *outcome : ProcessOutcome{ExitStatus::Exited(-2), "", "did not run"};
  }
  std::map<std::string, std::string> Environment() const {
    return {{"NO_COLOR", "1"}, {"ADBC_DRIVER_PATH", drivers_.string()}, {"HOME", dir_.string()}};
  }

  // The TCP port once the server is ready; 0 when it never was.
  static uint16_t TcpPort(ChildProcess& child) {
    const auto tcp =
        child.WaitForStdoutLine([](std::string_view l) { return l.ends_with("transport=tcp"); });
    if (!tcp ||
        !child.WaitForStdoutLine([](std::string_view l) { return l.ends_with("transport=http"); }))
      return 0;
    const size_t colon = tcp->rfind(':');
    return static_cast<uint16_t>(std::stoi(tcp->substr(colon + 1)));
  }

  // The node client's whole output (tests/interop/tcp_session.mjs).
  static std::string Node(uint16_t port, const std::string& target) {
    return ShellOutput("node " + std::string(CORVANE_SOURCE_DIR) +
                       "/tests/interop/tcp_session.mjs 127.0.0.1 " + std::to_string(port) + " " +
                       target + " 2>&1");
  }

  test_support::TempDir temp_{"corvane-open-failure"};
  const fs::path dir_ = temp_.path();
  const fs::path drivers_ = dir_ / "drivers";
};

TEST_F(OpenFailureProcess, AFailedOpenIsAWarningNamingTheTargetAndTheReason) {
  const ProcessOutcome check = Run({"check"});
  EXPECT_EQ(check.status, ExitStatus::Exited(0)) << check.err;

  auto child = ChildProcess::Start(
      ServerExecutable(),
      {.arguments = {"serve"}, .environment = Environment(), .working_directory = dir_});
  ASSERT_NE(child, nullptr);
  const uint16_t port = TcpPort(*child);
  ASSERT_NE(port, 0) << child->Stdout() << child->Stderr();

  // The client learns where a manifest would have been found.
  const std::string folders = drivers_.string() + ", " +
                              (dir_ / ".config" / "adbc" / "drivers").string() + ", /etc/adbc/drivers";
  const std::string ghost = Node(port, "ghost");
  EXPECT_TRUE(ghost.starts_with("error: ")) << ghost;
  EXPECT_NE(ghost.find("libcorvane-no-such-driver.so: cannot open shared object file"), std::string::npos)
      << ghost;
  EXPECT_NE(ghost.find("no manifest corvane-no-such-driver.toml in the folders searched: " + folders),
            std::string::npos)
      << ghost;
  const std::string gone = Node(port, "gone");
  EXPECT_TRUE(gone.starts_with("error: ")) << gone;

  // One warning per failed open, each naming its target and the driver's
  // reason.
  const auto ghost_line = child->WaitForStdoutLine(
      [](std::string_view l) { return l.find("failed target=ghost ") != std::string_view::npos; });
  ASSERT_TRUE(ghost_line) << child->Stdout();
  EXPECT_NE(ghost_line->find(" WARN corvane_server: opening a connection to the target failed target=ghost "
                             "status=INTERNAL reason=\"libcorvane-no-such-driver.so: cannot open shared "
                             "object file"),
            std::string::npos)
      << *ghost_line;
  EXPECT_NE(ghost_line->find("corvane-no-such-driver.toml in the folders searched: " + folders + "\""),
            std::string::npos)
      << *ghost_line;
  const auto gone_line = child->WaitForStdoutLine(
      [](std::string_view l) { return l.find("failed target=gone ") != std::string_view::npos; });
  ASSERT_TRUE(gone_line) << child->Stdout();
  EXPECT_NE(gone_line->find(" WARN corvane_server: "), std::string::npos) << *gone_line;
  EXPECT_NE(gone_line->find("reason=\""), std::string::npos) << *gone_line;

  EXPECT_TRUE(child->Signal(SIGTERM));
  EXPECT_EQ(child->Wait(), ExitStatus::Exited(0));
  EXPECT_EQ(Count(child->Stdout(), "opening a connection to the target failed"), 2u) << child->Stdout();
  EXPECT_EQ(child->Stderr(), "");
}

}  // namespace
}  // namespace corvane_server::testing
