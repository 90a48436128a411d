/*
 * Runs header handling, request body decoding and response encoding against bodies made by the
 * real gzip, zstd and python3 tools, so the library's codecs are measured against other encoders
 * and decoders rather than against themselves. Request bodies go through Decode, which puts the
 * coding into a Content-Encoding field and hands the body to maybe_decompress with a size limit.
 * The response half first picks an encoding from the request's headers, then applies it to a
 * response in place and lets the tools read the result back. Expected error messages are compared
 * as exact text, so rewording one in the library breaks tests here.
 */
#include "tazu_rpc/http/encoding.h"

#include <string>

#include <gtest/gtest.h>

#include "http_test_util.h"
#include "test_support/shape.h"

namespace tazu_rpc::http {
namespace {

using testing::Bytes;
using testing::Filter;
using testing::FilterFile;
using testing::RunTool;

// Deterministic, so a test may call it again instead of keeping a copy. The base pattern repeats
// every 251 bytes and is XORed with the number of the 1000-byte block: byte 1000 is 7000 % 251 =
// 223, then 223 ^ 1 = 222. The repetition lets gzip and zstd shrink it, while the block number
// makes misplaced blocks show up in a comparison.
std::vector<uint8_t> SampleBody(size_t size = 50'000) {
  std::vector<uint8_t> body(size);
  for (size_t i = 0; i < size; ++i) body[i] = static_cast<uint8_t>((i * 7) % 251 ^ (i / 1000));
  return body;
}

HeaderMap Headers(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  HeaderMap headers;
  for (auto [name, value] : fields) headers.append(name, value);
  return headers;
}

Result<std::vector<uint8_t>> Decode(std::span<const uint8_t> body, std::string_view coding,
                                    uint64_t limit = 1 << 20) {
  // The coding travels as a header value, so blanks, letter case, empty pieces and unusable bytes
  // are handled by the library's own parsing and not by the test.
  return maybe_decompress(Headers({{"Content-Encoding", coding}}), body, limit);
}

TEST(HttpHeaders, OrderCaseAndCounts) {
  HeaderMap headers;
  headers.append("X-A", "1");
  headers.append("Content-Type", "t");
  headers.append("x-a", "2");
  EXPECT_EQ(headers.fields()[0].name, "x-a");
  EXPECT_EQ(headers.first("X-a"), "1");
  EXPECT_EQ(headers.count("X-A"), 2u);
  EXPECT_EQ(headers.all("x-a"), (std::vector<std::string_view>{"1", "2"}));
  headers.set("X-A", "3");
  // Three fields were appended. set() folds both x-a fields into one, which keeps the first one's
  // place ahead of content-type, leaving two.
  ASSERT_EQ(headers.size(), 2u);
  EXPECT_EQ(headers.fields()[0], (HeaderField{"x-a", "3"}));
  EXPECT_EQ(headers.remove("CONTENT-TYPE"), 1u);
  EXPECT_FALSE(headers.first("content-type"));
}

TEST(HttpDecoding, CodingListsAreUndoneInReverseAndUnknownNamesSkipped) {
  const std::vector<uint8_t> plain = SampleBody();
  const std::vector<uint8_t> z = FilterFile("zstd -q -c", plain);
  const std::vector<uint8_t> g = Filter("gzip -c", plain);
  const std::vector<uint8_t> gz = FilterFile("zstd -q -c", g);  // gzip applied first, then zstd
  std::vector<uint8_t> z4 = plain;
  // Each round compresses the previous frame, so four zstd layers have to come off to reach the
  // plain body.
  for (int i = 0; i < 4; ++i) z4 = FilterFile("zstd -q -c", z4);

  struct Case {
    const char* coding;
    const std::vector<uint8_t>* body;
  } cases[] = {
      {"zstd", &z},
      {" ZSTD ", &z},
      {"GZip", &g},
      {"gzip, zstd", &gz},
      {"gzip,,zstd, ", &gz},
      {"identity", &plain},
      {"br", &plain},
      {"", &plain},
      {"   ", &plain},
      {"zstd, identity", &z},
      {"zstd,zstd,zstd,zstd", &z4},
      // A value with a non-ASCII byte counts as missing: the body stays.
      {"zst\xC3\xA9", &plain},
  };
  // Every row must end in the same plain body. For the rows that carry it uncompressed this means
  // the bytes pass through untouched, with no error for a name such as br.
  for (const Case& c : cases) {
    auto decoded = Decode(*c.body, c.coding);
    ASSERT_TRUE(decoded.has_value()) << c.coding << ": " << decoded.error().ToString();
    EXPECT_EQ(*decoded, plain) << c.coding;
  }

  // The string splits into four pieces, but the empty and the blank one do not count.
  EXPECT_EQ(count_content_codings("zstd,, ,zstd"), 2u);
  // The body has only four layers, yet the error is about the length of the list and not about a
  // failed fifth decode.
  auto five = Decode(z4, "zstd,zstd,zstd,zstd,zstd");
  ASSERT_FALSE(five.has_value());
  EXPECT_EQ(five.error().message, "Content-Encoding lists more than 4 codings");
  // Five pieces of which one is empty are four codings.
  EXPECT_TRUE(Decode(z4, "zstd,zstd,,zstd,zstd").has_value());
}

TEST(HttpDecoding, ToolBodiesAndBrokenOnes) {
  const std::vector<uint8_t> plain = SampleBody();
  // python3's gzip module as a second encoder.
  testing::TempFile file(plain);
  // The path is appended after the quoted script and reaches it as sys.argv[1]; the single quotes
  // keep the shell away from the script's own double quotes.
  const std::vector<uint8_t> py = RunTool(
      "/usr/bin/python3 -c 'import gzip,sys; sys.stdout.buffer.write(gzip.compress(open(sys.argv[1],\"rb\").read(), 9))' " +
      file.path());
  EXPECT_EQ(*Decode(py, "gzip"), plain);

  // Bytes after the gzip member are not read.
  std::vector<uint8_t> trailing = Filter("gzip -c", plain);
  const std::vector<uint8_t> extra = Bytes("not a second member");
  trailing.insert(trailing.end(), extra.begin(), extra.end());
  EXPECT_EQ(*Decode(trailing, "gzip"), plain);

  struct Broken {
    const char* name;
    std::vector<uint8_t> body;
    const char* coding;
    const char* message;
  };
  std::vector<uint8_t> bad_crc = Filter("gzip -c", plain);
  // A gzip member ends in eight bytes, the CRC-32 and then the length. Flipping the first of them
  // leaves the compressed data intact, so only the checksum comparison can fail.
  bad_crc[bad_crc.size() - 8] ^= 0xFF;
  std::vector<uint8_t> cut_gzip = Filter("gzip -c", plain);
  // Half the file still has a valid header, so decoding starts normally and then runs out of
  // input.
  cut_gzip.resize(cut_gzip.size() / 2);
  std::vector<uint8_t> cut_zstd = FilterFile("zstd -q -c", plain);
  cut_zstd.resize(cut_zstd.size() / 2);
  const Broken broken[] = {
      {"bad crc", bad_crc, "gzip", "gzip decode: incorrect data check"},
      {"cut gzip", cut_gzip, "gzip", "gzip decode: unexpected end of file"},
      {"not gzip", plain, "gzip", "gzip decode: incorrect header check"},
      {"cut zstd", cut_zstd, "zstd", "zstd decode: incomplete frame"},
      {"not zstd", plain, "zstd", "zstd decode: Unknown frame descriptor"},
  };
  for (const Broken& b : broken) {
    auto decoded = Decode(b.body, b.coding);
    ASSERT_FALSE(decoded.has_value()) << b.name;
    EXPECT_EQ(decoded.error().error_type, "RuntimeError") << b.name;
    EXPECT_EQ(decoded.error().message, b.message) << b.name;
  }
}

TEST(HttpDecoding, ZstdWindowIsBoundedByTheLimit) {
  // zstd reading a pipe does not know the size, so its frame declares the
  // full 1 GiB window of --long=30.
  const std::vector<uint8_t> frame = RunTool("printf 'hello window' | zstd -q --long=30 -c");
  // Guards the reads of bytes 4 and 5 below; bytes 0 to 3 are the frame's magic number.
  ASSERT_GE(frame.size(), 6u);
  // Frame header descriptor: no single-segment flag, window descriptor 0xA0
  // (exponent 20 + 10 = 30, no mantissa).
  EXPECT_EQ(frame[4] & 0x20, 0);
  EXPECT_EQ(frame[5], 0xA0);

  // The content is only 12 bytes. What gets refused is the declared window, 2^30 bytes against a
  // limit of 2^20, before any output could exceed the limit.
  auto refused = Decode(frame, "zstd", 1 << 20);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "zstd decode: Frame requires too much memory for decoding");
  // A limit of 1 GiB admits the window.
  auto accepted = Decode(frame, "zstd", uint64_t{1} << 30);
  ASSERT_TRUE(accepted.has_value()) << accepted.error().ToString();
  EXPECT_EQ(*accepted, Bytes("hello window"));
}

TEST(HttpDecoding, SizeLimitsGive413MessagesBoundedByOneChunk) {
  constexpr uint64_t kLimit = 1 << 20;
  // The body as it arrived is measured first.
  std::vector<uint8_t> over(kLimit + 1, 'a');
  // These bytes are no zstd frame, so a size message instead of a decode error shows that the
  // length is checked before decoding.
  auto raw = Decode(over, "zstd", kLimit);
  ASSERT_FALSE(raw.has_value());
  EXPECT_EQ(raw.error().message, "Request body exceeds max size (1048577 bytes > 1048576)");

  // The #+ matches a number, which FitShape hands back. The exact count depends on where the
  // decoder stopped, so it is checked as a range below.
  constexpr char kExpanded[] = "Decompressed body exceeds max size (#+ bytes > 1048576)";
  struct Bomb {
    const char* coding;
    const char* command;
  } bombs[] = {
      {"zstd", "head -c 67108864 /dev/zero | zstd -q -1 -c"},
      {"gzip", "head -c 67108864 /dev/zero | gzip -c"},
  };
  for (const Bomb& bomb : bombs) {
    const std::vector<uint8_t> body = RunTool(bomb.command);
    // Were the compressed body itself above the limit, the check on the arriving size would answer
    // and the decoder would never run.
    ASSERT_LT(body.size(), kLimit) << bomb.coding;
    auto decoded = Decode(body, bomb.coding, kLimit);
    ASSERT_FALSE(decoded.has_value()) << bomb.coding;
    const auto numbers = test_support::FitShape(decoded.error().message, kExpanded);
    ASSERT_TRUE(numbers) << decoded.error().message;
    const uint64_t count = numbers->at(0);
    EXPECT_GT(count, kLimit) << bomb.coding;
    // Each body expands to 64 MiB, 64 times the limit. The reported count may pass the limit by at
    // most one chunk, so decoding has to stop soon after crossing it rather than expand everything
    // first.
    EXPECT_LE(count, kLimit + kDecodeChunkBytes) << bomb.coding;
  }

  // Exactly at the limit passes, decoded or not.
  std::vector<uint8_t> exact(kLimit, 'b');
  EXPECT_TRUE(Decode(FilterFile("zstd -q -c", exact), "zstd", kLimit).has_value());
  EXPECT_TRUE(Decode(exact, "identity", kLimit).has_value());
}

// The first supported name in the list wins and q weights are ignored, even q=0. The flag in
// PickedEncoding is true when the choice came from the custom header alone; if Accept-Encoding
// lists the same coding, it is false. With compression off only identity can be picked.
TEST(HttpResponseCoding, PickTable) {
  const ResponseCompression on{true, 1};
  const ResponseCompression off{false, 1};
  using E = ResponseEncoding;
  struct Case {
    const char* custom;  // x-tazu-accept-encoding, or null
    const char* accept;  // Accept-Encoding, or null
    ResponseCompression compression;
    std::optional<PickedEncoding> expected;
  } cases[] = {
      {nullptr, "gzip;q=0.1, zstd;q=1", on, PickedEncoding{E::kGzip, false}},
      {nullptr, "deflate, gzip, br, zstd", on, PickedEncoding{E::kGzip, false}},
      {nullptr, "*", on, std::nullopt},
      {nullptr, nullptr, on, std::nullopt},
      {nullptr, " ZSTD ; q=0 ", on, PickedEncoding{E::kZstd, false}},
      {"zstd", "gzip", on, PickedEncoding{E::kZstd, true}},
      {"zstd", "gzip, zstd", on, PickedEncoding{E::kZstd, false}},
      {"br", "gzip", on, PickedEncoding{E::kGzip, false}},
      {nullptr, "zstd, gzip", off, std::nullopt},
      {nullptr, "gzip, identity", off, PickedEncoding{E::kIdentity, false}},
      {"identity", "gzip", off, PickedEncoding{E::kIdentity, true}},
      // An unusable value is a missing header.
      {"zst\x01", "gzip", on, PickedEncoding{E::kGzip, false}},
  };
  for (const Case& c : cases) {
    HeaderMap headers;
    // Null leaves the header out altogether, which is a different input from an empty value.
    if (c.custom) headers.append("X-Tazu-Accept-Encoding", c.custom);
    if (c.accept) headers.append("Accept-Encoding", c.accept);
    EXPECT_EQ(pick_response_encoding(headers, c.compression), c.expected)
        << (c.custom ? c.custom : "-") << " / " << (c.accept ? c.accept : "-");
  }
  // The second gzip is dropped and the order of first appearance stays.
  EXPECT_EQ(parse_accepted_codings("gzip, zstd, gzip, identity"),
            (std::vector<E>{E::kGzip, E::kZstd, E::kIdentity}));
}

TEST(HttpResponseCoding, AppliedOnlyToArrowBodiesThatShrink) {
  auto arrow = [](std::vector<uint8_t> body) {
    HttpResponse response;
    response.headers.set("content-type", kArrowStreamContentType);
    response.body = std::move(body);
    return response;
  };
  const ResponseCompression level1{true, 1};
  const PickedEncoding zstd{ResponseEncoding::kZstd, false};

  // One byte below the 1024-byte threshold: highly compressible, yet left alone.
  HttpResponse small = arrow(std::vector<uint8_t>(1023, 'x'));
  EXPECT_FALSE(apply_response_encoding(small, zstd, level1));
  EXPECT_EQ(small.body.size(), 1023u);

  HttpResponse at_threshold = arrow(std::vector<uint8_t>(1024, 'x'));
  EXPECT_TRUE(apply_response_encoding(at_threshold, zstd, level1));
  EXPECT_EQ(at_threshold.headers.first("content-encoding"), "zstd");
  EXPECT_EQ(Filter("zstd -q -d -c", at_threshold.body), std::vector<uint8_t>(1024, 'x'));

  // Random bytes do not shrink: sent as they are, unlabelled.
  HttpResponse random = arrow(RunTool("head -c 4096 /dev/urandom"));
  // The encoder works on the response in place, so the original bytes have to be copied first.
  const std::vector<uint8_t> before = random.body;
  EXPECT_FALSE(apply_response_encoding(random, zstd, level1));
  EXPECT_EQ(random.body, before);
  EXPECT_FALSE(random.headers.contains("content-encoding"));

  // Long and repetitive enough to shrink, so size is not what holds it back.
  HttpResponse text = HttpResponse::Text(415, std::string(4096, 'x'));
  EXPECT_FALSE(apply_response_encoding(text, zstd, level1));

  HttpResponse off = arrow(std::vector<uint8_t>(4096, 'x'));
  EXPECT_FALSE(apply_response_encoding(off, zstd, ResponseCompression{false, 1}));

  // gzip through the custom header is labelled with the custom name; the
  // tool reads what we wrote.
  HttpResponse custom = arrow(SampleBody());
  ASSERT_TRUE(apply_response_encoding(custom, PickedEncoding{ResponseEncoding::kGzip, true},
                                      ResponseCompression{true, 6}));
  EXPECT_EQ(custom.headers.first("x-tazu-content-encoding"), "gzip");
  EXPECT_FALSE(custom.headers.contains("content-encoding"));
  EXPECT_EQ(Filter("gzip -d -c", custom.body), SampleBody());
  // gzip levels are clamped into 0..9 (0 stores, so it does not shrink).
  const auto body = SampleBody();
  EXPECT_EQ(encode_response_body(ResponseEncoding::kGzip, body, -5),
            encode_response_body(ResponseEncoding::kGzip, body, 0));
  EXPECT_EQ(encode_response_body(ResponseEncoding::kGzip, body, 22),
            encode_response_body(ResponseEncoding::kGzip, body, 9));
  // Level 0 wraps the raw bytes in stored blocks and adds the gzip header and trailer, so the
  // result is larger than its input.
  EXPECT_GT(encode_response_body(ResponseEncoding::kGzip, body, 0)->size(), body.size());
  EXPECT_EQ(Filter("gzip -d -c", *encode_response_body(ResponseEncoding::kGzip, body, 22)), body);
  EXPECT_FALSE(encode_response_body(ResponseEncoding::kIdentity, SampleBody(), 1));
}

}  // namespace
}  // namespace tazu_rpc::http
