// Fuzz target of the gateway's parsers of untrusted bytes: the batch IPC
// decoder (and every record reader over whatever it decodes), the schema
// message decoder and the strict base64 decoder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "corvane_protocol/base64.h"
#include "corvane_protocol/envelope.h"
#include "corvane_protocol/ipc_codec.h"
#include "corvane_protocol/requests.h"
#include "corvane_protocol/responses.h"

namespace {

using namespace corvane_protocol;  // NOLINT

template <typename R>
void TryRead(const arrow::Array& array) {
  for (int64_t row = 0; row < array.length() && row < 4; ++row) {
    auto record = tazu_rpc::TazuArrow<R>::read(array, static_cast<uint64_t>(row));
    if constexpr (requires { record->Validate(); }) {
      if (record) (void)record->Validate();
    }
  }
}

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  constexpr uint64_t kLimit = 1 << 20;

  if (auto batch = DecodeBatchIpc(bytes, kLimit)) {
    const arrow::ArrayPtr array = responses::BatchToStruct(**batch);
    (void)responses::ValidateArray(*array, false);
    TryRead<requests::OpenConnectionRequest>(*array);
    TryRead<requests::SetConnectionOptionRequest>(*array);
    TryRead<requests::SetStatementOptionRequest>(*array);
    TryRead<requests::GetInfoRequest>(*array);
    TryRead<requests::GetObjectsRequest>(*array);
    TryRead<requests::GetTableSchemaRequest>(*array);
    TryRead<requests::GetStatisticsRequest>(*array);
    TryRead<responses::PartitionClaims>(*array);
    TryRead<responses::WireOptionValue>(*array);
    (void)DecodeBindTurn(**batch, kLimit);
    // What was decoded encodes again and decodes to an equal batch.
    if (auto again = EncodeBatchIpc(**batch, kLimit * 4)) {
      auto back = DecodeBatchIpc(*again, kLimit * 4);
      Check(back.has_value() && (*back)->Equals(**batch, true));
    }
  }

  if (auto schema = DecodeSchema(bytes)) {
    auto again = EncodeSchema(**schema);
    Check(again.has_value());
    auto back = DecodeSchema(*again);
    Check(back.has_value() && (*back)->Equals(**schema, true));
  }

  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto decoded = base64::Decode(text)) {
    // Strict decoding accepts exactly the canonical text.
    Check(base64::Encode(*decoded) == text);
  }
  // What the decoders and encoders cached for this input goes with it, so
  // that libFuzzer's leak check after each input sees only its own memory.
  ReleaseThreadCaches();
  return 0;
}
