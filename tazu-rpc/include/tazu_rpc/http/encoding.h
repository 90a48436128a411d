// Content codings of HTTP bodies: zstd and gzip.
//
// Request side: maybe_decompress checks the body as it arrived against the
// request's byte limit and removes the codings its Content-Encoding names,
// bounding both the output and the zstd window by the limit, so a small body
// that expands enormously ends in a size error instead of an allocation.
//
// Response side: pick_response_encoding chooses one coding from what the
// client accepts (its order decides, quality values never do), and
// encode_response_body compresses a finished answer with it.
//
// No other coding (deflate, br, compress) is produced or decoded; names this
// transport does not know are skipped. All functions are pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "tazu_rpc/errors.h"
#include "tazu_rpc/http/headers.h"
#include "tazu_rpc/http/response.h"

namespace tazu_rpc::http {

enum class ResponseEncoding : uint8_t { kIdentity = 0, kZstd = 1, kGzip = 2 };

// "identity", "zstd", "gzip".
std::string_view encoding_name(ResponseEncoding encoding);

// Whether answers may be compressed, and the level (zstd's level as given;
// gzip's clamped to 0..9).
struct ResponseCompression {
  bool enabled = true;
  int32_t level = 1;
};

inline constexpr size_t kMaxContentCodings = 4;
inline constexpr size_t kDecodeChunkBytes = 16'384;
inline constexpr size_t kMaxInitialDecodeCapacity = 65'536;
inline constexpr uint64_t kZstdWindowFloorBytes = 524'288;
inline constexpr int kZstdMaxWindowLog = 31;
// Answers shorter than this are never compressed.
inline constexpr size_t kMinCompressedBodyBytes = 1'024;

// Removes the codings of the first Content-Encoding value (an unusable value
// counts as absent) with the limit enforced. Errors are "RuntimeError"; the
// size errors contain "exceeds max size".
Result<std::vector<uint8_t>> maybe_decompress(const HeaderMap& request_headers,
                                              std::span<const uint8_t> body, uint64_t limit);

// The decoding itself; without `enforce_limit` the limit is unbounded.
Result<std::vector<uint8_t>> decode_content_encoding(std::span<const uint8_t> body,
                                                     std::optional<std::string_view> content_encoding,
                                                     bool enforce_limit, uint64_t limit);

// Non-empty comma-separated pieces of `header` (after trimming blanks).
size_t count_content_codings(std::string_view header);

// The known codings of an Accept-Encoding style list, each once, in order of
// first appearance; parameters (";q=...") are dropped unread, "*" and
// unknown names ignored. Empty for an absent text.
std::vector<ResponseEncoding> parse_accepted_codings(std::optional<std::string_view> header);

struct PickedEncoding {
  ResponseEncoding encoding;
  // Accepted only through "x-tazu-accept-encoding": the answer is labelled
  // with "x-tazu-content-encoding" instead of "Content-Encoding".
  bool custom_header;
  bool operator==(const PickedEncoding&) const = default;
};

// The coding for the answer, from "x-tazu-accept-encoding" first, then
// "Accept-Encoding"; nothing when neither names a known coding.
std::optional<PickedEncoding> pick_response_encoding(const HeaderMap& request_headers,
                                                     const ResponseCompression& compression);

// `body` compressed with `encoding` at `level`; nothing for identity and for
// any failure.
std::optional<std::vector<uint8_t>> encode_response_body(ResponseEncoding encoding,
                                                         std::span<const uint8_t> body, int32_t level);

// Compresses a finished answer when all hold: its Content-Type is exactly
// the Arrow stream type, a coding was picked, compression is on, the body is
// at least 1024 bytes, encoding succeeds and the result is strictly shorter.
// Then the body is replaced and the coding named in "Content-Encoding" (or
// "x-tazu-content-encoding" for a coding accepted only through the custom
// header). Answers whether it compressed.
bool apply_response_encoding(HttpResponse& response, std::optional<PickedEncoding> picked,
                             const ResponseCompression& compression);

}  // namespace tazu_rpc::http
