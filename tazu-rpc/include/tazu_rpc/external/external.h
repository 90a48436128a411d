// Externalised batches: moving a result batch that is too large for a
// response to external storage and answering a pointer batch in its place.
//
// Only a server built with an ExternalLocationConfig externalises anything.
// The module does no network I/O itself: it serialises, hashes, compresses
// and edits metadata, and reaches storage through the ExternalStorage and
// Fetcher interfaces, whose implementations (object storage over HTTP) live
// with the storage subsystem. Everything here is blocking and runs on the
// caller's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "arrow/record_batch.h"
#include "arrow/schema.h"
#include "tazu_rpc/errors.h"
#include "tazu_rpc/external/url_validation.h"
#include "tazu_rpc/metadata_map.h"
#include "tazu_rpc/wire/writer.h"

namespace tazu_rpc::external {

// The location keys. They never travel inside a stored payload.
inline constexpr std::string_view kLocationKey = "tazu_rpc.location";
inline constexpr std::string_view kLocationSha256Key = "tazu_rpc.location.sha256";
inline constexpr std::string_view kLocationSourceKey = "tazu_rpc.location.source";
inline constexpr std::string_view kLocationFetchMsKey = "tazu_rpc.location.fetch_ms";

// Where prepared payloads are stored. Must be callable from several threads.
class ExternalStorage {
 public:
  virtual ~ExternalStorage() = default;
  // Stores `payload` (a zstd frame when `compression` is present) and answers
  // the URL under which it can be fetched.
  virtual Result<std::string> upload(std::span<const uint8_t> payload,
                                     std::optional<int32_t> compression) = 0;
  // The same for a payload given as consecutive pieces. The default joins
  // them for upload; a storage that can send the pieces as they are saves
  // that copy.
  virtual Result<std::string> upload_pieces(std::span<const std::span<const uint8_t>> pieces,
                                            std::optional<int32_t> compression);
};

struct FetchedPayload {
  std::vector<uint8_t> bytes;
  // The payload is a zstd frame.
  bool compressed = false;
  // The SHA-256 of `bytes` as lowercase hex when the fetcher worked it out
  // while they arrived (the pass over a large payload then overlaps the
  // wait for the network); empty otherwise.
  std::string sha256_hex = {};
};

// How pointer URLs are fetched. Must be callable from several threads.
class Fetcher {
 public:
  virtual ~Fetcher() = default;
  virtual Result<std::vector<uint8_t>> fetch(std::string_view url, std::optional<int32_t> compression,
                                             uint64_t max_bytes) = 0;
  // Checks the URL and every redirect target with `validator` (through
  // validate_external_url) and connects only to the addresses it vetted,
  // follows at most `max_redirects` redirects and refuses more than
  // `max_fetch_bytes`. Whether the payload is a zstd frame comes from the
  // response, not from `compression`.
  virtual Result<FetchedPayload> fetch_with_policy(std::string_view url,
                                                   std::optional<int32_t> compression,
                                                   uint64_t max_fetch_bytes, const UrlValidator& validator,
                                                   uint64_t max_redirects) = 0;
};

struct ExternalLocationConfig {
  // zstd level of stored payloads; absent: payloads are the plain IPC stream.
  std::optional<int32_t> compression;
  std::shared_ptr<ExternalStorage> storage;
  std::shared_ptr<Fetcher> fetcher;
  UrlValidator url_validator;
  // An unforced batch is externalised when its IPC stream is at least this long.
  uint64_t externalize_threshold_bytes = 1'048'576;
  uint64_t max_decompressed_bytes = 1'073'741'824;
  uint64_t max_fetch_bytes = 1'073'741'824;
  uint64_t max_redirects = 5;

