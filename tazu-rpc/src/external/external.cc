/*
 * Moves record batches out to external storage and brings them back. On the way out,
 * prepare_externalized_batch serialises and hashes a batch and may compress it, then
 * upload_prepared stores the payload and returns a zero-row pointer batch whose metadata names the
 * URL and the hash. On the way in, resolve_external_location fetches that URL, undoes the
 * compression, checks the hash and decodes the stored batch. A per-thread counter of uploaded
 * payload bytes links upload_prepared with ExternalizedScope.
 */
#include "tazu_rpc/external/external.h"

#include <zstd.h>

#include <algorithm>
#include <array>
#include <bit>

#include <chrono>
#include <cstdio>

#include "tazu_rpc/crypto/digest.h"
#include "tazu_rpc/wire/io.h"
#include "tazu_rpc/wire/reader.h"
#include "tazu_rpc/wire/writer.h"

namespace tazu_rpc::external {
namespace {

// Grown by upload_prepared, and saved, zeroed and restored by ExternalizedScope. Being per thread,
// it misses uploads that a scope's work runs on another thread.
thread_local uint64_t externalized_bytes_on_thread = 0;

// These keys describe one particular pointer or fetch. They are stripped before a batch is stored
// and again when metadata is merged, so that values from an earlier trip do not pass for current
// ones.
bool IsLocationKey(const std::string& key) {
  return key == kLocationKey || key == kLocationSha256Key || key == kLocationSourceKey ||
         key == kLocationFetchMsKey;
}

// Compresses the whole stream into one zstd frame; each failure comes back as a RuntimeError
// naming the step.
Result<std::vector<uint8_t>> Compress(const std::vector<uint8_t>& stream, int32_t level) {
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> ctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
  if (!ctx) return errors::Fail("RuntimeError", "zstd encoder: cannot allocate a context");
  if (size_t r = ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_compressionLevel, level); ZSTD_isError(r)) {
    return errors::Fail(RpcError::WithMessage(
        "RuntimeError", std::string("zstd encoder: ") + ZSTD_getErrorName(r)));
  }
  // Has the plain size written into the frame header, where Decompress reads it to reserve its
  // output.
  if (size_t r = ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_contentSizeFlag, 1); ZSTD_isError(r)) {
    return errors::Fail(RpcError::WithMessage(
        "RuntimeError", std::string("zstd contentsize: ") + ZSTD_getErrorName(r)));
  }
  // The bound is the worst case for this input size, so the encoder has room even for data that
  // does not shrink; the resize below cuts the buffer to the real length.
  std::vector<uint8_t> out(ZSTD_compressBound(stream.size()));
  const size_t n = ZSTD_compress2(ctx.get(), out.data(), out.size(), stream.data(), stream.size());
  if (ZSTD_isError(n)) {
    return errors::Fail(
        RpcError::WithMessage("RuntimeError", std::string("zstd encode: ") + ZSTD_getErrorName(n)));
  }
  out.resize(n);
  return out;
}

// A size equal to the cap passes.
Result<void> CheckPlainSize(size_t size, uint64_t cap) {
  if (size <= cap) return {};
  return errors::Fail(RpcError::WithMessage(
      "RuntimeError", "external payload " + std::to_string(size) +
                          " bytes exceeds max_decompressed_bytes=" + std::to_string(cap)));
}

