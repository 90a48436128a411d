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
//
// BM_StorageRoundTrip moves the same batch through the gateway's object
// storage (built from its configuration section) against the object-store
// stub: externalised (IPC stream, SHA-256, presigned PUT) and resolved back
// (GET, SHA-256 check, decoding). The reference, in the same iterations and
// through the same stub, is curl moving the IPC stream's bytes: `curl -T`
// of a file holding it to a presigned PUT URL, then `curl -o /dev/null` of
// the object's GET URL. Counters: put_ms / get_ms for each side (ours_put
// includes ours_prepare: gathering the stream and its SHA-256), each side's
// ratio, and ratio = ours / curl for the round trip (goal: at most 1.2). The
// GET side holds the batch in fresh memory, which curl -o /dev/null never
// touches; where first-touch page faults are dear, that shows there.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zstd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "arrow/array.h"
#include "corvane_server/external_storage/external_storage.h"
#include "s3_stub.h"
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
      if (ZSTD_decompress(plain.data(), plain.size(), fetched.data(), fetched.size()) != stream.size()) {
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
BENCHMARK(BM_Resolve)->Arg(0)->Arg(3)->ArgName("zstd_level")->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

// curl with `arguments`, its output dropped; false when it fails.
bool Curl(const std::string& arguments) {
  return std::system(("curl -sS -f --max-time 120 " + arguments + " -o /dev/null").c_str()) == 0;
}

void BM_StorageRoundTrip(benchmark::State& state) {
  using tazu_rpc_s3::testing::S3Stub;
  S3Stub stub({}, CORVANE_SOURCE_DIR "/tazu-rpc-s3/tests/s3_stub.py");
  corvane_server::config::ExternalStorageConfig section;
  section.endpoint = stub.base();
  section.bucket = "bench";
  section.access_key_id = tazu_rpc_s3::testing::kAccessKey;
  section.secret_access_key = tazu_rpc_s3::testing::kSecret;
  section.threshold_bytes = 1;
  section.max_upload_bytes = uint64_t{1} << 30;
  auto storage = corvane_server::external_storage::ExternalStorage::from_config(section);
  if (!storage) {
    state.SkipWithError(storage.error().c_str());
    return;
  }
  const auto batch = MakeBatch();
  const std::vector<uint8_t> stream = *wire::WriteOneBatchAs(*batch, batch->schema());
  const std::filesystem::path file = std::filesystem::temp_directory_path() /
                                     ("storage-bench-" + std::to_string(::getpid()) + ".arrow");
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(stream.size()));

  Clock::duration ours_prepare{}, ours_put{}, ours_get{}, curl_put{}, curl_get{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto prepared = prepare_externalized_batch(batch, batch->schema(), nullptr, storage->location, false);
    const auto tp = Clock::now();
    if (!prepared || !prepared->has_value()) {
      state.SkipWithError(prepared ? "not externalised" : prepared.error().message.c_str());
      break;
    }
    auto pointer = upload_prepared(std::move(**prepared), storage->location);
    const auto t1 = Clock::now();
    if (!pointer) {
      state.SkipWithError(pointer.error().message.c_str());
      break;
    }
    auto resolved = resolve_external_location(pointer->batch, pointer->metadata, storage->location);
    const auto t2 = Clock::now();
    if (!resolved || resolved->batch->num_rows() != batch->num_rows()) {
      state.SkipWithError(resolved ? "rows lost" : resolved.error().message.c_str());
      break;
    }
    resolved = {};

    auto urls = storage->upload_url_provider->generate_upload_url();
    if (!urls) {
      state.SkipWithError(urls.error().message.c_str());
      break;
    }
    const auto t3 = Clock::now();
    const bool put = Curl("-T " + file.string() + " '" + urls->upload_url + "'");
    const auto t4 = Clock::now();
    const bool got = put && Curl("'" + urls->download_url + "'");
    const auto t5 = Clock::now();
    if (!got) {
      state.SkipWithError("curl failed");
      break;
    }
    // The stub holds objects in memory; drop this round's before the next.
    Curl(stub.base() + "/__forget__");
    ours_prepare += tp - t0;
    ours_put += t1 - t0;
    ours_get += t2 - t1;
    curl_put += t4 - t3;
    curl_get += t5 - t4;
  }
  std::filesystem::remove(file);
  const double n = static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(stream.size()) * 2);
  state.counters["ours_prepare_ms"] = Ms(ours_prepare) / n;
  state.counters["ours_put_ms"] = Ms(ours_put) / n;
  state.counters["ours_get_ms"] = Ms(ours_get) / n;
  state.counters["curl_put_ms"] = Ms(curl_put) / n;
  state.counters["curl_get_ms"] = Ms(curl_get) / n;
  state.counters["put_ratio"] = Ms(ours_put) / Ms(curl_put);
  state.counters["get_ratio"] = Ms(ours_get) / Ms(curl_get);
  state.counters["ratio"] = Ms(ours_put + ours_get) / Ms(curl_put + curl_get);
}
BENCHMARK(BM_StorageRoundTrip)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
