// scripts/serve, the README's one command, serving a new SQLite file with
// the built executable and our driver found by its manifest.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "process_driver.h"
#include "test_support/temp_dir.h"

namespace corvane_server::testing {
namespace {

namespace fs = std::filesystem;

// Runs the script in an empty temporary directory on port 0, so parallel runs cannot collide on a
// port. The listening line on stdout marks readiness; only then are the child's sockets read, and
// the port found there is checked against the log line and used for the health request. The token
// file is inspected while the server still runs. The database is checked only after SIGTERM and a
// zero exit, so the integrity check sees what shutdown left behind.
TEST(ServeScript, ServesASqliteFileAndLeavesItWhole) {
  const test_support::TempDir temp("corvane-script");
  const fs::path& dir = temp.path();
  // getenv returns null when PATH is unset, and a std::string must not be built from null, hence
  // the fallback below.
  const char* path = std::getenv("PATH");
  auto child = ChildProcess::Start(
      "/bin/bash", {.arguments = {std::string(CORVANE_SOURCE_DIR) + "/scripts/serve", "sqlite",
                                  "demo.db", "--create", "--listen", "127.0.0.1:0"},
                    .environment = {{"PATH", path ? path : "/usr/bin:/bin"},
                                    {"CORVANE_BUILD_DIR", CORVANE_BUILD_DIR},
                                    {"NO_COLOR", "1"}},
                    .working_directory = dir});
  ASSERT_NE(child, nullptr);
  const auto listening = child->WaitForStdoutLine(
      [](std::string_view line) { return line.find("Corvane listening") != line.npos; },
      std::chrono::minutes(5));
  ASSERT_TRUE(listening.has_value()) << child->Stderr();
  EXPECT_EQ(child->ReadStderrLine(),
            "SQLite target: sqlite; HTTP address: 127.0.0.1:0; bearer token file: .corvane-token");
  const std::vector<ListeningSocket> sockets = child->ListeningSockets();
  // Fatal on mismatch, because sockets[0] is indexed from here on.
  ASSERT_EQ(sockets.size(), 1u);
  // The event names the port the system chose.
  EXPECT_TRUE(listening->ends_with("address=127.0.0.1:" + std::to_string(sockets[0].port) + " transport=http"))
      << *listening;
  EXPECT_EQ(ShellOutput("curl -sS -o /dev/null -w '%{http_code}' http://127.0.0.1:" +
                        std::to_string(sockets[0].port) + "/healthz"),
            "204");

  struct stat token {};
  ASSERT_EQ(::stat((dir / ".corvane-token").c_str(), &token), 0);
  // The mask drops the file-type bits of st_mode, leaving the permissions: 0100600 becomes 0600,
  // owner read and write only.
  EXPECT_EQ(token.st_mode & 0777, 0600u);
  EXPECT_EQ(token.st_size, 65);

  EXPECT_TRUE(child->Signal(SIGTERM));
  EXPECT_EQ(child->Wait(), ExitStatus::Exited(0));
  EXPECT_EQ(ShellOutput("sqlite3 " + (dir / "demo.db").string() + " 'PRAGMA integrity_check'"), "ok\n");
  for (const char* leftover : {"demo.db-journal", "demo.db-wal", "demo.db-shm"}) {
    EXPECT_FALSE(fs::exists(dir / leftover)) << leftover;
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace corvane_server::testing
