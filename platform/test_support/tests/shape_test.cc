/*
 * Runs the shape matchers over tables of cases, each a text, a shape and the numbers expected
 * back. An expected nullopt means no fit, which is not the same as an empty vector: that is a fit
 * of a shape without any '#'. Whole-text fitting and searching have separate tables, and the test
 * of size and alphabet calls its function directly.
 */
#include "test_support/shape.h"

#include <gtest/gtest.h>

#include <string>

namespace test_support {
namespace {

using Numbers = std::optional<std::vector<uint64_t>>;

TEST(Shape, WholeTextsAndTheirNumbers) {
  struct Case {
    std::string text;
    const char* shape;
    Numbers fit;
  };
  const Case cases[] = {
      {"limit (1234 bytes)", "limit (# bytes)", std::vector<uint64_t>{1234}},
      {"12.05", "#.#", std::vector<uint64_t>{12, 5}},
      {"no digits", "no digits", std::vector<uint64_t>{}},
      {"", "", std::vector<uint64_t>{}},
      // A '#' needs at least one digit, and digits only.
      {"limit ( bytes)", "limit (# bytes)", std::nullopt},
      {"limit (12a bytes)", "limit (# bytes)", std::nullopt},
      // All of the text, not a start or an end of it.
      {"limit (1 bytes) and more", "limit (# bytes)", std::nullopt},
      {"a limit (1 bytes)", "limit (# bytes)", std::nullopt},
      {"12", "#.#", std::nullopt},
      // A digit after the '#' takes its share of the run.
      {"12345", "#5", std::vector<uint64_t>{1234}},
      {"1234", "#5", std::nullopt},
      {"1-2", "#-#", std::vector<uint64_t>{1, 2}},
      // Too long for a number.
      {"123456789012345678901234567890", "#", std::nullopt},
      {"18446744073709551615", "#", std::vector<uint64_t>{18446744073709551615u}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " / " + c.shape);
    // For "12345" against "#5" the '#' first takes all five digits, leaving none for the 5, then
    // gives one back and yields 1234. "05" reads as 5: leading zeros leave no trace in the
    // numbers.
    EXPECT_EQ(FitShape(c.text, c.shape), c.fit);
  }
}

TEST(Shape, TheFirstPartThatFits) {
  struct Case {
    std::string text;
    const char* shape;
    Numbers found;
  };
  const Case cases[] = {
      {"x spiffe:127.0.0.1:4>127.0.0.1:55; y", "127.0.0.1:#>127.0.0.1:#;", std::vector<uint64_t>{4, 55}},
      {"port=1 port=22", "port=#", std::vector<uint64_t>{1}},
      {"port= port=22", "port=#", std::vector<uint64_t>{22}},
      {"held=5", "held=# ", std::nullopt},
      {"", "x", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " / " + c.shape);
    // Starts are tried from the left: in "port= port=22" the one at 0 fails for want of a digit,
    // and the one at 6 gives 22.
    EXPECT_EQ(FindShape(c.text, c.shape), c.found);
  }
}

TEST(Shape, TextsOfOneSizeAndAlphabet) {
  EXPECT_TRUE(OnlyOf("0a9f", 4, "0123456789abcdef"));
  EXPECT_FALSE(OnlyOf("0A9f", 4, "0123456789abcdef"));
  EXPECT_FALSE(OnlyOf("0a9", 4, "0123456789abcdef"));
  EXPECT_FALSE(OnlyOf("0a9f0", 4, "0123456789abcdef"));
}

}  // namespace
}  // namespace test_support
