// Helpers shared by the server-core tests: request batches and reading back
// the IPC streams a dispatch wrote.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arrow/builder.h"
#include "arrow/record_batch.h"
#include "tazu_rpc/server/request.h"
#include "tazu_rpc/wire/io.h"
#include "tazu_rpc/wire/reader.h"
#include "tazu_rpc/wire/writer.h"

namespace tazu_rpc::testing {

struct ReadStream {
  arrow::SchemaPtr schema;
  std::vector<wire::BatchWithMetadata> batches;
};

// Every complete IPC stream in `source`, in order, until the input ends.
inline std::vector<ReadStream> ReadStreams(wire::ByteSource& source) {
  std::vector<ReadStream> streams;
  while (true) {
    auto reader = wire::IpcStreamReader::Open(source);
    if (!reader) break;  // end of input (or garbage, which the test then sees as missing)
    ReadStream stream;
    stream.schema = reader->schema();
    while (true) {
      auto next = reader->NextMessage();
      EXPECT_TRUE(next.has_value()) << next.error().ToString();
      if (!next || !next->has_value()) break;
      stream.batches.push_back(std::move(**next));
    }
    streams.push_back(std::move(stream));
  }
  return streams;
}

inline std::vector<ReadStream> ReadStreams(const std::vector<uint8_t>& bytes) {
  wire::MemorySource source(std::span<const uint8_t>(bytes.data(), bytes.size()));
  return ReadStreams(source);
}

// A one-row batch of one Utf8 column.
inline arrow::RecordBatchPtr Utf8Batch(const std::string& name, const std::string& value,
                                       bool nullable = false) {
  arrow::StringBuilder builder;
  EXPECT_TRUE(builder.Append(value).has_value());
  return *arrow::RecordBatch::Make(arrow::schema({arrow::field(name, arrow::utf8(), nullable)}), 1,
                                   {*builder.Finish()});
}

// One IPC stream of `batch` with `metadata` on it.
inline std::vector<uint8_t> StreamOf(const arrow::RecordBatch& batch, const MetadataMap& metadata) {
  wire::VectorSink sink;
  auto writer = wire::IpcStreamWriter::Open(sink, batch.schema());
  EXPECT_TRUE(writer.has_value());
  EXPECT_TRUE((*writer)->WriteBatch(batch, &metadata).has_value());
  EXPECT_TRUE((*writer)->Finish().has_value());
  return sink.Take();
}

inline arrow::RecordBatchPtr EmptyParams() {
  return *arrow::RecordBatch::Make(arrow::schema({}), 0, {});
}

inline server::Request MakeRequest(arrow::RecordBatchPtr batch, std::string method,
                                   std::string protocol = "", std::string request_id = "req-1") {
  MetadataMap m{{"tazu_rpc.method", std::move(method)}, {"tazu_rpc.request_version", "1"}};
  if (!protocol.empty()) m["tazu_rpc.protocol"] = std::move(protocol);
  if (!request_id.empty()) m["tazu_rpc.request_id"] = std::move(request_id);
  auto request = server::Request::from_read_batch(std::move(batch), std::move(m));
  EXPECT_TRUE(request.has_value());
  return std::move(*request);
}

}  // namespace tazu_rpc::testing
