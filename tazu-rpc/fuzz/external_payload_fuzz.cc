// Fuzz target over fetched payloads of externalised batches: decoding (plain
// or a zstd frame) under small caps, then reading the stored batch, and the
// whole resolution through an in-memory fetcher. Any input must give a
// batch or an RpcError; the decoded stream never exceeds its cap, and a
// plain payload decodes to itself.
//
// Input: one byte of settings, then the payload. Bit 0: the payload is a
// zstd frame. Bits 1-4: the cap is 2^(8 + n) bytes (256 B to 8 MiB).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tazu_rpc/crypto/digest.h"
#include "tazu_rpc/external/external.h"
#include "tazu_rpc/wire/writer.h"

namespace {

using namespace tazu_rpc;
using namespace tazu_rpc::external;

class OneObject final : public Fetcher {
 public:
  OneObject(std::span<const uint8_t> bytes, bool compressed)
      : payload_{{bytes.begin(), bytes.end()}, compressed} {}
  Result<std::vector<uint8_t>> fetch(std::string_view, std::optional<int32_t>, uint64_t) override {
    return payload_.bytes;
  }
  Result<FetchedPayload> fetch_with_policy(std::string_view url, std::optional<int32_t>,
                                           uint64_t max_fetch_bytes, const UrlValidator& validator,
                                           uint64_t) override {
    TAZU_RETURN_NOT_OK(validate_external_url(validator, url));
    if (payload_.bytes.size() > max_fetch_bytes) return errors::Fail("RuntimeError", "too large");
    return payload_;
  }

 private:
  FetchedPayload payload_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool compressed = (data[0] & 1) != 0;
  const uint64_t cap = uint64_t{1} << (8 + ((data[0] >> 1) & 0xF));
  const std::span<const uint8_t> payload(data + 1, size - 1);

  auto decoded = decode_fetched_payload(payload, compressed, cap);
  if (decoded) {
    if (decoded->size() > cap) std::abort();
    if (!compressed && (decoded->size() != payload.size() ||
                        !std::equal(decoded->begin(), decoded->end(), payload.begin()))) {
      std::abort();
    }
    auto stored = deserialize_single_batch_with_metadata(*decoded);
    if (stored && !stored->batch) std::abort();
  }

  // The same bytes as a pointer's object, with and without their digest.
  auto fetcher = std::make_shared<OneObject>(payload, compressed);
  auto config = ExternalLocationConfig::New(nullptr, fetcher);
  config.url_validator = [](std::string_view) -> Result<VettedAddresses> { return {}; };
  config.max_decompressed_bytes = cap;
  config.max_fetch_bytes = cap;
  auto pointer = wire::EmptyBatch(arrow::schema({}));
  if (!pointer) std::abort();
  MetadataMap metadata{{"tazu_rpc.location", "https://store.example/o"}};
  if (decoded) {
    metadata["tazu_rpc.location.sha256"] = crypto::Sha256Hex(
        {std::string_view(reinterpret_cast<const char*>(decoded->data()), decoded->size())});
  }
  auto resolved = resolve_external_location(*pointer, metadata, config);
  if (resolved) {
    if (!decoded || !resolved->batch) std::abort();
    if (resolved->metadata.at("tazu_rpc.location.source") != "https://store.example/o")
      std::abort();
  }
  return 0;
}
