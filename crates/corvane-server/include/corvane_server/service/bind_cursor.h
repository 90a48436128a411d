// BindCursor: the text form of a bind exchange between HTTP requests.
//
// A bind exchange names its session and upload by id and remembers the byte
// limit of the server that started it. The cursor is one compact JSON object
// written with exactly these keys, in this order, without whitespace:
//
//   {"session_id":"…","upload_id":"…","max_bytes":N}
//
// The reader is more liberal in layout and stricter in content: it accepts
// the keys in any order with whitespace between tokens, skips keys it does
// not know (their values may be any JSON), and also accepts the array form
// ["session_id", "upload_id", max_bytes]. It refuses a missing key, a key
// given twice (at any depth), a value of the wrong type (max_bytes must be an
// integer from 0 to 2^64 - 1, written without fraction or exponent),
// malformed JSON and anything but whitespace after the value.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tazu_rpc/errors.h"

namespace corvane_server::service {

struct BindCursor {
  std::string session_id;
  std::string upload_id;
  uint64_t max_bytes = 0;

  // The cursor bytes. Texts that are not UTF-8 cannot be written as JSON and
  // fail with "RuntimeError" "encode bind cursor: " and the writer's text.
  tazu_rpc::Result<std::vector<uint8_t>> encode() const;

  // Reads a cursor; any fault is "ProtocolError" "decode bind cursor: " and
  // the reader's description of it.
  static tazu_rpc::Result<BindCursor> decode(std::span<const uint8_t> bytes);

  bool operator==(const BindCursor&) const = default;
};

}  // namespace corvane_server::service
