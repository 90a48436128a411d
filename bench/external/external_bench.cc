// Resolving one externalised batch of 256 MiB (four Int64 columns) from an
// in-memory fetcher: fetch (a copy of the stored payload), decoding under
// the cap, the SHA-256 check and reading the batch. The reference, timed in
// the same iterations, is the least any resolution must do with the same
// bytes: copy the payload, ZSTD_decompress it into a buffer of the known
// size (zstd case only), and hash the stream.
//
// Counters: resolve_ms and reference_ms per resolution, and
// reference_share = reference / resolve (1.0 would mean no cost beyond the
// reference).
#include <benchmark/benchmark.h>
#include <zstd.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "arrow/array.h"
#include "tazu_rpc/crypto/digest.h"
#include "tazu_rpc/external/external.h"
#include "tazu_rpc/wire/writer.h"

namespace {

using namespace tazu_rpc;
using namespace tazu_rpc::external;
using Clock = std::chrono::steady_clock;

constexpr int64_t kBytes = int64_t{256} << 20;
constexpr int64_t kColumns = 4;

arrow::RecordBatchPtr MakeBatch() {
  const int64_t rows = kBytes / (8 * kColumns);
  std::vector<arrow::FieldPtr> fields;
  std::vector<arrow::ArrayPtr> arrays;
  for (int64_t c = 0; c < kColumns; ++c) {
    std::vector<int64_t> values(static_cast<size_t>(rows));
    // Values of about 20 bits in a scrambled order: zstd shrinks them to
    // roughly a third, as it does typical numeric columns.
    for (int64_t r = 0; r < rows; ++r) {
      values[static_cast<size_t>(r)] =
          static_cast<int64_t>((static_cast<uint64_t>(r + c) * 0x9E3779B97F4A7C15ULL) >> 44);
    }
    auto buffer = *arrow::Buffer::CopyOf(values.data(), rows * 8);
    fields.push_back(arrow::field("c" + std::to_string(c), arrow::int64()));
    arrays.push_back(arrow::MakeArray(arrow::ArrayData::Make(arrow::int64(), rows, {nullptr, buffer})));
  }
  return *arrow::RecordBatch::Make(arrow::schema(fields), rows, arrays);
}

class MemoryFetcher final : public Fetcher {
 public:
  explicit MemoryFetcher(FetchedPayload payload) : payload_(std::move(payload)) {}
  Result<std::vector<uint8_t>> fetch(std::string_view, std::optional<int32_t>, uint64_t) override {
    return payload_.bytes;
  }
  Result<FetchedPayload> fetch_with_policy(std::string_view url, std::optional<int32_t>, uint64_t,
                                           const UrlValidator& validator, uint64_t) override {
    TAZU_RETURN_NOT_OK(validate_external_url(validator, url));
    return payload_;
  }
  const std::vector<uint8_t>& bytes() const { return payload_.bytes; }

 private:
  FetchedPayload payload_;
};

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// state.range(0): 0 plain, otherwise the zstd level.
void BM_Resolve(benchmark::State& state) {
  const int level = static_cast<int>(state.range(0));
  const auto batch = MakeBatch();
  const std::vector<uint8_t> stream = *wire::WriteOneBatchAs(*batch, batch->schema());
  const std::string digest = crypto::Sha256Hex(
      {std::string_view(reinterpret_cast<const char*>(stream.data()), stream.size())});
  FetchedPayload payload{stream, level != 0};
  if (level != 0) {
    payload.bytes.resize(ZSTD_compressBound(stream.size()));
    payload.bytes.resize(ZSTD_compress(payload.bytes.data(), payload.bytes.size(), stream.data(),
                                       stream.size(), level));
  }
  auto fetcher = std::make_shared<MemoryFetcher>(std::move(payload));
  auto config = ExternalLocationConfig::New(nullptr, fetcher);
  config.url_validator = [](std::string_view) -> Result<VettedAddresses> { return {}; };
  const auto pointer = *wire::EmptyBatch(batch->schema());
  const MetadataMap metadata{{"tazu_rpc.location", "https://store.example/o"},
                             {"tazu_rpc.location.sha256", digest}};

  Clock::duration resolve{}, reference{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto resolved = resolve_external_location(pointer, metadata, config);
    const auto t1 = Clock::now();
    if (!resolved || resolved->batch->num_rows() != batch->num_rows()) {
      state.SkipWithError("resolve failed");
      break;
    }
    resolved = {};
    const auto t2 = Clock::now();
    std::vector<uint8_t> fetched = fetcher->bytes();
    std::vector<uint8_t> plain;
    if (level != 0) {
      plain.resize(stream.size());
      if (ZSTD_decompress(plain.data(), plain.size(), fetched.data(), fetched.size()) !=
          stream.size()) {
        state.SkipWithError("reference failed");
        break;
      }
    } else {
      plain = std::move(fetched);
    }
    const std::string again = crypto::Sha256Hex(
        {std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size())});
    const auto t3 = Clock::now();
    if (again != digest) std::abort();
    resolve += t1 - t0;
    reference += t3 - t2;
  }
  const double n = static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(stream.size()));
  state.counters["payload_mib"] = static_cast<double>(fetcher->bytes().size()) / (1 << 20);
  state.counters["resolve_ms"] = Ms(resolve) / n;
  state.counters["reference_ms"] = Ms(reference) / n;
  state.counters["reference_share"] = Ms(reference) / Ms(resolve);
}
BENCHMARK(BM_Resolve)->Arg(0)->Arg(3)->ArgName("zstd_level")->Iterations(5)->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