  // The defaults above with the default URL validator.
  static ExternalLocationConfig New(std::shared_ptr<ExternalStorage> storage,
                                    std::shared_ptr<Fetcher> fetcher);
};

struct PreparedExternalBatch {
  // The bytes to store: the IPC stream (referring to the batch's own
  // buffers where it can), or its zstd frame.
  wire::GatheredBytes payload;
  // SHA-256 of the uncompressed IPC stream, 64 lowercase hex digits.
  std::string sha256_hex;
  // A zero-row batch of the schema the batch was written as.
  arrow::RecordBatchPtr pointer_batch;
  // Metadata for the pointer batch, so far without location keys.
  MetadataMap metadata;
  // Length of the uncompressed IPC stream.
  uint64_t ipc_length = 0;
};

struct PointerBatch {
  arrow::RecordBatchPtr batch;
  MetadataMap metadata;
};

// Nothing (nullopt) for a batch without rows, and, unless forced, for a batch
// whose one-batch IPC stream (written as `schema`, with `metadata` less the
// location keys) is shorter than the threshold; otherwise the prepared
// payload.
Result<std::optional<PreparedExternalBatch>> prepare_externalized_batch(
    const arrow::RecordBatchPtr& batch, const arrow::SchemaPtr& schema, const MetadataMap* metadata,
    const ExternalLocationConfig& config, bool force);

// Counts the payload on this thread, uploads it, validates the answered URL
// and answers the pointer batch with `tazu_rpc.location` and
// `tazu_rpc.location.sha256` beside the prepared metadata.
Result<PointerBatch> upload_prepared(PreparedExternalBatch prepared, const ExternalLocationConfig& config);

// prepare_externalized_batch (not forced), then upload_prepared.
Result<std::optional<PointerBatch>> maybe_externalize_batch(const arrow::RecordBatchPtr& batch,
                                                            const arrow::SchemaPtr& schema,
                                                            const MetadataMap* metadata,
                                                            const ExternalLocationConfig& config);

// The batch itself and an unchanged copy of `metadata` when it holds no
// "tazu_rpc.location"; otherwise the stored batch fetched from there (with
// the configured policy), decoded within max_decompressed_bytes, checked
// against "tazu_rpc.location.sha256" when present, with resolved_metadata.
Result<PointerBatch> resolve_external_location(const arrow::RecordBatchPtr& batch,
                                               const MetadataMap& metadata,
                                               const ExternalLocationConfig& config);

// The pointer's entries, then the stored batch's (which win), both without
// location keys; then "tazu_rpc.location.fetch_ms" (two decimals) and
// "tazu_rpc.location.source" = `url`.
MetadataMap resolved_metadata(const MetadataMap& pointer, const MetadataMap& stored,
                              std::string_view url, double fetch_ms);

// The first record batch of an IPC stream and its custom metadata;
// "RuntimeError" "external batch stream is empty" when there is none.
// Nothing after the first batch is read.
Result<PointerBatch> deserialize_single_batch_with_metadata(std::span<const uint8_t> bytes);

// The IPC stream of a fetched payload: a copy of a plain payload, or the
// decoded zstd frame, never more than `max_decompressed_bytes` ("RuntimeError"
// otherwise). The decoder's window is limited to match the cap, so a frame
// cannot make it allocate more than the cap allows.
Result<std::vector<uint8_t>> decode_fetched_payload(std::span<const uint8_t> payload,
                                                    bool compressed, uint64_t max_decompressed_bytes);

// The zstd window-log limit for a decompression cap: the bit length of
// max(cap, 512 KiB) - 1, at most 31.
int zstd_window_log_limit(uint64_t max_decompressed_bytes);

// Counts the bytes a call externalises on its thread. new() saves the
// thread's count and starts at 0; finish() answers the bytes counted since
// and puts the saved count back, so nested scopes do not add up. A scope is
// finished on the thread that opened it.
class ExternalizedScope {
 public:
  static ExternalizedScope New();
  uint64_t finish();

 private:
  explicit ExternalizedScope(uint64_t saved) : saved_(saved) {}
  uint64_t saved_;
};

}  // namespace tazu_rpc::external
