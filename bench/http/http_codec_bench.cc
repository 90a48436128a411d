// Request decoding and response encoding of a 64 MiB Arrow IPC body, through
// maybe_decompress and encode_response_body, beside the same work done by
// libzstd and zlib directly (one pass, output buffer sized up front), and
// the zstd decode beside ZSTD_decompress interleaved in one benchmark.
#include <zlib.h>
#include <zstd.h>

#include <time.h>

#include <chrono>
#include <cstring>

#include "arrow/builder.h"
#include "arrow/record_batch.h"
#include "bench_ratio.h"
#include "tazu_rpc/http/encoding.h"
#include "tazu_rpc/server/unary_dispatch.h"
#include "tazu_rpc/wire/io.h"

namespace {

using namespace tazu_rpc;

// 64 × 1,048,576 = 67,108,864 bytes. This also fits zlib's 32-bit avail_in and avail_out, so a
// single deflate or inflate call can take the whole buffer.
constexpr size_t kTarget = 64u << 20;

// A result-like batch: a counter, a low-cardinality code and a text column.
const std::vector<uint8_t>& Body() {
  // Built on the first call and kept for the whole run, so every benchmark works on the same
  // bytes.
  static const std::vector<uint8_t> body = [] {
    const int64_t rows = 2'000'000;
    arrow::Int64Builder ids, codes;
    arrow::StringBuilder names;
    // The text repeats after 65,000 rows, since 5000 and 13 share no factor; row 5013, for
    // instance, gives "customer-13-region-8".
    for (int64_t i = 0; i < rows; ++i) {
      (void)ids.Append(i);
      (void)codes.Append(i % 97);
      (void)names.Append("customer-" + std::to_string(i % 5000) + "-region-" + std::to_string(i % 13));
    }
    auto schema = arrow::schema({arrow::field("id", arrow::int64(), false),
                                 arrow::field("code", arrow::int64(), false),
                                 arrow::field("name", arrow::utf8(), false)});
    // The arrays must stand in the schema's field order, and each must hold exactly `rows` values.
    auto batch =
        *arrow::RecordBatch::Make(schema, rows, {*ids.Finish(), *codes.Finish(), *names.Finish()});
    wire::VectorSink sink;
    (void)server::send_single_batch(sink, *batch, {});
    std::vector<uint8_t> bytes = sink.Take();
    // Repeat the stream's bytes up to the target size (the codecs see bytes).
    std::vector<uint8_t> out;
    out.reserve(kTarget);
    // The last insert is cut so that the size lands exactly on kTarget: a 40 MiB stream would add
    // 40 MiB and then 24 MiB, while a longer stream is cut in the first pass. The stream must not
    // be empty, or `out` would never grow.
    while (out.size() < kTarget)
      out.insert(out.end(), bytes.begin(), bytes.begin() + std::min(bytes.size(), kTarget - out.size()));
    return out;
  }();
  return body;
}

// One-shot compression at level 1. The result also feeds the zstd decode benchmarks, so our
// decoder and the reference read identical input.
std::vector<uint8_t> ZstdDirect(const std::vector<uint8_t>& in) {
  std::vector<uint8_t> out(ZSTD_compressBound(in.size()));
  // The arguments are evaluated before resize runs, so out.size() is still the full worst-case
  // bound while compressing; the returned size then trims the vector.
  out.resize(ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 1));
  return out;
}

std::vector<uint8_t> GzipDirect(const std::vector<uint8_t>& in, int level) {
  z_stream zs{};
  // Adding 16 to MAX_WBITS asks zlib for a gzip header and trailer instead of the zlib ones. The
  // call has to come before deflateBound, whose result depends on these settings.
  deflateInit2(&zs, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::vector<uint8_t> out(deflateBound(&zs, in.size()));
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  // With all the input present and room for the worst case, one Z_FINISH call completes the
  // stream.
  deflate(&zs, Z_FINISH);
  // avail_out now holds the unused room: a bound of 1000 with 400 left means 600 bytes were
  // written.
  out.resize(out.size() - zs.avail_out);
  deflateEnd(&zs);
  return out;
}

// Counts uncompressed bytes for encoding and decoding alike, so throughput doesn't depend on how
// well the body compressed. Ten iterations count as 671,088,640 bytes.
void Report(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Body().size()));
}

void EncodeZstdOurs(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(http::encode_response_body(http::ResponseEncoding::kZstd, Body(), 1));
  Report(state);
}
void EncodeZstdReference(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ZstdDirect(Body()));
  Report(state);
}
void EncodeGzipOurs(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(http::encode_response_body(http::ResponseEncoding::kGzip, Body(), 1));
  Report(state);
}
void EncodeGzipReference(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(GzipDirect(Body(), 1));
  Report(state);
}

