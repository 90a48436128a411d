// Fuzz target over the content codings of HTTP bodies: request decoding under
// a byte limit, the codings a client accepts, and compressed answers.
//
// Input: byte 0 picks the mode (bits 0-1) and the limit (bits 2-7), byte 1 a
// compression level and whether compression is on; then a header text up to
// the first '\n' and the rest as the body.
//   mode 0  the body decoded as the header's Content-Encoding names;
//   mode 1  the body encoded with the header's known codings in order, then
//           decoded through the same header: the bytes must come back;
//   mode 2  the header as x-tazu-accept-encoding, the body's first line as
//           Accept-Encoding, and an Arrow answer compressed by the pick;
//   mode 3  the size gate alone with the largest limits.
// A decoded body never exceeds the limit, a refusal is a "RuntimeError" that
// names its stage, the limit is exact (decoding again with the output's own
// size as the limit succeeds), and a compressed answer decodes back.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tazu_rpc/http/encoding.h"

namespace {

using namespace tazu_rpc;
using namespace tazu_rpc::http;

void Require(bool condition) {
  if (!condition) std::abort();
}

bool StartsWith(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }

// The stages whose failures the decoder may report.
bool NamesItsCause(const RpcError& error) {
  if (error.error_type != "RuntimeError") return false;
  const std::string_view m = error.message;
  return StartsWith(m, "Request body exceeds max size (") ||
         StartsWith(m, "Decompressed body exceeds max size (") ||
         StartsWith(m, "Content-Encoding lists more than ") || StartsWith(m, "zstd decode: ") ||
         StartsWith(m, "zstd window limit: ") || StartsWith(m, "gzip decode: ");
}

// The decoders' limits. Above 2^30 a zstd frame may ask for a window of up
// to 2 GiB, which the limit allows by design but which passes libFuzzer's
// default allocation limit; those limits go through mode 3 instead.
constexpr uint64_t kDecodeLimits[] = {0, 1, 2, 1023, 1024, 65'536, 67'108'864, uint64_t{1} << 30};
constexpr uint64_t kGateLimits[] = {
    0, 1, uint64_t{1} << 31, uint64_t{1} << 62, (uint64_t{1} << 63) - 1, UINT64_MAX};
constexpr int32_t kLevels[] = {-5, 0, 1, 3, 9, 22};

std::vector<std::string_view> KnownCodings(std::string_view header) {
  std::vector<std::string_view> out;
  size_t at = 0;
  while (at <= header.size()) {
    size_t comma = header.find(',', at);
    if (comma == std::string_view::npos) comma = header.size();
    std::string_view piece = header.substr(at, comma - at);
    while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t'))
      piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
    if (ascii_iequals(piece, "zstd")) out.push_back("zstd");
    if (ascii_iequals(piece, "gzip")) out.push_back("gzip");
    at = comma + 1;
  }
  return out;
}

void Decode(std::string_view header, std::span<const uint8_t> body, uint64_t limit) {
  HeaderMap headers;
  headers.append("Content-Encoding", header);
  auto decoded = maybe_decompress(headers, body, limit);
  if (!decoded) {
    Require(NamesItsCause(decoded.error()));
    Require(StartsWith(decoded.error().message, "Request body exceeds") == (body.size() > limit));
    return;
  }
  Require(body.size() <= limit && decoded->size() <= limit);
  const bool visible = is_visible_header_value(header);
  if (!visible || KnownCodings(header).empty() || count_content_codings(header) > kMaxContentCodings) {
    Require(*decoded == std::vector<uint8_t>(body.begin(), body.end()));
    return;
  }
  // The limit is exact: the output's own size (never below the body's) is
  // enough. Only the zstd window, sized from the limit, may then refuse.
  const uint64_t tight = std::max<uint64_t>(decoded->size(), body.size());
  auto again = maybe_decompress(headers, body, tight);
  if (!again) {
    Require(StartsWith(again.error().message, "zstd decode: ") && limit > kZstdWindowFloorBytes);
    return;
  }
  Require(*again == *decoded);
}

void RoundTrip(std::string_view header, std::span<const uint8_t> body, int32_t level) {
  if (body.size() > 8192) body = body.first(8192);  // the top levels are slow
  const std::vector<std::string_view> codings = KnownCodings(header);
  if (codings.empty() || count_content_codings(header) > kMaxContentCodings ||
      !is_visible_header_value(header)) {
    return;
  }
  std::vector<uint8_t> encoded(body.begin(), body.end());
  for (std::string_view coding : codings) {
    auto next = encode_response_body(
        coding == "zstd" ? ResponseEncoding::kZstd : ResponseEncoding::kGzip, encoded, level);
    Require(next.has_value());
    encoded = std::move(*next);
  }
  auto decoded = decode_content_encoding(encoded, header, false, 0);
  Require(decoded.has_value());
  Require(*decoded == std::vector<uint8_t>(body.begin(), body.end()));
  // At a limit one short of the body, decoding must refuse by size.
  if (!body.empty() && encoded.size() < body.size()) {
    auto short_by_one = decode_content_encoding(encoded, header, true, body.size() - 1);
    Require(!short_by_one && StartsWith(short_by_one.error().message, "Decompressed body exceeds"));
  }
}

bool Contains(const std::vector<ResponseEncoding>& list, ResponseEncoding e) {
  return std::find(list.begin(), list.end(), e) != list.end();
}

void Accept(std::string_view custom, std::string_view rest, bool enabled, int32_t level) {
  const size_t line = rest.find('\n');
  const std::string_view standard = rest.substr(0, line);
  const std::string_view payload = line == std::string_view::npos ? "" : rest.substr(line + 1);

  for (std::string_view text : {custom, standard}) {
    const auto codings = parse_accepted_codings(text);
    Require(codings.size() <= 3);
    for (size_t i = 0; i < codings.size(); ++i) {
      for (size_t j = i + 1; j < codings.size(); ++j) Require(codings[i] != codings[j]);
    }
  }
  Require(parse_accepted_codings(std::nullopt).empty());

  HeaderMap headers;
  headers.append("x-tazu-accept-encoding", custom);
  headers.append("accept-encoding", standard);
  const ResponseCompression compression{enabled, level};
  const auto picked = pick_response_encoding(headers, compression);
  const auto x = parse_accepted_codings(first_visible(headers, "x-tazu-accept-encoding"));
  const auto a = parse_accepted_codings(first_visible(headers, "accept-encoding"));
  if (picked) {
    Require(Contains(x, picked->encoding) || Contains(a, picked->encoding));
    Require(picked->custom_header == (Contains(x, picked->encoding) && !Contains(a, picked->encoding)));
    if (!enabled) Require(picked->encoding == ResponseEncoding::kIdentity);
    if (enabled) Require(picked->encoding == (x.empty() ? a.front() : x.front()));
  } else {
    Require(enabled ? x.empty() && a.empty()
                    : !Contains(x, ResponseEncoding::kIdentity) &&
                          !Contains(a, ResponseEncoding::kIdentity));
  }

  // An Arrow answer long enough to be compressed: the payload repeated.
  HttpResponse response;
  response.headers.set("content-type", kArrowStreamContentType);
  if (!payload.empty()) {
    while (response.body.size() < kMinCompressedBodyBytes + payload.size() % 512) {
      response.body.insert(response.body.end(), payload.begin(), payload.end());
    }
  }
  const std::vector<uint8_t> original = response.body;
  const bool compressed = apply_response_encoding(response, picked, compression);
  if (!compressed) {
    Require(response.body == original);
    return;
  }
  Require(picked && enabled && picked->encoding != ResponseEncoding::kIdentity);
  Require(response.body.size() < original.size());
  const auto label =
      response.headers.first(picked->custom_header ? "x-tazu-content-encoding" : "content-encoding");
  Require(label && *label == encoding_name(picked->encoding));
  auto decoded = decode_content_encoding(response.body, *label, true, original.size());
  Require(decoded && *decoded == original);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const unsigned mode = data[0] & 3;
  const unsigned pick = data[0] >> 2;
  const int32_t level = kLevels[(data[1] & 0x7F) % std::size(kLevels)];
  const bool enabled = (data[1] & 0x80) == 0;
  const std::string_view input(reinterpret_cast<const char*>(data + 2), size - 2);
  const size_t line = input.find('\n');
  const std::string_view header = input.substr(0, line);
  const std::string_view rest = line == std::string_view::npos ? "" : input.substr(line + 1);
  const std::span<const uint8_t> body(reinterpret_cast<const uint8_t*>(rest.data()), rest.size());

  switch (mode) {
    case 0: Decode(header, body, kDecodeLimits[pick % std::size(kDecodeLimits)]); break;
    case 1: RoundTrip(header, body, level); break;
    case 2: Accept(header, rest, enabled, level); break;
    case 3: {
      // No zstd here: the gate and gzip are bounded whatever the limit.
      for (std::string_view coding : KnownCodings(header)) {
        if (coding == "zstd") return 0;
      }
      Decode(header, body, kGateLimits[pick % std::size(kGateLimits)]);
      break;
    }
  }
  return 0;
}
