// Message checks (verification with UTF-8 repair, custom metadata, buffer
// descriptors) and record batch message repacking.
#include <gtest/gtest.h>

#include <random>

#include "arrow/ipc/writer.h"
#include "tazu_rpc/wire/reader.h"
#include "tazu_rpc/wire/repack.h"
#include "tazu_rpc/wire/writer.h"
#include "wire/checks.h"
#include "wire_test_util.h"

namespace tazu_rpc::wire {
namespace {

using namespace testing;

// Metadata bytes in an 8-byte aligned buffer, as the reader holds them.
struct Aligned {
  // The word count rounds up, so 9 bytes take two words and the last 7 bytes stay zero. The exact
  // length is kept in `size`, which stops the padding from being handed out as part of the
  // message.
  explicit Aligned(const Bytes& bytes) : words((bytes.size() + 7) / 8), size(bytes.size()) {
    std::memcpy(words.data(), bytes.data(), bytes.size());
  }
  // The view is writable and covers the same storage that message() reads, so a repair made
  // through it shows up in the message without another copy.
  std::span<uint8_t> span() { return {reinterpret_cast<uint8_t*>(words.data()), size}; }
  // GetMessage only follows the root offset and checks nothing, so bytes that were not built by a
  // helper here have to pass VerifyMessageMetadata before this is called.
  const fb::Message& message() { return *fb::GetMessage(words.data()); }
  std::vector<uint64_t> words;
  size_t size;
};

// An entry's nullopt becomes offset 0, which FlatBuffers leaves out of the table, whereas an empty
// string is written as a real string of length zero. Tests can therefore tell an absent key or
// value from an empty one. Strings are created before the KeyValue table that refers to them,
// since a builder cannot start a string inside an open table.
Bytes BatchWithMetadata(
    const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>>& kvs) {
  flatbuffers::FlatBufferBuilder fbb;
  auto batch = Int32Batch(fbb, 0, {});
  std::vector<flatbuffers::Offset<fb::KeyValue>> entries;
  for (const auto& [k, v] : kvs) {
    auto key = k ? fbb.CreateString(*k) : flatbuffers::Offset<flatbuffers::String>(0);
    auto value = v ? fbb.CreateString(*v) : flatbuffers::Offset<flatbuffers::String>(0);
    entries.push_back(fb::CreateKeyValue(fbb, key, value));
  }
  auto custom = fbb.CreateVector(entries);
  fbb.Finish(fb::CreateMessage(fbb, fb::MetadataVersion::V5, fb::MessageHeader::RecordBatch, batch,
                               0, custom));
  return Finished(fbb);
}

TEST(MessageChecks, CustomMetadataLastKeyWinsAndAbsentIsEmpty) {
  // The repeated key "a" must end as "2", the later entry. The absent value of "b" and the absent
  // key of "x" both read as empty strings, so three map entries come from four pairs.
  Aligned m(BatchWithMetadata({{"a", "1"}, {"a", "2"}, {"b", std::nullopt}, {std::nullopt, "x"}}));
  ASSERT_TRUE(VerifyMessageMetadata(m.span()).has_value());
  EXPECT_EQ(ParseCustomMetadata(m.message()), (MetadataMap{{"a", "2"}, {"b", ""}, {"", "x"}}));
  Aligned none(MessageBytes(3, 0, [](auto& fbb) { return Int32Batch(fbb, 0, {}); }));
  EXPECT_TRUE(ParseCustomMetadata(none.message()).empty());
}

TEST(MessageChecks, InvalidUtf8IsRepairedInPlace) {
  Aligned m(BatchWithMetadata({{"k",
                                "f\xff"
                                "o"},
                               {"\xc3", "\xe2\x82"}}));
  auto repaired = VerifyMessageMetadata(m.span());
  ASSERT_TRUE(repaired.has_value());
  EXPECT_TRUE(*repaired);
  EXPECT_EQ(ParseCustomMetadata(m.message()), (MetadataMap{{"k", "???"}, {"?", "??"}}));
  // A well-formed two-byte character must be left alone, and the result then holds false, meaning
  // verified without a repair.
  Aligned clean(BatchWithMetadata({{"k", "é"}}));
  EXPECT_FALSE(*VerifyMessageMetadata(clean.span()));
}

// The repair as the reader first did it: one verification of the whole
// buffer per repaired string. The one-walk repair must give the same bytes.
Result<bool> RepairOneStringPerVerification(std::span<uint8_t> metadata) {
  bool repaired = false;
  // Each round either returns or turns one bad string into question marks, which are valid UTF-8.
  // The next verification gets past that string, so the loop ends after at most one round per bad
  // string plus a last one.
  for (;;) {
    auto failure = arrow::ipc::VerifyMessage(metadata.data(), metadata.size(), MessageVerifierLimits());
    if (!failure) return repaired;
    const auto& bad = failure->invalid_utf8;
    // An empty range would overwrite nothing and repeat the same failure for ever, and one past
    // the end would write outside the buffer. Such a report falls through to the error below.
    if (bad && bad->begin < bad->end && bad->end <= metadata.size()) {
      std::memset(metadata.data() + bad->begin, '?', bad->end - bad->begin);
      repaired = true;
      continue;
    }
    // Repairs made in earlier rounds stay in the buffer when a later fault ends the loop here.
    return errors::Fail("IPC", "parse message header: " + failure->description);
  }
}

using KeyValues = std::vector<std::pair<std::string, std::string>>;

flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<fb::KeyValue>>> KeyValueVector(
    flatbuffers::FlatBufferBuilder& fbb, const KeyValues& kvs) {
  // Key and value are always written, even when empty. The order in which the two strings are
  // created is up to the compiler, which does no harm because the comparison starts both repairs
  // from copies of one finished message.
  std::vector<flatbuffers::Offset<fb::KeyValue>> entries;
  for (const auto& [k, v] : kvs) {
    entries.push_back(fb::CreateKeyValue(fbb, fbb.CreateString(k), fbb.CreateString(v)));
  }
  return fbb.CreateVector(entries);
}

// A schema message with texts in every place one can stand: the message's,
// the schema's and a field's metadata, field names and a time zone.
Bytes SchemaWithTexts(const std::string& name, const std::string& zone, const KeyValues& field_kvs,
                      const KeyValues& schema_kvs, const KeyValues& message_kvs) {
  flatbuffers::FlatBufferBuilder fbb;
  auto timestamp = fb::CreateTimestamp(fbb, fb::TimeUnit::SECOND, fbb.CreateString(zone));
  // The second field's name always ends in 0x80, a lone continuation byte, so a message built here
  // needs a repair even when every argument is valid text.
  std::vector<flatbuffers::Offset<fb::Field>> fields{
      fb::CreateField(fbb, fbb.CreateString(name), true, fb::Type::Timestamp, timestamp.Union(), 0,
                      0, KeyValueVector(fbb, field_kvs)),
      fb::CreateField(fbb, fbb.CreateString(name + "\x80"), true, fb::Type::Null,
                      fb::CreateNull(fbb).Union())};
  auto schema = fb::CreateSchema(fbb, fb::Endianness::Little, fbb.CreateVector(fields),
                                 KeyValueVector(fbb, schema_kvs));
  auto custom = KeyValueVector(fbb, message_kvs);
  fbb.Finish(fb::CreateMessage(fbb, fb::MetadataVersion::V5, fb::MessageHeader::Schema,
                               schema.Union(), 0, custom));
  return Finished(fbb);
}

// A batch message whose metadata holds the one string `text` twice: as the
// key and the value of one entry.
Bytes BatchWithSharedString(const std::string& text) {
  flatbuffers::FlatBufferBuilder fbb;
  auto batch = Int32Batch(fbb, 0, {});
  // Key and value get the same offset, so both refer to one run of bytes. A repair made through
  // the key also changes what the value reads, and a walk reaches those bytes a second time.
  auto shared = fbb.CreateString(text);
  std::vector<flatbuffers::Offset<fb::KeyValue>> entries{fb::CreateKeyValue(fbb, shared, shared)};
  auto custom = fbb.CreateVector(entries);
  fbb.Finish(fb::CreateMessage(fbb, fb::MetadataVersion::V5, fb::MessageHeader::RecordBatch, batch,
                               0, custom));
  return Finished(fbb);
}

// Invalid message metadata first, then a field whose type tag has no table:
// a fault that no repair mends.
Bytes InvalidTextThenUnionFault() {
  flatbuffers::FlatBufferBuilder fbb;
  // The field carries the type tag Int but offset 0 for its table. Overwriting text cannot supply
  // that table, so verification has to fail however many strings were repaired.
  std::vector<flatbuffers::Offset<fb::Field>> fields{
      fb::CreateField(fbb, fbb.CreateString("f"), true, fb::Type::Int, 0)};
  auto schema = fb::CreateSchema(fbb, fb::Endianness::Little, fbb.CreateVector(fields));
  auto custom = KeyValueVector(fbb, {{"k\xff", "v"}});
  fbb.Finish(fb::CreateMessage(fbb, fb::MetadataVersion::V5, fb::MessageHeader::Schema,
                               schema.Union(), 0, custom));
  return Finished(fbb);
}

// Runs the one-walk repair and the reference repair above on separate copies of the same message
// and demands the same outcome. The fixed cases aim at known shapes of bad text; the generated
// ones mix good and bad strings at random.
TEST(MessageChecks, OneWalkRepairGivesTheBytesOfTheRepairPerString) {
  KeyValues many;
  // Indexes divisible by 3 get "ok", which is 200 of the 600, and the other 400 get an invalid
  // byte. The reference then needs 401 verifications for this one message.
  for (int i = 0; i < 600; ++i) many.emplace_back("k" + std::to_string(i), i % 3 ? "\xff" : "ok");
  struct Case {
    const char* name;
    Bytes bytes;
  };
  const Case cases[] = {
      {"clean", BatchWithMetadata({{"k", "é"}, {"", ""}})},
      {"one bad value", BatchWithMetadata({{"k",
                                            "f\xff"
                                            "o"}})},
      {"bad keys and values of every kind", BatchWithMetadata({{"\xc3", "\xe2\x82"},
                                                               {"\xc0\xaf", "ok"},
                                                               {"\xed\xa0\x80", "\xf4\x90\x80\x80"},
                                                               {"fine", "a\xf0\x9f\x98"},
                                                               {"\xc3", "last"}})},
      {"400 bad values among 600", BatchWithMetadata([&] {
         std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> kvs;
         for (const auto& [k, v] : many) kvs.emplace_back(k, v);
         return kvs;
       }())},
      {"one string reached twice", BatchWithSharedString("tw\xffice")},
      {"schema texts everywhere", SchemaWithTexts("n\xfe", "Europe/\xc3", {{"fk\x80", "fv"}},
                                                  {{"sk", "sv\xff"}}, {{"\xff", "\xff\xfe"}})},
      {"clean schema", SchemaWithTexts("n", "UTC", {{"fk", "fv"}}, {}, {})},
      {"invalid text, then a fault no repair mends", InvalidTextThenUnionFault()},
  };
  // A fixed seed makes a failing message come back on the next run of the same build.
  std::mt19937 random(18);
  std::vector<Case> generated;
  for (int n = 0; n < 200; ++n) {
    std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> kvs;
    // Up to 11 entries with strings of 0 to 5 bytes, so messages without entries and empty strings
    // turn up too.
    const int entries = static_cast<int>(random() % 12);
    for (int e = 0; e < entries; ++e) {
      auto text = [&] {
        std::string t(random() % 6, 'a');
        // About one byte in four lies in 0x80 to 0xFF and the rest are lower-case letters.
        // Neighbouring high bytes can also form a valid character by chance, which must then be
        // kept.
        for (char& c : t)
          c = static_cast<char>(random() % 4 == 0 ? 0x80 + random() % 0x80 : 'a' + random() % 26);
        return t;
      };
      kvs.emplace_back(text(), text());
    }
    generated.push_back({"random", BatchWithMetadata(kvs)});
  }
  // An ASSERT here leaves only the lambda, so the cases after a failing one still run. The two
  // results are compared first because reading a value or an error is valid only for the matching
  // outcome.
  auto check = [](const Case& c) {
    Aligned one_walk(c.bytes);
    Aligned per_string(c.bytes);
    const Result<bool> got = VerifyMessageMetadata(one_walk.span());
    const Result<bool> want = RepairOneStringPerVerification(per_string.span());
    ASSERT_EQ(got.has_value(), want.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(*got, *want) << c.name;
      // The whole buffers are compared, so a write outside the repaired strings would show as
      // well.
      EXPECT_EQ(one_walk.words, per_string.words) << c.name;
    } else {
      EXPECT_EQ(got.error().message, want.error().message) << c.name;
    }
  };
  for (const Case& c : cases) check(c);
  for (const Case& c : generated) check(c);
  // The cases cover the outcomes: a repair, none, and a refusal after one.
  Aligned repaired(cases[5].bytes);
  EXPECT_TRUE(*VerifyMessageMetadata(repaired.span()));
  Aligned refused(cases[7].bytes);
  EXPECT_EQ(VerifyMessageMetadata(refused.span()).error().message,
            "parse message header: Field.type: union tag 2 without a table");
}

TEST(MessageChecks, StructuralFaultsAreNotRepaired) {
  // A valid string whose terminating NUL was overwritten.
  Bytes bytes = BatchWithMetadata({{"key", "value"}});
  const std::string needle = "value";
  // FlatBuffers ends each string with a NUL, so five bytes past the start of "value" stands its
  // terminator, and overwriting it breaks the structure while the text stays valid.
  auto at = std::search(bytes.begin(), bytes.end(), needle.begin(), needle.end());
  ASSERT_NE(at, bytes.end());
  *(at + 5) = 'X';
  // Tables nested deeper than 64: fields inside fields.
  flatbuffers::FlatBufferBuilder fbb;
  auto type = fb::CreateStruct_(fbb);
  flatbuffers::Offset<fb::Field> inner =
      fb::CreateField(fbb, fbb.CreateString("leaf"), true, fb::Type::Struct_, type.Union());
  // Every round wraps the previous field as the only child of a new one, so the leaf ends up 70
  // fields deep. All of them share one Struct_ table, which keeps the depth the only unusual thing
  // about the message.
  for (int i = 0; i < 70; ++i) {
    std::vector<flatbuffers::Offset<fb::Field>> kids{inner};
    inner = fb::CreateField(fbb, fbb.CreateString("n"), true, fb::Type::Struct_, type.Union(), 0,
                            fbb.CreateVector(kids));
  }
  std::vector<flatbuffers::Offset<fb::Field>> top{inner};
  auto schema = fb::CreateSchema(fbb, fb::Endianness::Little, fbb.CreateVector(top));
  fbb.Finish(fb::CreateMessage(fbb, fb::MetadataVersion::V5, fb::MessageHeader::Schema, schema.Union()));
  // The last two inputs are three bytes, too few for a root offset, and eight bytes whose
  // little-endian root offset is 65535, far outside them. All four must come back as errors and
  // not as repaired messages.
  for (const Bytes& b : {bytes, Finished(fbb), Bytes{1, 2, 3}, Bytes{0xFF, 0xFF, 0, 0, 0, 0, 0, 0}}) {
    Aligned m(b);
    auto r = VerifyMessageMetadata(m.span());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().error_type, "IPC");
    EXPECT_TRUE(r.error().message.starts_with("parse message header: ")) << r.error().message;
  }
}

TEST(MessageChecks, BufferDescriptorsMustLieInTheBody) {
  const uint64_t body = 128;
  struct Case {
    std::vector<fb::Buffer> buffers;
    const char* expected;  // null: accepted
  };
  // A descriptor may end exactly at the body's end, so (0, 128) and the empty (128, 0) pass, while
  // (8, 121) ends at 129 and fails. In the case with three descriptors the second is out of range
  // and the third negative; the error names the earlier one.
  const std::vector<Case> cases = {
      {{fb::Buffer(0, 128)}, nullptr},
      {{fb::Buffer(128, 0)}, nullptr},
      {{}, nullptr},
      {{fb::Buffer(8, 121)}, "IPC: IPC buffer descriptor exceeds message body"},
      {{fb::Buffer(-1, 0)}, "IPC: negative IPC buffer descriptor"},
      {{fb::Buffer(0, -5)}, "IPC: negative IPC buffer descriptor"},
      {{fb::Buffer(0, 8), fb::Buffer(200, 8), fb::Buffer(0, -1)},
       "IPC: IPC buffer descriptor exceeds message body"},
  };
  for (const Case& c : cases) {
    // The message itself declares a body of 0 bytes. The bound comes only from the `body` argument
    // passed to the check.
    Aligned m(MessageBytes(3, 0, [&](auto& fbb) { return Int32Batch(fbb, 1, c.buffers); }));
    auto r = ValidateRecordBatchBuffers(*m.message().header_as_RecordBatch(), body);
    if (c.expected == nullptr) {
      EXPECT_TRUE(r.has_value());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().ToString(), c.expected);
    }
  }
  // No buffers vector at all.
  Aligned bare(MessageBytes(3, 0, [](auto& fbb) { return fb::CreateRecordBatch(fbb, 0).Union(); }));
  // Without a buffers vector there is nothing to compare, so even a body of zero bytes is
  // accepted.
  EXPECT_TRUE(ValidateRecordBatchBuffers(*bare.message().header_as_RecordBatch(), 0).has_value());
}

