/*
 * Undoes the content codings of a request body and compresses a response body. On the way in,
 * decode_content_encoding splits the header and passes the body through ZstdStage or GzipStage,
 * one coding at a time, each writing into a BoundedOutput that fails once its total passes the
 * limit. On the way out, pick_response_encoding chooses a coding from two request headers;
 * apply_response_encoding takes that choice, has encode_response_body do the work and sets the
 * header that names it. A failed decode comes back as a RuntimeError, while a failed encode leaves
 * the response as it was.
 */
#include "tazu_rpc/http/encoding.h"

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <zlib.h>
// ZSTD_getFrameHeader: a frame's stated size and window, read before
// deciding how to decode it.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include "tazu_rpc/auth/white_space.h"
#include "zstd_contexts.h"

namespace tazu_rpc::http {
namespace {

std::string_view Trim(std::string_view text) { return auth::TrimWhiteSpace(text); }

// Calls `piece` for every comma-separated piece of `text`, untrimmed.
template <typename F>
void ForEachPiece(std::string_view text, F piece) {
  // Empty text still yields one empty piece, and "a,,b" yields "a", "" and "b", so callers drop
  // the blanks themselves.
  while (true) {
    const size_t comma = text.find(',');
    piece(text.substr(0, comma));
    if (comma == std::string_view::npos) return;
    text.remove_prefix(comma + 1);
  }
}

RpcError DecodeError(std::string_view stage, std::string_view detail) {
  return RpcError::WithMessage("RuntimeError", fmt::format("{}: {}", stage, detail));
}

// The total is the one at which decoding stopped, not the full decoded size, hence the "+": with a
// limit of 100, 90 bytes kept and 20 more produced, the text says "110+ bytes > 100".
RpcError DecodedTooLarge(uint64_t total, uint64_t limit) {
  return RpcError::WithMessage(
      "RuntimeError", fmt::format("Decompressed body exceeds max size ({}+ bytes > {})", total, limit));
}

// Decoded output, written in place chunk by chunk, failing as soon as the
// total passes the limit.
class BoundedOutput {
 public:
  BoundedOutput(uint64_t limit, size_t input_length) : limit_(limit) {
    // The minimum is taken in 64 bits before the cast, so an unlimited UINT64_MAX never reaches
    // reserve. The input length is only a first guess; chunk() grows the buffer from there.
    out_.reserve(
        static_cast<size_t>(std::min<uint64_t>({limit, input_length, kMaxInitialDecodeCapacity})));
  }
  // Room for the next chunk at the end of the output.
  uint8_t* chunk() {
    if (out_.capacity() - size_ < kDecodeChunkBytes)
      out_.reserve(std::max(out_.capacity() * 2, size_ + kDecodeChunkBytes));
    // Resizing from size_, not from the current end, lets the next chunk overwrite what the last
    // one left uncommitted. The pointer holds only until the next call, which may move the buffer.
    out_.resize(size_ + kDecodeChunkBytes);
    return out_.data() + size_;
  }
  // Keeps `length` bytes of the chunk.
  Result<void> commit(size_t length) {
    // Checked before size_ moves, so bytes over the limit are never counted as output. A total
    // equal to the limit passes.
    if (size_ + length > limit_) return errors::Fail(DecodedTooLarge(size_ + length, limit_));
    size_ += length;
    return {};
  }
  std::vector<uint8_t> take() {
    // Cuts off the unused tail of the last chunk. The buffer is moved out, so this is the last
    // call on the object.
    out_.resize(size_);
    return std::move(out_);
  }

