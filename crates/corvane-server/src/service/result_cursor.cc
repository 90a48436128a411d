/*
 * Turns a result cursor into a flat byte string and back. The layout is session_id and result_id
 * as length-prefixed text, the sequence, a tag byte, and length-prefixed producer bytes when the
 * tag is 1; lengths and sequence take eight bytes each. No field is labelled, so encode and
 * ReadFields must keep the same order and change together. Decoding goes once from front to back
 * and stops at the first fault.
 */
#include "corvane_server/service/result_cursor.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "arrow/validate.h"

namespace corvane_server::service {
namespace {

// Producer bytes are reserved up to this much before they are read; a longer
// prefix must then be backed by that many input bytes.
constexpr uint64_t kMaxProducerReserve = 1048576;

// Least significant byte first, whatever the host's byte order: 258 is written as 02 01 and six
// zero bytes.
void PutU64(std::vector<uint8_t>& out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void PutBytes(std::vector<uint8_t>& out, const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  out.insert(out.end(), bytes, bytes + size);
}

// Strict UTF-8 (no overlongs, no surrogates, nothing past U+10FFFF).
bool IsUtf8(std::span<const uint8_t> s) { return arrow::IsValidUtf8(s.data(), s.size()); }

// A cursor reader over untrusted bytes; every read checks what remains.
class Reader {
 public:
  // Borrows the bytes, which must outlive the reader; the strings and blobs it returns are copies.
  explicit Reader(std::span<const uint8_t> bytes) : rest_(bytes) {}

  tazu_rpc::Result<uint64_t> u64(std::string_view what) {
    if (rest_.size() < 8) return Fault("unexpected end of input while reading ", what);
    uint64_t value = 0;
    // The cast comes before the shift because a uint8_t would otherwise be promoted to int, which
    // is too narrow for the shifts of the upper bytes.
    for (int i = 0; i < 8; ++i) value |= static_cast<uint64_t>(rest_[i]) << (8 * i);
    rest_ = rest_.subspan(8);
    return value;
  }

  tazu_rpc::Result<uint8_t> u8(std::string_view what) {
    if (rest_.empty()) return Fault("unexpected end of input while reading ", what);
    const uint8_t value = rest_[0];
    rest_ = rest_.subspan(1);
    return value;
  }

  tazu_rpc::Result<std::string> text(std::string_view what) {
    TAZU_ASSIGN_OR_RETURN(const uint64_t length, u64(what));
    // Compared as 64-bit numbers before the narrowing cast, so first() is never asked for more
    // than remains.
    if (length > rest_.size()) return Fault("length prefix exceeds the remaining input in ", what);
    const auto bytes = rest_.first(static_cast<size_t>(length));
    if (!IsUtf8(bytes)) return Fault("invalid UTF-8 in ", what);
    rest_ = rest_.subspan(bytes.size());
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }

  // Reserves at most kMaxProducerReserve up front and then copies in chunks,
  // so a lying prefix can cost no more than that before it is caught.
  tazu_rpc::Result<std::vector<uint8_t>> blob(std::string_view what) {
    TAZU_ASSIGN_OR_RETURN(const uint64_t length, u64(what));
    std::vector<uint8_t> out;
    out.reserve(static_cast<size_t>(std::min(length, kMaxProducerReserve)));
    if (length > rest_.size()) return Fault("unexpected end of input while reading ", what);
    PutBytes(out, rest_.data(), static_cast<size_t>(length));
    rest_ = rest_.subspan(static_cast<size_t>(length));
    return out;
  }

  bool empty() const { return rest_.empty(); }

 private:
  static std::unexpected<tazu_rpc::RpcError> Fault(std::string_view a, std::string_view b) {
    std::string message(a);
    message.append(b);
    return tazu_rpc::errors::Fail("RuntimeError", message);
  }

  std::span<const uint8_t> rest_;
};

tazu_rpc::Result<ResultCursor> ReadFields(std::span<const uint8_t> bytes) {
  Reader reader(bytes);
  ResultCursor cursor;
  TAZU_ASSIGN_OR_RETURN(cursor.session_id, reader.text("session_id"));
  TAZU_ASSIGN_OR_RETURN(cursor.result_id, reader.text("result_id"));
  TAZU_ASSIGN_OR_RETURN(cursor.sequence, reader.u64("sequence"));
  TAZU_ASSIGN_OR_RETURN(const uint8_t tag, reader.u8("producer tag"));
  // Tag 0 leaves the producer absent, while tag 1 with length 0 gives one that is present but
  // empty; encode keeps the same distinction.
  if (tag == 1) {
    TAZU_ASSIGN_OR_RETURN(cursor.producer, reader.blob("producer"));
  } else if (tag != 0) {
    return tazu_rpc::errors::Fail(
        "RuntimeError", "invalid producer tag " + std::to_string(tag) + " (expected 0 or 1)");
  }
  // The input must be used up exactly, so a valid cursor with bytes appended does not decode.
  if (!reader.empty()) {
    return tazu_rpc::errors::Fail("RuntimeError", "Slice had bytes remaining after deserialization");
  }
  return cursor;
}

}  // namespace

// Does not check the ids, but decode accepts only valid UTF-8 in them, so they must be that for
// the bytes to be read back.
std::vector<uint8_t> ResultCursor::encode() const {
  // The 25 is two 8-byte lengths, the 8-byte sequence and the tag byte. Ids of 3 and 4 bytes give
  // 32 without a producer, and a 10-byte producer adds 18 for a total of 50.
  const size_t total = session_id.size() + result_id.size() + 25 + (producer ? producer->size() + 8 : 0);
  std::vector<uint8_t> out;
  out.reserve(total);
  PutU64(out, session_id.size());
  PutBytes(out, session_id.data(), session_id.size());
  PutU64(out, result_id.size());
  PutBytes(out, result_id.data(), result_id.size());
  PutU64(out, sequence);
  out.push_back(producer ? 1 : 0);
  if (producer) {
    PutU64(out, producer->size());
    PutBytes(out, producer->data(), producer->size());
  }
  return out;
}

tazu_rpc::Result<ResultCursor> ResultCursor::decode(std::span<const uint8_t> bytes) {
  auto cursor = ReadFields(bytes);
  if (!cursor) {
    // The reader's faults are RuntimeErrors; here they become one ProtocolError that keeps their
    // text, so callers have a single kind to handle.
    return tazu_rpc::errors::Fail("ProtocolError", "decode result cursor: " + cursor.error().ToString());
  }
  return cursor;
}

}  // namespace corvane_server::service
