// The built corvane-server with an `external_storage` section, serving as a
// child process against the object-store stub: node reads large HTTP
// answers back from the bucket through their presigned URLs, binds a batch
// it uploaded itself, is refused pointers outside the bucket, and the
// storage's start-up refusals end the process before anything listens.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "driver_paths.h"
#include "logging/burst_log.h"
#include "process_driver.h"
#include "s3_stub.h"
#include "test_support/temp_dir.h"

namespace corvane_server::testing {
namespace {

namespace fs = std::filesystem;
using tazu_rpc_s3::testing::S3Stub;

constexpr char kToken[] = "token-0123456789";

std::string Config(const std::string& storage) {
  return std::string(
             "[server]\nlisten = \"127.0.0.1:0\"\n"
             "[auth.static_bearer_tokens]\n\"") +
         kToken + "\" = \"alice\"\n[targets.main]\ndriver = \"" + SqliteDriverPath() +
         "\"\n[external_storage]\n" + storage;
}

std::string Storage(const S3Stub& stub, const std::string& extra = "") {
  return "endpoint = \"" + stub.base() + "\"\nbucket = \"data\"\nprefix = \"answers/\"\n" +
         "threshold_bytes = 16384\nmax_upload_bytes = 1048576\n" + extra;
}

class ExternalStorageProcess : public ::testing::Test {
 protected:
  std::unique_ptr<ChildProcess> Start(const std::string& config, bool credentials = true) {
    std::ofstream(dir_ / "corvane.toml") << config;
    std::map<std::string, std::string> environment = {{"NO_COLOR", "1"}};
    if (credentials) {
      environment["AWS_ACCESS_KEY_ID"] = tazu_rpc_s3::testing::kAccessKey;
      environment["AWS_SECRET_ACCESS_KEY"] = tazu_rpc_s3::testing::kSecret;
    }
    return ChildProcess::Start(
        ServerExecutable(),
        {.arguments = {"serve"}, .environment = std::move(environment), .working_directory = dir_});
  }

