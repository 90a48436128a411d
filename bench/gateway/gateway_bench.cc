// Gateway throughput and latency through the connection serve loop on
// loopback TCP.
//
//   BM_SmallQuery/ServeLoop       execute + read_result of a one-row SQLite
//                                 query through the gateway
//   BM_SmallQuery/DriverManager   the same query through our driver manager
//   BM_LargeResult/ServeLoop      a DuckDB result of int64 + utf8 batches read
//                                 with read_result (bytes/s = IPC bytes)
//   BM_RawLoopbackTcp             the same byte count over one loopback TCP
//                                 socket, written in 1 MiB chunks
//
// The counter peak_rss_mib is the process's peak resident set after the
// run (it includes DuckDB and the test data).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "arrow/array.h"
#include "arrow/builder.h"
#include "corvane_protocol/envelope.h"
#include "corvane_protocol/ipc_codec.h"
#include "corvane_protocol/parameter_values.h"
#include "corvane_protocol/requests.h"
#include "corvane_server/backend/driver_manager_backend.h"
#include "corvane_server/service/server.h"
#include "corvane_server/service/typed_glue.h"
#include "corvane_server/session/manager.h"
#include "tazu_rpc/server/serve_loop.h"
#include "tazu_rpc/wire/io.h"
#include "tazu_rpc/wire/reader.h"
#include "tazu_rpc/wire/writer.h"

namespace {

using namespace std::chrono_literals;
namespace cs = corvane_server;

// IPC bytes one large-result read moved, for the raw TCP run to match.
uint64_t g_last_transfer_bytes = 0;

double PeakRssMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// A loopback TCP pair: [0] the client end, [1] the server end.
std::array<int, 2> LoopbackPair() {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  ::listen(listener, 1);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  const int server = ::accept(listener, nullptr, nullptr);
  ::close(listener);
  int one = 1;
  ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return {client, server};
}

arrow::RecordBatchPtr Params(const std::vector<std::pair<std::string, std::variant<std::string, int64_t>>>& p) {
  std::vector<arrow::FieldPtr> fields;
  std::vector<arrow::ArrayPtr> columns;
  for (const auto& [name, value] : p) {
    if (const auto* text = std::get_if<std::string>(&value)) {
      arrow::StringBuilder b;
      (void)b.Append(*text);
      fields.push_back(arrow::field(name, arrow::utf8(), false));
      columns.push_back(*b.Finish());
    } else {
      arrow::Int64Builder b;
      (void)b.Append(std::get<int64_t>(value));
      fields.push_back(arrow::field(name, arrow::int64(), false));
      columns.push_back(*b.Finish());
    }
  }
  return *arrow::RecordBatch::Make(arrow::schema(fields), 1, columns);
}

// A client of the gateway served on one loopback connection.
class Gateway {
 public:
  explicit Gateway(cs::config::TargetConfig target) {
    auto targets = std::make_shared<cs::session::TargetMap>();
    (*targets)["t"] = std::move(target);
    manager_ = cs::session::SessionManager::with_limits_authorizer_and_timeout(
        std::make_shared<cs::backend::DriverManagerBackend>(), targets, 3600s, false, {}, std::nullopt, 600s);
    server_ = cs::service::build_server_with_max_bind(manager_, "bench", 64 << 20);
    fds_ = LoopbackPair();
    serving_ = std::thread([this] {
      tazu_rpc::wire::FdSource source(fds_[1]);
      tazu_rpc::wire::FdSink sink(fds_[1]);
      server_->serve_with_context(source, sink, tazu_rpc::auth::ConnectionContext{});
    });
    corvane_protocol::requests::OpenConnectionRequest open{"t", {}, {}};
    auto stream = cs::service::encode_typed_record(std::move(open), cs::service::kMaxTypedIpcBytes).value();
    arrow::BinaryBuilder cell;
    (void)cell.Append(std::string_view(reinterpret_cast<const char*>(stream.data()), stream.size()));
    auto request = *arrow::RecordBatch::Make(corvane_protocol::requests::TypedRequestSchema(), 1, {*cell.Finish()});
    session_ = Text(Call("open_connection", request), "session_id");
    statement_ = Text(Call("new_statement", Params({{"session_id", session_}})), "statement_id");
  }
  ~Gateway() {
    ::shutdown(fds_[0], SHUT_WR);
    serving_.join();
    ::close(fds_[0]);
    ::close(fds_[1]);
  }

