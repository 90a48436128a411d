// A scripted client on one end of a socketpair and the serve loop on the
// other, for the stream and serve-loop tests.
//
// The server writes through a sink that holds everything until it is
// flushed, as a TLS stream or a QUIC stream does, and the client's reads
// time out, so an answer the server forgot to flush fails the test instead
// of hanging it. The client reads the answers as tokens:
//   "stream"              a new IPC stream's schema message
//   "log:<message>"       a log batch
//   "error:<type>: <msg>" an error batch
//   "data:<rows>"         a data batch (any other batch)
//   "end"                 an end-of-stream marker
//   "closed"              the connection ended where a stream would begin
//   "fail:<error>"        anything else (garbage, a timeout)
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "logging/log.h"
#include "rpc_test_util.h"
#include "tazu_rpc/hooks/dispatch_hook.h"
#include "tazu_rpc/server/envelope_meta.h"
#include "tazu_rpc/server/rpc_server.h"
#include "tazu_rpc/wire/io.h"
#include "tazu_rpc/wire/reader.h"
#include "tazu_rpc/wire/writer.h"

namespace tazu_rpc::testing {

// Keeps every write until Flush() pushes it to the descriptor.
class BufferedFdSink final : public wire::ByteSink {
 public:
  explicit BufferedFdSink(int fd) : fd_(fd) {}
  std::expected<size_t, io::IoError> Write(std::span<const uint8_t> bytes) override {
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    return bytes.size();
  }
  std::expected<void, io::IoError> Flush() override {
    wire::FdSink sink(fd_);
    auto written = wire::WriteAll(sink, pending_);
    pending_.clear();
    return written;
  }

 private:
  int fd_;
  std::vector<uint8_t> pending_;
};

// Records every start and end of the dispatch hook.
class RecordingHook final : public hooks::DispatchHook {
 public:
  struct End {
    uint64_t token = 0;
    std::string method;
    std::string method_type;
    std::string stream_id;
    std::optional<RpcError> error;
    hooks::CallStatistics statistics;
  };

  uint64_t on_dispatch_start(const hooks::DispatchInfo& info) override {
    std::lock_guard lock(mu_);
    starts_.push_back(info.method);
    return ++next_token_;
  }
  void on_dispatch_end(uint64_t token, const hooks::DispatchInfo& info, const RpcError* error,
                       const hooks::CallStatistics& statistics) override {
    std::lock_guard lock(mu_);
    End end{token,
            info.method,
            std::string(info.method_type),
            info.stream_id,
            error ? std::optional<RpcError>(*error) : std::nullopt,
            statistics};
    ends_.push_back(std::move(end));
  }
  std::vector<std::string> starts() const {
    std::lock_guard lock(mu_);
    return starts_;
  }
  std::vector<End> ends() const {
    std::lock_guard lock(mu_);
    return ends_;
  }

