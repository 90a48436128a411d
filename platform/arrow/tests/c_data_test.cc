// The C data interface: every type through export and import, metadata and
// flags, structural checks on foreign structs, ownership, and streams.
#include "arrow/c_data.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "arrow/validate.h"

namespace arrow {
namespace {

// Builds Arrow arrays by hand, passes them through the C data interface structs and checks what
// comes back. Small helpers make raw buffers, EveryType assembles them into one fixture per
// layout, and the round-trip test exports, imports and compares each. The malformed-input tests
// either write C schemas by hand or spoil a good export, then expect an error of kind
// kCDataInterface. An import takes over the struct it is given, on failure as well, so the tests
// read what they need from a struct first and afterwards look for a null release pointer. The
// stream test applies the same ownership rule to sequences of record batches.
template <typename T>
BufferPtr Values(std::initializer_list<T> values) {
  std::vector<T> v(values);
  return *Buffer::CopyOf(v.data(), static_cast<int64_t>(v.size() * sizeof(T)));
}

BufferPtr Bytes(std::string_view text) { return *Buffer::CopyOf(text); }

// An LSB-first bitmap from a list of bits.
BufferPtr Bits(std::initializer_list<int> bits) {
  // Rounds up to whole bytes, so 3 bits take (3 + 7) / 8 = 1 byte and 9 bits take 2. The padding
  // bits stay zero.
  std::vector<uint8_t> bytes((bits.size() + 7) / 8, 0);
  size_t i = 0;
  for (int bit : bits) {
    // Bit i lands in byte i / 8 at position i % 8, so {1, 0, 1} becomes the single byte 5.
    if (bit) bytes[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
    ++i;
  }
  return *Buffer::CopyOf(bytes.data(), static_cast<int64_t>(bytes.size()));
}

// A 16-byte view: inline for short values, else prefix + buffer + offset.
void AppendView(std::vector<uint8_t>& views, std::string_view value, int32_t buffer, int32_t offset) {
  // Zeroed first because a short value does not fill the view: "short" uses 4 + 5 bytes, and the
  // format wants the other 7 to be zero.
  uint8_t view[16] = {};
  auto length = static_cast<int32_t>(value.size());
  std::memcpy(view, &length, 4);
  // After the 4-byte length, 12 of the 16 bytes are left, which is why 12 is the longest value
  // that fits inline.
  if (value.size() <= 12) {
    std::memcpy(view + 4, value.data(), value.size());
  } else {
    std::memcpy(view + 4, value.data(), 4);
    // The index counts only the data buffers that follow the views buffer, so 1 means the second
    // of them.
    std::memcpy(view + 8, &buffer, 4);
    std::memcpy(view + 12, &offset, 4);
  }
  views.insert(views.end(), view, view + 16);
}

// The null count is not worked out from the bitmap. A caller that passes a validity buffer must
// pass the matching count too, as with Bits({1, 0, 1, 1}) and 1.
ArrayDataPtr Int32s(std::initializer_list<int32_t> values, BufferPtr validity = nullptr,
                    int64_t null_count = 0) {
  return ArrayData::Make(int32(), static_cast<int64_t>(values.size()), {validity, Values(values)},
                         null_count);
}

// Offsets are 32-bit here, so this suits utf8 and binary but not their large variants, which
// EveryType builds separately.
ArrayDataPtr Strings(const DataTypePtr& type, std::initializer_list<std::string_view> values) {
  // The leading 0 gives one more offset than there are values: {"aa", "bbb", "c"} yields 0, 2, 5,
  // 6, and value i spans offsets i to i + 1.
  std::vector<int32_t> offsets{0};
  std::string data;
  for (auto v : values) {
    data += v;
    offsets.push_back(static_cast<int32_t>(data.size()));
  }
  auto offset_buffer =
      *Buffer::CopyOf(offsets.data(), static_cast<int64_t>(offsets.size() * sizeof(int32_t)));
  return ArrayData::Make(type, static_cast<int64_t>(values.size()),
                         {nullptr, offset_buffer, Bytes(data)});
}

struct Case {
  std::string name;
  ArrayDataPtr data;
};

std::vector<Case> EveryType() {
  std::vector<Case> cases;
  // Covers the types with one values buffer. Each fixture has three slots with the middle one
  // null, so the values need a filler in the middle and the null count is 1.
  auto fixed = [&](std::string name, DataTypePtr type, BufferPtr values) {
    cases.push_back({std::move(name), ArrayData::Make(type, 3, {Bits({1, 0, 1}), values}, 1)});
  };
  // The null type carries no buffers at all, not even a validity bitmap, and all three of its
  // slots count as null.
  cases.push_back({"null", ArrayData::Make(null(), 3, {}, 3)});
  cases.push_back({"boolean", ArrayData::Make(boolean(), 3, {Bits({1, 0, 1}), Bits({1, 1, 0})}, 1)});
  fixed("int8", int8(), Values<int8_t>({-1, 0, 127}));
  fixed("uint8", uint8(), Values<uint8_t>({1, 0, 255}));
  fixed("int16", int16(), Values<int16_t>({-300, 0, 300}));
  fixed("uint16", uint16(), Values<uint16_t>({1, 0, 65535}));
  fixed("int32", int32(), Values<int32_t>({-7, 0, 7}));
  fixed("uint32", uint32(), Values<uint32_t>({7, 0, 4000000000u}));
  fixed("int64", int64(), Values<int64_t>({INT64_MIN, 0, INT64_MAX}));
  fixed("uint64", uint64(), Values<uint64_t>({1, 0, UINT64_MAX}));
  fixed("float16", float16(), Values<uint16_t>({0x3C00, 0, 0xC000}));
  fixed("float32", float32(), Values<float>({1.5f, 0, -2.25f}));
  fixed("float64", float64(), Values<double>({1e300, 0, -0.5}));
  fixed("decimal32", decimal32(9, 2), Values<int32_t>({12345, 0, -1}));
  fixed("decimal64", decimal64(18, -3), Values<int64_t>({12345, 0, -1}));
  // Each value is two 64-bit words, low word first, so the six words are 5, the filler 0 under the
  // null, and -1, whose sign fills both words.
  fixed("decimal128", decimal128(38, 10), Values<int64_t>({5, 0, 0, 0, -1, -1}));
  // Four words per value here, which makes twelve for the three slots.
  fixed("decimal256", decimal256(76, 0), Values<int64_t>({1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0}));
  fixed("date32", date32(), Values<int32_t>({19000, 0, -1}));
  // date64 counts milliseconds but stands for whole days, so the values are multiples of 86400000
  // = 24 * 3600 * 1000.
  fixed("date64", date64(), Values<int64_t>({86400000, 0, -86400000}));
  fixed("time32 s", time32(TimeUnit::kSecond), Values<int32_t>({1, 0, 86399}));
  fixed("time32 ms", time32(TimeUnit::kMilli), Values<int32_t>({1, 0, 86399999}));
  fixed("time64 us", time64(TimeUnit::kMicro), Values<int64_t>({1, 0, 2}));
  fixed("time64 ns", time64(TimeUnit::kNano), Values<int64_t>({1, 0, 2}));
  fixed("timestamp", timestamp(TimeUnit::kMicro), Values<int64_t>({1, 0, 2}));
  fixed("timestamp tz", timestamp(TimeUnit::kNano, "Europe/Paris"), Values<int64_t>({1, 0, 2}));
  fixed("timestamp s utc", timestamp(TimeUnit::kSecond, "UTC"), Values<int64_t>({1, 0, 2}));
  fixed("duration", duration(TimeUnit::kMilli), Values<int64_t>({-5, 0, 5}));
  fixed("interval months", interval_year_month(), Values<int32_t>({12, 0, -1}));
  // Each interval is a pair of int32s, days then milliseconds, so three slots need six numbers.
  fixed("interval day time", interval_day_time(), Values<int32_t>({1, 2, 0, 0, 3, 4}));
  // Each interval takes 16 bytes: int32 months, int32 days and int64 nanoseconds. The last two
  // int32s of a group are the halves of the nanoseconds, low half first.
  fixed("interval month day nano", interval_month_day_nano(),
        Values<int32_t>({1, 2, 3, 0, 0, 0, 0, 0, 4, 5, 6, 0}));
  // The length of 9 is given because the literal contains NUL bytes. Without it the view would
  // stop after "abc" and the buffer would be too short for three 3-byte values.
  fixed("fixed size binary", fixed_size_binary(3), Bytes(std::string_view("abc\0\0\0xyz", 9)));
  cases.push_back({"utf8", Strings(utf8(), {"héllo", "", "world"})});
  cases.push_back({"binary", Strings(binary(), {std::string_view("\0\1", 2), "x", ""})});
  {
    // Splits "abcdefgh" into "abc", an empty value and "defgh". The utf8 fixture marks the middle
    // slot null, while the binary one keeps it as a valid empty value.
    auto offsets = Values<int64_t>({0, 3, 3, 8});
    cases.push_back({"large utf8", ArrayData::Make(large_utf8(), 3,
                                                   {Bits({1, 0, 1}), offsets, Bytes("abcdefgh")}, 1)});
    cases.push_back({"large binary",
                     ArrayData::Make(large_binary(), 3, {nullptr, offsets, Bytes("abcdefgh")})});
  }
  {
    std::vector<uint8_t> views;
    AppendView(views, "short", 0, 0);
    AppendView(views, "a value longer than twelve", 0, 0);
    // Points into the second data buffer at offset 2, past the two dots, so both the buffer index
    // and a nonzero offset have to survive the trip.
    AppendView(views, "tail of buffer one", 1, 2);
    auto view_buffer = *Buffer::CopyOf(views.data(), static_cast<int64_t>(views.size()));
    auto data0 = Bytes("a value longer than twelve");
    auto data1 = Bytes("..tail of buffer one");
    cases.push_back({"utf8 view", ArrayData::Make(utf8_view(), 3, {nullptr, view_buffer, data0, data1})});
    // Reuses the same views and data buffers but marks the last slot null, although its view is
    // still well formed.
    cases.push_back({"binary view", ArrayData::Make(binary_view(), 3,
                                                    {Bits({1, 1, 0}), view_buffer, data0, data1}, 1)});
  }
  auto items = Int32s({1, 2, 3, 4, 5});
  // Offsets 0, 2, 2, 5 give [1, 2], a null with no items, and [3, 4, 5].
  cases.push_back(
      {"list", ArrayData::Make(list(int32()), 3, {Bits({1, 0, 1}), Values<int32_t>({0, 2, 2, 5})},
                               1, 0, {items})});
  cases.push_back({"large list", ArrayData::Make(large_list(int32()), 2,
                                                 {nullptr, Values<int64_t>({0, 1, 5})}, 0, 0, {items})});
  // List views store an offset and a size per slot, so lists may lie out of order: offsets {3, 0}
  // with sizes {2, 3} give [4, 5] and then [1, 2, 3].
  cases.push_back(
      {"list view",
       ArrayData::Make(list_view(field("item", int32())), 2,
                       {nullptr, Values<int32_t>({3, 0}), Values<int32_t>({2, 3})}, 0, 0, {items})});
  // Gives [2, 3, 4, 5] and an empty list. The child is named "v" and is not nullable, unlike the
  // child in the previous fixture.
  cases.push_back(
      {"large list view",
       ArrayData::Make(large_list_view(field("v", int32(), false)), 2,
                       {nullptr, Values<int64_t>({1, 0}), Values<int64_t>({4, 0})}, 0, 0, {items})});
  // There are no offsets: slot i covers child items 2 * i and 2 * i + 1. The child therefore needs
  // all four items, even though the first slot is null.
  cases.push_back({"fixed size list", ArrayData::Make(fixed_size_list(int32(), 2), 2, {Bits({0, 1})},
                                                      1, 0, {Int32s({1, 2, 3, 4})})});
  cases.push_back({"struct", ArrayData::Make(struct_({field("a", int32()), field("b", utf8(), false)}),
                                             3, {Bits({1, 1, 0})}, 1, 0,
                                             {Int32s({1, 2, 3}), Strings(utf8(), {"x", "y", "z"})})});
  cases.push_back({"empty struct", ArrayData::Make(struct_({}), 2, {nullptr})});
  // The type ids 5 and 9 differ from the child positions 0 and 1, so mixing up the two would show.
  // In a sparse union every child is as long as the union, and row i reads slot i: 1, "b", 3.
  cases.push_back({"sparse union",
                   ArrayData::Make(sparse_union({field("i", int32()), field("s", utf8())}, {5, 9}),
                                   3, {Values<int8_t>({5, 9, 5})}, 0, 0,
                                   {Int32s({1, 2, 3}), Strings(utf8(), {"a", "b", "c"})})});
  // A dense union adds an offset per row into the chosen child, so the children hold only what is
  // used: the rows are 10, "only", 20.
  cases.push_back(
      {"dense union", ArrayData::Make(dense_union({field("i", int32()), field("s", utf8())}), 3,
                                      {Values<int8_t>({0, 1, 0}), Values<int32_t>({0, 0, 1})}, 0, 0,
                                      {Int32s({10, 20}), Strings(utf8(), {"only"})})});
  // The indices carry the nulls and the dictionary holds each word once, so the rows read green,
  // red, null, green.
  cases.push_back({"dictionary", ArrayData::Make(dictionary(int8(), utf8(), true), 4,
                                                 {Bits({1, 1, 0, 1}), Values<int8_t>({1, 0, 0, 1})},
                                                 1, 0, {}, Strings(utf8(), {"red", "green"}))});
  {
    // A map is stored as a list of key and value structs. Offsets 0, 1, 3 below give {a: 1} and
    // {b: 2, c: 3}, and keys may not be null.
    auto entries = ArrayData::Make(struct_({field("key", utf8(), false), field("value", int32())}),
                                   3, {nullptr}, 0, 0,
                                   {Strings(utf8(), {"a", "b", "c"}), Int32s({1, 2, 3})});
    cases.push_back({"map", ArrayData::Make(map(utf8(), int32(), true), 2,
                                            {nullptr, Values<int32_t>({0, 1, 3})}, 0, 0, {entries})});
  }
  // Run ends are cumulative, so {2, 5} means x twice and y three times. The last run end has to
  // reach the length of 5.
  cases.push_back({"run end encoded", ArrayData::Make(run_end_encoded(int32(), utf8()), 5, {}, 0, 0,
                                                      {Int32s({2, 5}), Strings(utf8(), {"x", "y"})})});
  // Slices start at a nonzero offset into shared buffers; this one reads null, 3. An export or
  // import that dropped the offset would read 1, null instead.
  cases.push_back({"sliced int32", Int32s({1, 2, 3, 4}, Bits({1, 0, 1, 1}), 1)->Slice(1, 2)});
  cases.push_back({"sliced utf8", Strings(utf8(), {"aa", "bbb", "c"})->Slice(1, 2)});
  // With no rows, even the offsets buffer may be null, so an import must not insist on one here.
  cases.push_back({"empty utf8", ArrayData::Make(utf8(), 0, {nullptr, nullptr, nullptr})});
  return cases;
}

TEST(CDataTest, EveryTypeRoundTripsThroughCStructs) {
  for (const auto& c : EveryType()) {
    SCOPED_TRACE(c.name);
    // Checks the fixture itself first, so that a later failure points at the export or import and
    // not at a badly built array.
    ASSERT_TRUE(ValidateFull(*c.data).has_value())
        << "bad fixture: " << ValidateFull(*c.data).error().ToString();
    ArrowArray c_array;
    ArrowSchema c_schema;
    ASSERT_TRUE(ExportArray(c.data, &c_array, &c_schema).has_value());
    auto imported = ImportArray(&c_array, &c_schema);
    ASSERT_TRUE(imported.has_value()) << imported.error().ToString();
    // A null release pointer marks a struct as consumed. The imported array now owns the contents,
    // and the test must not release them again.
    EXPECT_EQ(c_array.release, nullptr);
    EXPECT_EQ(c_schema.release, nullptr);
    EXPECT_TRUE((*imported)->type->Equals(*c.data->type, true))
        << (*imported)->type->ToString() << " vs " << c.data->type->ToString();
    auto validated = ValidateFull(**imported);
    EXPECT_TRUE(validated.has_value()) << validated.error().ToString();
    EXPECT_TRUE(MakeArray(*imported)->Equals(*MakeArray(c.data)))
        << MakeArray(*imported)->ToString() << " vs " << MakeArray(c.data)->ToString();
    EXPECT_EQ((*imported)->null_count, c.data->null_count);
  }
}

TEST(CDataTest, ImportIsZeroCopyAndReleasesOnceFromAnyThread) {
  auto data = Int32s({1, 2, 3});
  ArrowArray c_array;
  ASSERT_TRUE(ExportArray(data, &c_array).has_value());
  // Count the producer's release.
  static std::atomic<int> releases{0};
  // The counter is static because release is a plain function pointer, so its lambda can capture
  // nothing. Resetting it keeps a repeated run in the same process correct.
  releases = 0;
  struct Wrapped {
    ArrowArray inner;
  };
  // Keeps the real export on the heap, where the outer release callback finds it through
  // private_data. From here on c_array must not be released itself, since ownership has moved to
  // the copy.
  auto* wrapped = new Wrapped{c_array};
  ArrowArray outer = c_array;
  outer.private_data = wrapped;
  outer.release = [](ArrowArray* a) {
    auto* w = static_cast<Wrapped*>(a->private_data);
    w->inner.release(&w->inner);
    delete w;
    ++releases;
    // The release callback has to clear this pointer itself; that is how the interface tells a
    // released struct from a live one.
    a->release = nullptr;
  };
  auto imported = ImportArray(&outer, int32());
  ASSERT_TRUE(imported.has_value()) << imported.error().ToString();
  // Equal addresses show that the import wrapped the producer's memory instead of copying it.
  EXPECT_EQ((*imported)->buffers[1]->data(), data->buffers[1]->data());
  ArrayDataPtr slice = (*imported)->Slice(1, 1);
  imported->reset();
  EXPECT_EQ(releases, 0);  // the slice still holds the buffers
  // The slice is the last owner, so the producer's callback runs on this other thread. The join
  // comes before the counter is read, so the release has finished by then.
  std::thread([moved = std::move(slice)]() mutable { moved.reset(); }).join();
  EXPECT_EQ(releases, 1);
}

TEST(CDataTest, SchemaMetadataAndFlagsRoundTrip) {
  // The empty value and the one with a NUL inside would be lost or cut short by an encoding that
  // relied on C strings; the explicit length 3 keeps the NUL in the fixture.
  auto metadata = key_value_metadata({{"k", "v"}, {"empty", ""}, {"ünï", std::string("a\0b", 3)}});
  auto schema = arrow::schema({field("a", int64(), false, key_value_metadata({{"x", "1"}})),
                               field("m", map(utf8(), int32(), true)),
                               field("d", dictionary(int16(), large_utf8(), true), false)},
                              metadata);
  ArrowSchema c_schema;
  ASSERT_TRUE(ExportSchema(*schema, &c_schema).has_value());
  EXPECT_STREQ(c_schema.format, "+s");
  // Neither nullable nor anything else, so no flag is set.
  EXPECT_EQ(c_schema.children[0]->flags, 0);
  EXPECT_EQ(c_schema.children[1]->flags, ARROW_FLAG_NULLABLE | ARROW_FLAG_MAP_KEYS_SORTED);
  // The field is not nullable, so the ordered flag stands alone.
  EXPECT_EQ(c_schema.children[2]->flags, ARROW_FLAG_DICTIONARY_ORDERED);
  // A dictionary field's own format names the index type, int16 here; the value type sits in the
  // separate dictionary schema.
  EXPECT_STREQ(c_schema.children[2]->format, "s");
  EXPECT_STREQ(c_schema.children[2]->dictionary->format, "U");
  // The metadata encoding: int32 count, then length-prefixed keys and values.
  int32_t count;
  // Copied rather than read through a cast pointer, because metadata is a char pointer with no
  // promise of int32 alignment.
  std::memcpy(&count, c_schema.metadata, 4);
  EXPECT_EQ(count, 3);
  // Comes after all the checks on c_schema, as the import consumes the struct and its strings.
  auto imported = ImportSchema(&c_schema);
  ASSERT_TRUE(imported.has_value()) << imported.error().ToString();
  EXPECT_TRUE((*imported)->Equals(*schema, true)) << (*imported)->ToString();
  EXPECT_EQ((*imported)->metadata()->Get("ünï"), std::string("a\0b", 3));
}

// A foreign C schema owned by the test: counts its releases.
struct ForeignSchema {
  // Owns the text that the nodes' format pointers refer to. The nodes also point back to this
  // object, so it must stay in place and outlive the schema.
  std::vector<std::string> formats;
  std::vector<ArrowSchema> nodes;
  std::vector<ArrowSchema*> child_pointers;
  int releases = 0;

  // A root with the given format and children of the given formats.
  ArrowSchema* Make(const std::string& root, std::vector<std::string> children) {
    formats = {root};
    formats.insert(formats.end(), children.begin(), children.end());
    // Sized in full before any address is taken; growing the vector later would leave
    // child_pointers dangling.
    nodes.assign(formats.size(), ArrowSchema{});
    child_pointers.clear();
    for (size_t i = 0; i < formats.size(); ++i) {
      nodes[i].format = formats[i].c_str();
      nodes[i].name = "";
      nodes[i].private_data = this;
      // Nodes without children only mark themselves released. A parent first releases the children
      // that are still live and then counts itself, so the counter rises once per release of the
      // root.
      nodes[i].release = [](ArrowSchema* s) {
        if (s->n_children == 0 || s->children == nullptr) {
          s->release = nullptr;
          return;
        }
        for (int64_t c = 0; c < s->n_children; ++c)
          if (s->children[c]->release) s->children[c]->release(s->children[c]);
        ++static_cast<ForeignSchema*>(s->private_data)->releases;
        s->release = nullptr;
      };
      if (i > 0) child_pointers.push_back(&nodes[i]);
    }
    nodes[0].n_children = static_cast<int64_t>(children.size());
    nodes[0].children = child_pointers.empty() ? nullptr : child_pointers.data();
    if (children.empty()) {
      // A childless root would take the uncounted leaf path above, so it gets a callback that
      // counts.
      nodes[0].release = [](ArrowSchema* s) {
        ++static_cast<ForeignSchema*>(s->private_data)->releases;
        s->release = nullptr;
      };
    }
    return &nodes[0];
  }
};

TEST(CDataTest, MalformedSchemasAreCDataErrorsAndReleased) {
  struct Bad {
    std::string format;
    std::vector<std::string> children;
  };
  // Each entry breaks one rule: an unknown or incomplete format, an unusable parameter such as a
  // decimal width of 48 or a union type id of 300, a wrong number of children, or a child of the
  // wrong kind, as with the utf8 run ends in "+r". The "+s" entry has a sound root and a bad
  // child, so errors must also surface from below.
  std::vector<Bad> cases{
      {"q", {}},
      {"", {}},
      {"d:1", {}},
      {"d:10,2,48", {}},
      {"w:x", {}},
      {"w:-1", {}},
      {"tsx:", {}},
      {"tt", {}},
      {"+w:", {"i"}},
      {"+l", {}},
      {"+l", {"i", "i"}},
      {"+us:1,2", {"i"}},
      {"+ud:1,300", {"i", "i"}},
      {"+m", {"i"}},
      {"+r", {"u", "u"}},
      {"i", {"i"}},
      {"+s", {"?"}},
      {"tDx", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("format \"" + c.format + "\"");
    ForeignSchema foreign;
    ArrowSchema* schema = foreign.Make(c.format, c.children);
    auto imported = ImportField(schema);
    ASSERT_FALSE(imported.has_value()) << (*imported)->ToString();
    EXPECT_EQ(imported.error().kind(), ErrorKind::kCDataInterface) << imported.error().ToString();
    // Exactly one release: zero would leak the producer's schema, and two would free it twice.
    EXPECT_EQ(foreign.releases, 1);
    EXPECT_EQ(schema->release, nullptr);
  }
}

TEST(CDataTest, MalformedArraysAreCDataErrorsAndReleased) {
  // The data is exported as it is, then changed in the C struct, then imported as the given type.
  // That type may differ from the data's own, which is the whole fault in the cases with an empty
  // change.
  struct Tamper {
    std::string name;
    DataTypePtr type;
    ArrayDataPtr data;
    std::function<void(ArrowArray*)> change;
  };
  auto ints = Int32s({1, 2, 3});
  auto dict = ArrayData::Make(dictionary(int8(), utf8()), 1, {nullptr, Values<int8_t>({0})}, 0, 0,
                              {}, Strings(utf8(), {"a"}));
  // The huge offset is chosen so that offset plus length 3 passes INT64_MAX. For the dictionary on
  // a plain type, int8 matches the index buffers, so the extra dictionary is the only thing wrong.
  std::vector<Tamper> cases{
      {"too few buffers", int32(), ints, [](ArrowArray* a) { a->n_buffers = 1; }},
      {"unexpected child", int32(), ints, [](ArrowArray* a) { a->n_children = 1; }},
      {"negative length", int32(), ints, [](ArrowArray* a) { a->length = -1; }},
      {"huge offset", int32(), ints, [](ArrowArray* a) { a->offset = INT64_MAX - 1; }},
      {"missing values", int32(), ints, [](ArrowArray* a) { a->buffers[1] = nullptr; }},
      {"nulls without bitmap", int32(), ints, [](ArrowArray* a) { a->null_count = 2; }},
      {"missing dictionary", dictionary(int8(), utf8()), dict,
       [](ArrowArray* a) { a->dictionary = nullptr; }},
      {"dictionary on plain type", int8(), dict, [](ArrowArray*) {}},
      {"wrong type for children", struct_({field("a", int32())}), ints, [](ArrowArray*) {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ArrowArray c_array;
    ASSERT_TRUE(ExportArray(c.data, &c_array).has_value());
    c.change(&c_array);
    auto imported = ImportArray(&c_array, c.type);
    ASSERT_FALSE(imported.has_value());
    EXPECT_EQ(imported.error().kind(), ErrorKind::kCDataInterface) << imported.error().ToString();
    EXPECT_EQ(c_array.release, nullptr);
  }
  // A zeroed struct has a null release pointer and so counts as already released. Importing it
  // must give an error, not a call through that pointer.
  ArrowArray released{};
  EXPECT_EQ(ImportArray(&released, int32()).error().kind(), ErrorKind::kCDataInterface);
}

TEST(CDataTest, RecordBatchesAndStreamsRoundTrip) {
  auto schema = arrow::schema({field("n", int32()), field("s", utf8(), false)});
  auto first = *RecordBatch::Make(
      schema, 3, {MakeArray(Int32s({1, 2, 3})), MakeArray(Strings(utf8(), {"a", "b", "c"}))});
  auto second = first->Slice(1, 2);
  ArrowArrayStream stream;
  ASSERT_TRUE(ExportRecordBatches(schema, {first, second}, &stream).has_value());
  auto reader = ArrayStreamReader::Make(&stream);
  ASSERT_TRUE(reader.has_value()) << reader.error().ToString();
  // The reader has taken the stream over, which also leaves the struct free to be filled again
  // further down.
  EXPECT_EQ(stream.release, nullptr);
  EXPECT_TRUE((*reader)->schema()->Equals(*schema));
  auto one = (*reader)->Next();
  ASSERT_TRUE(one.has_value() && *one != nullptr);
  EXPECT_TRUE((*one)->Equals(*first));
  auto two = (*reader)->Next();
  ASSERT_TRUE(two.has_value() && *two != nullptr);
  EXPECT_TRUE((*two)->Equals(*second)) << (*two)->ToString();
  auto end = (*reader)->Next();
  ASSERT_TRUE(end.has_value());
  // The end of the stream is a successful result holding a null batch, not an error, and asking
  // again gives the same answer.
  EXPECT_EQ(*end, nullptr);
  EXPECT_EQ(*(*reader)->Next(), nullptr);

  // A failing source and a batch of another schema fail the stream, for good.
  int calls = 0;
  // The source captures calls by reference, so the counter has to outlive the reader that pulls
  // from it. It delivers one batch and then fails.
  ASSERT_TRUE(ExportRecordBatchStream(
                  schema,
                  [&]() -> Result<RecordBatchPtr> {
                    if (++calls == 1) return first;
                    return Fail(Error::Io("disk went away"));
                  },
                  &stream)
                  .has_value());
  auto failing = ArrayStreamReader::Make(&stream);
  ASSERT_TRUE(failing.has_value());
  EXPECT_TRUE((*failing)->Next().has_value());
  auto broken = (*failing)->Next();
  ASSERT_FALSE(broken.has_value());
  // Only a code and a text cross the C stream interface, so the Io kind arrives as a C data error
  // and survives only in the message.
  EXPECT_EQ(broken.error().kind(), ErrorKind::kCDataInterface);
  EXPECT_EQ(broken.error().message(), "Io error: disk went away");
  EXPECT_FALSE((*failing)->Next().has_value());
  // The third Next failed without asking the source again, since the count is still 2.
  EXPECT_EQ(calls, 2);

  auto other = *RecordBatch::Make(arrow::schema({field("x", int32())}), 1, {MakeArray(Int32s({1}))});
  // Neither the export nor the opening of the reader looks at the batch's schema; the mismatch
  // appears on the first Next.
  ASSERT_TRUE(ExportRecordBatches(schema, {other}, &stream).has_value());
  auto mismatched = ArrayStreamReader::Make(&stream);
  ASSERT_TRUE(mismatched.has_value());
  EXPECT_FALSE((*mismatched)->Next().has_value());

  // A struct array with top-level nulls is not a batch.
  auto with_nulls = ArrayData::Make(struct_(schema->fields()), 3, {Bits({1, 0, 1})}, 1, 0,
                                    {Int32s({1, 2, 3}), Strings(utf8(), {"a", "b", "c"})});
  ArrowArray c_array;
  ASSERT_TRUE(ExportArray(with_nulls, &c_array).has_value());
  EXPECT_EQ(ImportRecordBatch(&c_array, schema).error().kind(), ErrorKind::kCDataInterface);
}

}  // namespace
}  // namespace arrow