// Streams the frame out in 64 KiB steps under the window limit and the
// output cap. A declared content size only reserves room up to the cap.
Result<std::vector<uint8_t>> Decompress(std::span<const uint8_t> payload, uint64_t cap) {
  const auto fail = [](std::string_view what, size_t code) {
    return errors::Fail(
        RpcError::WithMessage("RuntimeError", std::string(what) + ZSTD_getErrorName(code)));
  };
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> ctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!ctx) return errors::Fail("RuntimeError", "zstd decode: cannot allocate a context");
  // Must be set before decoding starts. A frame that asks for a larger window then fails with an
  // error and the decoder does not allocate that window.
  if (size_t r = ZSTD_DCtx_setParameter(ctx.get(), ZSTD_d_windowLogMax, zstd_window_log_limit(cap));
      ZSTD_isError(r)) {
    return fail("zstd window limit: ", r);
  }
  std::vector<uint8_t> out;
  const unsigned long long declared = ZSTD_getFrameContentSize(payload.data(), payload.size());
  // The two sentinels are the top values of the type, so without this test the min below would
  // turn them into a reservation of the whole cap.
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR) {
    out.reserve(static_cast<size_t>(std::min<unsigned long long>(declared, cap)));
  }
  ZSTD_inBuffer input{payload.data(), payload.size(), 0};
  std::array<uint8_t, 65'536> chunk;
  size_t pending = 1;  // nonzero: a frame is open or has not begun
  while (true) {
    ZSTD_outBuffer output{chunk.data(), chunk.size(), 0};
    pending = ZSTD_decompressStream(ctx.get(), &output, &input);
    if (ZSTD_isError(pending)) return fail("zstd decode: ", pending);
    // Compares with the room left and not with a sum, which could overflow. With a cap of 100000
    // and 65536 bytes already out, 34464 remain, and a chunk of more than that fails. The inner
    // min keeps the subtraction from wrapping.
    if (output.pos > cap - std::min<uint64_t>(cap, out.size())) {
      return errors::Fail(RpcError::WithMessage(
          "RuntimeError", "zstd decode: output exceeds max_decompressed_bytes=" + std::to_string(cap)));
    }
    out.insert(out.end(), chunk.data(), chunk.data() + output.pos);
    // More output may wait inside the decoder while the chunk came back full.
    if (output.pos == output.size) continue;
    if (input.pos == input.size) break;
  }
  if (pending != 0) return errors::Fail("RuntimeError", "zstd decode: incomplete frame");
  return out;
}

// The first record batch of the stream in `source`, with its metadata.
Result<PointerBatch> FirstBatch(wire::ByteSource& source) {
  TAZU_ASSIGN_OR_RETURN(wire::IpcStreamReader reader, wire::IpcStreamReader::Open(source));
  TAZU_ASSIGN_OR_RETURN(std::optional<wire::BatchWithMetadata> first, reader.NextMessage());
  // A stream that holds a schema but no batch ends up here. Batches after the first are not read.
  if (!first) return errors::Fail("RuntimeError", "external batch stream is empty");
  return PointerBatch{std::move(first->batch), std::move(first->metadata)};
}

}  // namespace

Result<std::string> ExternalStorage::upload_pieces(std::span<const std::span<const uint8_t>> pieces,
                                                   std::optional<int32_t> compression) {
  // A single piece goes to upload as it is; several are first copied into one contiguous buffer,
  // which costs their total size in memory.
  if (pieces.size() == 1) return upload(pieces.front(), compression);
  std::vector<uint8_t> joined;
  for (std::span<const uint8_t> piece : pieces)
    joined.insert(joined.end(), piece.begin(), piece.end());
  return upload(joined, compression);
}

// Fills in the storage, the fetcher and the default URL check; the other settings keep their
// defaults. Either pointer may be null, in which case the upload or the fetch that needs it
// returns an error.
ExternalLocationConfig ExternalLocationConfig::New(std::shared_ptr<ExternalStorage> storage,
                                                   std::shared_ptr<Fetcher> fetcher) {
  ExternalLocationConfig config;
  config.storage = std::move(storage);
  config.fetcher = std::move(fetcher);
  config.url_validator = default_external_url_validator;
  return config;
}

Result<std::optional<PreparedExternalBatch>> prepare_externalized_batch(
    const arrow::RecordBatchPtr& batch, const arrow::SchemaPtr& schema, const MetadataMap* metadata,
    const ExternalLocationConfig& config, bool force) {
  // A batch without rows stays inline, even when force is set.
  if (batch->num_rows() == 0) return std::nullopt;
  MetadataMap kept;
  if (metadata != nullptr) {
    for (const auto& [key, value] : *metadata) {
      if (!IsLocationKey(key)) kept.emplace(key, value);
    }
  }
  // The metadata goes into the stored stream as well as onto the pointer, and a null pointer is
  // passed when nothing is left of it.
  TAZU_ASSIGN_OR_RETURN(wire::GatheredBytes stream,
                        wire::GatherOneBatchAs(batch, schema, kept.empty() ? nullptr : &kept));
  // The threshold is held against the uncompressed stream: with a threshold of 1000, 999 bytes
  // stay inline and 1000 go out.
  if (!force && stream.size() < config.externalize_threshold_bytes) return std::nullopt;

  PreparedExternalBatch prepared;
  // The hash covers the plain stream, before compression, because resolve_external_location checks
  // it after decompressing. Hashing the compressed frame here would make each compressed batch
  // fail that check.
  crypto::Sha256Stream digest;
  for (std::span<const uint8_t> piece : stream.pieces()) {
    digest.Update(std::string_view(reinterpret_cast<const char*>(piece.data()), piece.size()));
  }
  const std::array<uint8_t, 32> sum = digest.Finish();
  prepared.sha256_hex = crypto::LowerHex(sum.data(), sum.size());
  // The uncompressed length, which can differ from the size of the payload.
  prepared.ipc_length = stream.size();
  if (config.compression) {
    // The encoder takes one contiguous input, so the pieces are joined first; the uncompressed
    // path keeps them apart and avoids that copy.
    TAZU_ASSIGN_OR_RETURN(std::vector<uint8_t> frame, Compress(stream.Join(), *config.compression));
    prepared.payload = wire::GatheredBytes(std::move(frame));
  } else {
    prepared.payload = std::move(stream);
  }
  // The pointer keeps the schema of the real batch but has no rows, so it can take the batch's
  // place in a stream.
  TAZU_ASSIGN_OR_RETURN(prepared.pointer_batch, wire::EmptyBatch(schema));
  prepared.metadata = std::move(kept);
  return prepared;
}

