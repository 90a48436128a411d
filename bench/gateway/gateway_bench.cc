// The gateway through the connection serve loop on loopback TCP, each
// benchmark against its physical reference measured in the same run,
// interleaved iteration by iteration so that load on the machine hits both:
//
//   BM_SmallQuery    execute + read_result of a one-row SQLite query through
//                    the gateway, against the same query through our driver
//                    manager and a 1-byte loopback TCP ping-pong. Counters:
//                    serve_us, direct_us, rtt_us, small_overhead_us (serve -
//                    direct) and small_goal_us (2 round trips + 50 us: a
//                    client needs two, since read_result names the result
//                    that execute answers).
//                    cpu_us_per_query is the processor time the gateway's
//                    threads spend on one query.
//   BM_SmallQuery64  the same query from 64 clients at once against a
//                    minimal server doing the same exchange (same bytes,
//                    same round trips) for as many clients. Counter
//                    echo_share_64 = gateway throughput / echo throughput.
//   BM_Transfer      a result held in memory (no driver cost; arg: rows per
//                    batch) read with read_result, against raw loopback TCP
//                    moving the same byte count in 1 MiB writes. Counter
//                    transfer_share = raw time / gateway time (also named
//                    transfer_share_2048 at 2,048 rows per batch).
//   BM_DriverResult  a DuckDB table made beforehand read through the gateway,
//                    against the same query read directly from the driver
//                    manager. Counter driver_share = direct time / gateway
//                    time.
//   BM_ListenerTransfer
//                    BM_Transfer's large result (65,536 rows per batch)
//                    through the TCP listener, plain (arg 0) or mutual TLS
//                    (arg 1, certificates made with the openssl command
//                    line), against raw loopback TCP and, for mutual TLS, a
//                    bare OpenSSL loop on the same server context moving
//                    the same bytes in 1 MiB writes. Counters raw_share and
//                    tls_share = reference time / listener time.
//   BM_QuicSmallQuery, BM_QuicTransfer
//                    the gateway over QUIC (the peer-to-peer transport's
//                    accept loop and stream tasks on a loopback endpoint,
//                    our QUIC client with buffered reads and writes) against
//                    the plain TCP listener, interleaved: BM_SmallQuery's
//                    query (counters quic_us, tcp_us) and BM_Transfer's large
//                    result (quic_mb_s, tcp_mb_s). Counter tcp_share = TCP
//                    time / QUIC time; the goal counters, also printed as
//                    name=value, are quic_small_ratio_tcp (QUIC / TCP time
//                    of the small query) and quic_result_share_tcp (TCP /
//                    QUIC time of the large result).
//   BM_HttpSmallQuery  BM_SmallQuery's query over the HTTP transport, one
//                    keep-alive request per call, against the minimal Beast
//                    server of bench/http answering as many requests.
//   BM_ManyClientsSmallQuery  BM_SmallQuery's query from 64 clients at once
//                    over the plain TCP listener and over HTTP, one gateway
//                    serving both: throughput share HTTP / TCP.
//   BM_HttpStreamedResult  a DuckDB table of about 1 GB of IPC read with
//                    read_result over the HTTP transport's /init and
//                    /exchange requests on one keep-alive connection (one
//                    batch per request, no pipelining: each request needs
//                    the last answer's state token), against the serve loop
//                    above and raw loopback TCP carrying the same bytes.
//
// The client works as a real one does: set_sql_query and execute go out
// together, and read_result keeps up to kPipelineDepth ticks in flight
// (counter pipeline_depth); its reads and writes are buffered, and it reads
// the result stream frame by frame without decoding the batches, as the raw
// reference reads bytes without looking at them. peak_rss_mib
// is the process's peak resident set after the benchmark (DuckDB and the
// test data included).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "arrow/array.h"
#include "arrow/builder.h"
#include "arrow/ipc/format.h"
#include "arrow/ipc/message_verifier.h"
#include "corvane_protocol/envelope.h"
#include "corvane_protocol/ipc_codec.h"
#include "corvane_protocol/parameter_values.h"
#include "corvane_protocol/requests.h"
#include "corvane_server/backend/driver_manager_backend.h"
#include "corvane_server/hosting/tcp_tls.h"
#include "corvane_server/service/server.h"
#include "corvane_server/service/typed_glue.h"
#include "corvane_server/session/manager.h"
#include "../http/http_load.h"
#include "../http/served_router.h"
#include "fake_backend.h"
#include "tazu_rpc/auth/identity/peer_authenticator.h"
#include "tazu_rpc/http/routes.h"
#include "tazu_rpc/http/state.h"
#include "tazu_rpc/server/serve_loop.h"
#include "tazu_rpc/tcp/listener.h"
#include "tazu_rpc/wire/io.h"
#include "tazu_rpc/wire/reader.h"
#include "tazu_rpc/wire/writer.h"
#include "tazu_iroh_transport/endpoint_id.h"
#include "tazu_rpc_iroh/blocking_stream.h"
#include "tazu_rpc_iroh/server.h"

namespace {

using namespace std::chrono_literals;
namespace cs = corvane_server;
using Clock = std::chrono::steady_clock;

constexpr int kPipelineDepth = 8;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double PeakRssMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// The process's resident set sampled every few milliseconds on a thread of
// its own: how far it rises above where it stood when a phase began, which
// shows one path's own memory beside data the process already holds.
class RssSampler {
 public:
  RssSampler() : thread_([this] { Sample(); }) {}
  ~RssSampler() {
    stop_.store(true);
    thread_.join();
  }
  // Starts a phase: answers nothing, remembers the current resident set.
  void Begin() {
    const int64_t now = ResidentBytes();
    base_.store(now);
    peak_.store(now);
  }
  // The highest resident set since Begin, above the one at Begin, in MiB.
  double RiseMiB() const {
    return static_cast<double>(std::max<int64_t>(peak_.load() - base_.load(), 0)) / (1 << 20);
  }

 private:
  static int64_t ResidentBytes() {
    long pages = 0, resident = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
      std::fclose(statm);
    }
    return static_cast<int64_t>(resident) * ::sysconf(_SC_PAGESIZE);
  }
  void Sample() {
    while (!stop_.load()) {
      const int64_t now = ResidentBytes();
      int64_t seen = peak_.load();
      while (now > seen && !peak_.compare_exchange_weak(seen, now)) {}
      std::this_thread::sleep_for(5ms);
    }
  }

  std::atomic<bool> stop_{false};
  std::atomic<int64_t> base_{0};
  std::atomic<int64_t> peak_{0};
  std::thread thread_;
};

// A loopback TCP pair with TCP_NODELAY on both ends: [0] the client end,
// [1] the server end.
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
  (void)tazu_rpc::wire::SetTcpNoDelay(client);
  (void)tazu_rpc::wire::SetTcpNoDelay(server);
  return {client, server};
}

// The 1-byte ping-pong partner of the round-trip reference.
class Echo {
 public:
  Echo() : fds_(LoopbackPair()) {
    thread_ = std::thread([fd = fds_[1]] {
      char byte;
      while (::read(fd, &byte, 1) == 1) {
        if (::write(fd, &byte, 1) != 1) return;
      }
    });
  }
  ~Echo() {
    ::shutdown(fds_[0], SHUT_WR);
    thread_.join();
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  void RoundTrip() {
    char byte = 'p';
    if (::write(fds_[0], &byte, 1) != 1 || ::read(fds_[0], &byte, 1) != 1) std::abort();
  }

 private:
  std::array<int, 2> fds_;
  std::thread thread_;
};

// Moves `total` bytes from a writer thread (`write` of at most one chunk at
// a time) to this thread (`read` into `sink`); each answers the bytes it
// moved, or <= 0 on failure.
template <typename Write, typename Read>
void MoveInChunks(uint64_t total, const std::vector<uint8_t>& chunk, std::vector<uint8_t>& sink,
                  Write write, Read read) {
  std::thread writer([&] {
    uint64_t sent = 0;
    while (sent < total) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), total - sent));
      const auto w = write(std::span<const uint8_t>(chunk.data(), n));
      if (w <= 0) std::abort();
      sent += static_cast<uint64_t>(w);
    }
  });
  uint64_t received = 0;
  while (received < total) {
    const auto r = read(std::span<uint8_t>(sink));
    if (r <= 0) std::abort();
    received += static_cast<uint64_t>(r);
  }
  writer.join();
}

// Raw loopback TCP moving a byte count in 1 MiB writes, on one connection.
class RawTcp {
 public:
  RawTcp() : fds_(LoopbackPair()), chunk_(1 << 20, 0x5A), sink_(1 << 20) {}
  ~RawTcp() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  void Move(uint64_t total) {
    MoveInChunks(
        total, chunk_, sink_,
        [&](std::span<const uint8_t> bytes) { return ::write(fds_[1], bytes.data(), bytes.size()); },
        [&](std::span<uint8_t> buffer) { return ::read(fds_[0], buffer.data(), buffer.size()); });
  }

