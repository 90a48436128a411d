/*
 * Runs one table of byte strings through the scan, the validity check and the repair, so that all
 * three are held to the same answer for each input.
 */
#include "utf8/utf8.h"

#include <gtest/gtest.h>

namespace utf8 {
namespace {

TEST(Utf8, ValidityFirstInvalidAndRepair) {
  const std::string r(kReplacementCharacter);
  // Counts of replacements follow from the second byte's range: in E0 80 80 the first 80 is below
  // the A0 its lead requires, so each byte is replaced on its own.
  struct Case {
    const char* name;
    std::string text;
    std::optional<size_t> first_invalid;
    std::string repaired;  // empty: the text itself
  } cases[] = {
      {"empty", "", std::nullopt, ""},
      {"ASCII past a word", "abcdefghij", std::nullopt, ""},
      {"every length", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", std::nullopt, ""},
      {"the last code point", "\xF4\x8F\xBF\xBF", std::nullopt, ""},
      {"a stray byte after a word", "abcdefgh\xFFz", 8, "abcdefgh" + r + "z"},
      {"a continuation alone", "\x80", 0, r},
      {"a lead cut short at the end", "ab\xC3", 2, "ab" + r},
      {"a three-byte prefix then ASCII: one replacement", "\xE2\x82z", 0, r + "z"},
      {"overlong two bytes", "\xC0\xAF", 0, r + r},
      {"overlong three bytes", "\xE0\x80\x80", 0, r + r + r},
      {"a surrogate", "\xED\xA0\x80", 0, r + r + r},
      {"above U+10FFFF", "\xF4\x90\x80\x80", 0, r + r + r + r},
      {"F5 and above", "\xF5", 0, r},
      {"a four-byte prefix of three", "x\xF0\x9F\x98", 1, "x" + r},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FirstInvalid(c.text), c.first_invalid) << c.name;
    EXPECT_EQ(IsValid(c.text), !c.first_invalid.has_value()) << c.name;
    // An empty expectation stands for the unchanged text only when no offset is given, so an
    // ill-formed case whose repair was left out fails.
    EXPECT_EQ(Repaired(c.text), c.repaired.empty() && !c.first_invalid ? c.text : c.repaired) << c.name;
  }
}

}  // namespace
}  // namespace utf8