Result<PointerBatch> upload_prepared(PreparedExternalBatch prepared,
                                     const ExternalLocationConfig& config) {
  // Counted before the upload: a failed upload still moved bytes.
  externalized_bytes_on_thread += prepared.payload.size();
  if (!config.storage) return errors::Fail("RuntimeError", "external location has no storage");
  TAZU_ASSIGN_OR_RETURN(
      std::string url, config.storage->upload_pieces(prepared.payload.pieces(), config.compression));
  // The URL that storage returned goes through the configured validator before it is handed out,
  // so a URL it refuses is reported here and not first at the reader.
  TAZU_RETURN_NOT_OK(validate_external_url(config.url_validator, url));
  PointerBatch pointer;
  pointer.batch = std::move(prepared.pointer_batch);
  pointer.metadata = std::move(prepared.metadata);
  // Added after the batch's own metadata is moved in, from which prepare_externalized_batch has
  // dropped older location keys.
  pointer.metadata[std::string(kLocationKey)] = std::move(url);
  pointer.metadata[std::string(kLocationSha256Key)] = std::move(prepared.sha256_hex);
  return pointer;
}

Result<std::optional<PointerBatch>> maybe_externalize_batch(const arrow::RecordBatchPtr& batch,
                                                            const arrow::SchemaPtr& schema,
                                                            const MetadataMap* metadata,
                                                            const ExternalLocationConfig& config) {
  TAZU_ASSIGN_OR_RETURN(auto prepared,
                        prepare_externalized_batch(batch, schema, metadata, config, false));
  // No value means the caller should send the batch inline; it is not an error.
  if (!prepared) return std::nullopt;
  TAZU_ASSIGN_OR_RETURN(PointerBatch pointer, upload_prepared(std::move(*prepared), config));
  return pointer;
}

