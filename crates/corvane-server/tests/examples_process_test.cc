// The README's examples run as a newcomer runs them, so that none of them
// rots: examples/first_query.mjs against `serve sqlite`, and the example
// configurations through `check` and, with the certificates of
// examples/make-pki.sh, serving a TLS client their target permits.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "driver_paths.h"
#include "process_driver.h"

namespace corvane_server::testing {
namespace {

namespace fs = std::filesystem;

const fs::path kExamples = fs::path(CORVANE_SOURCE_DIR) / "examples";

class Examples : public ::testing::Test {
 protected:
  // The driver named "sqlite" resolves through its manifest's folder.
  std::map<std::string, std::string> ServerEnvironment() const {
    return {{"NO_COLOR", "1"},
            {"ADBC_DRIVER_PATH", fs::path(SqliteDriverPath()).parent_path().string()}};
  }

  // The port of the server's one listening event of `transport` once the
  // HTTP listener's followed it; 0 when it never came.
  static uint16_t Listening(ChildProcess& child, const std::string& transport) {
    const std::string suffix = " transport=" + transport;
    const auto line = child.WaitForStdoutLine([&](std::string_view l) { return l.ends_with(suffix); });
    if (!line ||
        !child.WaitForStdoutLine([](std::string_view l) { return l.ends_with(" transport=http"); }))
      return 0;
    const size_t end = line->size() - suffix.size();
    const size_t colon = line->rfind(':', end);
    return static_cast<uint16_t>(std::stoi(line->substr(colon + 1, end - colon - 1)));
  }

  std::string Read(const fs::path& path) const {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // An example configuration in the scratch folder with its fixed ports
  // replaced by 0.
  fs::path Copy(const std::string& name) const {
    std::string text = Read(kExamples / name);
    for (const std::string port : {"127.0.0.1:8080", "127.0.0.1:9090"}) {
      for (size_t at = text.find(port); at != std::string::npos; at = text.find(port, at)) {
        text.replace(at, port.size(), "127.0.0.1:0");
      }
    }
    std::ofstream(dir_ / name, std::ios::binary) << text;
    return dir_ / name;
  }

  std::string Shell(const std::string& command) const {
    return ShellOutput("cd '" + dir_.string() + "' && (" + command + ")");
  }

  TempDir temp_{"corvane-examples"};
  const fs::path dir_ = temp_.path();
};

TEST_F(Examples, FirstQueryPrintsTheRowsOfServeSqlite) {
  auto server = ChildProcess::Start(
      ServerExecutable(),
      {.arguments = {"serve", "sqlite", "demo.db", "--create", "--listen", "127.0.0.1:0"},
       .environment = ServerEnvironment(),
       .working_directory = dir_});
  ASSERT_NE(server, nullptr);
  ASSERT_TRUE(server->WaitForStdoutLine([](std::string_view l) {
    return l.ends_with(" transport=http");
  })) << server->Stderr();
  const std::vector<ListeningSocket> sockets = server->ListeningSockets();
  ASSERT_EQ(sockets.size(), 1u);
  const std::string client = "CORVANE_URL=http://127.0.0.1:" + std::to_string(sockets[0].port) +
                             " node '" + (kExamples / "first_query.mjs").string() + "' ";

  EXPECT_EQ(Shell(client + "\"SELECT 1 AS one, 'two' AS two UNION ALL SELECT 3, 'four'\""),
            "one\ttwo\n1\ttwo\n3\tfour\n");
  EXPECT_EQ(Shell(client + "'SELECT 1 FROM nowhere' || echo exit=$?"),
            "error: execute: failed to prepare statement: no such table: nowhere\nexit=1\n");
  EXPECT_EQ(Shell(client + "|| echo exit=$?"), "usage: node examples/first_query.mjs <SQL>\nexit=2\n");

  EXPECT_TRUE(server->Signal(SIGTERM));
  EXPECT_EQ(server->Wait(), ExitStatus::Exited(0));
}

TEST_F(Examples, ConfigurationsPassCheck) {
  ASSERT_EQ(Shell("bash '" + (kExamples / "make-pki.sh").string() +
                  "' >pki.log 2>&1 && echo made || cat pki.log"),
            "made\n");
  for (const char* name : {"corvane.toml", "corvane-mtls.toml"}) {
    SCOPED_TRACE(name);
    const std::optional<ProcessOutcome> checked = RunProcess(
        ServerExecutable(), {.arguments = {"--config", (kExamples / name).string(), "check"},
                             .environment = ServerEnvironment(),
                             .working_directory = dir_});
    ASSERT_TRUE(checked);
    EXPECT_EQ(checked->status, ExitStatus::Exited(0)) << checked->err;
    EXPECT_EQ(checked->out,
              "Configuration is valid (drivers and database connectivity were not checked).\n");
  }
}

// The client of make-pki.sh is the principal the example permits.
TEST_F(Examples, MutualTlsServesTheClientItsTargetPermits) {
  ASSERT_EQ(Shell("bash '" + (kExamples / "make-pki.sh").string() +
                  "' >pki.log 2>&1 && echo made || cat pki.log"),
            "made\n");
  auto server = ChildProcess::Start(
      ServerExecutable(), {.arguments = {"--config", Copy("corvane-mtls.toml").string(), "serve"},
                           .environment = ServerEnvironment(),
                           .working_directory = dir_});
  ASSERT_NE(server, nullptr);
  const uint16_t port = Listening(*server, "tls+tcp");
  ASSERT_NE(port, 0) << server->Stdout() << server->Stderr();
  EXPECT_EQ(Shell("node '" + std::string(CORVANE_SOURCE_DIR) + "/tests/interop/tcp_session.mjs' 127.0.0.1 " +
                  std::to_string(port) + " demo --tls pki/ca.pem pki/client.pem pki/client.key"),
            "one=1\n");
  EXPECT_TRUE(server->Signal(SIGTERM));
  EXPECT_EQ(server->Wait(), ExitStatus::Exited(0));
  EXPECT_EQ(server->Stderr(), "");
}

}  // namespace
}  // namespace corvane_server::testing