 private:
  uint64_t limit_;
  size_t size_ = 0;
  std::vector<uint8_t> out_;
};

// The smallest exponent whose power of two covers the limit, raised to the floor and capped at the
// maximum. Before the cap, a window of 10,000,000 bytes gives 24; the minus one keeps exactly
// 8,388,608 bytes at 23 instead of 24.
int ZstdWindowLog(uint64_t limit) {
  const uint64_t window = std::max(limit, kZstdWindowFloorBytes);
  if (window > (uint64_t{1} << kZstdMaxWindowLog)) return kZstdMaxWindowLog;
  return std::min(kZstdMaxWindowLog, static_cast<int>(std::bit_width(window - 1)));
}

// The whole input decoded in one pass into a buffer of the size its one
// frame states, when that frame spans the input, states a size within the
// limit and a window the streaming decoder would admit. Nothing otherwise,
// and nothing when the decode fails: the streaming decoder then gives the
// answer, its error texts included.
std::optional<std::vector<uint8_t>> ZstdPresized(ZSTD_DCtx* context, std::span<const uint8_t> input,
                                                 uint64_t limit) {
  ZSTD_frameHeader header{};
  // Nonzero means either an error or too few bytes for a header; empty input ends here too.
  if (ZSTD_getFrameHeader(&header, input.data(), input.size()) != 0) return std::nullopt;
  // The window is compared by hand because zstd applies ZSTD_d_windowLogMax only when streaming.
  // The SIZE_MAX test keeps the cast below from cutting the size where size_t is narrower than 64
  // bits.
  if (header.frameType != ZSTD_frame || header.frameContentSize == ZSTD_CONTENTSIZE_UNKNOWN ||
      header.frameContentSize > limit || header.frameContentSize > SIZE_MAX ||
      header.windowSize > (uint64_t{1} << ZstdWindowLog(limit))) {
    return std::nullopt;
  }
  // A shorter first frame means more data follows it, which the streaming loop handles. An error
  // code from this call differs from the input size as well, so it also falls through.
  if (ZSTD_findFrameCompressedSize(input.data(), input.size()) != input.size()) return std::nullopt;
  std::vector<uint8_t> out(static_cast<size_t>(header.frameContentSize));
  const size_t written =
      ZSTD_decompressDCtx(context, out.data(), out.size(), input.data(), input.size());
  if (ZSTD_isError(written) || written != out.size()) return std::nullopt;
  return out;
}

// Tries the one-pass decode first, then streams. Empty input enters neither path's decoding and
// gives an empty result.
Result<std::vector<uint8_t>> ZstdStage(std::span<const uint8_t> input, uint64_t limit) {
  ZSTD_DStream* stream = zstd_contexts::decompress();
  if (!stream) return errors::Fail(DecodeError("zstd decode", "could not create a decoder"));
  // The limit can differ between calls, so the window is set on each one, before either decode.
  const size_t set = ZSTD_DCtx_setParameter(stream, ZSTD_d_windowLogMax, ZstdWindowLog(limit));
  if (ZSTD_isError(set))
    return errors::Fail(DecodeError("zstd window limit", ZSTD_getErrorName(set)));
  if (std::optional<std::vector<uint8_t>> whole = ZstdPresized(stream, input, limit)) {
    return std::move(*whole);
  }
  // A failed one-pass decode leaves the session mid-frame; the window limit
  // stays.
  (void)ZSTD_DCtx_reset(stream, ZSTD_reset_session_only);

  BoundedOutput output(limit, input.size());
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  size_t last = 0;
  // Zero in `last` means a frame is complete and flushed; leftover input then starts another
  // frame, whose output is appended under the same limit. Nonzero with no input left still needs a
  // round, since the decoder may hold output that did not fit the chunk.
  while (in.pos < in.size || last != 0) {
    ZSTD_outBuffer out{output.chunk(), kDecodeChunkBytes, 0};
    last = ZSTD_decompressStream(stream, &out, &in);
    if (ZSTD_isError(last))
      return errors::Fail(DecodeError("zstd decode", ZSTD_getErrorName(last)));
    TAZU_RETURN_NOT_OK(output.commit(out.pos));
    // Input used up, output not full, frame not finished: it was cut off.
    if (last != 0 && in.pos == in.size && out.pos < out.size) {
      return errors::Fail(DecodeError("zstd decode", "incomplete frame"));
    }
  }
  return output.take();
}

// Decodes one gzip member. Empty input is taken as an empty body rather than as a cut-off stream.
Result<std::vector<uint8_t>> GzipStage(std::span<const uint8_t> input, uint64_t limit) {
  BoundedOutput output(limit, input.size());
  if (input.empty()) return output.take();
  z_stream zs{};
  // 16 + 15: one gzip member with the largest DEFLATE window.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) {
    return errors::Fail(DecodeError("gzip decode", zs.msg ? zs.msg : "could not create a decoder"));
  }
  // Releases the inflate state on every return below, the early ones inside the macros included.
  // It is declared after the init check, so a failed init is not ended.
  struct End {
    z_stream* zs;
    ~End() { inflateEnd(zs); }
  } end{&zs};
  size_t offset = 0;
  while (true) {
    // zlib counts input in a uInt, so a larger body is fed in pieces of at most UINT_MAX bytes,
    // the next one only when the last is used up.
    if (zs.avail_in == 0 && offset < input.size()) {
      const size_t take = std::min<size_t>(input.size() - offset, UINT_MAX);
      zs.next_in = const_cast<Bytef*>(input.data() + offset);
      zs.avail_in = static_cast<uInt>(take);
      offset += take;
    }
    zs.next_out = output.chunk();
    zs.avail_out = static_cast<uInt>(kDecodeChunkBytes);
    const int rc = inflate(&zs, Z_NO_FLUSH);
    const size_t produced = kDecodeChunkBytes - zs.avail_out;
    // Z_BUF_ERROR is left out on purpose of this list: it only says that no progress was possible,
    // and the check at the end of the loop decides whether the input was cut off.
    if (rc == Z_STREAM_ERROR || rc == Z_DATA_ERROR || rc == Z_MEM_ERROR || rc == Z_NEED_DICT) {
      return errors::Fail(DecodeError("gzip decode", zs.msg ? zs.msg : "invalid data"));
    }
    TAZU_RETURN_NOT_OK(output.commit(produced));
    // The member's trailer was read; whatever follows it is not.
    if (rc == Z_STREAM_END) return output.take();
    // A round that produced output may have more pending, so only a round with no output and no
    // input left proves the trailer is absent.
    if (produced == 0 && zs.avail_in == 0 && offset == input.size()) {
      return errors::Fail(DecodeError("gzip decode", "unexpected end of file"));
    }
  }
}

}  // namespace

