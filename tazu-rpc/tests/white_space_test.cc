/*
 * Pins down that trimming and blank detection treat white space as whole UTF-8 characters. One
 * test surrounds a text with each listed character, one to three bytes long, and the other feeds
 * near misses that must stay. Both tests share only the two functions they call.
 */
#include "tazu_rpc/auth/white_space.h"

#include <gtest/gtest.h>

#include <string>

namespace tazu_rpc::auth {
namespace {

TEST(WhiteSpace, TrimsEveryMemberAtBothEnds) {
  const std::string members[] = {"\t",           "\n",           "\v",
                                 "\f",           "\r",           " ",
                                 "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80",
                                 "\xE2\x80\x80", "\xE2\x80\x85", "\xE2\x80\x8A",
                                 "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
                                 "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (const std::string& space : members) {
    // Two copies in front and one behind make a trim that removes a single character per end fail,
    // while the space inside "a b" has to survive.
    const std::string text = space + space + "a b" + space;
    EXPECT_EQ(TrimWhiteSpace(text), "a b") << testing::PrintToString(space);
    EXPECT_TRUE(IsBlank(space + space));
  }
}

TEST(WhiteSpace, KeepsWhatIsNotWhiteSpace) {
  struct Case {
    std::string text;
    std::string trimmed;
  };
  const Case cases[] = {
      {"", ""},
      {"x", "x"},
      // Zero width space and the byte order mark are not White_Space.
      {"\xE2\x80\x8Bx\xEF\xBB\xBF", "\xE2\x80\x8Bx\xEF\xBB\xBF"},
      // Incomplete encodings stop the trim.
      {"\xC2 x \xE2\x80", "\xC2 x \xE2\x80"},
      {" \x1F ", "\x1F"},
      {std::string("\0 x", 3), std::string("\0 x", 3)},
  };
  for (const Case& c : cases) EXPECT_EQ(TrimWhiteSpace(c.text), c.trimmed);
  EXPECT_FALSE(IsBlank("\xE2\x80\x8B"));
}

}  // namespace
}  // namespace tazu_rpc::auth