// Returns only the message's metadata bytes, without framing or body, copied because `encoded`
// owns them and ends with the function. The function returns a value, so it can use EXPECT but not
// ASSERT.
Bytes EncodedBatchMessage(const arrow::RecordBatch& batch) {
  arrow::ipc::DictionaryTracker tracker;
  auto encoded = arrow::ipc::EncodeRecordBatch(batch, &tracker);
  EXPECT_TRUE(encoded.has_value());
  const auto& md = encoded->record_batch.metadata;
  return Bytes(md->data(), md->data() + md->size());
}

TEST(Repack, CopiesTheBatchAndReplacesTheMetadata) {
  auto repacker = RecordBatchRepacker::Make();
  // Empty body, zero rows: bodyLength and length stay absent.
  Bytes empty = EncodedBatchMessage(*IntBatch({}));
  auto repacked = repacker->Repack(empty, {{"k", ""}});
  ASSERT_TRUE(repacked.has_value());
  Aligned e(Bytes(repacked->begin(), repacked->end()));
  ASSERT_TRUE(VerifyMessageMetadata(e.span()).has_value());
  const auto* rb = e.message().header_as_RecordBatch();
  // Looks the field up in the table's vtable. The plain accessor returns 0 both for an absent
  // field and for a stored zero, so it could not show that the field was left out.
  auto has = [](const auto* table, flatbuffers::voffset_t field) {
    return reinterpret_cast<const flatbuffers::Table*>(table)->CheckField(field);
  };
  EXPECT_FALSE(has(&e.message(), fb::Message::VT_BODY_LENGTH));
  EXPECT_FALSE(has(rb, fb::RecordBatch::VT_LENGTH));
  ASSERT_EQ(e.message().custom_metadata()->size(), 1u);
  ASSERT_NE(e.message().custom_metadata()->Get(0)->value(), nullptr) << "empty, not absent";
  EXPECT_EQ(e.message().custom_metadata()->Get(0)->value()->size(), 0u);
  EXPECT_EQ(rb->variadic_buffer_counts(), nullptr);

  // Old metadata is dropped; views keep their variadic counts.
  std::string view(16, '\0');
  const int32_t len = 2;
  std::memcpy(view.data(), &len, 4);
  std::memcpy(view.data() + 4, "hi", 2);
  auto views = arrow::MakeArray(arrow::ArrayData::Make(
      arrow::utf8_view(), 1, {nullptr, *arrow::Buffer::CopyOf(view), *arrow::Buffer::CopyOf("data")}));
  auto batch =
      *arrow::RecordBatch::Make(arrow::schema({arrow::field("v", arrow::utf8_view())}), 1, {views});
  Bytes encoded = EncodedBatchMessage(*batch);
  auto first = repacker->Repack(encoded, {{"old", "1"}});
  ASSERT_TRUE(first.has_value());
  Bytes once(first->begin(), first->end());
  // The output of the first repack is the input of the second, so "old" stands in the message and
  // has to disappear, not be merged with "new".
  auto second = repacker->Repack(once, {{"new", "2"}});
  ASSERT_TRUE(second.has_value());
  Aligned twice(Bytes(second->begin(), second->end()));
  EXPECT_EQ(ParseCustomMetadata(twice.message()), (MetadataMap{{"new", "2"}}));
  const auto* counts = twice.message().header_as_RecordBatch()->variadic_buffer_counts();
  ASSERT_NE(counts, nullptr);
  EXPECT_EQ(counts->size(), 1u);
  EXPECT_EQ(counts->Get(0), 1);
  // The declared body length has to come through both repacks unchanged, or a reader would take
  // the wrong number of body bytes after the message.
  EXPECT_EQ(twice.message().body_length(), fb::GetMessage(encoded.data())->body_length());
}