void Decode(benchmark::State& state, std::string_view coding, const std::vector<uint8_t>& compressed) {
  http::HeaderMap headers;
  headers.append("content-encoding", coding);
  for (auto _ : state) {
    auto plain = http::maybe_decompress(headers, compressed, uint64_t{1} << 30);
    // Compares sizes, not contents, so the check adds no pass over the output to the timed loop.
    if (!plain || plain->size() != Body().size()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(plain);
  }
  Report(state);
}
void DecodeZstdOurs(benchmark::State& state) {
  // Static because the library may call this function several times while it settles on an
  // iteration count; the compression happens once, outside the timed loop.
  static const auto compressed = ZstdDirect(Body());
  Decode(state, "zstd", compressed);
}
void DecodeZstdReference(benchmark::State& state) {
  static const auto compressed = ZstdDirect(Body());
  for (auto _ : state) {
    // Allocated inside the loop, so the reference also pays for a new output buffer in each
    // iteration.
    std::vector<uint8_t> out(Body().size());
    benchmark::DoNotOptimize(
        ZSTD_decompress(out.data(), out.size(), compressed.data(), compressed.size()));
  }
  Report(state);
}
// This thread's CPU time: a decode runs on one thread, and on a loaded
// machine its wall time mostly measures the wait for a core.
struct ThreadCpuClock {
  using duration = std::chrono::nanoseconds;
  static std::chrono::time_point<ThreadCpuClock, duration> now() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    // Widened to 64 bits before multiplying: 2 s and 5 ns become 2,000,000,005. Readings compare
    // only within one thread, because each thread has its own CPU clock.
    return std::chrono::time_point<ThreadCpuClock, duration>(
        duration(int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec));
  }
};

// The zstd decode and the one-shot reference in turn, iteration by
// iteration, in CPU time. Counter http_zstd_decode_ratio = our time /
// reference time.
void DecodeZstdSideBySide(benchmark::State& state) {
  static const auto compressed = ZstdDirect(Body());
  http::HeaderMap headers;
  headers.append("content-encoding", "zstd");
  using Clock = ThreadCpuClock;
  Clock::duration ours{}, reference{};
  for (auto _ : state) {
    // t1 ends our interval and starts the reference's, which therefore includes allocating `out`.
    // The checks below and the freeing of both buffers fall after t2 and count for neither side.
    const auto t0 = Clock::now();
    auto plain = http::maybe_decompress(headers, compressed, uint64_t{1} << 30);
    const auto t1 = Clock::now();
    std::vector<uint8_t> out(Body().size());
    const size_t n = ZSTD_decompress(out.data(), out.size(), compressed.data(), compressed.size());
    const auto t2 = Clock::now();
    // A zstd error code is returned as a very large size_t, so comparing n with the expected size
    // catches failures too.
    if (!plain || plain->size() != Body().size() || n != out.size()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(plain);
    benchmark::DoNotOptimize(out);
    ours += t1 - t0;
    reference += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = std::chrono::duration<double, std::milli>(ours).count() / n;
  state.counters["reference_ms"] = std::chrono::duration<double, std::milli>(reference).count() / n;
  // Converted to floating point first, because dividing the integer durations would truncate: 300
  // ms over 240 ms must give 1.25, not 1.
  state.counters["http_zstd_decode_ratio"] =
      std::chrono::duration<double>(ours) / std::chrono::duration<double>(reference);
}
void DecodeGzipOurs(benchmark::State& state) {
  static const auto compressed = GzipDirect(Body(), 1);
  Decode(state, "gzip", compressed);
}
void DecodeGzipReference(benchmark::State& state) {
  static const auto compressed = GzipDirect(Body(), 1);
  for (auto _ : state) {
    std::vector<uint8_t> out(Body().size());
    z_stream zs{};
    // Set up and torn down in each iteration, since a finished stream can't decode again without a
    // reset. The window bits match the gzip format that GzipDirect writes.
    inflateInit2(&zs, 16 + MAX_WBITS);
    zs.next_in = const_cast<Bytef*>(compressed.data());
    zs.avail_in = static_cast<uInt>(compressed.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    benchmark::DoNotOptimize(inflate(&zs, Z_FINISH));
    inflateEnd(&zs);
  }
  Report(state);
}

// The name suffixes matter: PrintRatios swaps "/ours" for "/reference" to find the partner and
// skips names that have none. A pair must agree in everything else.
BENCHMARK(EncodeZstdOurs)->Name("encode_zstd_1/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(EncodeZstdReference)->Name("encode_zstd_1/reference")->Unit(benchmark::kMillisecond);
BENCHMARK(EncodeGzipOurs)->Name("encode_gzip_1/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(EncodeGzipReference)->Name("encode_gzip_1/reference")->Unit(benchmark::kMillisecond);
BENCHMARK(DecodeZstdOurs)->Name("decode_zstd/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(DecodeZstdReference)->Name("decode_zstd/reference")->Unit(benchmark::kMillisecond);
// Runs for at least 3 seconds, so the ratio is taken over more pairs of decodes. The name has no
// "/ours", so it stays out of the printed ratios.
BENCHMARK(DecodeZstdSideBySide)->Name("decode_zstd_side_by_side")->MinTime(3.0)->Unit(benchmark::kMillisecond);
BENCHMARK(DecodeGzipOurs)->Name("decode_gzip/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(DecodeGzipReference)->Name("decode_gzip/reference")->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  Body();  // built before any timing
  return corvane::bench::RunWithRatios(argc, argv);
}
