// The TCP listener of a serving process in-process: its report, its task and
// how a later start-up failure stops it. The process tests
// (serve_tcp_process_test.cc) hold conversations through the executable.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "corvane_server/config/listen_address.h"
#include "corvane_server/hosting/tcp_listener.h"
#include "tazu_rpc/server/rpc_server.h"

namespace corvane_server::hosting {
namespace {

std::string Text(const ProcessError& error) { return error.DebugString(); }

config::ListenAddress Listen(const std::string& text) { return *config::ParseListenAddress(text); }

TEST(TcpListenerStart, ReportsTheBoundAddressAndStopsOnTheFlag) {
  auto runtime = tazu_rpc::runtime::Runtime::New({.io_threads = 1});
  ASSERT_TRUE(runtime);
  std::shared_ptr<const tazu_rpc::server::RpcServer> server =
      tazu_rpc::server::RpcServerBuilder::New("srv").build();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto started = start_tcp_listener(**runtime, server, Listen("127.0.0.1:0"), std::nullopt, stop);
  ASSERT_TRUE(started) << Text(started.error());
  ASSERT_TRUE(started->address.starts_with("127.0.0.1:")) << started->address;
  const int port = std::stoi(started->address.substr(10));
  EXPECT_NE(port, 0);

  // The port is taken while the loop runs: a second loop on it ends before
  // binding, with the address and the key that gave it.
  auto again = start_tcp_listener(**runtime, server, Listen("127.0.0.1:" + std::to_string(port)),
                                  std::nullopt, std::make_shared<std::atomic<bool>>(false));
  ASSERT_FALSE(again);
  EXPECT_EQ(Text(again.error()),
            "bind 127.0.0.1:" + std::to_string(port) + ": Address already in use (tcp.listen)");

  EXPECT_FALSE(started->task->finished());
  stop->store(true);
  EXPECT_TRUE(started->task->join());
}

TEST(TcpListenerStart, ALaterFailureStopsTheListenerAndItsOwnFailureWins) {
  const ProcessError later = ProcessError::Message("later step failed");
  struct Row {
    const char* name;
    bool with_task;
    ProcessResult task_result;
    std::string expected;
  } rows[] = {
      {"no TCP listener", false, {}, "\"later step failed\""},
      {"the listener stopped cleanly", true, {}, "\"later step failed\""},
      {"the listener failed", true, std::unexpected(ProcessError::Other("accept failed")),
       "IoError { kind: Other, message: \"accept failed\" }"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::atomic<bool> stop{false};
    ListenerTaskPtr task;
    std::thread loop;
    if (row.with_task) {
      task = ListenerTask::Manual("TCP");
      // The loop ends once it sees the flag.
      loop = std::thread([&stop, task, result = row.task_result] {
        while (!stop.load()) std::this_thread::yield();
        task->finish(result);
      });
    }
    EXPECT_EQ(Text(stop_tcp_listener_after(task, stop, later)), row.expected);
    EXPECT_TRUE(stop.load());
    if (loop.joinable()) loop.join();
  }
}

}  // namespace
}  // namespace corvane_server::hosting
