// Byte offsets of keys, values, tables and faults.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <string_view>

#include "toml/parse.h"

namespace toml {
namespace {

// Offset of the first occurrence of `needle` in `text` at or after `from`.
size_t At(std::string_view text, std::string_view needle, size_t from = 0) {
  // A failed EXPECT records the failure and carries on, whereas an ASSERT would need a void
  // function. On a miss the caller gets npos back, and its own comparison then fails too.
  size_t offset = text.find(needle, from);
  EXPECT_NE(offset, std::string_view::npos) << needle;
  return offset;
}

const Table::Entry& EntryOf(const Table& table, std::string_view key) {
  const Table::Entry* entry = table.FindEntry(key);
  // gtest reports the exception as a failure of the running test.
  if (entry == nullptr) throw std::runtime_error("no key " + std::string(key));
  // The reference leads to the entry FindEntry found, so callers keep the parsed document in a
  // local for as long as they use it.
  return *entry;
}

TEST(OffsetsTest, CountBytesNotCharacters) {
  // "é" is two bytes, "€" three, "😀" four: each moves what follows by its
  // byte count.
  const std::string_view text =
      "# 😀 in a comment\n"
      "\"é\" = \"€uro\"\n"
      "port = 8080\n"
      "'ü' = 'x'\n";
  auto document = Parse(text);
  ASSERT_TRUE(document.has_value()) << document.error().description;
  const Table& root = document->root();

  const Table::Entry& e_acute = EntryOf(root, "é");
  EXPECT_EQ(e_acute.key_offset, 20u);  // "# " 2, the emoji 4, " in a comment\n" 14
  EXPECT_EQ(e_acute.key_offset, At(text, "\"é\""));
  EXPECT_EQ(e_acute.value.offset(), At(text, "\"€uro\""));
  // The comment line takes 20 bytes, the quoted key 4 (two quotes around a two-byte letter) and "
  // = " 3, so the opening quote of the value is at 27. Fixed numbers like this one back up the
  // At() searches, which would not show what the count is.
  EXPECT_EQ(e_acute.value.offset(), 27u);

  const Table::Entry& port = EntryOf(root, "port");
  EXPECT_EQ(port.key_offset, At(text, "port"));
  EXPECT_EQ(port.value.offset(), At(text, "8080"));
  // The value "€uro" with its quotes is 8 bytes, from 27 to 34, and the newline is at 35. The key
  // therefore starts at 36, and "port = " adds 7.
  EXPECT_EQ(port.value.offset(), 43u);
  EXPECT_EQ(EntryOf(root, "ü").key_offset, At(text, "'ü'"));

  // A fault after multi-byte characters is reported in bytes too.
  auto fault = Parse("\"😀\" = 1\nbad = \n");
  ASSERT_FALSE(fault.has_value());
  // The first line is 11 bytes: 6 for the quoted emoji, 4 for " = 1" and 1 for the newline. "bad =
  // " adds 6, so the fault is at the newline found where a value was expected.
  EXPECT_EQ(fault.error().offset, 17u);
}

TEST(OffsetsTest, ScalarsArraysAndInlineTablesStartAtTheirFirstByte) {
  const std::string_view text =
      "s = \"text\"\n"
      "l = 'lit'\n"
      "m = \"\"\"\nmulti\"\"\"\n"
      "i = -42\n"
      "f = +1.5\n"
      "b = false\n"
      "d = 1979-05-27T07:32:00Z\n"
      "arr = [ 1,\n  [2], {x = 3} ]\n"
      "inl = { k = 'v', n.m = 1 }\n";
  auto document = Parse(text);
  ASSERT_TRUE(document.has_value()) << document.error().description;
  const Table& root = document->root();
  // At() returns the first match, so a needle must not occur earlier in the text. That is why some
  // needles below carry extra characters: "2]" is used for the nested 2 because a bare "2" would
  // already match inside "-42".
  EXPECT_EQ(root.Find("s")->offset(), At(text, "\"text\""));
  EXPECT_EQ(root.Find("l")->offset(), At(text, "'lit'"));
  EXPECT_EQ(root.Find("m")->offset(), At(text, "\"\"\""));
  EXPECT_EQ(root.Find("i")->offset(), At(text, "-42"));
  // A sign belongs to the number, so the offset is that of "+" and not of the first digit.
  EXPECT_EQ(root.Find("f")->offset(), At(text, "+1.5"));
  EXPECT_EQ(root.Find("b")->offset(), At(text, "false"));
  EXPECT_EQ(root.Find("d")->offset(), At(text, "1979"));

  const Value& arr = *root.Find("arr");
  EXPECT_EQ(arr.offset(), At(text, "[ 1"));
  const Array& elements = *arr.AsArray();
  ASSERT_EQ(elements.size(), 3u);
  EXPECT_EQ(elements[0].offset(), At(text, "1,"));
  EXPECT_EQ(elements[1].offset(), At(text, "[2]"));
  EXPECT_EQ((*elements[1].AsArray())[0].offset(), At(text, "2]"));
  EXPECT_EQ(elements[2].offset(), At(text, "{x"));
  EXPECT_EQ(elements[2].AsTable()->FindEntry("x")->key_offset, At(text, "x = 3"));

  const Value& inl = *root.Find("inl");
  EXPECT_EQ(inl.offset(), At(text, "{ k"));
  const Table::Entry& n = EntryOf(*inl.AsTable(), "n");
  EXPECT_EQ(n.key_offset, At(text, "n.m"));
  EXPECT_EQ(n.value.offset(), At(text, "n.m"));  // made by a dotted key: the key part
  // Each part of a dotted key has its own offset: m is two bytes after n, past the dot.
  EXPECT_EQ(EntryOf(*n.value.AsTable(), "m").key_offset, At(text, "m = 1"));
}

TEST(OffsetsTest, TablesSitAtTheHeaderThatDefinesThem) {
  const std::string_view text =
      "[a.b]\n"  // a is only passed through here
      "x = 1\n"
      "[a]\n"      // ...and defined here
      "y.z = 2\n"  // y is made by a dotted key
      "[[list]]\n"
      "n = 1\n"
      "[[list]]\n"
      "n = 2\n"
      "[  \"q\" . r ]\n";
  auto document = Parse(text);
  ASSERT_TRUE(document.has_value()) << document.error().description;
  const Table& root = document->root();

  const Table::Entry& a = EntryOf(root, "a");
  EXPECT_EQ(a.key_offset, 1u);                   // first mention, in "[a.b]"
  EXPECT_EQ(a.value.offset(), At(text, "[a]"));  // the header that defines it
  const Table::Entry& b = EntryOf(*a.value.AsTable(), "b");
  EXPECT_EQ(b.key_offset, 3u);
  // The header "[a.b]" defines b, its last part, so b's table sits at the opening bracket, while
  // the key offset 3 points at the name inside the brackets.
  EXPECT_EQ(b.value.offset(), 0u);
  const Table::Entry& y = EntryOf(*a.value.AsTable(), "y");
  EXPECT_EQ(y.key_offset, At(text, "y.z"));
  EXPECT_EQ(y.value.offset(), At(text, "y.z"));

  const Table::Entry& list = EntryOf(root, "list");
  EXPECT_EQ(list.key_offset, At(text, "list"));
  // The array takes the offset of the first "[[list]]" header. Each element below has the offset
  // of its own header, so the array and its element 0 share one.
  EXPECT_EQ(list.value.offset(), At(text, "[[list]]"));
  const Array& elements = *list.value.AsArray();
  ASSERT_EQ(elements.size(), 2u);
  EXPECT_TRUE(elements.is_array_of_tables());
  EXPECT_EQ(elements[0].offset(), At(text, "[[list]]"));
  // Searching from "n = 1", which lies between the two headers, skips the first "[[list]]".
  EXPECT_EQ(elements[1].offset(), At(text, "[[list]]", At(text, "n = 1")));

  const Table::Entry& q = EntryOf(root, "q");
  EXPECT_EQ(q.key_offset, At(text, "\"q\""));
  EXPECT_EQ(q.value.offset(), At(text, "\"q\""));  // only passed through: its key part
  const Table::Entry& r = EntryOf(*q.value.AsTable(), "r");
  EXPECT_EQ(r.key_offset, At(text, "r ]"));
  EXPECT_EQ(r.value.offset(), At(text, "[  \"q\""));
}

TEST(OffsetsTest, RepeatsFailAtTheRepeatedKeyPart) {
  struct Case {
    std::string_view document;
    std::string_view repeated;  // the fault is at its last occurrence
  };
  // The last two cases repeat no complete key: a header may not reopen a table made by a dotted
  // key, and a dotted key may not extend a table that a header defined. In the last one the fault
  // is at b (offset 10), the part that meets the existing table, and not at c.
  const Case cases[] = {
      {"name = 1\nname = 2\n", "name"},    {"[t]\nk = 1\n[u]\n[t]\n", "t]"},
      {"a.b.c = 1\na.b.c = 2\n", "c = 2"}, {"x = { y = 1, y = 2 }\n", "y = 2"},
      {"[a]\nb.c = 1\n[a.b]\n", "b]"},     {"[a.b]\n[a]\nb.c = 1\n", "b.c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    auto document = Parse(c.document);
    ASSERT_FALSE(document.has_value());
    EXPECT_EQ(document.error().offset, c.document.rfind(c.repeated)) << document.error().description;
  }
}

TEST(OffsetsTest, CrlfLineEndsCountAsTwoBytes) {
  const std::string_view text = "a = 1\r\nb = 2\r\n[t]\r\nc = \"\"\"x\r\ny\"\"\"\r\n";
  auto document = Parse(text);
  ASSERT_TRUE(document.has_value()) << document.error().description;
  // "a = 1\r\n" is 7 bytes and "b = " 4 more, which gives 11. The second line ends at 14, where
  // "[t]" starts.
  EXPECT_EQ(document->root().Find("b")->offset(), 11u);
  const Value& t = *document->root().Find("t");
  EXPECT_EQ(t.offset(), 14u);
  // Offsets count both bytes of a CRLF, yet inside a multi-line string the pair is read as a
  // single newline.
  EXPECT_EQ(*t.AsTable()->Find("c")->AsString(), "x\ny");
}

}  // namespace
}  // namespace toml