  // Executes `sql` and reads every batch; answers the IPC bytes received.
  uint64_t Query(const std::string& sql, int64_t* rows) {
    Call("set_sql_query", Params({{"session_id", session_}, {"statement_id", statement_}, {"sql", sql}}));
    const std::string result =
        Text(Call("execute", Params({{"session_id", session_}, {"statement_id", statement_}})), "result_id");
    Send("read_result", Params({{"session_id", session_}, {"result_id", result}, {"sequence", int64_t{0}}}));
    tazu_rpc::wire::FdSink sink(fds_[0]);
    auto tick = *arrow::RecordBatch::Make(arrow::schema({}), 0, {});
    auto input = tazu_rpc::wire::IpcStreamWriter::Open(sink, tick->schema()).value();
    CountingSource source(fds_[0]);
    auto reader = tazu_rpc::wire::IpcStreamReader::Open(source).value();
    *rows = 0;
    while (true) {
      (void)input->WriteBatch(*tick);
      auto next = reader.NextMessage();
      if (!next || !next->has_value()) break;
      if ((*next)->metadata.count("tazu_rpc.log_level")) {
        if ((*next)->metadata.at("tazu_rpc.log_level") == "EXCEPTION") std::abort();
        continue;
      }
      *rows += (*next)->batch->num_rows();
    }
    (void)input->Finish();
    return source.bytes;
  }

 private:
  class CountingSource final : public tazu_rpc::wire::ByteSource {
   public:
    explicit CountingSource(int fd) : inner_(fd) {}
    std::expected<size_t, tazu_rpc::io::IoError> Read(std::span<uint8_t> buffer) override {
      auto n = inner_.Read(buffer);
      if (n) bytes += *n;
      return n;
    }
    uint64_t bytes = 0;

   private:
    tazu_rpc::wire::FdSource inner_;
  };

  void Send(const std::string& method, const arrow::RecordBatchPtr& params) {
    tazu_rpc::wire::FdSink sink(fds_[0]);
    auto writer = tazu_rpc::wire::IpcStreamWriter::Open(sink, params->schema()).value();
    tazu_rpc::MetadataMap metadata{{"tazu_rpc.method", method},
                                   {"tazu_rpc.request_version", "1"},
                                   {"tazu_rpc.protocol", std::string(cs::service::kProtocolName)},
                                   {"tazu_rpc.protocol_version", "0.4.0"}};
    (void)writer->WriteBatch(*params, metadata);
    (void)writer->Finish();
  }

  arrow::RecordBatchPtr Call(const std::string& method, const arrow::RecordBatchPtr& params) {
    Send(method, params);
    tazu_rpc::wire::FdSource source(fds_[0]);
    auto reader = tazu_rpc::wire::IpcStreamReader::Open(source).value();
    arrow::RecordBatchPtr answer;
    while (true) {
      auto next = reader.NextMessage();
      if (!next || !next->has_value()) break;
      auto level = (*next)->metadata.find("tazu_rpc.log_level");
      if (level != (*next)->metadata.end() && level->second == "EXCEPTION") {
        std::fprintf(stderr, "%s failed: %s\n", method.c_str(), (*next)->metadata["tazu_rpc.log_message"].c_str());
        std::abort();
      }
      if (level == (*next)->metadata.end()) answer = (*next)->batch;
    }
    return answer;
  }

