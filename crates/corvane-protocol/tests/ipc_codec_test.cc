/*
 * Exercises the IPC stream encoder and decoder, the bare schema message codec and the size
 * measures behind their limits. Valid streams come from the encoder, while broken ones are put
 * together by hand: flatbuffer metadata is framed with a prefix and length, then joined with other
 * messages and an end marker. Exact error texts show which check refused a stream, so the order of
 * the checks is tested along with their results. The limit tests work at the boundary, with a size
 * that just fits and one just past it.
 */
#include "corvane_protocol/ipc_codec.h"

#include <gtest/gtest.h>

#include <cstring>

#include "arrow/builder.h"
#include "arrow/ipc/format.h"
#include "arrow/ipc/writer.h"
#include "test_support.h"

namespace corvane_protocol::responses {
namespace {

using testing::SampleBatch;
using testing::Span;
using testing::Unwrap;
namespace fb = arrow::ipc::fb;

using Bytes = std::vector<uint8_t>;

// 1 MiB. The row counts in the bodiless tests are chosen against this value, so changing it moves
// their boundary.
constexpr uint64_t kBig = 1 << 20;
// A continuation word followed by a zero metadata length. Its eight bytes are what remains of a
// stream after its last message.
const Bytes kEos = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Least significant byte first, so 0x80000000 becomes 00 00 00 80.
Bytes Le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

// A verified-looking Message flatbuffer with no header.
Bytes MessageFlatbuffer(int64_t body_length, const char* key = nullptr) {
  flatbuffers::FlatBufferBuilder builder;
  // A null offset leaves the field out of the message, so without a key there is no custom
  // metadata at all.
  flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<fb::KeyValue>>> metadata = 0;
  if (key != nullptr) {
    // Flatbuffer tables cannot be nested while under construction, so the key, its entry and the
    // vector are finished before CreateMessage starts its table.
    std::vector<flatbuffers::Offset<fb::KeyValue>> kvs = {fb::CreateKeyValueDirect(builder, key, "v")};
    metadata = builder.CreateVector(kvs);
  }
  builder.Finish(fb::CreateMessage(builder, fb::MetadataVersion::V5, fb::MessageHeader::NONE, 0,
                                   body_length, metadata));
  return Bytes(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
}

// Puts the continuation word and the length before the metadata. Nothing is padded, so the length
// field is the exact size given, for example 3 for {1, 2, 3}.
Bytes Frame(const Bytes& metadata, const Bytes& body = {}) {
  return Cat({{0xFF, 0xFF, 0xFF, 0xFF}, Le32(static_cast<uint32_t>(metadata.size())), metadata, body});
}

// The stream of SampleBatch() split into its schema message, its batch
// message and the end marker.
struct SampleStream {
  Bytes whole;
  // Both messages keep their 8-byte prefix and their body, so they can be joined in any order to
  // form a new stream.
  Bytes schema_message;
  Bytes batch_message;
};

// Gives the full length of the message at offset: 8 bytes of prefix, the metadata, then the body
// length that the metadata declares. The offset must point at a continuation word, since the
// length is read 4 bytes after it.
size_t MessageLength(const Bytes& stream, size_t offset) {
  uint32_t meta = 0;
  std::memcpy(&meta, stream.data() + offset + 4, 4);
  Bytes metadata(stream.begin() + offset + 8, stream.begin() + offset + 8 + meta);
  // The walk already proved the framing of these test streams; body length
  // from the message itself.
  std::vector<uint64_t> aligned((metadata.size() + 7) / 8);
  // Flatbuffer fields are read in place and need alignment, which a byte vector does not promise.
  // The copy goes into 64-bit words, rounded up, so 9 bytes take two words.
  std::memcpy(aligned.data(), metadata.data(), metadata.size());
  const auto* message = fb::GetMessage(aligned.data());
  return 8 + meta + static_cast<size_t>(message->body_length());
}

SampleStream Sample() {
  SampleStream s;
  s.whole = Unwrap(EncodeBatchIpc(*SampleBatch(), kBig));
  const size_t schema_len = MessageLength(s.whole, 0);
  const size_t batch_len = MessageLength(s.whole, schema_len);
  s.schema_message.assign(s.whole.begin(), s.whole.begin() + schema_len);
  s.batch_message.assign(s.whole.begin() + schema_len, s.whole.begin() + schema_len + batch_len);
  // Only the end marker may be left over. A further message, such as a dictionary batch, would
  // make the split wrong and is caught here.
  EXPECT_EQ(schema_len + batch_len + 8, s.whole.size());
  return s;
}

// Success is reported as "ok", so one table can hold accepted and refused streams.
std::string DecodeError(const Bytes& bytes, uint64_t limit = kBig) {
  auto r = DecodeBatchIpc(Span(bytes), limit);
  if (r) return "ok";
  return r.error().ToString();
}

TEST(DecodeBatchIpc, RoundTripsABatch) {
  const auto batch = SampleBatch();
  const Bytes bytes = Unwrap(EncodeBatchIpc(*batch, kBig));
  const auto decoded = Unwrap(DecodeBatchIpc(Span(bytes), kBig));
  EXPECT_TRUE(decoded->Equals(*batch, /*check_metadata=*/true));
  // Also from an odd address: metadata is not 8-byte aligned there.
  Bytes shifted = Cat({{0}, bytes});
  const auto again = Unwrap(DecodeBatchIpc(std::span<const uint8_t>(shifted).subspan(1), kBig));
  EXPECT_TRUE(again->Equals(*batch, true));
}

TEST(DecodeBatchIpc, MalformedPayloads) {
  const SampleStream s = Sample();
  // The older framing has no continuation word, so its end marker is just a zero length of four
  // bytes.
  Bytes legacy_eos = Cat({s.schema_message, s.batch_message, {0, 0, 0, 0}});
  Bytes bad_key = MessageFlatbuffer(0, "kkkk");
  // Overwrites the terminator of the key inside the finished flatbuffer. The stored string length
  // stays 4, but the byte after the string is no longer NUL, which flatbuffer verification
  // refuses.
  for (size_t i = 0; i + 5 <= bad_key.size(); ++i) {
    if (std::memcmp(bad_key.data() + i, "kkkk\0", 5) == 0) bad_key[i + 4] = 'x';
  }
  const std::string invalid = "invalid typed wire data: ";
  struct Case {
    const char* name;
    Bytes bytes;
    std::string error;
  };
  // Neighbouring cases separate checks that are easily confused. Length 3 with three bytes present
  // fails as bad metadata, but with one byte present as truncated, so the length is held against
  // the payload before the contents are parsed. The same goes for 64 announced against 63 present,
  // and for a body of 9 against 8. An end marker ends the walk, so whatever follows it is
  // trailing, even a second marker. 0xFFFFFFFE is not the continuation word, so it is taken as a
  // length.
  const Case cases[] = {
      {"empty", {}, invalid + "truncated IPC prefix"},
      {"three bytes", {0xFF, 0xFF, 0xFF}, invalid + "truncated IPC prefix"},
      {"no end marker", Cat({s.schema_message, s.batch_message}), invalid + "truncated IPC prefix"},
      {"legacy end marker", legacy_eos, "ok"},
      {"byte after end marker", Cat({s.whole, {0}}), invalid + "trailing IPC bytes"},
      {"end marker in the middle", Cat({s.schema_message, kEos, s.batch_message, kEos}),
       invalid + "trailing IPC bytes"},
      {"legacy end marker in the middle", Cat({s.schema_message, {0, 0, 0, 0}, kEos}),
       invalid + "trailing IPC bytes"},
      {"cut continuation", Cat({s.schema_message, s.batch_message, {0xFF, 0xFF, 0xFF, 0xFF, 0}}),
       invalid + "truncated IPC continuation"},
      {"bare continuation", {0xFF, 0xFF, 0xFF, 0xFF}, invalid + "truncated IPC continuation"},
      {"length 0x80000000", Cat({{0xFF, 0xFF, 0xFF, 0xFF}, Le32(0x80000000u), kEos}),
       invalid + "invalid IPC metadata length"},
      {"legacy length 0xFFFFFFFE", Cat({Le32(0xFFFFFFFEu), kEos}), invalid + "invalid IPC metadata length"},
      {"length 3 in payload", Cat({Frame({1, 2, 3}), kEos}), invalid + "invalid IPC metadata"},
      {"length 3 past payload", Cat({{0xFF, 0xFF, 0xFF, 0xFF}, Le32(3), {1}}),
       invalid + "truncated IPC metadata"},
      {"metadata past payload", Cat({{0xFF, 0xFF, 0xFF, 0xFF}, Le32(64), Bytes(63, 0)}),
       invalid + "truncated IPC metadata"},
      {"garbage metadata", Cat({Frame(Bytes(16, 0xAB)), kEos}), invalid + "invalid IPC metadata"},
      {"key without NUL", Cat({Frame(bad_key), kEos}), invalid + "invalid IPC metadata"},
      {"negative body length", Cat({Frame(MessageFlatbuffer(-1)), kEos}),
       invalid + "invalid IPC body length"},
      {"body past payload", Cat({Frame(MessageFlatbuffer(9)), Bytes(8, 0)}), invalid + "truncated IPC body"},
      {"schema only", Cat({s.schema_message, kEos}), invalid + "IPC stream must contain one batch"},
      {"two batches", Cat({s.schema_message, s.batch_message, s.batch_message, kEos}),
       invalid + "IPC stream contains multiple batches"},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeError(c.bytes), c.error) << c.name;
}

// These streams are framed correctly, but their messages are of the wrong kind or in the wrong
// order. They must be told apart from framing errors by both the error kind and the text prefix.
TEST(DecodeBatchIpc, ReaderErrorsAreIpcSchemaKind) {
  const SampleStream s = Sample();
  const Bytes cases[] = {
      Cat({s.batch_message, kEos}),  // no schema first
      Cat({s.schema_message, s.schema_message, s.batch_message, kEos}),
      Cat({s.schema_message, Frame(MessageFlatbuffer(0)), s.batch_message, kEos}),  // NONE
      Cat({Frame(MessageFlatbuffer(0)), kEos}),
  };
  for (const Bytes& bytes : cases) {
    auto r = DecodeBatchIpc(Span(bytes), kBig);
    // Fatal, because the lines below use the error, which a successful result does not have.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ProtocolErrorKind::kIpcSchema) << r.error().ToString();
    EXPECT_TRUE(r.error().ToString().starts_with("invalid Arrow IPC schema: "));
  }
}

TEST(DecodeBatchIpc, PayloadLimitIsCheckedFirst) {
  const SampleStream s = Sample();
  const uint64_t size = s.whole.size();
  // Exactly the limit passes the payload check (and here the whole decode,
  // the decoded batch being smaller than the payload's limit is not assumed:
  // the failure, if any, must be a later check).
  auto at_limit = DecodeBatchIpc(Span(s.whole), size);
  if (!at_limit) {
    EXPECT_EQ(at_limit.error().ToString(),
              "invalid typed wire data: decoded Arrow batch exceeds configured limit");
  }
  // One byte more than the limit fails before anything is parsed, even for
  // bytes that are not a stream at all.
  EXPECT_EQ(DecodeError(s.whole, size - 1),
            "invalid typed wire data: Arrow IPC payload exceeds configured limit");
  // These ten bytes would also fail as a stream. Getting the limit error with a limit of 9 shows
  // that the size is checked before the contents.
  EXPECT_EQ(DecodeError(Bytes(10, 0xEE), 9),
            "invalid typed wire data: Arrow IPC payload exceeds configured limit");
  // Zero bytes do not exceed a limit of zero, so the payload check passes and the missing prefix
  // is reported instead.
  EXPECT_EQ(DecodeError({}, 0), "invalid typed wire data: truncated IPC prefix");
}

// A stream whose decoded batch holds more memory than the payload: two Int8
// columns over one body, the second one's values at an odd offset, which the
// decoder copies into an allocation of its own.
Bytes AmplifyingStream(int64_t n) {
  const auto schema = arrow::schema(
      {arrow::field("a", arrow::int8(), false), arrow::field("b", arrow::int8(), false)});
  arrow::ipc::DictionaryTracker tracker;
  const auto schema_message = Unwrap(arrow::ipc::EncodeSchema(*schema, &tracker));
  // The second column's values end at n + 1, so the body needs more than n bytes. Adding 8 keeps
  // its length a multiple of 8 when n is one: 4096 gives 4104.
  const int64_t body_length = n + 8;
  flatbuffers::FlatBufferBuilder builder;
  const std::vector<fb::FieldNode> nodes = {fb::FieldNode(n, 0), fb::FieldNode(n, 0)};
  // Two descriptors for each column, validity then values. The validity ones are empty because
  // there are no nulls. Column a takes bytes 0 to n - 1 and column b takes 1 to n, so the two
  // overlap in the body.
  const std::vector<fb::Buffer> buffers = {fb::Buffer(0, 0), fb::Buffer(0, n), fb::Buffer(0, 0),
                                           fb::Buffer(1, n)};
  const auto batch = fb::CreateRecordBatch(builder, n, builder.CreateVectorOfStructs(nodes),
                                           builder.CreateVectorOfStructs(buffers));
  builder.Finish(fb::CreateMessage(builder, fb::MetadataVersion::V5, fb::MessageHeader::RecordBatch,
                                   batch.Union(), body_length));
  const Bytes batch_metadata(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
  const Bytes schema_metadata(schema_message.metadata->data(),
                              schema_message.metadata->data() + schema_message.metadata->size());
  Bytes body(static_cast<size_t>(body_length));
  // Each byte holds its own index modulo 256, so a value tells where it was read from: the first
  // value of column b must be 1.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i);
  return Cat({Frame(schema_metadata), Frame(batch_metadata, body), kEos});
}

TEST(DecodeBatchIpc, DecodedSizeLimitBoundary) {
  const Bytes stream = AmplifyingStream(4096);
  const auto decoded = Unwrap(DecodeBatchIpc(Span(stream), kBig));
  EXPECT_EQ(arrow::Int8Array(*decoded->column(1)).Value(0), 1);
  const uint64_t measured = DecodedBatchSize(*decoded);
  // Keeps the last check below meaningful. With a limit of measured - 1 the payload itself must
  // still fit, or the refusal would come from the payload check and not from the decoded size.
  ASSERT_LT(stream.size(), measured - 1);
  EXPECT_TRUE(DecodeBatchIpc(Span(stream), measured));
  EXPECT_EQ(DecodeError(stream, measured - 1),
            "invalid typed wire data: decoded Arrow batch exceeds configured limit");
}

// A stream of one column of `rows` rows with no buffer behind them (of no
// column when `type` is null).
Bytes BodilessStream(const arrow::DataTypePtr& type, int64_t rows, int64_t nulls, int buffers) {
  arrow::ipc::DictionaryTracker tracker;
  const auto schema = type ? arrow::schema({arrow::field("c", type)}) : arrow::schema({});
  const auto schema_message = Unwrap(arrow::ipc::EncodeSchema(*schema, &tracker));
  flatbuffers::FlatBufferBuilder builder;
  std::vector<fb::FieldNode> nodes;
  if (type) nodes.push_back(fb::FieldNode(rows, nulls));
  // The caller passes the number of descriptors that the type's layout calls for: none for a null
  // column, one for the validity of a struct. Each has length zero, so the row count is only a
  // claim in the metadata.
  const std::vector<fb::Buffer> descriptors(static_cast<size_t>(buffers), fb::Buffer(0, 0));
  const auto batch = fb::CreateRecordBatch(builder, rows, builder.CreateVectorOfStructs(nodes),
                                           builder.CreateVectorOfStructs(descriptors));
  builder.Finish(fb::CreateMessage(builder, fb::MetadataVersion::V5, fb::MessageHeader::RecordBatch,
                                   batch.Union(), 0));
  const Bytes batch_metadata(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
  const Bytes schema_metadata(schema_message.metadata->data(),
                              schema_message.metadata->data() + schema_message.metadata->size());
  return Cat({Frame(schema_metadata), Frame(batch_metadata), kEos});
}

TEST(DecodeBatchIpc, BodilessRowsCountAgainstTheDecodedSizeLimit) {
  const std::string over = "invalid typed wire data: decoded Arrow batch exceeds configured limit";
  struct Case {
    const char* name;
    Bytes bytes;
    std::string error;
  };
  // Rows are counted at one bit each even without a buffer: 2^23 rows make 2^20 bytes, exactly
  // kBig, and one more row goes over. Batches without columns follow the same rule, so a few bytes
  // of metadata cannot announce an unbounded number of rows.
  const Case cases[] = {
      {"null column of 2^40 rows",
       BodilessStream(arrow::null(), int64_t{1} << 40, int64_t{1} << 40, 0), over},
      {"empty struct of 2^62 rows", BodilessStream(arrow::struct_({}), int64_t{1} << 62, 0, 1), over},
      {"null column of 2^23 rows: 1 MiB counted",
       BodilessStream(arrow::null(), int64_t{1} << 23, int64_t{1} << 23, 0), "ok"},
      {"null column of 2^23 + 1 rows",
       BodilessStream(arrow::null(), (int64_t{1} << 23) + 1, (int64_t{1} << 23) + 1, 0), over},
      {"no column, 2^40 rows", BodilessStream(nullptr, int64_t{1} << 40, 0, 0), over},
      {"no column, 2^23 rows", BodilessStream(nullptr, int64_t{1} << 23, 0, 0), "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeError(c.bytes, kBig), c.error) << c.name;
}

TEST(DecodedBatchSize, CountsSharedAllocationsOnce) {
  // Two columns viewing one allocation count it once, at its capacity.
  auto whole = Unwrap(arrow::Buffer::Allocate(1024));
  std::memset(whole->mutable_data(), 0, 1024);
  const arrow::BufferPtr shared = whole;
  // Four int64 values fill the 32 bytes of each slice. The slices start at 0 and 512 and do not
  // overlap, so a single count must come from the shared allocation and not from equal addresses.
  const auto a =
      arrow::MakeArray(arrow::ArrayData::Make(arrow::int64(), 4, {nullptr, shared->Slice(0, 32)}));
  const auto b =
      arrow::MakeArray(arrow::ArrayData::Make(arrow::int64(), 4, {nullptr, shared->Slice(512, 32)}));
  const auto batch = Unwrap(arrow::RecordBatch::Make(
      arrow::schema({arrow::field("a", arrow::int64()), arrow::field("b", arrow::int64())}), 4, {a, b}));
  // Compared with the capacity and not with 1024, since an allocation may be rounded up.
  EXPECT_EQ(DecodedBatchSize(*batch), static_cast<uint64_t>(shared->allocation_capacity()));
  // The encoder's measure has no sharing detection across columns.
  EXPECT_EQ(BatchMemorySize(*batch), 2 * static_cast<uint64_t>(shared->allocation_capacity()));
}

TEST(DecodeBatchIpc, DictionaryBatchesAreApplied) {
  // The repeated "x" makes the indices 0, 1, 0 over a dictionary of two entries. The entries
  // travel in a message of their own, which the decoder has to accept between schema and batch and
  // use to resolve the indices.
  arrow::DictionaryBuilder dict(arrow::dictionary(arrow::int32(), arrow::utf8()));
  for (const char* v : {"x", "y", "x"}) ASSERT_TRUE(dict.Append(v));
  const auto batch = testing::Batch({{"d", Unwrap(dict.Finish())}});
  const Bytes bytes = Unwrap(EncodeBatchIpc(*batch, kBig));
  const auto decoded = Unwrap(DecodeBatchIpc(Span(bytes), kBig));
  EXPECT_TRUE(decoded->Equals(*batch));
}

TEST(EncodeBatchIpc, Limits) {
  const auto batch = SampleBatch();
  const uint64_t memory = BatchMemorySize(*batch);
  const Bytes full = Unwrap(EncodeBatchIpc(*batch, kBig));
  // The framing and metadata make the stream larger than the batch's memory. A limit equal to that
  // memory therefore passes the first check and can fail only while the stream is written.
  ASSERT_GT(full.size(), memory);
  EXPECT_EQ(EncodeBatchIpc(*batch, memory - 1).error().ToString(),
            "invalid typed wire data: Arrow batch exceeds configured limit");
  // Within the memory limit, but the stream outgrows it while being written.
  const auto over = EncodeBatchIpc(*batch, memory);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), ProtocolErrorKind::kIpcSchema);
  EXPECT_EQ(over.error().ToString(),
            "invalid Arrow IPC schema: Io error: Arrow IPC payload exceeds configured limit");
  // A stream of exactly the limit fits; one byte less does not.
  EXPECT_EQ(Unwrap(EncodeBatchIpc(*batch, full.size())), full);
  // This limit is still no smaller than the batch's memory, so the refusal comes from the writer
  // and has the schema kind.
  EXPECT_EQ(EncodeBatchIpc(*batch, full.size() - 1).error().kind(), ProtocolErrorKind::kIpcSchema);
  // The end marker closes the stream.
  EXPECT_TRUE(std::equal(kEos.begin(), kEos.end(), full.end() - 8));
}

TEST(BoundedBuffer, WritesAreAllOrNothing) {
  BoundedBuffer buffer(5);
  const uint8_t bytes[] = {1, 2, 3, 4, 5, 6};
  EXPECT_TRUE(buffer.Write(bytes, 3));
  EXPECT_TRUE(buffer.Write(bytes, 0));
  // Three bytes are held and three more would make 6, over the limit of 5. The write is refused
  // whole, with no part of it stored, and the buffer stays usable: the next two bytes fill it
  // exactly.
  const auto refused = buffer.Write(bytes, 3);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().ToString(), "Io error: Arrow IPC payload exceeds configured limit");
  EXPECT_EQ(buffer.bytes(), (Bytes{1, 2, 3}));
  EXPECT_TRUE(buffer.Write(bytes + 3, 2));
  EXPECT_EQ(buffer.bytes().size(), 5u);
  EXPECT_FALSE(buffer.Write(bytes, 1));
}

TEST(SchemaMessage, RoundTripsAndRefusesOtherBytes) {
  auto metadata = std::make_shared<arrow::KeyValueMetadata>(
      std::initializer_list<arrow::KeyValueMetadata::Pair>{{"k", "v"}});
  // Covers what a schema has to carry across: non-nullable fields, a list, a dictionary type, a
  // struct with a child field and schema metadata.
  const auto schema = arrow::schema(
      {arrow::field("a", arrow::int64(), false), arrow::field("b", arrow::list(arrow::utf8())),
       arrow::field("c", arrow::dictionary(arrow::int16(), arrow::utf8())),
       arrow::field("d", arrow::struct_({arrow::field("x", arrow::float64(), false)}))},
      metadata);
  const Bytes bytes = Unwrap(EncodeSchema(*schema));
  const auto decoded = Unwrap(DecodeSchema(Span(bytes)));
  EXPECT_TRUE(decoded->Equals(*schema, true)) << decoded->ToString();

  const SampleStream s = Sample();
  // Strips the 8-byte prefix and the body from the batch message. The metadata length is put
  // together from its two low bytes only, which is enough below 65536.
  const Bytes batch_metadata(
      s.batch_message.begin() + 8,
      s.batch_message.begin() + 8 + (s.batch_message[4] | (s.batch_message[5] << 8)));
  // DecodeSchema takes a bare message, so the same valid bytes with a stream prefix are refused.
  // The batch metadata is a well-formed message with the wrong header, and the last entry has no
  // header. All of them give one and the same error.
  const Bytes refused[] = {
      {},
      {1, 2, 3},
      Cat({{0xFF, 0xFF, 0xFF, 0xFF}, Le32(static_cast<uint32_t>(bytes.size())), bytes}),
      batch_metadata,
      Bytes(64, 0x5A),
      MessageFlatbuffer(0),
  };
  for (const Bytes& b : refused) {
    auto r = DecodeSchema(Span(b));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().ToString(), "invalid Arrow IPC schema message");
  }
}

}  // namespace
}  // namespace corvane_protocol::responses
