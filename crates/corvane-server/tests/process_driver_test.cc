// The process driver on a child other than the server: a python3 key-set
// stub that listens on port 0 and prints its port.
#include <gtest/gtest.h>
#include <signal.h>

#include "process_driver.h"

namespace corvane_server::testing {
namespace {

TEST(ProcessDriver, FindsListeningPortsAndEndsAChildBySignal) {
  auto child = ChildProcess::Start(
      "/usr/bin/python3", {.arguments = {"tests/interop/jwks_stub.py"}, .stdin_mode = Stdio::kPipe});
  ASSERT_NE(child, nullptr);
  const std::optional<std::string> port = child->ReadStdoutLine();
  ASSERT_TRUE(port.has_value());
  const ListeningSocket expected{"127.0.0.1", static_cast<uint16_t>(std::stoi(*port))};
  const std::vector<ListeningSocket> sockets = child->ListeningSockets();
  EXPECT_EQ(sockets, std::vector<ListeningSocket>{expected});

  EXPECT_TRUE(child->Signal(SIGTERM));
  EXPECT_EQ(child->Wait(), ExitStatus::Signalled(SIGTERM));
  EXPECT_FALSE(child->Signal(SIGTERM));
  // Its output ended with it.
  EXPECT_EQ(child->ReadStdoutLine(), std::nullopt);
}

}  // namespace
}  // namespace corvane_server::testing