  static std::string Text(const arrow::RecordBatchPtr& answer, std::string_view column) {
    auto cell = corvane_protocol::BinaryValue(*answer, "result").value();
    auto inner = corvane_protocol::DecodeBatchIpc(cell, cs::service::kMaxTypedIpcBytes).value();
    return std::string(corvane_protocol::StringValue(*inner, column).value());
  }

  std::shared_ptr<cs::session::SessionManager> manager_;
  std::shared_ptr<tazu_rpc::server::RpcServer> server_;
  std::array<int, 2> fds_{};
  std::thread serving_;
  std::string session_;
  std::string statement_;
};

cs::config::TargetConfig Sqlite() {
  cs::config::TargetConfig t;
  t.driver = CORVANE_SQLITE_DRIVER_PATH;
  return t;
}

cs::config::TargetConfig DuckDb() {
  cs::config::TargetConfig t;
  t.driver = CORVANE_DUCKDB_PATH;
  t.entrypoint = "duckdb_adbc_init";
  return t;
}

void BM_SmallQueryServeLoop(benchmark::State& state) {
  Gateway gateway(Sqlite());
  int64_t rows = 0;
  for (auto _ : state) {
    gateway.Query("SELECT 42 AS answer", &rows);
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_SmallQueryServeLoop)->Name("BM_SmallQuery/ServeLoop")->UseRealTime();

void BM_SmallQueryDriverManager(benchmark::State& state) {
  cs::backend::DriverManagerBackend backend;
  auto connection = std::move(backend.open(Sqlite(), {}, {}).value());
  auto statement = std::move(connection->new_statement().value());
  for (auto _ : state) {
    (void)statement->set_sql_query("SELECT 42 AS answer");
    auto reader = std::move(statement->execute().value());
    while (auto batch = reader->next().value()) benchmark::DoNotOptimize(batch);
  }
}
BENCHMARK(BM_SmallQueryDriverManager)->Name("BM_SmallQuery/DriverManager")->UseRealTime();

// state.range(0): rows of the result (int64 + utf8 of about 20 bytes).
void BM_LargeResultServeLoop(benchmark::State& state) {
  Gateway gateway(DuckDb());
  const std::string sql = "SELECT range::BIGINT AS v, 'label-' || lpad(range::VARCHAR, 14, '0') AS label FROM range(" +
                          std::to_string(state.range(0)) + ")";
  uint64_t bytes = 0;
  int64_t rows = 0;
  for (auto _ : state) bytes += gateway.Query(sql, &rows);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["peak_rss_mib"] = PeakRssMiB();
  g_last_transfer_bytes = bytes / state.iterations();
}

void BM_RawLoopbackTcp(benchmark::State& state) {
  const uint64_t total = g_last_transfer_bytes > 0 ? g_last_transfer_bytes : uint64_t{256} << 20;
  auto fds = LoopbackPair();
  std::vector<uint8_t> chunk(1 << 20, 0x5A);
  std::vector<uint8_t> sink(1 << 20);
  for (auto _ : state) {
    std::thread writer([&] {
      uint64_t sent = 0;
      while (sent < total) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), total - sent));
        const ssize_t w = ::write(fds[1], chunk.data(), n);
        if (w <= 0) std::abort();
        sent += static_cast<uint64_t>(w);
      }
    });
    uint64_t received = 0;
    while (received < total) {
      const ssize_t r = ::read(fds[0], sink.data(), sink.size());
      if (r <= 0) std::abort();
      received += static_cast<uint64_t>(r);
    }
    writer.join();
  }
  state.SetBytesProcessed(static_cast<int64_t>(total) * state.iterations());
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Rows of the large result; about 30 bytes of IPC per row.
  const int64_t rows = 8'000'000;
  benchmark::RegisterBenchmark("BM_LargeResult/ServeLoop", BM_LargeResultServeLoop)
      ->Arg(rows)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
  // Runs after the large result and moves the same byte count.
  benchmark::RegisterBenchmark("BM_RawLoopbackTcp", BM_RawLoopbackTcp)
      ->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
