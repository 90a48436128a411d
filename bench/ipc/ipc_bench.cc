// Encode and decode throughput of one record batch of Int64 columns through
// IpcStreamWriter / IpcStreamReader, against memcpy of the same byte count,
// for batches of 1, 16 and 256 columns of 1 MiB in total. BM_Encode writes a
// whole one-batch stream (schema, batch, end marker) into memory,
// BM_EncodeBatch one more batch on an open stream; BM_Decode reads a whole
// one-batch stream from shared memory. Decoding is also
// run at 4 and 16 MiB: its cost should not grow with the byte size, since
// the body is not copied.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "arrow/array.h"
#include "tazu_rpc/wire/reader.h"
#include "tazu_rpc/wire/writer.h"

namespace {

using namespace tazu_rpc::wire;

constexpr int64_t kMiB = 1 << 20;

arrow::RecordBatchPtr MakeBatch(int64_t columns, int64_t bytes) {
  const int64_t rows = bytes / (8 * columns);
  std::vector<arrow::FieldPtr> fields;
  std::vector<arrow::ArrayPtr> arrays;
  for (int64_t c = 0; c < columns; ++c) {
    std::vector<int64_t> values(static_cast<size_t>(rows));
    for (int64_t r = 0; r < rows; ++r) values[static_cast<size_t>(r)] = r * 7 + c;
    auto buffer = *arrow::Buffer::CopyOf(values.data(), rows * 8);
    fields.push_back(arrow::field("c" + std::to_string(c), arrow::int64()));
    arrays.push_back(arrow::MakeArray(arrow::ArrayData::Make(arrow::int64(), rows, {nullptr, buffer})));
  }
  return *arrow::RecordBatch::Make(arrow::schema(fields), rows, arrays);
}

// A sink that copies into preallocated memory, as memcpy does.
class FixedSink final : public ByteSink {
 public:
  explicit FixedSink(size_t capacity) : bytes_(capacity) {}
  std::expected<size_t, tazu_rpc::io::IoError> Write(std::span<const uint8_t> b) override {
    std::memcpy(bytes_.data() + size_, b.data(), b.size());
    size_ += b.size();
    return b.size();
  }
  void Reset() { size_ = 0; }
  size_t size() const { return size_; }

 private:
  std::vector<uint8_t> bytes_;
  size_t size_ = 0;
};

void BM_Memcpy(benchmark::State& state) {
  const size_t bytes = static_cast<size_t>(state.range(1));
  std::vector<uint8_t> src(bytes, 1), dst(bytes);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), bytes);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(1));
}

void BM_Encode(benchmark::State& state) {
  auto batch = MakeBatch(state.range(0), state.range(1));
  FixedSink sink(static_cast<size_t>(state.range(1)) + 1024 * static_cast<size_t>(state.range(0)) + kMiB);
  for (auto _ : state) {
    sink.Reset();
    auto writer = IpcStreamWriter::Open(sink, batch->schema());
    if (!writer || !(*writer)->WriteBatch(*batch) || !(*writer)->Finish()) {
      state.SkipWithError("encode failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(1));
  state.counters["stream_bytes"] = static_cast<double>(sink.size());
}

// One more batch on an open stream (the schema went out once before).
void BM_EncodeBatch(benchmark::State& state) {
  auto batch = MakeBatch(state.range(0), state.range(1));
  FixedSink sink(static_cast<size_t>(state.range(1)) + 1024 * static_cast<size_t>(state.range(0)) + kMiB);
  auto writer = IpcStreamWriter::Open(sink, batch->schema());
  for (auto _ : state) {
    sink.Reset();
    if (!(*writer)->WriteBatch(*batch)) {
      state.SkipWithError("encode failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(1));
}

void BM_Decode(benchmark::State& state) {
  auto batch = MakeBatch(state.range(0), state.range(1));
  auto bytes = *WriteOneBatchAs(*batch, batch->schema());
  auto shared = *arrow::Buffer::CopyOf(bytes.data(), static_cast<int64_t>(bytes.size()));
  for (auto _ : state) {
    MemorySource source(shared);
    auto reader = IpcStreamReader::Open(source);
    auto next = reader ? reader->NextMessage() : tazu_rpc::Result<std::optional<BatchWithMetadata>>();
    if (!reader || !next || !next->has_value()) {
      state.SkipWithError("decode failed");
      break;
    }
    benchmark::DoNotOptimize((*next)->batch.get());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(1));
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (int64_t columns : {1, 16, 256}) b->Args({columns, kMiB});
}
void DecodeSizes(benchmark::internal::Benchmark* b) {
  Sizes(b);
  for (int64_t columns : {1, 16, 256}) {
    b->Args({columns, 4 * kMiB});
    b->Args({columns, 16 * kMiB});
  }
}

BENCHMARK(BM_Memcpy)->Apply(Sizes)->ArgNames({"columns", "bytes"});
BENCHMARK(BM_Encode)->Apply(Sizes)->ArgNames({"columns", "bytes"});
BENCHMARK(BM_EncodeBatch)->Apply(Sizes)->ArgNames({"columns", "bytes"});
BENCHMARK(BM_Decode)->Apply(DecodeSizes)->ArgNames({"columns", "bytes"});

}  // namespace
