// Fuzz target over the IPC stream reader: any input must give batches or an
// RpcError, never a crash, a leak or undefined behaviour. Every batch the
// reader accepts has passed full validation, so re-encoding it and reading
// it back must succeed and give an equal batch.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "release_caches.h"
#include "tazu_rpc/wire/reader.h"
#include "tazu_rpc/wire/repack.h"
#include "tazu_rpc/wire/writer.h"
#include "wire/checks.h"

namespace {

using namespace tazu_rpc::wire;

void CheckRoundTrip(const arrow::RecordBatch& batch, const tazu_rpc::MetadataMap& metadata) {
  auto bytes = WriteOneBatchAs(batch, batch.schema(), &metadata);
  if (!bytes) std::abort();
  MemorySource source(*bytes);
  auto reader = IpcStreamReader::Open(source);
  if (!reader) std::abort();
  auto again = reader->NextMessage();
  if (!again || !again->has_value() || !(*again)->batch->Equals(batch)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const tazu_rpc::fuzzing::ReleaseCachesAtEnd release_caches;
  {
    MemorySource source(std::span<const uint8_t>(data, size));
    auto reader = IpcStreamReader::Open(source);
    if (reader) {
      for (int i = 0; i < 64; ++i) {
        auto next = reader->NextMessage();
        if (!next || !next->has_value()) break;
        CheckRoundTrip(*(*next)->batch, (*next)->metadata);
      }
    }
  }
  // The raw input as one message's metadata: verification and repacking.
  std::vector<uint64_t> aligned((size + 7) / 8 + 1);
  if (size > 0) std::memcpy(aligned.data(), data, size);
  std::span<uint8_t> metadata(reinterpret_cast<uint8_t*>(aligned.data()), size);
  (void)VerifyMessageMetadata(metadata);
  (void)RecordBatchRepacker::Make()->Repack(metadata, {{"k", "v"}});
  return 0;
}