  test_support::TempDir temp_{"corvane-storage"};
  const fs::path dir_ = temp_.path();
};

TEST_F(ExternalStorageProcess, LargeHttpAnswersGoThroughTheBucket) {
  S3Stub stub;
  auto child = Start(Config(Storage(stub)));
  ASSERT_NE(child, nullptr);
  ASSERT_TRUE(child->WaitForStdoutLine(
      [](std::string_view l) { return l.find("Corvane listening") != l.npos; }));
  const std::vector<ListeningSocket> sockets = child->ListeningSockets();
  ASSERT_EQ(sockets.size(), 1u);
  const std::string base = "http://127.0.0.1:" + std::to_string(sockets[0].port);

  const std::string out = ShellOutput("node tests/interop/external_storage_client.mjs " + base +
                                      " " + stub.base() + "/data/answers/ " + kToken + " 2>&1");
  // Every check of the script ran: a large unary answer and a large result
  // stream read back through pointers, the upload advertisement, a bind
  // from a batch the client uploaded, and the refused pointers.
  size_t passed = 0;
  for (size_t at = out.find("ok - "); at != std::string::npos; at = out.find("ok - ", at + 1))
    ++passed;
  EXPECT_EQ(passed, 5u) << out;
  EXPECT_EQ(out.find("not ok"), std::string::npos) << out;
  // The large answers were stored under the prefix, and the refused
  // pointers were never fetched.
  const std::string requests = ShellOutput("curl -sS --max-time 10 " + stub.base() + "/__log__");
  EXPECT_NE(requests.find("PUT /data/answers/"), std::string::npos) << requests;
  EXPECT_NE(requests.find("GET /data/answers/"), std::string::npos) << requests;
  EXPECT_EQ(requests.find("elsewhere"), std::string::npos) << requests;

  EXPECT_TRUE(child->Signal(SIGTERM));
  EXPECT_EQ(child->Wait(), ExitStatus::Exited(0));
  // Presigned URLs are credentials for their lifetime: never logged.
  EXPECT_EQ(child->Stdout().find("X-Amz-Signature"), std::string::npos) << child->Stdout();
  EXPECT_EQ(child->Stderr(), "");
}

TEST_F(ExternalStorageProcess, StorageRefusalsEndStartUpBeforeListening) {
  S3Stub stub;
  struct Row {
    const char* name;
    std::string storage;
    bool credentials;
    std::string error;  // the whole "Error: " line
  };
  const std::string refused_host =
      "external_storage.virtual_hosted_style needs a domain endpoint host that the "
      "bucket can prefix";
  const Row rows[] = {
      {"virtual-hosted on an IP endpoint", Storage(stub, "virtual_hosted_style = true\n"), true,
       refused_host},
      {"no credentials anywhere", Storage(stub), false, "AWS_ACCESS_KEY_ID"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto child = Start(Config(row.storage), row.credentials);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->Wait(), ExitStatus::Exited(1));
    EXPECT_TRUE(child->Stderr().starts_with("Error: ")) << child->Stderr();
    EXPECT_NE(child->Stderr().find(row.error), std::string::npos) << child->Stderr();
    EXPECT_EQ(child->Stdout().find("Corvane listening"), std::string::npos) << child->Stdout();
  }
}

// A port of 127.0.0.1 that nothing listens on: bound, then let go.
uint16_t ClosedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
    port = ntohs(address.sin_port);
  ::close(fd);
  return port;
}

// The operator breaks the store: it answers 500, or nothing listens. The
// client is told that the PUT failed; the log says what broke and where, once
// for the two answers that needed the store.
TEST_F(ExternalStorageProcess, AStoreThatFailsIsLoggedOnceWithWhereAndWhy) {
  S3Stub stub;
  const std::string closed = "http://127.0.0.1:" + std::to_string(ClosedPort());
  struct Row {
    const char* name;
    std::string storage;
    std::string log;  // the warning after its level
  };
  const Row rows[] = {
      {"answering 500", "endpoint = \"" + stub.base() + "\"\nbucket = \"data\"\nprefix = \"status-500/\"\n",
       "WARN tazu_rpc.s3: object storage PUT failed endpoint=" + stub.base() +
           " bucket=data reason=\"HTTP 500 Internal Server Error\" suppressed=0"},
      {"down", "endpoint = \"" + closed + "\"\nbucket = \"data\"\n",
       "WARN tazu_rpc.s3: object storage PUT failed endpoint=" + closed +
           " bucket=data reason=\"Couldn't connect to server (Connection refused)\" suppressed=0"},
  };
  std::ofstream(dir_ / "token") << kToken;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto child = Start(Config(row.storage + "threshold_bytes = 1024\n"));
    ASSERT_NE(child, nullptr);
    ASSERT_TRUE(child->WaitForStdoutLine(
        [](std::string_view l) { return l.find("Corvane listening") != l.npos; }));
    const std::vector<ListeningSocket> sockets = child->ListeningSockets();
    ASSERT_EQ(sockets.size(), 1u);
    const std::string client = "CORVANE_URL=http://127.0.0.1:" + std::to_string(sockets[0].port) +
                               " CORVANE_TOKEN_FILE='" + (dir_ / "token").string() +
                               "' CORVANE_TARGET=main node examples/first_query.mjs "
                               "'SELECT hex(randomblob(4096)) AS large' 2>&1";
    // Two calls at once, each failing: one burst.
    const auto began = std::chrono::steady_clock::now();
    const std::string out = ShellOutput("(" + client + ") & (" + client + "); wait");
    const auto took = std::chrono::steady_clock::now() - began;
    size_t told = 0;
    for (size_t at = out.find("s3 PUT "); at != std::string::npos; at = out.find("s3 PUT ", at + 1))
      ++told;
    EXPECT_EQ(told, 2u) << out;
    EXPECT_TRUE(child->WaitForStdoutLine([&](std::string_view l) { return l.ends_with(row.log); }))
        << child->Stdout();
    EXPECT_TRUE(child->Signal(SIGTERM));
    EXPECT_EQ(child->Wait(), ExitStatus::Exited(0));
    const std::string log = child->Stdout();
    size_t logged = 0;
    for (size_t at = log.find("object storage PUT failed"); at != std::string::npos;
         at = log.find("object storage PUT failed", at + 1))
      ++logged;
    // Both failures fell within `took`: inside one quiet period they are one
    // burst and one line; only calls slower than that may log each once.
    // (The storage's own test holds a burst to one line on a clock it moves.)
    EXPECT_GE(logged, 1u) << log;
    EXPECT_LE(logged, took < logging::BurstLog::kQuiet ? 1u : 2u) << log;
    EXPECT_EQ(log.find("X-Amz-Signature"), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace corvane_server::testing