std::string_view encoding_name(ResponseEncoding encoding) {
  switch (encoding) {
    case ResponseEncoding::kZstd: return "zstd";
    case ResponseEncoding::kGzip: return "gzip";
    case ResponseEncoding::kIdentity: break;
  }
  return "identity";
}

// Blank pieces do not count but unknown names do: "gzip, , br" gives 2.
size_t count_content_codings(std::string_view header) {
  size_t count = 0;
  ForEachPiece(header, [&](std::string_view piece) {
    if (!Trim(piece).empty()) ++count;
  });
  return count;
}

// A header value that is not visible text counts as absent, so the body then comes back undecoded.
Result<std::vector<uint8_t>> maybe_decompress(const HeaderMap& request_headers,
                                              std::span<const uint8_t> body, uint64_t limit) {
  return decode_content_encoding(body, first_visible(request_headers, "content-encoding"), true, limit);
}

Result<std::vector<uint8_t>> decode_content_encoding(std::span<const uint8_t> body,
                                                     std::optional<std::string_view> content_encoding,
                                                     bool enforce_limit, uint64_t limit) {
  // With the maximum as limit, the size checks below and in the stages cannot fire, and the zstd
  // window goes to its cap.
  if (!enforce_limit) limit = UINT64_MAX;
  if (body.size() > limit) {
    return errors::Fail(RpcError::WithMessage(
        "RuntimeError", fmt::format("Request body exceeds max size ({} bytes > {})", body.size(), limit)));
  }
  if (!content_encoding || Trim(*content_encoding).empty()) {
    return std::vector<uint8_t>(body.begin(), body.end());
  }
  // Refused before any stage runs, since each listed coding can cost a whole decode.
  if (count_content_codings(*content_encoding) > kMaxContentCodings) {
    return errors::Fail(RpcError::WithMessage(
        "RuntimeError", fmt::format("Content-Encoding lists more than {} codings", kMaxContentCodings)));
  }
  std::vector<std::string> pieces;
  ForEachPiece(*content_encoding, [&](std::string_view piece) {
    piece = Trim(piece);
    if (!piece.empty()) pieces.push_back(ascii_lower(piece));
  });
  // Codings are listed in the order they were applied; undo them backwards.
  std::optional<std::vector<uint8_t>> current;
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
    // The span views the previous stage's buffer, which the assignment below replaces, so it is
    // taken anew each round. For "gzip, zstd" the first round undoes zstd on the body and the
    // second undoes gzip on that result. Other names are passed over without an error.
    std::span<const uint8_t> input = current ? std::span<const uint8_t>(*current) : body;
    if (*it == "zstd") {
      TAZU_ASSIGN_OR_RETURN(current, ZstdStage(input, limit));
    } else if (*it == "gzip") {
      TAZU_ASSIGN_OR_RETURN(current, GzipStage(input, limit));
    }
  }
  // No stage ran, as with "identity" alone.
  if (!current) return std::vector<uint8_t>(body.begin(), body.end());
  return std::move(*current);
}

// Codings in the order listed, each once at its first position. Parameters are cut off and do not
// affect the order: "gzip;q=0.5, br, zstd, gzip" gives gzip, zstd.
std::vector<ResponseEncoding> parse_accepted_codings(std::optional<std::string_view> header) {
  std::vector<ResponseEncoding> out;
  if (!header) return out;
  ForEachPiece(*header, [&](std::string_view piece) {
    piece = Trim(piece.substr(0, piece.find(';')));
    if (piece.empty()) return;
    std::optional<ResponseEncoding> coding;
    if (ascii_iequals(piece, "identity")) coding = ResponseEncoding::kIdentity;
    if (ascii_iequals(piece, "zstd")) coding = ResponseEncoding::kZstd;
    if (ascii_iequals(piece, "gzip")) coding = ResponseEncoding::kGzip;
    if (coding && std::find(out.begin(), out.end(), *coding) == out.end()) out.push_back(*coding);
  });
  return out;
}

