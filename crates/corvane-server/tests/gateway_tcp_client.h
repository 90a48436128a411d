// A gateway client of the built executable on one TCP connection (the TCP
// listener's, or the Go peer's forwarding port), for the process tests.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "service_test_support.h"

namespace corvane_server::testing {

using service::testing::ReadAnswer;

// A gateway client on one TCP connection (the TCP listener's, or the Go
// peer's forwarding port): one call at a time, as the serve loop answers.
class TcpClient {
 public:
  // From `from` (a loopback address such as "127.0.0.2", for a second
  // peer) when given.
  explicit TcpClient(uint16_t port, const char* from = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (from != nullptr) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      EXPECT_EQ(::inet_pton(AF_INET, from, &local.sin_addr), 1) << from;
      EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local), 0) << from;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  ~TcpClient() { ::close(fd_); }

  tazu_rpc::Result<arrow::RecordBatchPtr> Call(const std::string& method,
                                               const arrow::RecordBatchPtr& params) {
    tazu_rpc::wire::FdSink sink(fd_);
    auto writer = tazu_rpc::wire::IpcStreamWriter::Open(sink, params->schema());
    if (!writer) return std::unexpected(writer.error());
    if (auto written = (*writer)->WriteBatch(*params, service::testing::CallMetadata(method)); !written) {
      return std::unexpected(written.error());
    }
    if (auto finished = (*writer)->Finish(); !finished) return std::unexpected(finished.error());
    tazu_rpc::wire::FdSource source(fd_);
    return ReadAnswer(source);
  }

  // Opens a session on "main" and leaves a write in its open transaction
  // (the target starts every connection outside autocommit): SQLite keeps
  // its journal beside the file until the connection is closed, which rolls
  // the write back. True when all of it was answered.
  bool OpenSessionWithPendingWrite() {
    using service::testing::InnerText;
    using service::testing::ParamBatch;
    auto open = Call("open_connection",
                     service::testing::TypedBatch(
                         corvane_protocol::requests::OpenConnectionRequest{"main", {}, {}}));
    EXPECT_TRUE(open.has_value()) << open.error().ToString();
    if (!open) return false;
    const std::string session = InnerText(*open, "session_id");
    auto statement = Call("new_statement", ParamBatch({{"session_id", session}}));
    EXPECT_TRUE(statement.has_value()) << statement.error().ToString();
    if (!statement) return false;
    const std::string id = InnerText(*statement, "statement_id");
    for (const char* sql : {"CREATE TABLE pending (x INTEGER)", "INSERT INTO pending VALUES (1)"}) {
      auto set = Call("set_sql_query",
                      ParamBatch({{"session_id", session}, {"statement_id", id}, {"sql", sql}}));
      EXPECT_TRUE(set.has_value()) << set.error().ToString();
      auto done = Call("execute_update", ParamBatch({{"session_id", session}, {"statement_id", id}}));
      EXPECT_TRUE(done.has_value()) << done.error().ToString();
      if (!set || !done) return false;
    }
    return true;
  }

  // Opens a session on `target`: its id, or the error.
  tazu_rpc::Result<std::string> OpenSession(const std::string& target) {
    auto open = Call("open_connection", service::testing::TypedBatch(
                                            corvane_protocol::requests::OpenConnectionRequest{target, {}, {}}));
    if (!open) return std::unexpected(open.error());
    return service::testing::InnerText(*open, "session_id");
  }

  // Whether the server closed the connection (a read sees its end).
  bool ClosedByServer() {
    char byte;
    return ::recv(fd_, &byte, 1, 0) <= 0;
  }

 private:
  int fd_ = -1;
};

}  // namespace corvane_server::testing