TEST(Repack, RefusesWhatIsNotARecordBatch) {
  Bytes schema = MessageBytes(1, 0, [](auto& fbb) { return Int32Schema(fbb); });
  Bytes dictionary =
      MessageBytes(2, 0, [](auto& fbb) { return fb::CreateDictionaryBatch(fbb, 0).Union(); });
  Bytes no_header = MessageBytes(3, 0, nullptr);
  // Both vectors are absent here, yet the expected error names the nodes, so nodes are checked
  // before buffers. The next message has nodes and reaches the buffers check.
  Bytes no_nodes = MessageBytes(3, 0, [](auto& fbb) { return fb::CreateRecordBatch(fbb, 0).Union(); });
  Bytes no_buffers = MessageBytes(3, 0, [](auto& fbb) {
    std::vector<fb::FieldNode> nodes{fb::FieldNode(0, 0)};
    return fb::CreateRecordBatch(fbb, 0, fbb.CreateVectorOfStructs(nodes)).Union();
  });
  // Tag 7 has no known table, so the message passes verification and is refused by its header
  // type. Tag 3 without a table, in `no_header`, already fails verification.
  Bytes unknown = MessageBytes(7, 0, nullptr);
  Bytes valid = EncodedBatchMessage(*IntBatch({1}));
  Bytes truncated(valid.begin(), valid.begin() + static_cast<ptrdiff_t>(valid.size() / 2));
  const std::vector<std::pair<Bytes, std::string>> cases = {
      {schema, "repack expected RecordBatch header, got Schema"},
      {dictionary, "repack expected RecordBatch header, got DictionaryBatch"},
      {unknown, "repack expected RecordBatch header, got <UNKNOWN 7>"},
      {no_header, "parsing message: "},  // tag without table fails verification
      {no_nodes, "RecordBatch missing nodes"},
      {no_buffers, "RecordBatch missing buffers"},
      {truncated, "parsing message: "},
      {Bytes{1, 2, 3}, "parsing message: "},
  };
  // One repacker serves all cases, so anything left behind by a refused message would disturb the
  // cases after it.
  auto repacker = RecordBatchRepacker::Make();
  for (const auto& [bytes, expected] : cases) {
    auto r = repacker->Repack(bytes, {{"k", "v"}});
    ASSERT_FALSE(r.has_value()) << expected;
    EXPECT_EQ(r.error().error_type, "IPC");
    EXPECT_TRUE(r.error().message.starts_with(expected)) << r.error().message;
  }
  // Random bytes, misaligned on purpose: refused, never read out of range.
  std::mt19937 rng(7);
  for (int i = 0; i < 200; ++i) {
    // Between 1 and 200 bytes are made and the first is skipped, so the repacker sees 0 to 199
    // bytes that start at an odd address.
    Bytes noise(1 + rng() % 200);
    for (auto& b : noise) b = static_cast<uint8_t>(rng());
    auto r = repacker->Repack(std::span(noise).subspan(1), {{"k", "v"}});
    // Noise that happens to pass is accepted; only a refusal is checked, and it must be one of the
    // known kinds.
    if (!r) {
      EXPECT_TRUE(r.error().message.starts_with("parsing message: ") ||
                  r.error().message.starts_with("repack expected") ||
                  r.error().message.starts_with("RecordBatch missing"));
    }
  }
}

}  // namespace
}  // namespace tazu_rpc::wire
