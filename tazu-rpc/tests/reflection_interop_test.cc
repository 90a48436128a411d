// Reflection answers decoded by an independent Arrow implementation (node
// with the npm package apache-arrow), which also recomputes the protocol
// hashes from the described schemas. Fails, not skips, without node.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "rpc_test_util.h"
#include "tazu_rpc/canonical_json.h"
#include "tazu_rpc/reflection/reflection.h"
#include "tazu_rpc/server/rpc_server.h"

namespace tazu_rpc::reflection {
namespace {

// Builds a small server, saves its answers to three reflection requests as raw Arrow IPC files,
// and has a node script decode them. The values the server reports about itself go into
// expected.json in the same directory, as the script's reference. All files must be closed before
// node starts, and the test judges the run by the exit status and one line of output. The
// registered handlers are never called, since only reflection requests are dispatched.
std::shared_ptr<server::RpcServer> DemoServer() {
  auto server =
      server::RpcServerBuilder::New("interop-srv").protocol_name("Demo.v1").protocol_version("2.1").build();
  auto echo = [](const server::Request& r,
                 const server::CallContext&) -> Result<arrow::RecordBatchPtr> { return r.batch; };
  server->register_method(
      server::MethodInfo::unary("echo", arrow::schema({arrow::field("text", arrow::utf8(), false)}),
                                arrow::schema({arrow::field("text", arrow::utf8(), false)}), echo));
  // Mixes integer widths, a boolean and both nullability settings, so that the described schemas
  // differ in more than their field names.
  server->register_method(server::MethodInfo::unary(
      "sum",
      arrow::schema({arrow::field("a", arrow::int64(), false), arrow::field("b", arrow::int32(), true)}),
      arrow::schema({arrow::field("total", arrow::int64(), true),
                     arrow::field("ok", arrow::boolean(), false)}),
      echo));
  // Covers schemas with no fields at all, for parameters and result alike.
  server->register_method(server::MethodInfo::unary("ping", arrow::schema({}), arrow::schema({}), echo));
  return server;
}

void WriteFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  // Binary mode keeps the IPC bytes unchanged, and the stream's destructor flushes and closes the
  // file on return, so node can read it whole.
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> Answer(const server::RpcServer& server, const server::Request& request) {
  wire::VectorSink sink;
  EXPECT_TRUE(server.dispatch_reflection(sink, request).has_value());
  return sink.Take();
}

TEST(ReflectionInterop, NodeApacheArrowDecodesAnswersAndAgreesOnHashes) {
  auto server = DemoServer();
  // The process id keeps test processes running at the same time out of each other's directories.
  const auto dir =
      std::filesystem::temp_directory_path() / ("tazu_rpc_reflection_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  WriteFile(dir / "list_protocols.arrows",
            Answer(*server, testing::MakeRequest(testing::EmptyParams(), "list_protocols",
                                                 "tazu_rpc.Reflection.v1")));
  WriteFile(dir / "describe_reflection.arrows",
            Answer(*server, testing::MakeRequest(testing::Utf8Batch("protocol", "tazu_rpc.Reflection.v1"),
                                                 "describe", "tazu_rpc.Reflection.v1")));
  WriteFile(dir / "describe_own.arrows",
            Answer(*server, testing::MakeRequest(testing::Utf8Batch("protocol", "Demo.v1"),
                                                 "describe", "tazu_rpc.Reflection.v1")));
  std::string names = "[";
  for (const std::string& name : server->sorted_method_names()) {
    // The string starts as "[" with size 1, so the first name gets no comma and each later one
    // does: ["echo" and then ["echo","ping".
    names += (names.size() > 1 ? "," : "") + json::Quote(name);
  }
  names += "]";
  // The stream is a temporary, destroyed at the end of this statement, so the file is complete
  // before the command below runs.
  std::ofstream(dir / "expected.json")
      << "{\"server_id\":" << json::Quote(server->server_id())
      << ",\"protocol\":" << json::Quote(server->protocol_name())
      << ",\"protocol_version\":" << json::Quote(server->protocol_version())
      << ",\"protocol_hash\":" << json::Quote(server->protocol_hash())
      << ",\"reflection_hash\":" << json::Quote(server->reflection_hash())
      << ",\"method_names\":" << names << "}";

  // The tests run from the project root.
  const std::string command = "node tests/interop/reflection_answers.mjs " + dir.string() + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
  // A shell that can't find node exits with a nonzero status, so a missing node ends up as a
  // failure here.
  const int status = ::pclose(pipe);
  EXPECT_EQ(status, 0) << output;
  // Exit status 0 alone would also pass for a script that checked nothing, so one of its result
  // lines must appear too.
  EXPECT_NE(output.find("ok - describe own protocol"), std::string::npos) << output;
  // After a failed run the directory stays, with the files that node was given.
  if (status == 0) std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tazu_rpc::reflection
