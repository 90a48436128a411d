// Stream calls with an independent Arrow implementation on the client side:
// node with the npm package apache-arrow writes the input streams (Int32 and
// text columns for a declared Int64 input) and reads the output streams the
// serve loop answered. Fails, not skips, without node.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "rpc_test_util.h"
#include "scripted_peer.h"
#include "tazu_rpc/server/call_context.h"
#include "tazu_rpc/stream/output_collector.h"
#include "tazu_rpc/stream/state.h"

namespace tazu_rpc::server {
namespace {

// Sums column "x" of each input batch into {total: Int64}.
class Summer final : public stream::ExchangeState {
 public:
  // Answers each input batch with a single one-row batch. The sum is a local, so totals are per
  // batch and not running.
  Result<void> exchange(const arrow::RecordBatch& input, stream::OutputCollector& out,
                        const CallContext&) override {
    // Column 0 is taken by position and read as Int64 with no type check here, so the Int32 and
    // text columns node writes must already have been converted to the declared input schema.
    arrow::Int64Array x(input.column(0));
    int64_t sum = 0;
    for (int64_t i = 0; i < x.length(); ++i) sum += x.Value(i);
    arrow::Int64Builder b;
    TAZU_RETURN_NOT_OK(b.Append(sum));
    TAZU_ASSIGN_OR_RETURN(arrow::ArrayPtr column, b.Finish());
    TAZU_ASSIGN_OR_RETURN(arrow::RecordBatchPtr batch,
                          arrow::RecordBatch::Make(out.output_schema(), 1, {column}));
    return out.emit(std::move(batch));
  }
  void on_cancel(const CallContext&) override {}
  // Nothing outlives a call to exchange, so the encoded state is empty.
  Result<std::vector<uint8_t>> encode_state() const override { return std::vector<uint8_t>{}; }
};

// A file that cannot be opened gives an empty vector, not an error; the test then fails at the
// final comparison.
std::vector<uint8_t> ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Returns what the command wrote to standard output. Without node the shell exits with a nonzero
// status, which fails the test at the pclose check.
std::string RunNode(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return "popen failed";
  char buffer[4096];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  EXPECT_EQ(::pclose(pipe), 0) << out;
  return out;
}

TEST(StreamInterop, NodeApacheArrowWritesInputAndReadsOutput) {
  auto server = RpcServerBuilder::New("srv").protocol_name("Demo.v1").build();
  // The factory runs once per call and gives each its own Summer. Its two schemas declare the
  // output "total" and the input "x", both non-null Int64.
  server->register_method(MethodInfo::stream(
      "sum", MethodKind::kExchange, arrow::schema({}),
      [](const Request&, const CallContext& context) -> Result<stream::StreamResult> {
        context.log(log::LogMessage(log::LogLevel::kInfo, "summing"));
        return stream::StreamResult{stream::StreamStateKind(std::make_unique<Summer>()), nullptr,
                                    arrow::schema({arrow::field("total", arrow::int64(), false)}),
                                    arrow::schema({arrow::field("x", arrow::int64(), false)}),
                                    std::nullopt};
      }));

  const auto dir = std::filesystem::temp_directory_path() /
                   ("tazu_rpc_stream_interop_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The path is relative, so the test must run from the directory that holds tazu-rpc. The
  // trailing space separates the subcommand.
  const std::string script = "node tazu-rpc/tests/stream_interop.mjs ";
  RunNode(script + "write " + dir.string());

  // The connection: request, node's Int32 input, request, node's text input.
  wire::VectorSink client;
  // Writes a complete IPC stream with one batch whose metadata names the method; the input stream
  // must follow it directly in the same buffer.
  auto request = [&] {
    auto out = *wire::IpcStreamWriter::Open(client, arrow::schema({}));
    ASSERT_TRUE(out->WriteBatch(*testing::EmptyParams(), testing::CallMetadata("sum", "Demo.v1")));
    ASSERT_TRUE(out->Finish());
  };
  auto append = [&](const std::vector<uint8_t>& bytes) {
    ASSERT_TRUE(client.Write(bytes).has_value());
  };
  request();
  append(ReadFile(dir / "ints.arrows"));
  request();
  append(ReadFile(dir / "texts.arrows"));
  wire::MemorySource source(std::span<const uint8_t>(client.bytes()));
  wire::VectorSink answer;
  server->serve_with_context(source, answer, {});
  // The temporary stream closes at the end of this statement, so the file is complete before node
  // reads it.
  std::ofstream(dir / "answer.arrows", std::ios::binary)
      .write(reinterpret_cast<const char*>(answer.bytes().data()),
             static_cast<std::streamsize>(answer.bytes().size()));

  // One entry per call: the integer stream has two batches, summing to 6 and 10, the text stream
  // one, summing to 9.
  EXPECT_EQ(RunNode(script + "read " + dir.string()),
            R"([{"fields":["total"],"sums":[6,10]},{"fields":["total"],"sums":[9]}])");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tazu_rpc::server
