// Encoding and decoding of IPC messages in the Arrow layer: round trips over
// every layout (sliced arrays included), dictionary tracking, and decoding of
// bodies that do not match their type tree or hold invalid values.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "arrow/array.h"
#include "arrow/ipc/format.h"
#include "arrow/ipc/message_verifier.h"
#include "arrow/ipc/reader.h"
#include "arrow/ipc/writer.h"
#include "arrow/record_batch.h"
#include "arrow/validate.h"

namespace arrow::ipc {
namespace {

// Builds arrays by hand from raw buffers, sends them through the encoder and decoder, and compares
// the outcome with the input or with an expected error text. Stream pairs the writer's dictionary
// tracker with the reader's memo: the schema message goes through first, then for each batch its
// dictionaries, then the batch itself. Round trips use Stream::Pass, while the tests of bad or
// early input call the encode and read steps separately so that they can change or skip something
// in between. The validator test leaves IPC out and calls Validate and ValidateFull directly.
template <typename T>
BufferPtr Buf(std::vector<T> values) {
  // The size is in bytes, not elements: three int64_t values give 24.
  return *Buffer::CopyOf(values.data(), static_cast<int64_t>(values.size() * sizeof(T)));
}
// A std::string argument keeps its embedded zero bytes, which the hand-built string views below
// depend on; a plain literal would end at its first zero.
BufferPtr Bytes(std::string_view s) { return *Buffer::CopyOf(s); }
// Packs flags least significant bit first, the order of Arrow bitmaps: {1, 0, 1, 1} becomes the
// single byte 1 + 4 + 8 = 13.
BufferPtr Bits(std::vector<bool> bits) {
  // Rounds up to whole bytes, so 10 flags take 2 bytes and none take 0. Starting from zero keeps
  // the unused high bits of the last byte clear.
  std::vector<uint8_t> out((bits.size() + 7) / 8, 0);
  for (size_t i = 0; i < bits.size(); ++i)
    if (bits[i]) out[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  return Buf(out);
}
// Counts the false flags. Arrays built from the same flags declare this number, and decoding
// refuses a declared count that disagrees with the bitmap.
int64_t Nulls(const std::vector<bool>& bits) {
  int64_t n = 0;
  for (bool b : bits) n += !b;
  return n;
}

// Keeps everything written in one growing buffer, so the framing test can look at bytes by their
// position in the stream.
class Collect final : public OutputStream {
 public:
  Result<void> Write(const uint8_t* data, int64_t size) override {
    return bytes.Append(data, size);
  }
  MutableBuffer bytes;
};

// The body of an encoded message as one contiguous buffer.
BufferPtr Flatten(const EncodedBody& body) {
  MutableBuffer out;
  // Pieces have to come in ascending offset order. Resize moves the end of the buffer to the
  // offset where Append then writes, which leaves the padding between pieces in place; an offset
  // below the current size would cut off bytes already copied.
  for (const BodyPiece& p : body.pieces) {
    EXPECT_TRUE(out.Resize(p.offset).has_value());
    EXPECT_TRUE(out.Append(p.data, p.length).has_value());
  }
  // Covers the padding after the last piece, which no piece describes. Without it the buffer would
  // be shorter than the length the message declares.
  EXPECT_TRUE(out.Resize(body.length).has_value());
  return *out.Finish();
}

// Runs the verifier before the generated accessors follow any offset in the metadata. The result
// points into the buffer, so the caller must keep that buffer alive while using it.
const fb::Message* Verified(const BufferPtr& metadata) {
  auto failure = VerifyMessage(metadata->data(), static_cast<size_t>(metadata->size()));
  // The description is read only when the expectation fails, that is, when there is a failure to
  // dereference. EXPECT is used because ASSERT cannot return from a function with a result.
  EXPECT_FALSE(failure.has_value()) << failure->description;
  return fb::GetMessage(metadata->data());
}

// Verifies first, then wraps the raw pointer; the metadata buffer must outlive the view.
MessageView View(const BufferPtr& metadata) {
  (void)Verified(metadata);
  return MessageView(metadata->data());
}

// Writer and reader state of one stream.
struct Stream {
  // Sends the schema through both directions at once, so the tracker and the memo have seen the
  // dictionary fields before the first batch.
  explicit Stream(SchemaPtr s) : schema(std::move(s)) {
    auto message = EncodeSchema(*schema, &tracker);
    EXPECT_TRUE(message.has_value());
    auto read = ReadSchema(View(message->metadata), &memo);
    EXPECT_TRUE(read.has_value()) << read.error().ToString();
    // Batches are later decoded against the schema as it was read, not the original, so anything
    // lost in the schema message also shows up when batches are compared.
    decoded_schema = *read;
  }

  // Encodes and decodes one batch; returns the decoded batch or the error.
  Result<RecordBatchPtr> Pass(const RecordBatch& batch, int* dictionary_messages = nullptr) {
    // The tracker decides which dictionaries go along, based on what earlier calls on this stream
    // have sent.
    ARROW_ASSIGN_OR_RETURN(auto encoded, EncodeRecordBatch(batch, &tracker));
    // May be 0 even for a batch with dictionary columns, when the reader already has the values.
    if (dictionary_messages) *dictionary_messages = static_cast<int>(encoded.dictionaries.size());
    // Has to happen before the batch is read, because its indices are resolved against what the
    // memo holds. The first dictionary that fails to decode ends the pass with its error.
    for (const auto& d : encoded.dictionaries) {
      ARROW_RETURN_NOT_OK(ReadDictionary(View(d.metadata), Flatten(d.body), decoded_schema, &memo));
    }
    const fb::Message* m = Verified(encoded.record_batch.metadata);
    // The length in the metadata tells a reader how many body bytes follow, so it must match the
    // body as encoded, padding included.
    EXPECT_EQ(m->body_length(), encoded.record_batch.body.length);
    EXPECT_EQ(encoded.record_batch.body.length % 64, 0);
    return ReadRecordBatch(View(encoded.record_batch.metadata), Flatten(encoded.record_batch.body),
                           decoded_schema, memo);
  }

  SchemaPtr schema;
  SchemaPtr decoded_schema;
  // Writer side: carries over from one Pass to the next, which is what makes a repeated dictionary
  // cost no message.
  DictionaryTracker tracker;
  // Reader side: holds the dictionaries decoded so far, looked up by id.
  DictionaryMemo memo;
};

// Takes field types from the arrays and the row count from the first column, so all columns must
// be equally long. Make accepts arrays with broken contents, such as decreasing offsets, and the
// refusal test relies on that to get them encoded.
RecordBatchPtr BatchOf(const std::vector<std::pair<std::string, ArrayDataPtr>>& columns) {
  std::vector<FieldPtr> fields;
  std::vector<ArrayPtr> arrays;
  for (const auto& [name, data] : columns) {
    fields.push_back(field(name, data->type));
    arrays.push_back(MakeArray(data));
  }
  auto batch = RecordBatch::Make(schema(fields), columns.empty() ? 0 : columns[0].second->length, arrays);
  EXPECT_TRUE(batch.has_value()) << batch.error().ToString();
  return *batch;
}

// Lays out values end to end with n + 1 offsets: {"a", "", "ccc"} gives the offsets 0, 1, 1, 4.
// Slots marked null still keep their bytes. An empty `valid` means no bitmap and no nulls;
// otherwise it needs one flag per value.
ArrayDataPtr Strings(std::vector<std::string> values, std::vector<bool> valid = {},
                     DataTypePtr type = utf8()) {
  std::string data;
  std::vector<int32_t> offsets{0};
  for (const auto& v : values) {
    data += v;
    // Offsets count bytes, not characters, so "é" moves the next one by 2.
    offsets.push_back(static_cast<int32_t>(data.size()));
  }
  const int64_t n = static_cast<int64_t>(values.size());
  return ArrayData::Make(type, n, {valid.empty() ? nullptr : Bits(valid), Buf(offsets), Bytes(data)},
                         valid.empty() ? 0 : Nulls(valid));
}

// As with Strings, leaving out `valid` drops the bitmap altogether, and null slots keep the number
// given for them.
ArrayDataPtr Int32s(std::vector<int32_t> values, std::vector<bool> valid = {}) {
  const int64_t n = static_cast<int64_t>(values.size());
  return ArrayData::Make(int32(), n, {valid.empty() ? nullptr : Bits(valid), Buf(values)},
                         valid.empty() ? 0 : Nulls(valid));
}

// Every layout goes through whole, without its first and last row, and as an empty slice at its
// end. The slices make the encoder deal with a nonzero offset in bitmaps, offsets buffers and
// children.
TEST(IpcCodec, RoundTripsEveryLayoutWholeAndSliced) {
  // Ten flags reach into a second byte, and a slice from row 1 starts in the middle of the first,
  // so bits must be shifted or the offset respected. Slots 1, 4 and 8 are null.
  const std::vector<bool> valid10{true, false, true, true, false, true, true, true, false, true};
  auto ints = Int32s({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, valid10);
  auto bools = ArrayData::Make(boolean(), 10, {Bits(valid10), Bits({1, 0, 1, 1, 0, 0, 1, 0, 1, 1})},
                               Nulls(valid10));
  auto strings = Strings({"a", "", "ccc", "dd", "é", "f", "gggg", "h", "", "j"}, valid10);
  // Same layout as utf8 but with 64-bit offsets; the values are "a", "bb" and "ccc".
  auto large = ArrayData::Make(large_utf8(), 3, {nullptr, Buf<int64_t>({0, 1, 3, 6}), Bytes("abbccc")});
  auto fsb = ArrayData::Make(fixed_size_binary(2), 3, {nullptr, Bytes("aabbcc")});
  // The lists are [1, 2], [], null and [3, 4, 5]. Slots 1 and 2 have the same empty range, so only
  // the bitmap tells an empty list from a null one.
  auto lists = ArrayData::Make(list(int32()), 4, {Bits({1, 1, 0, 1}), Buf<int32_t>({0, 2, 2, 2, 5})},
                               1, 0, {Int32s({1, 2, 3, 4, 5})});
  auto large_list_data = ArrayData::Make(large_list(int32()), 2, {nullptr, Buf<int64_t>({0, 1, 3})},
                                         0, 0, {Int32s({7, 8, 9})});
  // Offsets and sizes are separate here and need not ascend: the lists are [4, 5], [1] and []. The
  // child values 2 and 3 belong to no list.
  auto view = ArrayData::Make(list_view(field("item", int32())), 3,
                              {nullptr, Buf<int32_t>({3, 0, 1}), Buf<int32_t>({2, 1, 0})}, 0, 0,
                              {Int32s({1, 2, 3, 4, 5})});
  auto fsl =
      ArrayData::Make(fixed_size_list(int32(), 2), 3, {nullptr}, 0, 0, {Int32s({1, 2, 3, 4, 5, 6})});
  // Slot 1 is null in the struct alone; its children still hold 2 and "q" there.
  auto st = ArrayData::Make(struct_({field("x", int32()), field("s", utf8())}), 3,
                            {Bits({1, 0, 1})}, 1, 0, {Int32s({1, 2, 3}), Strings({"p", "q", "r"})});
  // The type ids 3 and 7 differ from the child positions 0 and 1, so a mix-up of the two would
  // show. Children of a sparse union are as long as the union; the rows read 1, "y", 3.
  auto sparse = ArrayData::Make(sparse_union({field("i", int32()), field("s", utf8())}, {3, 7}), 3,
                                {Buf<int8_t>({3, 7, 3})}, 0, 0,
                                {Int32s({1, 2, 3}), Strings({"x", "y", "z"})});
  // Each offset points into the child its type id selects, so children can be shorter than the
  // union: the rows are 10, "only" and 20.
  auto dense = ArrayData::Make(dense_union({field("i", int32()), field("s", utf8())}), 3,
                               {Buf<int8_t>({0, 1, 0}), Buf<int32_t>({0, 0, 1})}, 0, 0,
                               {Int32s({10, 20}), Strings({"only"})});
  // Run ends 2, 5, 6 stand for the rows a a b b b c. The array has no buffers of its own, and its
  // length of 6 differs from that of its children. The slice of rows 1 to 4 starts and ends inside
  // a run.
  auto ree = ArrayData::Make(run_end_encoded(int32(), utf8()), 6, {}, 0, 0,
                             {Int32s({2, 5, 6}), Strings({"a", "b", "c"})});
  auto nulls = ArrayData::Make(null(), 3, {}, 3);
  // Each value is two 64-bit words, low word first. With scale 2 the first is 123.45, and the
  // second, all bits set, is -0.01.
  auto dec = ArrayData::Make(decimal128(10, 2), 2, {nullptr, Buf<int64_t>({12345, 0, -1, -1})});
  auto ts = ArrayData::Make(timestamp(TimeUnit::kMilli, "Europe/Paris"), 2,
                            {nullptr, Buf<int64_t>({1, 2})});
  // A view is 16 bytes. Values of up to 12 bytes sit in the view after the 4-byte length, and the
  // bytes they leave over must be zero, which the fill takes care of.
  std::string inline_view(16, '\0');
  int32_t len = 3;
  std::memcpy(inline_view.data(), &len, 4);
  std::memcpy(inline_view.data() + 4, "abc", 3);
  // A longer value holds its length, its first 4 bytes, a data buffer index and an offset into
  // that buffer. The prefix has to equal the bytes it points to: 14 bytes from offset 2 of the
  // data give "long string he".
  std::string long_view(16, '\0');
  len = 14;
  int32_t index = 0, offset = 2;
  std::memcpy(long_view.data(), &len, 4);
  std::memcpy(long_view.data() + 4, "long", 4);
  std::memcpy(long_view.data() + 8, &index, 4);
  std::memcpy(long_view.data() + 12, &offset, 4);
  auto sview = ArrayData::Make(
      utf8_view(), 2, {nullptr, Bytes(inline_view + long_view), Bytes("xxlong string here")});

  const std::vector<std::pair<std::string, ArrayDataPtr>> columns{{"ints", ints},
                                                                  {"bools", bools},
                                                                  {"strings", strings},
                                                                  {"large", large},
                                                                  {"fsb", fsb},
                                                                  {"list", lists},
                                                                  {"large_list", large_list_data},
                                                                  {"view", view},
                                                                  {"fsl", fsl},
                                                                  {"struct", st},
                                                                  {"sparse", sparse},
                                                                  {"dense", dense},
                                                                  {"ree", ree},
                                                                  {"nulls", nulls},
                                                                  {"decimal", dec},
                                                                  {"ts", ts},
                                                                  {"utf8_view", sview}};
  for (const auto& [name, data] : columns) {
    // Ten rows give {0, 10}, {1, 8} and {10, 0}.
    const std::vector<std::pair<int64_t, int64_t>> ranges{
        {0, data->length}, {1, data->length - 2}, {data->length, 0}};
    for (auto [off, n] : ranges) {
      // The middle range would get a negative length from a column with fewer than two rows.
      if (n < 0) continue;
      // One batch and a new stream per column and range, so a failure names its layout and no
      // dictionary state carries over.
      auto b = BatchOf({{std::string(name), data->Slice(off, n)}});
      Stream stream(b->schema());
      auto back = stream.Pass(*b);
      ASSERT_TRUE(back.has_value())
          << name << " [" << off << "," << n << "]: " << back.error().ToString();
      EXPECT_TRUE((*back)->Equals(*b)) << name << " [" << off << "," << n << "]\n"
                                       << (*back)->ToString() << "\nvs\n"
                                       << b->ToString();
      EXPECT_TRUE((*back)->schema()->Equals(*b->schema()));
    }
  }
}

// Covers a non-nullable field, an empty metadata key with an empty value, the nested fields of a
// map, and the third argument of dictionary(), which takes part in type equality.
TEST(IpcCodec, SchemaKeepsMetadataNullabilityAndNestedFields) {
  auto s = schema({field("a", int64(), false, key_value_metadata({{"k", "v"}, {"", ""}})),
                   field("m", map(utf8(), int32())), field("d", dictionary(int8(), utf8(), true))},
                  key_value_metadata({{"origin", "test"}}));
  Stream stream(s);
  // Schema equality includes metadata by default, so a dropped pair fails here.
  EXPECT_TRUE(stream.decoded_schema->Equals(*s)) << stream.decoded_schema->ToString();
  // Only the dictionary field is registered. This must be an ASSERT because the next line reads
  // element 0.
  ASSERT_EQ(stream.memo.fields().size(), 1u);
  EXPECT_EQ(stream.memo.fields()[0].id, 0);
}

// All steps share one stream, so each result depends on the steps before it and their order cannot
// change.
TEST(IpcCodec, DictionariesAreSentOnceThenAsDeltaOrReplacement) {
  auto type = dictionary(int32(), utf8());
  auto column = [&](ArrayDataPtr dict, std::vector<int32_t> indices) {
    return ArrayData::Make(type, static_cast<int64_t>(indices.size()), {nullptr, Buf(indices)}, 0,
                           0, {}, std::move(dict));
  };
  auto first = Strings({"red", "green"});
  // Begins with all the values of `first`, so the reader can keep what it has and receive just
  // "blue".
  auto grown = Strings({"red", "green", "blue"});
  // Does not begin with the values sent before, so it cannot be expressed as an addition to them.
  auto other = Strings({"x"});
  Stream stream(schema({field("c", type)}));
  int sent = -1;
  struct Step {
    ArrayDataPtr dict;
    std::vector<int32_t> indices;
    int expected_messages;
    std::vector<std::string> expected;
  };
  // In the third step index 2 finds the value from the delta while index 0 still finds "red" from
  // the first message, so both parts must have been joined.
  const std::vector<Step> steps = {
      {first, {0, 1, 1}, 1, {"red", "green", "green"}},
      {first, {1}, 0, {"green"}},           // same dictionary: nothing sent
      {grown, {2, 0}, 1, {"blue", "red"}},  // a delta
      {other, {0, 0}, 1, {"x", "x"}},       // a replacement
  };
  for (const Step& step : steps) {
    auto b = BatchOf({{"c", column(step.dict, step.indices)}});
    auto back = stream.Pass(*b, &sent);
    ASSERT_TRUE(back.has_value()) << back.error().ToString();
    EXPECT_EQ(sent, step.expected_messages);
    DictionaryArray decoded(*(*back)->column(0));
    ASSERT_EQ(decoded.length(), static_cast<int64_t>(step.expected.size()));
    // Reads the dictionary attached to the decoded column instead of asking the memo, so it checks
    // what a user of the batch would see.
    StringArray values((*back)->column(0)->data()->dictionary);
    for (size_t i = 0; i < step.expected.size(); ++i) {
      EXPECT_EQ(values.GetView(decoded.GetIndex(static_cast<int64_t>(i))), step.expected[i]);
    }
  }
  // The replacement discarded the three earlier values; had it been appended, the length would be
  // 4.
  EXPECT_EQ(stream.memo.Get(0)->length, 1);
}

// A null slot needs no dictionary value, so a batch without a valid index can be decoded early.
// One valid index is enough to make the missing dictionary an error.
TEST(IpcCodec, AnAllNullDictionaryColumnMayComeBeforeItsDictionary) {
  auto type = dictionary(int32(), utf8());
  struct Case {
    const char* name;
    ArrayDataPtr column;
    const char* error;  // null: decoded, all null
  };
  const std::vector<Case> cases = {
      {"all null",
       ArrayData::Make(type, 3, {Bits({0, 0, 0}), Buf<int32_t>({0, 0, 0})}, 3, 0, {}, Strings({"a"})),
       nullptr},
      {"no rows", ArrayData::Make(type, 0, {nullptr, Buf<int32_t>({})}, 0, 0, {}, Strings({"a"})), nullptr},
      {"one index",
       ArrayData::Make(type, 2, {Bits({0, 1}), Buf<int32_t>({0, 0})}, 1, 0, {}, Strings({"a"})),
       "Ipc error: no dictionary with id 0 has been read"},
  };
  for (const Case& c : cases) {
    auto b = BatchOf({{"d", c.column}});
    Stream stream(b->schema());
    // The encoder also returns the dictionary message, which the test leaves unread so that the
    // memo has no values for id 0.
    auto encoded = EncodeRecordBatch(*b, &stream.tracker);
    ASSERT_TRUE(encoded.has_value()) << c.name;
    // The record batch is read before any dictionary batch.
    auto back = ReadRecordBatch(View(encoded->record_batch.metadata),
                                Flatten(encoded->record_batch.body), stream.decoded_schema, stream.memo);
    if (c.error != nullptr) {
      ASSERT_FALSE(back.has_value()) << c.name;
      EXPECT_EQ(back.error().ToString(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(back.has_value()) << c.name << ": " << back.error().ToString();
    // Holds for both accepted cases: 3 nulls in 3 rows, and 0 in 0.
    EXPECT_EQ((*back)->column(0)->null_count(), c.column->length) << c.name;
    // The column still gets a dictionary, an empty one, so code that reads it does not meet a null
    // pointer.
    EXPECT_EQ((*back)->column(0)->data()->dictionary->length, 0) << c.name;
  }
}

// Re-encodes the RecordBatch message of `encoded` after `edit` changed its
// nodes and buffers; the body is kept.
BufferPtr EditBatch(
    const BufferPtr& metadata,
    const std::function<void(std::vector<fb::FieldNode>&, std::vector<fb::Buffer>&, bool&)>& edit,
    std::optional<int64_t> length = std::nullopt) {
  const fb::Message* m = Verified(metadata);
  const fb::RecordBatch* rb = m->header_as_RecordBatch();
  // The entries are copied into vectors because the callback needs to add, drop and replace them,
  // which the finished message does not allow.
  std::vector<fb::FieldNode> nodes;
  for (const auto* n : *rb->nodes()) nodes.push_back(*n);
  std::vector<fb::Buffer> buffers;
  for (const auto* b : *rb->buffers()) buffers.push_back(*b);
  // Only puts a compression marker into the metadata; the body bytes stay as they are.
  bool compressed = false;
  edit(nodes, buffers, compressed);
  flatbuffers::FlatBufferBuilder fbb;
  // Both vectors must be finished before the record batch table is started, as FlatBuffers does
  // not allow building one inside the other.
  auto nv = fbb.CreateVectorOfStructs(nodes);
  auto bv = fbb.CreateVectorOfStructs(buffers);
  // Offset 0 leaves the field out of the table, which is how an uncompressed batch looks.
  flatbuffers::Offset<fb::BodyCompression> c = 0;
  if (compressed) c = fb::CreateBodyCompression(fbb, fb::CompressionType::ZSTD);
  // The batch's row count is stored apart from the field nodes, so a case that changes a node's
  // length has to replace this one as well to keep them equal.
  auto batch = fb::CreateRecordBatch(fbb, length.value_or(rb->length()), nv, bv, c);
  fbb.Finish(fb::CreateMessage(fbb, m->version(), fb::MessageHeader::RecordBatch, batch.Union(),
                               m->body_length()));
  // Copied because the builder frees its memory on return.
  return *Buffer::CopyOf(fbb.GetBufferPointer(), static_cast<int64_t>(fbb.GetSize()));
}

// Cases break either the message or the array. The former edit the nodes and buffers of a good
// batch; the latter encode an invalid array, which the encoder lets through, and leave the message
// as it is.
TEST(IpcCodec, RefusesBodiesThatDoNotMatchTheirTypeOrHoldInvalidValues) {
  auto dict_type = dictionary(int32(), utf8());
  struct Case {
    const char* name;
    ArrayDataPtr column;
    std::function<void(std::vector<fb::FieldNode>&, std::vector<fb::Buffer>&, bool&)> edit;
    const char* expected;                                // a fragment of the error text
    std::optional<int64_t> batch_length = std::nullopt;  // replaces the batch's length
  };
  auto none = [](auto&, auto&, bool&) {};
  // Sizes derived from this wrap around easily: utf8 needs one more offset than rows, and rounding
  // bits up to bytes adds 7.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // Gives the column's own node n rows and no nulls. Each case using it passes the same n as
  // batch_length, so the two counts agree and the size itself is what gets refused.
  auto rows = [](int64_t n) {
    return [n](auto& nodes, auto&, bool&) { nodes[0] = fb::FieldNode(n, 0); };
  };
  // For an int32 column, buffer 0 is the validity bitmap and buffer 1 the values; two rows need 8
  // bytes, so a length of 4 is too short. In the case of a value starting inside a sequence, the
  // data as a whole is a valid "é", but the offset 1 splits its two bytes, so checking the data in
  // one go would miss it. 2^62 int32 rows would need 2^64 bytes, which wraps to 0 in 64 bits.
  const std::vector<Case> cases = {
      {"extra buffer", Int32s({1, 2}), [](auto&, auto& b, bool&) { b.push_back(fb::Buffer(0, 0)); },
       "buffers, its schema needs"},
      {"missing buffer", Int32s({1, 2}), [](auto&, auto& b, bool&) { b.pop_back(); },
       "fewer buffers than its schema needs"},
      {"extra node", Int32s({1, 2}), [](auto& n, auto&, bool&) { n.push_back(fb::FieldNode(0, 0)); },
       "field nodes, its schema needs"},
      {"null count above length", Int32s({1, 2}),
       [](auto& n, auto&, bool&) { n[0] = fb::FieldNode(2, 3); }, "invalid field node"},
      {"buffer past the body", Int32s({1, 2}),
       [](auto&, auto& b, bool&) { b[1] = fb::Buffer(0, 4096); }, "outside the message body"},
      {"values too short", Int32s({1, 2}),
       [](auto&, auto& b, bool&) { b[1] = fb::Buffer(b[1].offset(), 4); }, "values buffer too short"},
      {"compressed body", Int32s({1, 2}), [](auto&, auto&, bool& c) { c = true; },
       "compressed IPC bodies are not supported"},
      {"null count disagrees with bitmap",
       ArrayData::Make(int32(), 3, {Bits({1, 1, 1}), Buf<int32_t>({1, 2, 3})}, 1), none,
       "null count 1 but the bitmap has 0 nulls"},
      {"offsets not monotonic",
       ArrayData::Make(utf8(), 3, {nullptr, Buf<int32_t>({0, 3, 2, 4}), Bytes("abcd")}), none,
       "offsets are not monotonic"},
      {"last offset past the data",
       ArrayData::Make(utf8(), 1, {nullptr, Buf<int32_t>({0, 9}), Bytes("abcd")}), none,
       "beyond the values"},
      {"invalid UTF-8", Strings({"ok", "\xff\xfe"}), none, "invalid UTF-8"},
      {"value starts inside a sequence",
       ArrayData::Make(utf8(), 2, {nullptr, Buf<int32_t>({0, 1, 2}), Bytes("\xc3\xa9")}), none,
       "invalid UTF-8"},
      {"union type id unknown",
       ArrayData::Make(sparse_union({field("i", int32())}, {4}), 2, {Buf<int8_t>({4, 5})}, 0, 0,
                       {Int32s({1, 2})}),
       none, "invalid type id 5"},
      {"dense union offset past child",
       ArrayData::Make(dense_union({field("i", int32())}), 2,
                       {Buf<int8_t>({0, 0}), Buf<int32_t>({0, 7})}, 0, 0, {Int32s({1})}),
       none, "dense union offset out of range"},
      {"list offsets past child",
       ArrayData::Make(list(int32()), 1, {nullptr, Buf<int32_t>({0, 5})}, 0, 0, {Int32s({1})}),
       none, "beyond the values"},
      {"dictionary index out of range",
       ArrayData::Make(dict_type, 2, {nullptr, Buf<int32_t>({0, 2})}, 0, 0, {}, Strings({"a", "b"})),
       none, "index 2 at slot 1 outside the dictionary of 2"},
      {"run ends not increasing",
       ArrayData::Make(run_end_encoded(int32(), utf8()), 3, {}, 0, 0,
                       {Int32s({2, 2, 3}), Strings({"a", "b", "c"})}),
       none, "run ends must be positive and increasing"},
      // Lengths near INT64_MAX: refused before any size is computed from them.
      {"boolean of 2^63-1 rows", ArrayData::Make(boolean(), 2, {nullptr, Bits({1, 0})}), rows(kMax),
       "field node of 9223372036854775807 rows for a Boolean column in a message body of 64 bytes", kMax},
      {"utf8 of 2^63-1 rows", Strings({"a", "b"}), rows(kMax),
       "field node of 9223372036854775807 rows for a Utf8 column in a message body of 128 bytes", kMax},
      {"int32 of 2^62 rows", Int32s({1, 2}), rows(int64_t{1} << 62),
       "field node of 4611686018427387904 rows for a Int32 column", int64_t{1} << 62},
      {"dense union offsets decreasing in one child",
       ArrayData::Make(dense_union({field("i", int32())}), 2,
                       {Buf<int8_t>({0, 0}), Buf<int32_t>({1, 0})}, 0, 0, {Int32s({1, 2})}),
       none,
       "Invalid argument error: column c: Union([(0, Field { name: \"i\", data_type: Int32, nullable: true })], "
       "Dense) array: dense union offsets into child 0 decrease at slot 1"},
  };
  for (const Case& c : cases) {
    auto b = BatchOf({{"c", c.column}});
    Stream stream(b->schema());
    auto encoded = EncodeRecordBatch(*b, &stream.tracker);
    ASSERT_TRUE(encoded.has_value()) << c.name;
    // Dictionaries are loaded unchanged, so an index out of range is measured against a dictionary
    // that is really there.
    for (const auto& d : encoded->dictionaries) {
      ASSERT_TRUE(
          ReadDictionary(View(d.metadata), Flatten(d.body), stream.decoded_schema, &stream.memo).has_value());
    }
    auto metadata = EditBatch(encoded->record_batch.metadata, c.edit, c.batch_length);
    auto result = ReadRecordBatch(View(metadata), Flatten(encoded->record_batch.body),
                                  stream.decoded_schema, stream.memo);
    ASSERT_FALSE(result.has_value()) << c.name;
    // A fragment is enough because the full text may also name the column and its type.
    EXPECT_NE(result.error().ToString().find(c.expected), std::string::npos)
        << c.name << ": " << result.error().ToString();
  }
}

// Arrays that come from elsewhere than IPC (the C data interface) reach the
// validator with any length: sizes derived from lengths near INT64_MAX must
// not overflow on the way to the refusal.
TEST(Validation, RefusesLengthsNearTheLimitWithoutOverflow) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* name;
    ArrayDataPtr data;
    const char* expected;
  };
  // In the last case offset + length is exactly INT64_MAX and still fits, but the closing offset
  // sits one slot further on. In "boolean validity" both bitmaps are too short, and the validity
  // bitmap is the one reported.
  const std::vector<Case> cases = {
      {"boolean values", ArrayData::Make(boolean(), kMax, {nullptr, Bits({1})}),
       "Invalid argument error: Boolean array: values buffer too short"},
      {"boolean validity", ArrayData::Make(boolean(), kMax, {Bits({1}), Bits({1})}, 1),
       "Invalid argument error: Boolean array: validity bitmap too short"},
      {"utf8 offsets", ArrayData::Make(utf8(), kMax, {nullptr, Buf<int32_t>({0, 1}), Bytes("a")}),
       "Invalid argument error: Utf8 array: offset + length leaves no room for the last offset"},
      {"large binary offsets",
       ArrayData::Make(large_binary(), kMax, {nullptr, Buf<int64_t>({0, 1}), Bytes("a")}),
       "Invalid argument error: LargeBinary array: offset + length leaves no room for the last offset"},
      {"list offsets",
       ArrayData::Make(list(int32()), kMax, {nullptr, Buf<int32_t>({0, 1})}, 0, 0, {Int32s({1})}),
       "Invalid argument error: List(Field { name: \"item\", data_type: Int32, nullable: true }) array: offset + "
       "length leaves no room for the last offset"},
      {"sliced to the end",
       ArrayData::Make(utf8(), 1, {nullptr, Buf<int32_t>({0, 1}), Bytes("a")}, 0, kMax - 1),
       "Invalid argument error: Utf8 array: offset + length leaves no room for the last offset"},
  };
  for (const Case& c : cases) {
    // These refusals depend on buffer sizes alone, so the cheaper Validate has to make them as
    // well as ValidateFull.
    for (bool full : {true, false}) {
      auto result = full ? ValidateFull(*c.data) : Validate(*c.data);
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_TRUE(result.error().ToString().starts_with(c.expected))
          << c.name << ": " << result.error().ToString();
    }
  }
}

TEST(IpcCodec, ReadsVersion4UnionsWithTheirValidityBuffer) {
  auto u = ArrayData::Make(sparse_union({field("i", int32())}), 2, {Buf<int8_t>({0, 0})}, 0, 0,
                           {Int32s({5, 6})});
  auto b = BatchOf({{"u", u}});
  WriteOptions v4;
  // Up to V4 a union has a validity buffer of its own; V5 dropped it, so the reader must go by the
  // message's version to keep later buffers in step.
  v4.metadata_version = MetadataVersion::V4;
  DictionaryTracker tracker;
  auto encoded = EncodeRecordBatch(*b, &tracker, v4);
  ASSERT_TRUE(encoded.has_value());
  const fb::Message* m = Verified(encoded->record_batch.metadata);
  // Validity and type ids for the union, then validity and values for its int32 child.
  EXPECT_EQ(m->header_as_RecordBatch()->buffers()->size(), 2u + 2u);
  DictionaryMemo memo;
  // No schema message is exchanged, so the batch's own schema is used; without dictionary fields
  // an empty memo will do.
  auto back = ReadRecordBatch(View(encoded->record_batch.metadata),
                              Flatten(encoded->record_batch.body), b->schema(), memo);
  ASSERT_TRUE(back.has_value()) << back.error().ToString();
  EXPECT_TRUE((*back)->Equals(*b));
}

TEST(IpcCodec, FramingPadsMetadataAndBodyTo64Bytes) {
  auto b = BatchOf({{"i", Int32s({1, 2, 3})}});
  DictionaryTracker tracker;
  auto encoded = EncodeRecordBatch(*b, &tracker);
  ASSERT_TRUE(encoded.has_value());
  Collect out;
  ASSERT_TRUE(WriteFramedMessage(encoded->record_batch, {}, &out).has_value());
  // Metadata size before padding. `m`, read from the stream below, is the size after it.
  const int64_t f = encoded->record_batch.metadata->size();
  int32_t m;
  // The length follows the first 4 bytes of the frame; together they form the 8-byte prefix
  // counted in the checks.
  std::memcpy(&m, out.bytes.data() + 4, 4);
  // The prefix counts towards the alignment, so the body starts on a 64-byte boundary. Metadata of
  // 200 bytes would be padded to 248, since 8 + 248 = 256.
  EXPECT_EQ((8 + m) % 64, 0);
  EXPECT_GE(m, f);
  // No more padding than needed: a whole extra block of 64 would fail.
  EXPECT_LT(m - f, 64);
  EXPECT_EQ(out.bytes.size(), 8 + m + encoded->record_batch.body.length);
  // The padding lies between the end of the metadata and the start of the body.
  for (int64_t i = 8 + f; i < 8 + m; ++i) EXPECT_EQ(out.bytes.data()[i], 0);
}

}  // namespace
}  // namespace arrow::ipc
