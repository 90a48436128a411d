// ResultCursor: the byte form of a result stream between HTTP requests.
//
// A result stream names its session and result by id and remembers only the
// next sequence number and, for a producer result, the producer's state. The
// cursor is those four fields laid end to end, every integer unsigned 64-bit
// little-endian, no header and no padding:
//
//   u64 S | session_id (S bytes UTF-8) | u64 R | result_id (R bytes UTF-8)
//   | u64 sequence | u8 producer tag (0 absent, 1 present)
//   | [u64 P | producer (P bytes)]            -- only when the tag is 1
//
// so a cursor is S + R + 25 bytes long without a producer and S + R + P + 33
// with one (97 bytes for two UUID ids and no producer).
//
// The cursor travels only inside state tokens that the transport sealed, but
// the decoder still treats it as untrusted input: it never reserves memory on
// the word of a length prefix beyond what the input still holds (texts) or
// 1 MiB (producer bytes), and it refuses trailing bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tazu_rpc/errors.h"

namespace corvane_server::service {

struct ResultCursor {
  std::string session_id;
  std::string result_id;
  // Sequence number of the next batch the stream asks for.
  uint64_t sequence = 0;
  // State of a producer result; absent for a result backed by a reader.
  std::optional<std::vector<uint8_t>> producer;

  // The cursor bytes, allocated once at their exact length.
  std::vector<uint8_t> encode() const;

  // Reads a cursor. A malformed one fails with "ProtocolError" whose message
  // is "decode result cursor: RuntimeError: " and the fault's description
  // (for leftover input: "Slice had bytes remaining after deserialization").
  static tazu_rpc::Result<ResultCursor> decode(std::span<const uint8_t> bytes);

  bool operator==(const ResultCursor&) const = default;
};

}  // namespace corvane_server::service