 private:
  std::array<int, 2> fds_;
  std::vector<uint8_t> chunk_;
  std::vector<uint8_t> sink_;
};

// A CA, a server certificate for 127.0.0.1 and a client X.509-SVID, made
// once with the openssl command line in a scratch directory.
class Certificates {
 public:
  Certificates() {
    std::string pattern = (std::filesystem::temp_directory_path() / "bench-tls-XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
    Run("openssl req -x509" + ec +
        " -keyout ca.key -out ca.pem -subj /CN=bench-ca -days 30"
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
    Run("printf '[server]\\nsubjectAltName = IP:127.0.0.1\\nbasicConstraints = critical,CA:FALSE\\n"
        "keyUsage = critical,digitalSignature\\n[client]\\nsubjectAltName = URI:spiffe://bench.test/client\\n"
        "basicConstraints = critical,CA:FALSE\\nkeyUsage = critical,digitalSignature\\n' > ext.cnf");
    for (const std::string name : {"server", "client"}) {
      Run("openssl req -new" + ec + " -keyout " + name + ".key -out " + name + ".csr -subj /CN=" + name);
      Run("openssl x509 -req -in " + name +
          ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30"
          " -extfile ext.cnf -extensions " +
          name + " -out " + name + ".pem");
    }
  }
  ~Certificates() { std::filesystem::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  tazu_rpc::tcp::TcpMutualTlsConfig ServerConfig() const {
    return cs::hosting::load_tcp_tls_config(path("server.pem"), path("server.key"), path("ca.pem"),
                                            {"bench.test"}, 5s)
        .value();
  }
  // A client context presenting the SVID and trusting the CA.
  SSL_CTX* ClientContext() const {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (SSL_CTX_use_certificate_file(ctx, path("client.pem").c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, path("client.key").c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_load_verify_locations(ctx, path("ca.pem").c_str(), nullptr) != 1) {
      std::abort();
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    return ctx;
  }

 private:
  void Run(const std::string& command) const {
    const std::string line = "cd '" + dir_.string() + "' && (" + command + ") >/dev/null 2>&1";
    if (std::system(line.c_str()) != 0) {
      std::fprintf(stderr, "failed: %s\n", command.c_str());
      std::abort();
    }
  }
  std::filesystem::path dir_;
};

const Certificates& Certs() {
  static const Certificates certs;  // its folder goes at exit
  return certs;
}

// The client end of a TLS connection on `fd`: reads straight from the TLS
// state, writes gathered until Flush.
class ClientTls {
 public:
  ClientTls(SSL_CTX* ctx, int fd) : ssl_(SSL_new(ctx)) {
    SSL_set_fd(ssl_, fd);
    SSL_set_read_ahead(ssl_, 1);
    if (SSL_connect(ssl_) != 1) std::abort();
  }
  ~ClientTls() { SSL_free(ssl_); }
  SSL* ssl() const { return ssl_; }

  class Source final : public tazu_rpc::wire::ByteSource {
   public:
    explicit Source(SSL* ssl) : ssl_(ssl) {}
    std::expected<size_t, tazu_rpc::io::IoError> Read(std::span<uint8_t> buffer) override {
      size_t got = 0;
      if (SSL_read_ex(ssl_, buffer.data(), buffer.size(), &got) != 1) return 0;
      return got;
    }

   private:
    SSL* ssl_;
  };
  class Sink final : public tazu_rpc::wire::ByteSink {
   public:
    explicit Sink(SSL* ssl) : ssl_(ssl) {}
    std::expected<size_t, tazu_rpc::io::IoError> Write(std::span<const uint8_t> bytes) override {
      pending_.insert(pending_.end(), bytes.begin(), bytes.end());
      return bytes.size();
    }
    std::expected<void, tazu_rpc::io::IoError> Flush() override {
      size_t written = 0;
      if (!pending_.empty() && SSL_write_ex(ssl_, pending_.data(), pending_.size(), &written) != 1)
        std::abort();
      pending_.clear();
      return {};
    }

   private:
    SSL* ssl_;
    std::vector<uint8_t> pending_;
  };

 private:
  SSL* ssl_;
};

// A bare OpenSSL loop on one loopback connection: the listener's own server
// context on one end, the benchmark client's on the other, moving a byte
// count in 1 MiB writes.
class BareTls {
 public:
  BareTls()
      : fds_(LoopbackPair()),
        config_(Certs().ServerConfig()),
        client_ctx_(Certs().ClientContext()),
        chunk_(1 << 20, 0x5A),
        sink_(1 << 20) {
    server_ = SSL_new(config_.server_context());
    SSL_set_fd(server_, fds_[1]);
    std::thread accepting([this] {
      if (SSL_accept(server_) != 1) std::abort();
    });
    client_.emplace(client_ctx_, fds_[0]);
    accepting.join();
  }
  ~BareTls() {
    client_.reset();
    SSL_free(server_);
    SSL_CTX_free(client_ctx_);
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  void Move(uint64_t total) {
    MoveInChunks(
        total, chunk_, sink_,
        [&](std::span<const uint8_t> bytes) -> ssize_t {
          size_t written = 0;
          return SSL_write_ex(server_, bytes.data(), bytes.size(), &written) == 1 ? ssize_t(written)
                                                                                  : -1;
        },
        [&](std::span<uint8_t> buffer) -> ssize_t {
          size_t got = 0;
          return SSL_read_ex(client_->ssl(), buffer.data(), buffer.size(), &got) == 1 ? ssize_t(got)
                                                                                      : -1;
        });
  }

 private:
  std::array<int, 2> fds_;
  tazu_rpc::tcp::TcpMutualTlsConfig config_;
  SSL_CTX* client_ctx_;
  SSL* server_ = nullptr;
  std::optional<ClientTls> client_;
  std::vector<uint8_t> chunk_;
  std::vector<uint8_t> sink_;
};

arrow::RecordBatchPtr Params(
    const std::vector<std::pair<std::string, std::variant<std::string, int64_t>>>& p) {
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

// int64 + utf8 of 20 bytes (about 30 bytes of IPC per row).
arrow::RecordBatchPtr SampleBatch(int64_t rows) {
  arrow::Int64Builder values;
  arrow::StringBuilder labels;
  char label[32];
  for (int64_t i = 0; i < rows; ++i) {
    (void)values.Append(i);
    std::snprintf(label, sizeof(label), "label-%014lld", static_cast<long long>(i));
    (void)labels.Append(std::string_view(label));
  }
  return *arrow::RecordBatch::Make(
      arrow::schema({arrow::field("v", arrow::int64()), arrow::field("label", arrow::utf8())}),
      rows, {*values.Finish(), *labels.Finish()});
}

// A backend whose statements answer one batch of `rows` rows `count` times
// (the same memory each time), whatever the SQL.
class MemoryBackend final : public cs::backend::Backend {
 public:
  MemoryBackend(int64_t rows, int64_t count) : batch_(SampleBatch(rows)), count_(count) {}

  cs::backend::Result<cs::backend::BackendConnectionPtr> open(const cs::config::TargetConfig&,
                                                              cs::backend::OptionList,
                                                              cs::backend::OptionList) override {
    return cs::backend::BackendConnectionPtr(std::make_unique<Connection>(batch_, count_));
  }

 private:
  class Reader final : public cs::backend::BatchReader {
   public:
    Reader(arrow::RecordBatchPtr batch, int64_t count) : batch_(std::move(batch)), left_(count) {}
    arrow::SchemaPtr schema() const override { return batch_->schema(); }
    cs::backend::Result<cs::backend::RecordBatchPtr> next() override {
      if (left_ == 0) return cs::backend::RecordBatchPtr();
      --left_;
      return batch_;
    }

   private:
    arrow::RecordBatchPtr batch_;
    int64_t left_;
  };
  class Connection final : public cs::testing::FakeConnection {
   public:
    Connection(arrow::RecordBatchPtr batch, int64_t count)
        : batch_(std::move(batch)), count_(count) {}
    cs::backend::Result<cs::backend::BackendStatementPtr> new_statement() override {
      auto statement = std::make_unique<cs::testing::FakeStatement>();
      statement->on_execute = [batch = batch_, count = count_] {
        return cs::backend::Result<cs::backend::BatchReaderPtr>(std::make_unique<Reader>(batch, count));
      };
      return cs::backend::BackendStatementPtr(std::move(statement));
    }

   private:
    arrow::RecordBatchPtr batch_;
    int64_t count_;
  };

  arrow::RecordBatchPtr batch_;
  int64_t count_;
};

// Reads an output stream frame by frame, the way a client that hands the
// bytes on does: each message's metadata is verified and read for its row
// count and log level, its body read into one reused buffer, nothing
// decoded, so that the client costs about what the raw reference's reader
// does. Aborts on an error batch or a broken stream.
class FrameReader {
 public:
  explicit FrameReader(tazu_rpc::wire::ByteSource& in) : in_(in) {}

  // The last state and call tokens seen (streamed calls over HTTP).
  std::string state_token;
  std::string call_token;

  // Reads the stream to its end-of-stream marker, calling on_batch(rows)
  // for every data batch.
  template <typename OnBatch>
  void ReadStream(OnBatch on_batch) {
    if (!Next() || header_ != arrow::ipc::fb::MessageHeader::Schema) std::abort();
    while (Next()) {
      if (header_ != arrow::ipc::fb::MessageHeader::RecordBatch) std::abort();
      if (log_level_.empty()) {
        on_batch(rows_);
      } else if (log_level_ == "EXCEPTION") {
        std::abort();
      }
    }
  }

 private:
  // One message into metadata_ and body_; false at the end-of-stream marker.
  bool Next() {
    uint32_t prefix[2];
    if (!Exact(prefix, sizeof(prefix)) || prefix[0] != arrow::ipc::kContinuationMarker)
      std::abort();
    if (prefix[1] == 0) return false;
    metadata_.resize(prefix[1]);
    if (!Exact(metadata_.data(), metadata_.size())) std::abort();
    if (arrow::ipc::VerifyMessage(metadata_.data(), metadata_.size())) std::abort();
    const auto* message = arrow::ipc::fb::GetMessage(metadata_.data());
    header_ = message->header_type();
    rows_ = 0;
    if (const auto* batch = message->header_as_RecordBatch()) rows_ = batch->length();
    log_level_.clear();
    if (const auto* custom = message->custom_metadata()) {
      for (const auto* entry : *custom) {
        if (!entry->key() || !entry->value()) continue;
        if (entry->key()->string_view() == "tazu_rpc.log_level") log_level_ = entry->value()->str();
        if (entry->key()->string_view() == "tazu_rpc.stream_state#b64")
          state_token = entry->value()->str();
        if (entry->key()->string_view() == "tazu_rpc.call_state#b64")
          call_token = entry->value()->str();
      }
    }
    const auto body = static_cast<size_t>(message->body_length());
    if (body_.size() < body) body_.resize(body);
    if (!Exact(body_.data(), body)) std::abort();
    return true;
  }

  bool Exact(void* into, size_t size) {
    auto read = tazu_rpc::wire::ReadExactOrEof(in_, {static_cast<uint8_t*>(into), size});
    return (read && *read) || size == 0;
  }

  tazu_rpc::wire::ByteSource& in_;
  std::vector<uint8_t> metadata_;
  std::vector<uint8_t> body_;
  arrow::ipc::fb::MessageHeader header_ = arrow::ipc::fb::MessageHeader::NONE;
  int64_t rows_ = 0;
  std::string log_level_;
};

// How the benchmark client reaches the gateway.
enum class Transport {
  kServeLoop,          // the serve loop on one end of a loopback pair
  kListener,           // the plain TCP listener
  kMutualTlsListener,  // the mutual-TLS TCP listener, with a client SVID
  kQuic,               // the peer-to-peer transport on a loopback QUIC endpoint
};

// The client's side of a QUIC stream, read and written through the same
// buffers the server's stream task uses.
class BufferedQuicSource final : public tazu_rpc::wire::ByteSource {
 public:
  explicit BufferedQuicSource(quic::RecvStream stream)
      : inner_(std::move(stream), nullptr, {}), buffered_(inner_, 256 * 1024) {}
  std::expected<size_t, tazu_rpc::io::IoError> Read(std::span<uint8_t> into) override {
    return buffered_.Read(into);
  }

 private:
  tazu_rpc_iroh::BlockingRecv inner_;
  tazu_rpc::wire::BufferedSource buffered_;
};

class BufferedQuicSink final : public tazu_rpc::wire::ByteSink {
 public:
  explicit BufferedQuicSink(quic::SendStream stream)
      : inner_(std::move(stream), nullptr, {}), buffered_(inner_) {}
  std::expected<size_t, tazu_rpc::io::IoError> Write(std::span<const uint8_t> bytes) override {
    return buffered_.Write(bytes);
  }
  std::expected<void, tazu_rpc::io::IoError> WriteGather(std::span<const std::span<const uint8_t>> pieces) override {
    return buffered_.WriteGather(pieces);
  }
  std::expected<void, tazu_rpc::io::IoError> Flush() override { return buffered_.Flush(); }
  quic::SendStream& stream() { return inner_.stream(); }

 private:
  tazu_rpc_iroh::BlockingSend inner_;
  tazu_rpc::wire::BufferedSink buffered_;
};

// The gateway's RPC server behind the peer-to-peer transport on a loopback
// endpoint, and one client stream to it.
class QuicGateway {
 public:
  explicit QuicGateway(std::shared_ptr<const tazu_rpc::server::RpcServer> server)
      : runtime_(*tazu_rpc::runtime::Runtime::New({.io_threads = 2})),
        endpoint_(Bind()),
        client_(Bind()),
        iroh_(tazu_rpc_iroh::IrohServer::with_options(std::move(server),
                                                      tazu_rpc_iroh::IrohServerOptions())) {
    serving_ = std::thread([this] { (void)iroh_.serve(*runtime_, endpoint_, shutdown_); });
    connection_ = Wait<quic::Connection>([&](auto done) {
      client_->connect(endpoint_->addr(), std::string(tazu_iroh_transport::kAlpn), std::move(done));
    });
    stream_ = Wait<quic::BiStream>([&](auto done) { connection_.open_bi(std::move(done)); });
  }
  ~QuicGateway() {
    shutdown_.cancel();
    serving_.join();
    connection_.close(0, "");
    client_->close();
    endpoint_->close();
    runtime_->shutdown();
  }
  quic::BiStream TakeStream() { return std::move(stream_); }

 private:
  static std::shared_ptr<quic::Endpoint> Bind() {
    quic::EndpointBuilder builder;
    builder.alpns({std::string(tazu_iroh_transport::kAlpn)}).bind_address(quic::SocketAddress::Ipv4Loopback());
    return builder.bind().value();
  }
  template <typename T, typename Start>
  static T Wait(Start start) {
    std::promise<quic::Result<T>> promise;
    auto future = promise.get_future();
    start([&promise](quic::Result<T> r) { promise.set_value(std::move(r)); });
    auto result = future.get();
    if (!result) {
      std::fprintf(stderr, "QUIC: %s\n", result.error().message().c_str());
      std::abort();
    }
    return std::move(*result);
  }

  std::shared_ptr<tazu_rpc::runtime::Runtime> runtime_;
  std::shared_ptr<quic::Endpoint> endpoint_, client_;
  tazu_rpc_iroh::IrohServer iroh_;
  tazu_rpc::runtime::CancellationToken shutdown_;
  std::thread serving_;
  quic::Connection connection_;
  quic::BiStream stream_;
};

// The bytes of a small query's round trips as its client sees them: it
// sends set_sql_query and execute and reads their answers; sends
// read_result with its first ticks and reads the result stream; then sends
// the rest of its input stream, expecting no answer.
struct Exchange {
  uint64_t sent1 = 0, answered1 = 0, sent2 = 0, answered2 = 0, sent3 = 0;
};

// A client of the gateway, served on one loopback connection.
class Gateway {
 public:
  Gateway(cs::backend::BackendPtr backend, cs::config::TargetConfig target,
          Transport transport = Transport::kServeLoop) {
    auto targets = std::make_shared<cs::session::TargetMap>();
    (*targets)["t"] = std::move(target);
    manager_ = cs::session::SessionManager::with_limits_authorizer_and_timeout(
        std::move(backend), targets, 3600s, false, {}, std::nullopt, 600s);
    server_ = cs::service::build_server_with_max_bind(manager_, "bench", 64 << 20);
    if (transport == Transport::kQuic) {
      quic_.emplace(server_);
      quic::BiStream stream = quic_->TakeStream();
      in_.emplace(std::make_unique<BufferedQuicSource>(std::move(stream.recv)));
      out_.emplace(std::make_unique<BufferedQuicSink>(std::move(stream.send)));
    } else if (transport == Transport::kServeLoop) {
      fds_ = LoopbackPair();
      serving_ = std::thread([this] {
        tazu_rpc::wire::SocketSource source(fds_[1]);
        tazu_rpc::wire::SocketSink sink(fds_[1]);
        server_->serve_with_context(source, sink, tazu_rpc::auth::ConnectionContext{});
      });
    } else {
      std::promise<uint16_t> bound;
      auto port = bound.get_future();
      serving_ = std::thread([this, transport, bound = std::move(bound)]() mutable {
        auto on_bound = [&bound](std::string address) {
          bound.set_value(static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1))));
        };
        if (transport == Transport::kListener) {
          (void)tazu_rpc::tcp::serve_tcp(server_, "127.0.0.1", 0, std::nullopt, stop_, on_bound);
          return;
        }
        tazu_rpc::tcp::TcpIdentityOptions identity;
        identity.authenticate = std::make_shared<const tazu_rpc::auth::identity::PeerAuthenticateFn>(
            tazu_rpc::auth::identity::peer_identity_authenticator("spiffe"));
        (void)tazu_rpc::tcp::serve_tcp_mtls(
            server_, "127.0.0.1", 0, std::nullopt, stop_,
            tazu_rpc::tcp::TcpMutualTlsOptions::New(Certs().ServerConfig()).WithIdentity(std::move(identity)),
            on_bound);
      });
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(port.get());
      fds_[0] = ::socket(AF_INET, SOCK_STREAM, 0);
      if (::connect(fds_[0], reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
        std::abort();
      (void)tazu_rpc::wire::SetTcpNoDelay(fds_[0]);
    }
    if (transport == Transport::kQuic) {
      // streams set up above
    } else if (transport == Transport::kMutualTlsListener) {
      client_ctx_ = Certs().ClientContext();
      tls_.emplace(client_ctx_, fds_[0]);
      in_.emplace(std::make_unique<ClientTls::Source>(tls_->ssl()));
      out_.emplace(std::make_unique<ClientTls::Sink>(tls_->ssl()));
    } else {
      in_.emplace(std::make_unique<tazu_rpc::wire::SocketSource>(fds_[0]));
      out_.emplace(std::make_unique<tazu_rpc::wire::SocketSink>(fds_[0]));
    }
    OpenSession();
  }
  // A client of a plain TCP listener serving `server` on `port` of
  // 127.0.0.1, with a session of its own.
  Gateway(std::shared_ptr<tazu_rpc::server::RpcServer> server, uint16_t port)
      : server_(std::move(server)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    fds_[0] = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(fds_[0], reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
      std::abort();
    (void)tazu_rpc::wire::SetTcpNoDelay(fds_[0]);
    in_.emplace(std::make_unique<tazu_rpc::wire::SocketSource>(fds_[0]));
    out_.emplace(std::make_unique<tazu_rpc::wire::SocketSink>(fds_[0]));
    OpenSession();
  }
  void OpenSession() {
    frames_.emplace(*in_);
    corvane_protocol::requests::OpenConnectionRequest open{"t", {}, {}};
    auto stream =
        cs::service::encode_typed_record(std::move(open), cs::service::kMaxTypedIpcBytes).value();
    arrow::BinaryBuilder cell;
    (void)cell.Append(std::string_view(reinterpret_cast<const char*>(stream.data()), stream.size()));
    auto request = *arrow::RecordBatch::Make(corvane_protocol::requests::TypedRequestSchema(), 1,
                                             {*cell.Finish()});
    Send("open_connection", request);
    session_ = Text(Answer("open_connection"), "session_id");
    Send("new_statement", Params({{"session_id", session_}}));
    statement_ = Text(Answer("new_statement"), "statement_id");
  }
  ~Gateway() {
    if (quic_) {
      frames_.reset();
      in_.reset();
      out_.reset();  // finishes the stream
      quic_.reset();
      return;
    }
    ::shutdown(fds_[0], SHUT_WR);
    stop_->store(true);
    if (serving_.joinable()) serving_.join();
    tls_.reset();
    if (client_ctx_ != nullptr) SSL_CTX_free(client_ctx_);
    ::close(fds_[0]);
    if (fds_[1] >= 0) ::close(fds_[1]);
  }

  // Sets `sql`, executes it and reads every batch; answers the IPC bytes of
  // the read_result output stream.
  uint64_t Query(const std::string& sql, int64_t* rows) {
    const uint64_t sent0 = out_->bytes, read0 = in_->bytes;
    Send("set_sql_query",
         Params({{"session_id", session_}, {"statement_id", statement_}, {"sql", sql}}),
         /*flush=*/false);
    Send("execute", Params({{"session_id", session_}, {"statement_id", statement_}}));
    Answer("set_sql_query");
    const std::string result = Text(Answer("execute"), "result_id");
    exchange_.sent1 = out_->bytes - sent0;
    exchange_.answered1 = in_->bytes - read0;

    const uint64_t sent1 = out_->bytes;
    Send("read_result",
         Params({{"session_id", session_}, {"result_id", result}, {"sequence", int64_t{0}}}),
         /*flush=*/false);
    static const arrow::RecordBatchPtr tick = *arrow::RecordBatch::Make(arrow::schema({}), 0, {});
    auto input = tazu_rpc::wire::IpcStreamWriter::Open(*out_, tick->schema()).value();
    for (int i = 0; i < kPipelineDepth; ++i) (void)input->WriteBatch(*tick);
    out_->Push();
    exchange_.sent2 = out_->bytes - sent1;
    const uint64_t before = in_->bytes;
    *rows = 0;
    // A turn's tick goes out before the client would wait for the server,
    // or once half the pipeline waits behind it, not after every batch: the
    // end of the stream usually arrives with the last batch, and the last
    // tick then leaves with the end of the input.
    int unpushed = 0;
    auto push = [&] {
      if (unpushed == 0) return;
      out_->Push();
      unpushed = 0;
    };
    in_->before_wait = push;
    frames_->ReadStream([&](int64_t batch_rows) {
      *rows += batch_rows;
      (void)input->WriteBatch(*tick);  // one more turn in flight
      if (++unpushed >= kPipelineDepth / 2) push();
    });
    in_->before_wait = nullptr;
    (void)input->Finish();
    out_->Push();
    exchange_.answered2 = in_->bytes - before;
    exchange_.sent3 = out_->bytes - sent1 - exchange_.sent2;
    return in_->bytes - before;
  }

  // The bytes of the last Query's round trips.
  const Exchange& last_exchange() const { return exchange_; }

 private:
  // The client's buffered writer. The IPC writer's flushes are ignored: the
  // client pushes its bytes itself, once it has written everything it sends
  // before waiting, so pipelined requests go out together.
  class PipelinedSink final : public tazu_rpc::wire::ByteSink {
   public:
    explicit PipelinedSink(std::unique_ptr<tazu_rpc::wire::ByteSink> inner)
        : inner_(std::move(inner)) {}
    std::expected<size_t, tazu_rpc::io::IoError> Write(std::span<const uint8_t> piece) override {
      auto n = inner_->Write(piece);
      if (n) bytes += *n;
      return n;
    }
    std::expected<void, tazu_rpc::io::IoError> WriteGather(std::span<const std::span<const uint8_t>> pieces) override {
      for (std::span<const uint8_t> piece : pieces) bytes += piece.size();
      return inner_->WriteGather(pieces);
    }
    std::expected<void, tazu_rpc::io::IoError> Flush() override { return {}; }
    void Push() {
      if (!inner_->Flush()) std::abort();
    }
    uint64_t bytes = 0;

   private:
    std::unique_ptr<tazu_rpc::wire::ByteSink> inner_;
  };

  // The client's buffered reader, counting the bytes it hands out; it calls
  // before_wait, when set, before a read that could wait for the server.
  class CountingSource final : public tazu_rpc::wire::ByteSource {
   public:
    explicit CountingSource(std::unique_ptr<tazu_rpc::wire::ByteSource> inner)
        : inner_(std::move(inner)) {}
    std::expected<size_t, tazu_rpc::io::IoError> Read(std::span<uint8_t> buffer) override {
      if (before_wait && inner_->buffered() == 0) before_wait();
      auto n = inner_->Read(buffer);
      if (n) bytes += *n;
      return n;
    }
    size_t buffered() const override { return inner_->buffered(); }
    uint64_t bytes = 0;
    std::function<void()> before_wait;

   private:
    std::unique_ptr<tazu_rpc::wire::ByteSource> inner_;
  };

  void Send(const std::string& method, const arrow::RecordBatchPtr& params, bool flush = true) {
    auto writer = tazu_rpc::wire::IpcStreamWriter::Open(*out_, params->schema()).value();
    tazu_rpc::MetadataMap metadata{{"tazu_rpc.method", method},
                                   {"tazu_rpc.request_version", "1"},
                                   {"tazu_rpc.protocol", std::string(cs::service::kProtocolName)},
                                   {"tazu_rpc.protocol_version", "0.4.0"}};
    (void)writer->WriteBatch(*params, metadata);
    (void)writer->Finish();
    if (flush) out_->Push();
  }

  arrow::RecordBatchPtr Answer(const std::string& method) {
    auto reader = tazu_rpc::wire::IpcStreamReader::Open(*in_).value();
    arrow::RecordBatchPtr answer;
    while (true) {
      auto next = reader.NextMessage();
      if (!next || !next->has_value()) break;
      auto level = (*next)->metadata.find("tazu_rpc.log_level");
      if (level != (*next)->metadata.end() && level->second == "EXCEPTION") {
        std::fprintf(stderr, "%s failed: %s\n", method.c_str(),
                     (*next)->metadata["tazu_rpc.log_message"].c_str());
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

  std::optional<QuicGateway> quic_;
  std::array<int, 2> fds_{-1, -1};
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  SSL_CTX* client_ctx_ = nullptr;
  std::optional<ClientTls> tls_;
  std::optional<CountingSource> in_;
  std::optional<PipelinedSink> out_;
  std::optional<FrameReader> frames_;
  Exchange exchange_;
  std::shared_ptr<cs::session::SessionManager> manager_;
  std::shared_ptr<tazu_rpc::server::RpcServer> server_;
  std::thread serving_;
  std::string session_;
  std::string statement_;
};

// The same client over the HTTP transport: the gateway served by
// build_router on 127.0.0.1 port 0, called on one keep-alive connection;
// read_result is one /init and then one /exchange per turn, each returning
// the call token of /init and the state token of the last answer, as a
// conforming client does: the server's cache of opened calls is only a
// shortcut, and it is emptied whenever it fills.
class HttpGateway {
 public:
  HttpGateway(cs::backend::BackendPtr backend, cs::config::TargetConfig target) {
    auto targets = std::make_shared<cs::session::TargetMap>();
    (*targets)["t"] = std::move(target);
    manager_ = cs::session::SessionManager::with_limits_authorizer_and_timeout(
        std::move(backend), targets, 3600s, false, {}, std::nullopt, 600s);
    server_ = cs::service::build_server_with_max_bind(manager_, "bench", 64 << 20);
    // open_connection makes the benchmark table, which takes DuckDB longer
    // than the default request timeout on a loaded machine.
    auto state = *tazu_rpc::http::HttpStateBuilder().server(server_).request_timeout(600s).build();
    served_ = std::make_unique<corvane::bench::ServedRouter>(
        *tazu_rpc::runtime::Runtime::New({.io_threads = 2}), tazu_rpc::http::build_router(state));
    Connect(served_->port());
  }
  // A client of a router already served on `port` of 127.0.0.1, with a
  // session of its own.
  explicit HttpGateway(uint16_t port) { Connect(port); }
  ~HttpGateway() { ::close(fd_); }

  // Requests sent so far, and the answer body bytes they got.
  uint64_t requests() const { return requests_; }
  uint64_t answer_bytes() const { return answer_bytes_; }

  // The server of the gateway this client made itself.
  const std::shared_ptr<tazu_rpc::server::RpcServer>& server() const { return server_; }

 private:
  void Connect(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
    (void)tazu_rpc::wire::SetTcpNoDelay(fd_);
    corvane_protocol::requests::OpenConnectionRequest open{"t", {}, {}};
    auto stream =
        cs::service::encode_typed_record(std::move(open), cs::service::kMaxTypedIpcBytes).value();
    arrow::BinaryBuilder cell;
    (void)cell.Append(std::string_view(reinterpret_cast<const char*>(stream.data()), stream.size()));
    session_ = Call("open_connection",
                    *arrow::RecordBatch::Make(corvane_protocol::requests::TypedRequestSchema(), 1,
                                              {*cell.Finish()}),
                    "session_id");
    statement_ = Call("new_statement", Params({{"session_id", session_}}), "statement_id");
  }

 public:
  // Answers the body bytes of every read_result answer.
  uint64_t Query(const std::string& sql, int64_t* rows) {
    (void)Call("set_sql_query",
               Params({{"session_id", session_}, {"statement_id", statement_}, {"sql", sql}}), "");
    const std::string result = Call(
        "execute", Params({{"session_id", session_}, {"statement_id", statement_}}), "result_id");
    static const arrow::RecordBatchPtr tick = *arrow::RecordBatch::Make(arrow::schema({}), 0, {});
    uint64_t bytes = 0;
    *rows = 0;
    std::string call_token;
    Post("/read_result/init",
         Body(*Params({{"session_id", session_}, {"result_id", result}, {"sequence", int64_t{0}}}),
              Envelope("read_result")));
    while (true) {
      bytes += body_.size();
      tazu_rpc::wire::MemorySource source(body_);
      FrameReader frames(source);
      frames.ReadStream([&](int64_t batch_rows) { *rows += batch_rows; });
      if (!frames.call_token.empty()) call_token = frames.call_token;
      if (frames.state_token.empty()) return bytes;
      Post("/read_result/exchange", Body(*tick, {{"tazu_rpc.stream_state#b64", frames.state_token},
                                                 {"tazu_rpc.call_state#b64", call_token}}));
    }
  }

 private:
  static tazu_rpc::MetadataMap Envelope(const std::string& method) {
    return {{"tazu_rpc.method", method},
            {"tazu_rpc.request_version", "1"},
            {"tazu_rpc.protocol", std::string(cs::service::kProtocolName)},
            {"tazu_rpc.protocol_version", "0.4.0"}};
  }
  static std::string Body(const arrow::RecordBatch& batch, const tazu_rpc::MetadataMap& metadata) {
    auto bytes = tazu_rpc::wire::WriteOneBatchAs(batch, batch.schema(), &metadata).value();
    return std::string(bytes.begin(), bytes.end());
  }

  // A unary call; answers `column` of its typed record ("" for none).
  std::string Call(const std::string& method, const arrow::RecordBatchPtr& params,
                   std::string_view column) {
    Post("/" + method, Body(*params, Envelope(method)));
    tazu_rpc::wire::MemorySource source(body_);
    auto answer_reader = tazu_rpc::wire::IpcStreamReader::Open(source).value();
    arrow::RecordBatchPtr answer;
    while (true) {
      auto next = answer_reader.NextMessage();
      if (!next || !next->has_value()) break;
      auto level = (*next)->metadata.find("tazu_rpc.log_level");
      if (level != (*next)->metadata.end() && level->second == "EXCEPTION") {
        std::fprintf(stderr, "%s failed: %s\n", method.c_str(),
                     (*next)->metadata["tazu_rpc.log_message"].c_str());
        std::abort();
      }
      if (level == (*next)->metadata.end()) answer = (*next)->batch;
    }
    if (column.empty()) return "";
    auto cell = corvane_protocol::BinaryValue(*answer, "result").value();
    auto inner = corvane_protocol::DecodeBatchIpc(cell, cs::service::kMaxTypedIpcBytes).value();
    return std::string(corvane_protocol::StringValue(*inner, column).value());
  }

  // One keep-alive round trip; the answer's body lands in body_.
  void Post(const std::string& path, const std::string& body) {
    ++requests_;
    const std::string request = "POST " + path +
                                " HTTP/1.1\r\nHost: bench\r\nContent-Type: "
                                "application/vnd.apache.arrow.stream\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    for (size_t sent = 0; sent < request.size();) {
      const ssize_t n = ::send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) std::abort();
      sent += static_cast<size_t>(n);
    }
    size_t head_end;
    while ((head_end = pending_.find("\r\n\r\n")) == std::string::npos) Fill();
    const std::string head = pending_.substr(0, head_end);
    // Header names are case-insensitive: look the length up in a lowercased
    // copy of the head.
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t length = 0;
    const size_t at = lower.find("\r\ncontent-length: ");
    if (at != std::string::npos) length = std::strtoull(head.c_str() + at + 18, nullptr, 10);
    while (pending_.size() < head_end + 4 + length) Fill();
    if (head.compare(9, 3, "200") != 0) {
      std::fprintf(stderr, "%s answered:\n%s\n\n%.*s\n", path.c_str(), head.c_str(),
                   static_cast<int>(std::min<size_t>(length, 2000)), pending_.c_str() + head_end + 4);
      std::abort();
    }
    body_.assign(pending_.begin() + static_cast<std::ptrdiff_t>(head_end + 4),
                 pending_.begin() + static_cast<std::ptrdiff_t>(head_end + 4 + length));
    pending_.erase(0, head_end + 4 + length);
    answer_bytes_ += length;
  }
  void Fill() {
    char chunk[1 << 16];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) std::abort();
    pending_.append(chunk, static_cast<size_t>(n));
  }

  std::shared_ptr<cs::session::SessionManager> manager_;
  std::shared_ptr<tazu_rpc::server::RpcServer> server_;
  std::unique_ptr<corvane::bench::ServedRouter> served_;
  int fd_ = -1;
  std::string pending_;
  std::vector<uint8_t> body_;
  std::string session_;
  std::string statement_;
  uint64_t requests_ = 0;
  uint64_t answer_bytes_ = 0;
};

// The processor time of the process and of the calling thread. While the
// gateway answers this thread's query, every other busy thread of the
// process is the gateway's (the reference partners sleep), so the
// difference is the server's time.
struct CpuTimes {
  Clock::duration process, thread;
  static CpuTimes Now() { return {Read(CLOCK_PROCESS_CPUTIME_ID), Read(CLOCK_THREAD_CPUTIME_ID)}; }
  Clock::duration OthersSince(const CpuTimes& before) const {
    return (process - before.process) - (thread - before.thread);
  }

 private:
  static Clock::duration Read(clockid_t clock) {
    timespec now{};
    ::clock_gettime(clock, &now);
    return std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(now.tv_sec) +
                                                       std::chrono::nanoseconds(now.tv_nsec));
  }
};

cs::config::TargetConfig Sqlite() {
  cs::config::TargetConfig t;
  t.driver = CORVANE_SQLITE_DRIVER_PATH;
  return t;
}

// DuckDB in memory with the benchmark table made when the connection opens.
// Empty when configure found no DuckDB library: the DuckDB benchmarks then
// fail with kNoDuckDb.
constexpr const char* kNoDuckDb =
    "the DuckDB library was not found when the build was configured (scripts/setup installs it)";

bool HasDuckDb(benchmark::State& state) {
  if (std::string_view(CORVANE_DUCKDB_PATH).empty()) {
    state.SkipWithError(kNoDuckDb);
    return false;
  }
  return true;
}

cs::config::TargetConfig DuckDbWithTable(int64_t rows) {
  cs::config::TargetConfig t;
  t.driver = CORVANE_DUCKDB_PATH;
  t.entrypoint = "duckdb_adbc_init";
  t.init_statements = {
      "CREATE TABLE t AS SELECT range::BIGINT AS v, 'label-' || lpad(range::VARCHAR, 14, '0') "
      "AS label FROM range(" +
      std::to_string(rows) + ")"};
  return t;
}

// Reads every batch of `sql` straight from the driver manager.
class Direct {
 public:
  explicit Direct(const cs::config::TargetConfig& target)
      : connection_(std::move(backend_.open(target, {}, {}).value())),
        statement_(std::move(connection_->new_statement().value())) {}
  int64_t Query(const std::string& sql) {
    (void)statement_->set_sql_query(sql);
    auto reader = std::move(statement_->execute().value());
    int64_t rows = 0;
    while (auto batch = reader->next().value()) rows += batch->num_rows();
    return rows;
  }

 private:
  cs::backend::DriverManagerBackend backend_;
  cs::backend::BackendConnectionPtr connection_;
  cs::backend::BackendStatementPtr statement_;
};

void BM_SmallQuery(benchmark::State& state) {
  const std::string sql = "SELECT 42 AS answer";
  Gateway gateway(std::make_shared<cs::backend::DriverManagerBackend>(), Sqlite());
  Direct direct(Sqlite());
  Echo echo;
  Clock::duration serve{}, driver{}, rtt{}, server_cpu{}, client_cpu{};
  int64_t rows = 0;
  for (auto _ : state) {
    const CpuTimes cpu0 = CpuTimes::Now();
    auto t0 = Clock::now();
    gateway.Query(sql, &rows);
    auto t1 = Clock::now();
    const CpuTimes cpu1 = CpuTimes::Now();
    server_cpu += cpu1.OthersSince(cpu0);
    client_cpu += cpu1.thread - cpu0.thread;
    rows += direct.Query(sql);
    auto t2 = Clock::now();
    echo.RoundTrip();
    auto t3 = Clock::now();
    serve += t1 - t0;
    driver += t2 - t1;
    rtt += t3 - t2;
  }
  const double n = static_cast<double>(state.iterations());
  const double serve_us = Seconds(serve) * 1e6 / n, direct_us = Seconds(driver) * 1e6 / n,
               rtt_us = Seconds(rtt) * 1e6 / n;
  state.counters["serve_us"] = serve_us;
  state.counters["direct_us"] = direct_us;
  state.counters["rtt_us"] = rtt_us;
  state.counters["small_overhead_us"] = serve_us - direct_us;
  state.counters["small_goal_us"] = 2 * rtt_us + 50;
  state.counters["cpu_us_per_query"] = Seconds(server_cpu) * 1e6 / n;
  state.counters["client_cpu_us"] = Seconds(client_cpu) * 1e6 / n;
  state.counters["pipeline_depth"] = kPipelineDepth;
  state.counters["peak_rss_mib"] = PeakRssMiB();
}
BENCHMARK(BM_SmallQuery)->UseRealTime()->MinTime(2.0);

// Reads exactly `size` bytes into `buffer`; false on an end or error.
bool ReadExactly(int fd, std::vector<uint8_t>& buffer, uint64_t size) {
  buffer.resize(size);
  for (uint64_t got = 0; got < size;) {
    const ssize_t n = ::read(fd, buffer.data() + got, size - got);
    if (n <= 0) return false;
    got += static_cast<uint64_t>(n);
  }
  return true;
}

bool WriteExactly(int fd, const std::vector<uint8_t>& bytes, uint64_t size) {
  for (uint64_t put = 0; put < size;) {
    const ssize_t n = ::write(fd, bytes.data() + put, size - put);
    if (n <= 0) return false;
    put += static_cast<uint64_t>(n);
  }
  return true;
}

// The reference of a small query under load: a minimal server doing a small
// query's exchange - the same bytes each way, in the same round trips, each
// answer in one write - on one loopback connection with a thread of its own,
// as the serve loop has.
class ExchangeEcho {
 public:
  explicit ExchangeEcho(const Exchange& exchange)
      : exchange_(exchange),
        fds_(LoopbackPair()),
        bytes_(std::max({exchange.sent1, exchange.answered1, exchange.sent2, exchange.answered2,
                         exchange.sent3}),
               uint8_t{0x5a}) {
    thread_ = std::thread([this] {
      std::vector<uint8_t> in;
      const int fd = fds_[1];
      while (ReadExactly(fd, in, exchange_.sent1) && WriteExactly(fd, bytes_, exchange_.answered1) &&
             ReadExactly(fd, in, exchange_.sent2) && WriteExactly(fd, bytes_, exchange_.answered2) &&
             ReadExactly(fd, in, exchange_.sent3)) {}
    });
  }
  ~ExchangeEcho() {
    ::shutdown(fds_[0], SHUT_WR);
    thread_.join();
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  void Query() {
    const int fd = fds_[0];
    if (!WriteExactly(fd, bytes_, exchange_.sent1) || !ReadExactly(fd, in_, exchange_.answered1) ||
        !WriteExactly(fd, bytes_, exchange_.sent2) || !ReadExactly(fd, in_, exchange_.answered2) ||
        !WriteExactly(fd, bytes_, exchange_.sent3)) {
      std::abort();
    }
  }

 private:
  const Exchange exchange_;
  std::array<int, 2> fds_;
  const std::vector<uint8_t> bytes_;
  std::vector<uint8_t> in_;
  std::thread thread_;
};

// Runs `query(client)` on `clients` threads at once for about `period`;
// answers the queries completed per second.
template <typename Query>
double QueriesPerSecond(int clients, Clock::duration period, Query query) {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> done{0};
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      uint64_t mine = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        query(i);
        ++mine;
      }
      done.fetch_add(mine);
    });
  }
  std::this_thread::sleep_for(period);
  stop.store(true);
  for (std::thread& thread : threads) thread.join();
  return static_cast<double>(done.load()) / Seconds(Clock::now() - start);
}

// BM_SmallQuery's query from 64 clients at once, each on its own connection
// and session, against ExchangeEcho doing the same exchange from as many
// clients, the two alternating in half-second spells. Counters gateway_qps,
// echo_qps and echo_share_64 = gateway_qps / echo_qps.
void BM_SmallQuery64(benchmark::State& state) {
  constexpr int kClients = 64;
  const std::string sql = "SELECT 42 AS answer";
  std::vector<std::unique_ptr<Gateway>> gateways;
  for (int i = 0; i < kClients; ++i) {
    gateways.push_back(
        std::make_unique<Gateway>(std::make_shared<cs::backend::DriverManagerBackend>(), Sqlite()));
  }
  int64_t rows = 0;
  gateways[0]->Query(sql, &rows);
  std::vector<std::unique_ptr<ExchangeEcho>> echoes;
  for (int i = 0; i < kClients; ++i)
    echoes.push_back(std::make_unique<ExchangeEcho>(gateways[0]->last_exchange()));
  double gateway_qps = 0, echo_qps = 0;
  for (auto _ : state) {
    gateway_qps += QueriesPerSecond(kClients, 500ms, [&](int i) {
      int64_t read = 0;
      gateways[i]->Query(sql, &read);
    });
    echo_qps += QueriesPerSecond(kClients, 500ms, [&](int i) { echoes[i]->Query(); });
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["gateway_qps"] = gateway_qps / n;
  state.counters["echo_qps"] = echo_qps / n;
  state.counters["echo_share_64"] = gateway_qps / echo_qps;
}
BENCHMARK(BM_SmallQuery64)->Iterations(4)->UseRealTime()->Unit(benchmark::kMillisecond);

// state.range(0): rows per batch; about 128 MiB per read.
void BM_Transfer(benchmark::State& state) {
  const int64_t rows = state.range(0);
  const int64_t count = std::max<int64_t>(1, (int64_t{128} << 20) / (rows * 30));
  Gateway gateway(std::make_shared<MemoryBackend>(rows, count), Sqlite());
  RawTcp raw;
  Clock::duration serve{}, reference{};
  uint64_t bytes = 0;
  int64_t read = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    const uint64_t moved = gateway.Query("memory", &read);
    auto t1 = Clock::now();
    raw.Move(moved);
    auto t2 = Clock::now();
    serve += t1 - t0;
    reference += t2 - t1;
    bytes += moved;
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["transfer_share"] = Seconds(reference) / Seconds(serve);
  if (rows == 2048) state.counters["transfer_share_2048"] = state.counters["transfer_share"];
  state.counters["serve_mb_s"] = static_cast<double>(bytes) / Seconds(serve) / 1e6;
  state.counters["raw_mb_s"] = static_cast<double>(bytes) / Seconds(reference) / 1e6;
  state.counters["batches"] = static_cast<double>(count);
  state.counters["pipeline_depth"] = kPipelineDepth;
  state.counters["peak_rss_mib"] = PeakRssMiB();
}
BENCHMARK(BM_Transfer)->Arg(2048)->Arg(65536)->Iterations(6)->UseRealTime()->Unit(benchmark::kMillisecond);

// state.range(0): rows of the table; DuckDB hands them out 2,048 per batch.
void BM_DriverResult(benchmark::State& state) {
  if (!HasDuckDb(state)) return;
  const cs::config::TargetConfig target = DuckDbWithTable(state.range(0));
  const std::string sql = "SELECT v, label FROM t";
  Gateway gateway(std::make_shared<cs::backend::DriverManagerBackend>(), target);
  Direct direct(target);
  Clock::duration serve{}, reference{};
  uint64_t bytes = 0;
  int64_t rows = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    bytes += gateway.Query(sql, &rows);
    auto t1 = Clock::now();
    if (direct.Query(sql) != rows) std::abort();
    auto t2 = Clock::now();
    serve += t1 - t0;
    reference += t2 - t1;
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["driver_share"] = Seconds(reference) / Seconds(serve);
  state.counters["serve_ms"] = Seconds(serve) * 1e3 / static_cast<double>(state.iterations());
  state.counters["direct_ms"] = Seconds(reference) * 1e3 / static_cast<double>(state.iterations());
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["pipeline_depth"] = kPipelineDepth;
  state.counters["peak_rss_mib"] = PeakRssMiB();
}
BENCHMARK(BM_DriverResult)->Arg(4'000'000)->Iterations(4)->UseRealTime()->Unit(benchmark::kMillisecond);

// state.range(0): 0 plain, 1 mutual TLS; BM_Transfer's large result.
void BM_ListenerTransfer(benchmark::State& state) {
  const bool tls = state.range(0) == 1;
  const int64_t rows = 65536;
  const int64_t count = std::max<int64_t>(1, (int64_t{128} << 20) / (rows * 30));
  Gateway gateway(std::make_shared<MemoryBackend>(rows, count), Sqlite(),
                  tls ? Transport::kMutualTlsListener : Transport::kListener);
  RawTcp raw;
  std::optional<BareTls> bare;
  if (tls) bare.emplace();
  Clock::duration serve{}, raw_time{}, tls_time{};
  uint64_t bytes = 0;
  int64_t read = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    const uint64_t moved = gateway.Query("memory", &read);
    auto t1 = Clock::now();
    raw.Move(moved);
    auto t2 = Clock::now();
    if (bare) bare->Move(moved);
    auto t3 = Clock::now();
    serve += t1 - t0;
    raw_time += t2 - t1;
    tls_time += t3 - t2;
    bytes += moved;
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["serve_mb_s"] = static_cast<double>(bytes) / Seconds(serve) / 1e6;
  state.counters["raw_mb_s"] = static_cast<double>(bytes) / Seconds(raw_time) / 1e6;
  state.counters["raw_share"] = Seconds(raw_time) / Seconds(serve);
  if (bare) {
    state.counters["bare_tls_mb_s"] = static_cast<double>(bytes) / Seconds(tls_time) / 1e6;
    state.counters["tls_share"] = Seconds(tls_time) / Seconds(serve);
  }
  state.counters["pipeline_depth"] = kPipelineDepth;
}
BENCHMARK(BM_ListenerTransfer)->Arg(0)->Arg(1)->Iterations(6)->UseRealTime()->Unit(benchmark::kMillisecond);
void BM_QuicSmallQuery(benchmark::State& state) {
  const std::string sql = "SELECT 42 AS answer";
  Gateway quic(std::make_shared<cs::backend::DriverManagerBackend>(), Sqlite(), Transport::kQuic);
  Gateway tcp(std::make_shared<cs::backend::DriverManagerBackend>(), Sqlite(), Transport::kListener);
  Clock::duration over_quic{}, over_tcp{};
  int64_t rows = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    quic.Query(sql, &rows);
    auto t1 = Clock::now();
    tcp.Query(sql, &rows);
    auto t2 = Clock::now();
    over_quic += t1 - t0;
    over_tcp += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["quic_us"] = Seconds(over_quic) * 1e6 / n;
  state.counters["tcp_us"] = Seconds(over_tcp) * 1e6 / n;
  state.counters["tcp_share"] = Seconds(over_tcp) / Seconds(over_quic);
  state.counters["quic_small_ratio_tcp"] = Seconds(over_quic) / Seconds(over_tcp);
  state.counters["pipeline_depth"] = kPipelineDepth;
  std::printf("quic_small_ratio_tcp=%.3f\n", Seconds(over_quic) / Seconds(over_tcp));
}
BENCHMARK(BM_QuicSmallQuery)->UseRealTime()->MinTime(2.0);

// BM_Transfer's large result (65,536 rows per batch, about 128 MiB).
void BM_QuicTransfer(benchmark::State& state) {
  const int64_t rows = 65536;
  const int64_t count = std::max<int64_t>(1, (int64_t{128} << 20) / (rows * 30));
  Gateway quic(std::make_shared<MemoryBackend>(rows, count), Sqlite(), Transport::kQuic);
  Gateway tcp(std::make_shared<MemoryBackend>(rows, count), Sqlite(), Transport::kListener);
  Clock::duration over_quic{}, over_tcp{};
  uint64_t bytes = 0;
  int64_t read = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    const uint64_t moved = quic.Query("memory", &read);
    auto t1 = Clock::now();
    if (tcp.Query("memory", &read) != moved) std::abort();
    auto t2 = Clock::now();
    over_quic += t1 - t0;
    over_tcp += t2 - t1;
    bytes += moved;
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["quic_mb_s"] = static_cast<double>(bytes) / Seconds(over_quic) / 1e6;
  state.counters["tcp_mb_s"] = static_cast<double>(bytes) / Seconds(over_tcp) / 1e6;
  state.counters["tcp_share"] = Seconds(over_tcp) / Seconds(over_quic);
  state.counters["quic_result_share_tcp"] = Seconds(over_tcp) / Seconds(over_quic);
  state.counters["pipeline_depth"] = kPipelineDepth;
  std::printf("quic_result_share_tcp=%.3f\n", Seconds(over_tcp) / Seconds(over_quic));
}
BENCHMARK(BM_QuicTransfer)->Iterations(6)->UseRealTime()->Unit(benchmark::kMillisecond);

// BM_SmallQuery's one-row SQLite query through the HTTP transport
// (set_sql_query, execute, read_result's /init and its /exchange turns, one
// keep-alive request each) against the minimal Beast server of bench/http
// answering a body of the mean answer size to a plain keep-alive client, as
// many round trips per query. Counters: http_query_us, requests_per_query,
// http_calls_per_s, reference_us (those round trips), reference_share =
// reference / HTTP time, http_small_ratio = HTTP / reference time.
void BM_HttpSmallQuery(benchmark::State& state) {
  const std::string sql = "SELECT 42 AS answer";
  HttpGateway http(std::make_shared<cs::backend::DriverManagerBackend>(), Sqlite());
  int64_t rows = 0;
  const uint64_t before = http.requests(), bytes_before = http.answer_bytes();
  (void)http.Query(sql, &rows);
  const uint64_t per_query = http.requests() - before;
  const uint64_t mean_body = (http.answer_bytes() - bytes_before) / per_query;
  corvane::bench::ReferenceServer reference(2, std::string(mean_body, 'a'));
  corvane::bench::LoadConnection client(reference.port());
  const std::string request =
      "POST /fixed HTTP/1.1\r\nHost: bench\r\nContent-Type: application/vnd.apache.arrow.stream\r\n"
      "Content-Length: 1\r\n\r\nx";
  Clock::duration over_http{}, over_reference{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    (void)http.Query(sql, &rows);
    auto t1 = Clock::now();
    for (uint64_t i = 0; i < per_query; ++i)
      if (client.round_trip(request) != 200) std::abort();
    auto t2 = Clock::now();
    if (rows != 1) std::abort();
    over_http += t1 - t0;
    over_reference += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["http_query_us"] = Seconds(over_http) * 1e6 / n;
  state.counters["requests_per_query"] = static_cast<double>(per_query);
  state.counters["http_calls_per_s"] = n * static_cast<double>(per_query) / Seconds(over_http);
  state.counters["reference_us"] = Seconds(over_reference) * 1e6 / n;
  state.counters["reference_share"] = Seconds(over_reference) / Seconds(over_http);
  state.counters["http_small_ratio"] = Seconds(over_http) / Seconds(over_reference);
}
BENCHMARK(BM_HttpSmallQuery)->UseRealTime()->MinTime(2.0);

// One gateway served at once by the plain TCP listener and by the HTTP
// router (on the runtime the other HTTP benchmarks use), for many clients of
// either, each with a session of its own.
class SharedGateway {
 public:
  explicit SharedGateway(cs::config::TargetConfig target) {
    auto targets = std::make_shared<cs::session::TargetMap>();
    (*targets)["t"] = std::move(target);
    cs::session::SessionLimits limits;
    // Every client is anonymous, and all come from one address.
    limits.max_sessions_per_principal = limits.max_sessions;
    limits.max_sessions_per_unidentified_caller = limits.max_sessions;
    manager_ = cs::session::SessionManager::with_limits_authorizer_and_timeout(
        std::make_shared<cs::backend::DriverManagerBackend>(), targets, 3600s, false, limits,
        std::nullopt, 600s);
    server_ = cs::service::build_server_with_max_bind(manager_, "bench", 64 << 20);
    auto state = *tazu_rpc::http::HttpStateBuilder().server(server_).request_timeout(600s).build();
    http_ = std::make_unique<corvane::bench::ServedRouter>(
        *tazu_rpc::runtime::Runtime::New({.io_threads = 2}), tazu_rpc::http::build_router(state));
    std::promise<uint16_t> bound;
    auto port = bound.get_future();
    tcp_ = std::thread([this, bound = std::move(bound)]() mutable {
      (void)tazu_rpc::tcp::serve_tcp(
          server_, "127.0.0.1", 0, std::nullopt, stop_, [&bound](std::string address) {
            bound.set_value(static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1))));
          });
    });
    tcp_port_ = port.get();
  }
  ~SharedGateway() {
    stop_->store(true);
    tcp_.join();
  }
  const std::shared_ptr<tazu_rpc::server::RpcServer>& server() const { return server_; }
  uint16_t tcp_port() const { return tcp_port_; }
  uint16_t http_port() const { return http_->port(); }

 private:
  std::shared_ptr<cs::session::SessionManager> manager_;
  std::shared_ptr<tazu_rpc::server::RpcServer> server_;
  std::unique_ptr<corvane::bench::ServedRouter> http_;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::thread tcp_;
  uint16_t tcp_port_ = 0;
};

// state.range(0) clients, each on its own connection and thread, running
// BM_SmallQuery's query kQueriesPerClient times over the plain TCP listener
// and then over HTTP (conforming clients: every /exchange carries the call
// token), against one shared gateway. Counters: tcp_queries_per_s,
// http_queries_per_s, http_tcp_share_<clients> = HTTP / TCP throughput.
void BM_ManyClientsSmallQuery(benchmark::State& state) {
  constexpr int kQueriesPerClient = 40;
  const std::string sql = "SELECT 42 AS answer";
  const auto clients = static_cast<size_t>(state.range(0));
  SharedGateway gateway(Sqlite());
  std::vector<std::unique_ptr<Gateway>> tcp;
  std::vector<std::unique_ptr<HttpGateway>> http;
  for (size_t i = 0; i < clients; ++i) {
    tcp.push_back(std::make_unique<Gateway>(gateway.server(), gateway.tcp_port()));
    http.push_back(std::make_unique<HttpGateway>(gateway.http_port()));
  }
  auto run = [&](auto& group) {
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (auto& client : group) {
      threads.emplace_back([&client, &sql] {
        int64_t rows = 0;
        for (int q = 0; q < kQueriesPerClient; ++q) {
          (void)client->Query(sql, &rows);
          if (rows != 1) std::abort();
        }
      });
    }
    for (auto& t : threads) t.join();
    return Clock::now() - start;
  };
  Clock::duration over_tcp{}, over_http{};
  for (auto _ : state) {
    over_tcp += run(tcp);
    over_http += run(http);
  }
  const double queries = static_cast<double>(state.iterations() * clients * kQueriesPerClient);
  const double tcp_rate = queries / Seconds(over_tcp);
  const double http_rate = queries / Seconds(over_http);
  state.counters["tcp_queries_per_s"] = tcp_rate;
  state.counters["http_queries_per_s"] = http_rate;
  state.counters["http_tcp_share_" + std::to_string(clients)] = http_rate / tcp_rate;
}
BENCHMARK(BM_ManyClientsSmallQuery)->Arg(64)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// state.range(0): rows of the table (about 30 bytes of IPC each). The same
// result through the HTTP transport's streamed calls, through the
// connection serve loop, and as raw loopback TCP carrying as many bytes.
// Counters: http_ms, serve_loop_ms, raw_ms, raw_share and
// http_stream_share = raw / HTTP time, serve_loop_share = serve loop / HTTP
// time, http_mib (answer bytes), http_requests (set_sql_query, execute,
// /init and the /exchange turns) and http_us_per_request, and how far the resident set rose above its
// level at the start of each read (http_rss_rise_mib, serve_loop_rss_rise_mib:
// the server's memory for the result in flight, the table excluded).
void BM_HttpStreamedResult(benchmark::State& state) {
  if (!HasDuckDb(state)) return;
  const cs::config::TargetConfig target = DuckDbWithTable(state.range(0));
  const std::string sql = "SELECT v, label FROM t";
  HttpGateway http(std::make_shared<cs::backend::DriverManagerBackend>(), target);
  Gateway loop(std::make_shared<cs::backend::DriverManagerBackend>(), target);
  RawTcp raw;
  RssSampler rss;
  Clock::duration over_http{}, over_loop{}, over_raw{};
  double http_rise = 0, loop_rise = 0;
  uint64_t bytes = 0, requests = 0;
  int64_t rows = 0, loop_rows = 0;
  for (auto _ : state) {
    rss.Begin();
    const uint64_t requests_before = http.requests();
    auto t0 = Clock::now();
    const uint64_t answered = http.Query(sql, &rows);
    auto t1 = Clock::now();
    http_rise = std::max(http_rise, rss.RiseMiB());
    rss.Begin();
    (void)loop.Query(sql, &loop_rows);
    auto t2 = Clock::now();
    loop_rise = std::max(loop_rise, rss.RiseMiB());
    raw.Move(answered);
    auto t3 = Clock::now();
    if (loop_rows != rows || rows != state.range(0)) std::abort();
    bytes += answered;
    requests += http.requests() - requests_before;
    over_http += t1 - t0;
    over_loop += t2 - t1;
    over_raw += t3 - t2;
  }
  const double n = static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["http_ms"] = Seconds(over_http) * 1e3 / n;
  state.counters["serve_loop_ms"] = Seconds(over_loop) * 1e3 / n;
  state.counters["raw_ms"] = Seconds(over_raw) * 1e3 / n;
  state.counters["raw_share"] = Seconds(over_raw) / Seconds(over_http);
  state.counters["http_stream_share"] = Seconds(over_raw) / Seconds(over_http);
  state.counters["serve_loop_share"] = Seconds(over_loop) / Seconds(over_http);
  state.counters["http_mib"] = static_cast<double>(bytes) / n / (1 << 20);
  state.counters["http_requests"] = static_cast<double>(requests) / n;
  state.counters["http_us_per_request"] = Seconds(over_http) * 1e6 / static_cast<double>(requests);
  state.counters["peak_rss_mib"] = PeakRssMiB();
  state.counters["http_rss_rise_mib"] = http_rise;
  state.counters["serve_loop_rss_rise_mib"] = loop_rise;
}
BENCHMARK(BM_HttpStreamedResult)->Arg(36'000'000)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

// One typed answer (execute's, handing out a result id) built, encoded and
// measured as the handler frame does it for every call, against a memcpy of
// its encoded bytes: the fixed cost a small call pays for its answer record.
void BM_TypedAnswer(benchmark::State& state) {
  namespace responses = corvane_protocol::responses;
  const std::vector<uint8_t> schema_ipc(200, 7);
  const auto make = [&] {
    return responses::ExecuteResponse{"0123456789abcdef0123456789abcdef", std::nullopt, schema_ipc};
  };
  auto sample = cs::service::guarded_typed_response(make(), cs::service::kMaxTypedIpcBytes);
  if (!sample) {
    state.SkipWithError("typed answer failed");
    return;
  }
  const std::vector<uint8_t> encoded =
      corvane_protocol::responses::EncodeBatchIpc(**sample, cs::service::kMaxTypedIpcBytes).value();
  std::vector<uint8_t> copy(encoded.size());
  double answer_ns = 0, copy_ns = 0;
  for (auto _ : state) {
    const auto a = std::chrono::steady_clock::now();
    auto answer = cs::service::guarded_typed_response(make(), cs::service::kMaxTypedIpcBytes);
    benchmark::DoNotOptimize(answer);
    const auto b = std::chrono::steady_clock::now();
    std::memcpy(copy.data(), encoded.data(), encoded.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
    const auto c = std::chrono::steady_clock::now();
    answer_ns += std::chrono::duration<double, std::nano>(b - a).count();
    copy_ns += std::chrono::duration<double, std::nano>(c - b).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["answer_ns"] = answer_ns / n;
  state.counters["memcpy_ns"] = copy_ns / n;
  state.counters["bytes"] = static_cast<double>(encoded.size());
}
BENCHMARK(BM_TypedAnswer)->MinTime(1.0);

BENCHMARK_MAIN();
