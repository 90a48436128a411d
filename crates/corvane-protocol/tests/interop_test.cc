// Typed records against an independent Arrow implementation: node with the
// npm package apache-arrow reads the responses we encode and writes requests
// the way a client would, which we decode, compare by type and read. Fails,
// not skips, when node or the package is missing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "corvane_protocol/requests.h"
#include "corvane_protocol/responses.h"
#include "test_support.h"

namespace corvane_protocol {
namespace {

using testing::Unwrap;
using tazu_rpc::TazuArrow;

// Follows the encode path of a response: record, struct array, one-row batch, IPC stream with a 1
// MiB limit.
template <typename R>
void WriteRecord(const std::filesystem::path& path, R record) {
  const auto array = Unwrap(TazuArrow<R>::build_singleton(std::move(record)));
  const auto batch = Unwrap(responses::StructToBatch(*array));
  const auto bytes = Unwrap(responses::EncodeBatchIpc(*batch, 1 << 20));
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before node is started to read it.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The reverse path, with checks between the steps: the batch must hold one row, and its type must
// match the type declared for R before row 0 is read as an R.
template <typename R>
R ReadRecord(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<uint8_t> bytes(std::istreambuf_iterator<char>(in), {});
  const auto batch = Unwrap(responses::DecodeBatchIpc(testing::Span(bytes), 1 << 20));
  EXPECT_EQ(batch->num_rows(), 1);
  const auto array = responses::BatchToStruct(*batch);
  // Passing true compares metadata as well. A mismatch is reported with the actual type but does
  // not stop the read.
  EXPECT_TRUE(array->type()->Equals(*TazuArrow<R>::arrow_data_type(), true))
      << array->type()->ToString();
  EXPECT_TRUE(responses::ValidateArray(*array, false));
  R record = Unwrap(TazuArrow<R>::read(*array, 0));
  EXPECT_TRUE(record.Validate());
  return record;
}

TEST(TypedRecordsInterop, ApacheArrowReadsResponsesAndWritesRequests) {
  // The process id keeps runs that overlap on one machine out of each other's files.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("corvane_protocol_interop_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  WriteRecord(dir / "execute.arrows", responses::ExecuteResponse{"r-1", std::nullopt, {1, 2, 3}});
  // The empty inner list and the byte 255 cover a zero-length value and a byte with its high bit
  // set.
  WriteRecord(dir / "partitions.arrows", responses::PartitionsResponse{7, {9}, {{1, 2}, {}, {255}}});
  responses::WireOptionValue answer;
  answer.kind = "int";
  answer.int_value = 42;
  WriteRecord(dir / "value.arrows", responses::ValueResponse{answer});

  // The tests run from the project root.
  const std::string command =
      "node crates/corvane-protocol/tests/interop/typed_records.mjs " + dir.string() + " 2>&1";
  // The command ends in 2>&1, so the text printed on failure includes what node or the shell wrote
  // to stderr.
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
  // Reading to end of file before closing lets the child finish writing. The status is zero only
  // for a normal exit with code 0, so a shell that cannot find node fails here too.
  const int status = ::pclose(pipe);
  ASSERT_EQ(status, 0) << output;
  // A zero exit alone does not show that the request files exist. The reads below need them, so
  // this check is fatal.
  ASSERT_NE(output.find("ok - wrote requests"), std::string::npos) << output;

  const auto open = ReadRecord<requests::OpenConnectionRequest>(dir / "open_connection.arrows");
  EXPECT_EQ(open.target, "warehouse");
  ASSERT_EQ(open.database_options.size(), 1u);
  EXPECT_EQ(open.database_options[0].key, "uri");
  EXPECT_EQ(open.database_options[0].value.string_value, "file:x.db");
  // The four options cover the string, int64, bytes and double alternatives, and must come out in
  // the order they were written.
  auto converted = Unwrap(requests::NamedOptionsIntoAdbc(open.connection_options));
  ASSERT_EQ(converted.size(), 4u);
  EXPECT_EQ(converted[0], (adbc::Option{"adbc.connection.autocommit", std::string("false")}));
  EXPECT_EQ(converted[1], (adbc::Option{"timeout", int64_t{30}}));
  EXPECT_EQ(converted[2], (adbc::Option{"blob", std::vector<uint8_t>{0, 1, 255}}));
  EXPECT_EQ(converted[3], (adbc::Option{"ratio", 0.5}));

  const auto objects = ReadRecord<requests::GetObjectsRequest>(dir / "get_objects.arrows");
  EXPECT_EQ(objects,
            (requests::GetObjectsRequest{"sess", 3, std::nullopt, "main", std::nullopt,
                                         std::vector<std::string>{"TABLE", "VIEW"}, std::nullopt}));
  // A failed run keeps its files: a fatal assertion returns before this line, and a failed EXPECT
  // makes HasFailure true.
  if (!HasFailure()) std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace corvane_protocol