// Gives the base-2 logarithm of the largest window a frame may use, rounded up to cover the cap. A
// cap of 1 MiB gives bit_width(1048575) = 20, and one byte more gives 21. Caps below 512 KiB count
// as 512 KiB, which gives 19, and the result stops at 31.
int zstd_window_log_limit(uint64_t max_decompressed_bytes) {
  const uint64_t bound = std::max<uint64_t>(max_decompressed_bytes, 524'288) - 1;
  return std::min(31, static_cast<int>(std::bit_width(bound)));
}

// The caller says whether the payload is compressed; the bytes are not inspected to find out. The
// cap applies to the plain size in both cases.
Result<std::vector<uint8_t>> decode_fetched_payload(std::span<const uint8_t> payload, bool compressed,
                                                    uint64_t max_decompressed_bytes) {
  if (!compressed) {
    TAZU_RETURN_NOT_OK(CheckPlainSize(payload.size(), max_decompressed_bytes));
    return std::vector<uint8_t>(payload.begin(), payload.end());
  }
  return Decompress(payload, max_decompressed_bytes);
}

Result<PointerBatch> deserialize_single_batch_with_metadata(std::span<const uint8_t> bytes) {
  wire::MemorySource source(bytes);
  return FirstBatch(source);
}

// Merges in two passes, so a stored value replaces the pointer's value for the same key: pointer
// a=1, b=2 with stored b=3 gives a=1, b=3. The fetch time and the source URL are added last.
MetadataMap resolved_metadata(const MetadataMap& pointer, const MetadataMap& stored,
                              std::string_view url, double fetch_ms) {
  MetadataMap merged;
  for (const auto& [key, value] : pointer) {
    if (!IsLocationKey(key)) merged[key] = value;
  }
  for (const auto& [key, value] : stored) {
    if (!IsLocationKey(key)) merged[key] = value;
  }
  char formatted[64];
  // Two decimals: 12.3 becomes "12.30".
  std::snprintf(formatted, sizeof formatted, "%.2f", fetch_ms);
  merged[std::string(kLocationFetchMsKey)] = formatted;
  merged[std::string(kLocationSourceKey)] = std::string(url);
  return merged;
}

Result<PointerBatch> resolve_external_location(const arrow::RecordBatchPtr& batch,
                                               const MetadataMap& metadata,
                                               const ExternalLocationConfig& config) {
  const auto location = metadata.find(std::string(kLocationKey));
  // A batch without a location key is returned unchanged, so ordinary batches can be passed
  // through here too.
  if (location == metadata.end()) return PointerBatch{batch, metadata};
  const std::string& url = location->second;
  const auto started = std::chrono::steady_clock::now();
  if (!config.fetcher) return errors::Fail("RuntimeError", "external location has no fetcher");
  // The validator and the redirect limit go along with the URL, since the fetcher is what follows
  // redirects.
  TAZU_ASSIGN_OR_RETURN(FetchedPayload fetched, config.fetcher->fetch_with_policy(
                                                    url, config.compression, config.max_fetch_bytes,
                                                    config.url_validator, config.max_redirects));
  // A plain payload is the stream itself: checked against the cap, then
  // taken over rather than copied.
  std::vector<uint8_t> stream;
  // For a plain payload the fetcher's digest is that of the stream itself.
  std::string digest;
  if (fetched.compressed) {
    // The digest stays empty on this path, so the check below hashes the decompressed stream
    // itself.
    TAZU_ASSIGN_OR_RETURN(stream, Decompress(fetched.bytes, config.max_decompressed_bytes));
    fetched.bytes = {};
  } else {
    TAZU_RETURN_NOT_OK(CheckPlainSize(fetched.bytes.size(), config.max_decompressed_bytes));
    stream = std::move(fetched.bytes);
    digest = std::move(fetched.sha256_hex);
  }
  // The comparison runs only when the pointer carries a hash. It compares text, so the case of the
  // hex digits matters; the upload side writes lower case.
  if (const auto expected = metadata.find(std::string(kLocationSha256Key)); expected != metadata.end()) {
    const std::string actual =
        !digest.empty() ? std::move(digest)
                        : crypto::Sha256Hex({std::string_view(
                              reinterpret_cast<const char*>(stream.data()), stream.size())});
    if (actual != expected->second) {
      return errors::Fail(RpcError::WithMessage(
          "RuntimeError", "external location checksum: SHA-256 mismatch (expected " +
                              expected->second + ", got " + actual + ")"));
    }
  }
  // The stored batch's columns keep pointing into the decoded bytes.
  auto owner = std::make_shared<std::vector<uint8_t>>(std::move(stream));
  wire::MemorySource source(
      arrow::Buffer::Wrap(owner, owner->data(), static_cast<int64_t>(owner->size())));
  TAZU_ASSIGN_OR_RETURN(PointerBatch stored, FirstBatch(source));
  // Spans more than the transfer: decompression, hashing and decoding of the batch are included.
  const double fetch_ms =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() * 1000.0;
  stored.metadata = resolved_metadata(metadata, stored.metadata, url, fetch_ms);
  return stored;
}

// Starts a fresh count and keeps the outer one in the scope. If 100 bytes were counted before and
// 40 are uploaded inside, finish returns 40 and puts the counter back to 100.
ExternalizedScope ExternalizedScope::New() {
  ExternalizedScope scope(externalized_bytes_on_thread);
  externalized_bytes_on_thread = 0;
  return scope;
}

// Call it once, on the thread that called New, with nested scopes finished innermost first; a
// second call would return the restored outer count.
uint64_t ExternalizedScope::finish() {
  const uint64_t counted = externalized_bytes_on_thread;
  externalized_bytes_on_thread = saved_;
  return counted;
}

}  // namespace tazu_rpc::external
