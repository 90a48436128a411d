// Untrusted input: invalid UTF-8, control characters, nesting depth and
// large documents.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "toml/parse.h"

namespace toml {
namespace {

TEST(Utf8Test, IllFormedSequencesFailAtTheirFirstByte) {
  struct Case {
    std::string_view bytes;  // placed at offset 5, inside a string
  };
  const Case cases[] = {
      {"\x80"},              // continuation byte without a lead
      {"\xC0\xAF"},          // overlong "/"
      {"\xC1\xBF"},          // overlong
      {"\xE0\x80\xAF"},      // overlong, three bytes
      {"\xED\xA0\x80"},      // UTF-16 surrogate D800
      {"\xF0\x80\x80\xAF"},  // overlong, four bytes
      {"\xF4\x90\x80\x80"},  // above U+10FFFF
      {"\xF5\x80\x80\x80"},  // lead byte never valid
      {"\xFF"},
      {"\xC3"},      // truncated at the closing quote
      {"\xE2\x82"},  // truncated
  };
  for (const Case& c : cases) {
    const std::string text = "v = \"" + std::string(c.bytes) + "\"\n";
    SCOPED_TRACE(testing::PrintToString(text));
    auto document = Parse(text);
    ASSERT_FALSE(document.has_value());
    EXPECT_EQ(document.error().offset, 5u);
  }
  // Everywhere, not only in strings: a comment, a truncated end of text.
  auto in_comment = Parse("a = 1 # ok \xE2\x82\xAC bad \xE2\x82\n");
  ASSERT_FALSE(in_comment.has_value());
  EXPECT_EQ(in_comment.error().offset, 19u);
  auto at_end = Parse("a = 1\n\xF0\x9F\x98");
  ASSERT_FALSE(at_end.has_value());
  EXPECT_EQ(at_end.error().offset, 6u);

  auto valid = Parse("v = \"\xF4\x8F\xBF\xBF \xEF\xBF\xBF \xF0\x90\x80\x80\"");
  ASSERT_TRUE(valid.has_value()) << valid.error().description;
}

TEST(ControlCharactersTest, RefusedWhereTomlForbidsThem) {
  // Every control character except tab, in every place text may appear.
  for (int c = 0; c < 0x20; ++c) {
    if (c == '\t' || c == '\n') continue;
    for (std::string_view form :
         {"b = \"@\"", "b = '@'", "b = \"\"\"@\"\"\"", "b = '''@'''", "b = 1 #@"}) {
      std::string text = "a = 1\n" + std::string(form);
      const size_t at = text.find('@');
      text[at] = static_cast<char>(c);
      SCOPED_TRACE(testing::PrintToString(text));
      auto document = Parse(text);
      ASSERT_FALSE(document.has_value());
      EXPECT_EQ(document.error().offset, at);
    }
  }
  auto del = Parse("a = 'x\x7F'");
  ASSERT_FALSE(del.has_value());
  EXPECT_EQ(del.error().offset, 6u);
  // Tabs are fine everywhere.
  EXPECT_TRUE(Parse("\ta\t=\t\"\t\"\t#\t\nb = '''\t'''").has_value());
}

TEST(NestingTest, DepthIsBoundedForEveryKindOfNesting) {
  auto nested = [](size_t depth, std::string_view open, std::string_view close) {
    std::string text = "v = ";
    for (size_t i = 1; i < depth; ++i) text += open;
    text += "1";  // the innermost value is at `depth`
    for (size_t i = 1; i < depth; ++i) text += close;
    return text;
  };
  auto dotted = [](size_t parts, bool header) {
    std::string key = "k";
    for (size_t i = 1; i < parts; ++i) key += ".k";
    return header ? "[" + key + "]\n" : key + " = 1\n";
  };
  const size_t limit = kMaxNestingDepth;
  EXPECT_TRUE(Parse(nested(limit, "[", "]")).has_value());
  EXPECT_TRUE(Parse(nested(limit, "{a=", "}")).has_value());
  EXPECT_TRUE(Parse(dotted(limit, false)).has_value());
  EXPECT_TRUE(Parse(dotted(limit, true)).has_value());

  auto arrays = Parse(nested(limit + 1, "[", "]"));
  ASSERT_FALSE(arrays.has_value());
  EXPECT_EQ(arrays.error().offset, 4u + limit);  // the value beyond the limit
  auto tables = Parse(nested(limit + 1, "{a=", "}"));
  ASSERT_FALSE(tables.has_value());
  EXPECT_EQ(tables.error().offset, 4u + 3 * limit);
  auto keys = Parse(dotted(limit + 1, false));
  ASSERT_FALSE(keys.has_value());
  EXPECT_EQ(keys.error().offset, 2u * limit + 4);
  auto header = Parse(dotted(limit + 1, true));
  ASSERT_FALSE(header.has_value());
  EXPECT_EQ(header.error().offset, 1u + 2 * limit);  // the key part beyond the limit

  // Mixed: a header, dotted keys and inline values add up.
  std::string mixed =
      dotted(50, true) + dotted(50, false).substr(0, 99) + " = " + nested(30, "[", "]").substr(4);
  EXPECT_FALSE(Parse(mixed).has_value());

  // A very deep input fails quickly instead of exhausting the stack.
  EXPECT_FALSE(Parse("v = " + std::string(1'000'000, '[')).has_value());
  EXPECT_FALSE(Parse("v = " + std::string(1'000'000, '{')).has_value());
  std::string many_parts;
  for (int i = 0; i < 500'000; ++i) many_parts += "k.";
  EXPECT_FALSE(Parse(many_parts + "k = 1").has_value());
}

TEST(LargeDocumentTest, ManyKeysTablesAndElements) {
  std::string text;
  for (int i = 0; i < 20000; ++i)
    text += "key" + std::to_string(i) + " = " + std::to_string(i) + "\n";
  for (int i = 0; i < 5000; ++i) text += "[[items]]\nn = " + std::to_string(i) + "\n";
  text += "[wide]\nlong = \"" + std::string(1'000'000, 'x') + "\"\narray = [";
  for (int i = 0; i < 100000; ++i) text += "1,";
  text += "]\n";
  auto document = Parse(text);
  ASSERT_TRUE(document.has_value()) << document.error().description;
  const Table& root = document->root();
  EXPECT_EQ(root.size(), 20002u);
  EXPECT_EQ(root.Find("key19999")->AsInteger()->AsI64(), 19999);
  const Array& items = *root.Find("items")->AsArray();
  ASSERT_EQ(items.size(), 5000u);
  EXPECT_EQ(items[4999].AsTable()->Find("n")->AsInteger()->AsI64(), 4999);
  const Table& wide = *root.Find("wide")->AsTable();
  EXPECT_EQ(wide.Find("long")->AsString()->size(), 1'000'000u);
  EXPECT_EQ(wide.Find("array")->AsArray()->size(), 100000u);
}

}  // namespace
}  // namespace toml