 private:
  mutable std::mutex mu_;
  uint64_t next_token_ = 0;
  std::vector<std::string> starts_;
  std::vector<End> ends_;
};

// The request metadata of a call of `method` on `protocol` (none when empty).
inline MetadataMap CallMetadata(const std::string& method, const std::string& protocol,
                                const std::string& request_id = "rq") {
  MetadataMap m{{"tazu_rpc.method", method}, {"tazu_rpc.request_version", "1"}};
  if (!protocol.empty()) m["tazu_rpc.protocol"] = protocol;
  if (!request_id.empty()) m["tazu_rpc.request_id"] = request_id;
  return m;
}

class ScriptedClient {
 public:
  explicit ScriptedClient(int fd) : fd_(fd), source_(fd), sink_(fd) {
    timeval timeout{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }

  // One complete stream of `batches` (under the first batch's schema).
  void SendStream(const std::vector<arrow::RecordBatchPtr>& batches,
                  const std::vector<MetadataMap>& metadata) {
    auto out = wire::IpcStreamWriter::Open(sink_, batches.at(0)->schema());
    ASSERT_TRUE(out.has_value()) << out.error().ToString();
    for (size_t i = 0; i < batches.size(); ++i) {
      ASSERT_TRUE(
          (*out)->WriteBatch(*batches[i], i < metadata.size() ? &metadata[i] : nullptr).has_value());
    }
    ASSERT_TRUE((*out)->Finish().has_value());
  }
  void Call(const std::string& method, const std::string& protocol = "Demo.v1",
            arrow::RecordBatchPtr params = EmptyParams()) {
    SendStream({std::move(params)}, {CallMetadata(method, protocol)});
  }
  void SendMetadata(const MetadataMap& metadata, arrow::RecordBatchPtr params = EmptyParams()) {
    SendStream({std::move(params)}, {metadata});
  }

  // The input stream of a stream call, one batch at a time.
  void OpenInput(const arrow::SchemaPtr& schema) {
    auto out = wire::IpcStreamWriter::Open(sink_, schema);
    ASSERT_TRUE(out.has_value()) << out.error().ToString();
    input_ = std::move(*out);
  }
  void Tick(const arrow::RecordBatch& batch, const MetadataMap& metadata = {}) {
    ASSERT_TRUE(input_);
    ASSERT_TRUE(input_->WriteBatch(batch, &metadata).has_value());
  }
  void EndInput() {
    ASSERT_TRUE(input_);
    ASSERT_TRUE(input_->Finish().has_value());
    input_.reset();
  }
  void SendRaw(const std::vector<uint8_t>& bytes) {
    ASSERT_TRUE(wire::WriteAll(sink_, bytes).has_value());
  }
  // A framed message whose metadata is not a Message: the reader refuses it.
  void SendGarbageMessage() {
    SendRaw({0xFF, 0xFF, 0xFF, 0xFF, 16, 0,  0,  0,  1,  2,  3,  4,
             5,    6,    7,    8,    9,  10, 11, 12, 13, 14, 15, 16});
  }
  void CloseWrite() { ::shutdown(fd_, SHUT_WR); }

  std::string NextToken() {
    if (!reader_) {
      auto opened = wire::IpcStreamReader::Open(source_);
      if (!opened) {
        if (opened.error().message.find("empty IPC stream") != std::string::npos) return "closed";
        return "fail:" + opened.error().ToString();
      }
      reader_.emplace(std::move(*opened));
      return "stream";
    }
    auto next = reader_->NextMessage();
    if (!next) {
      reader_.reset();
      return "fail:" + next.error().ToString();
    }
    if (!next->has_value()) {
      reader_.reset();
      return "end";
    }
    const MetadataMap& m = (*next)->metadata;
    last_metadata_ = m;
    auto level = m.find(std::string(server::kLogLevelKey));
    auto message = m.find(std::string(server::kLogMessageKey));
    if (level != m.end() && level->second == "EXCEPTION") {
      const std::string& extra = m.at(std::string(server::kLogExtraKey));
      const std::string key = "\"exception_type\":\"";
      const size_t at = extra.find(key);
      const std::string type =
          at == std::string::npos
              ? "?"
              : extra.substr(at + key.size(), extra.find('"', at + key.size()) - at - key.size());
      return "error:" + type + ": " + message->second;
    }
    if (level != m.end()) return "log:" + message->second;
    last_data_ = (*next)->batch;
    return "data:" + std::to_string((*next)->batch->num_rows());
  }

  std::vector<std::string> Read(size_t count) {
    std::vector<std::string> tokens;
    for (size_t i = 0; i < count; ++i) {
      tokens.push_back(NextToken());
      if (tokens.back().starts_with("fail:") || tokens.back() == "closed") break;
    }
    return tokens;
  }

  const arrow::RecordBatchPtr& last_data() const { return last_data_; }
  const MetadataMap& last_metadata() const { return last_metadata_; }
  const std::optional<wire::IpcStreamReader>& reader() const { return reader_; }

 private:
  int fd_;
  wire::FdSource source_;
  wire::FdSink sink_;
  std::unique_ptr<wire::IpcStreamWriter> input_;
  std::optional<wire::IpcStreamReader> reader_;
  arrow::RecordBatchPtr last_data_;
  MetadataMap last_metadata_;
};

// Runs serve_with_context on one end of a socketpair; the other end is the
// client's. When the loop returns, the server end is shut down, so the
// client sees the connection end.
class LoopbackConnection {
 public:
  explicit LoopbackConnection(std::shared_ptr<const server::RpcServer> server,
                              auth::ConnectionContext connection = {}, wire::RequestLimits limits = {}) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    server_fd_ = fds[0];
    client_fd_ = fds[1];
    client_.emplace(client_fd_);
    thread_ = std::thread([this, server = std::move(server), connection = std::move(connection), limits] {
      wire::FdSource source(server_fd_);
      BufferedFdSink sink(server_fd_);
      server->serve_with_context(source, sink, connection, limits);
      ::shutdown(server_fd_, SHUT_RDWR);
    });
  }
  ~LoopbackConnection() {
    Finish();
    ::close(server_fd_);
    ::close(client_fd_);
  }

  ScriptedClient& client() { return *client_; }
  int client_fd() const { return client_fd_; }
  // Ends the client's side and waits for the loop to return.
  void Finish() {
    if (!thread_.joinable()) return;
    ::shutdown(client_fd_, SHUT_WR);
    thread_.join();
  }

 private:
  int server_fd_ = -1;
  int client_fd_ = -1;
  std::optional<ScriptedClient> client_;
  std::thread thread_;
};

}  // namespace tazu_rpc::testing