// With compression enabled, the first known coding of the custom header wins, and accept-encoding
// counts only when the custom one names none. With it disabled, the sole possible choice is an
// identity that the client listed.
std::optional<PickedEncoding> pick_response_encoding(const HeaderMap& request_headers,
                                                     const ResponseCompression& compression) {
  const auto x = parse_accepted_codings(first_visible(request_headers, "x-tazu-accept-encoding"));
  const auto a = parse_accepted_codings(first_visible(request_headers, "accept-encoding"));
  auto in = [](const std::vector<ResponseEncoding>& list, ResponseEncoding e) {
    return std::find(list.begin(), list.end(), e) != list.end();
  };
  std::optional<ResponseEncoding> choice;
  if (compression.enabled) {
    if (!x.empty()) {
      choice = x.front();
    } else if (!a.empty()) {
      choice = a.front();
    }
  } else {
    const ResponseEncoding identity = ResponseEncoding::kIdentity;
    if (in(x, identity) || in(a, identity)) choice = identity;
  }
  if (!choice) return std::nullopt;
  // The flag is set only when the custom header alone names the choice. For zstd there and "gzip"
  // in accept-encoding it is true; with "gzip, zstd" it is false and the standard response header
  // is used.
  return PickedEncoding{*choice, in(x, *choice) && !in(a, *choice)};
}

// Nothing is returned for identity or for any failure, which the caller reads as leaving the body
// alone.
std::optional<std::vector<uint8_t>> encode_response_body(ResponseEncoding encoding,
                                                         std::span<const uint8_t> body, int32_t level) {
  if (encoding == ResponseEncoding::kZstd) {
    ZSTD_CCtx* context = zstd_contexts::compress();
    if (context == nullptr) return std::nullopt;
    std::vector<uint8_t> out(ZSTD_compressBound(body.size()));
    const size_t n = ZSTD_compressCCtx(context, out.data(), out.size(), body.data(), body.size(), level);
    if (ZSTD_isError(n)) return std::nullopt;
    out.resize(n);
    return out;
  }
  if (encoding == ResponseEncoding::kGzip) {
    z_stream zs{};
    // zlib takes levels 0 to 9 here, so 19 becomes 9 and -5 becomes 0, which stores without
    // compressing. zstd gets the level unchanged.
    const int clamped = std::clamp(level, 0, 9);
    if (deflateInit2(&zs, clamped, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      return std::nullopt;
    }
    // deflateBound depends on the initialized stream, so it follows deflateInit2. A buffer of that
    // size lets a single Z_FINISH call complete.
    std::vector<uint8_t> out(deflateBound(&zs, body.size()));
    zs.next_in = const_cast<Bytef*>(body.data());
    zs.avail_in = static_cast<uInt>(body.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    // The casts above would cut sizes over UINT_MAX, so deflate is skipped for them; the made-up
    // Z_BUF_ERROR still leads through deflateEnd to the failure return.
    const bool fits = body.size() <= UINT_MAX && out.size() <= UINT_MAX;
    const int rc = fits ? deflate(&zs, Z_FINISH) : Z_BUF_ERROR;
    const size_t written = out.size() - zs.avail_out;
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) return std::nullopt;
    out.resize(written);
    return out;
  }
  return std::nullopt;
}

// True only when the body was replaced and its header set; otherwise the response is untouched.
// The content type must match exactly, so one with parameters added is not compressed.
bool apply_response_encoding(HttpResponse& response, std::optional<PickedEncoding> picked,
                             const ResponseCompression& compression) {
  const auto type = first_visible(response.headers, "content-type");
  if (!type || *type != kArrowStreamContentType) return false;
  if (!picked || !compression.enabled || response.body.size() < kMinCompressedBodyBytes) {
    return false;
  }
  auto encoded = encode_response_body(picked->encoding, response.body, compression.level);
  // A result that is no smaller is dropped. This is also where a picked identity ends, since it
  // encodes to nothing.
  if (!encoded || encoded->size() >= response.body.size()) return false;
  response.body = std::move(*encoded);
  response.headers.set(picked->custom_header ? "x-tazu-content-encoding" : "content-encoding",
                       encoding_name(picked->encoding));
  return true;
}

}  // namespace tazu_rpc::http
