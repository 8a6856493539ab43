#include "common/text.h"

#include <gtest/gtest.h>

namespace tovira::text {
namespace {

TEST(Text, TrimRemovesUnicodeWhiteSpaceAndLineBreaks) {
  const struct {
    std::string input, expected;
  } cases[] = {
      {"  hello  ", "hello"},
      {"\n\thello world\r\n", "hello world"},
      {"\u00a0\u2003hi\u3000", "hi"},
      {"\u200bzero-width is not space", "\u200bzero-width is not space"},
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.input), c.expected) << c.input;
}

TEST(Text, LengthsAndCutsCountCodePoints) {
  EXPECT_EQ(length("zażółć"), 6U);
  EXPECT_EQ(length("🎤x"), 2U);
  EXPECT_EQ(prefix("zażółć gęślą", 4), "zażó");
  EXPECT_EQ(suffix("zażółć", 2), "łć");
  EXPECT_EQ(prefix("ab", 10), "ab");
}

TEST(Text, WordsSplitAtRunsOfWhiteSpace) {
  EXPECT_EQ(split_words("  one\ttwo\n\nthree\u00a0four "),
            (std::vector<std::string>{"one", "two", "three", "four"}));
  EXPECT_EQ(count_words(""), 0U);
  EXPECT_EQ(count_words(" \n "), 0U);
}

TEST(Text, LettersAndDigitsOfEveryScriptAreAlphanumeric) {
  for (const char32_t c : {U'a', U'Z', U'7', U'ż', U'Ж', U'字', U'٣', U'ß'}) EXPECT_TRUE(is_alnum(c));
  for (const char32_t c : {U' ', U'.', U',', U'-', U'_', U'!', U'\u00a0'}) EXPECT_FALSE(is_alnum(c));
  EXPECT_EQ(to_lower("ŻÓŁW Abc"), "żółw abc");
}

TEST(Text, InvalidUtf8NeverFails) {
  const std::string broken = "ok\xff\xfe\xc3";
  EXPECT_FALSE(is_valid_utf8(broken));
  EXPECT_EQ(length(broken), 5U);
  EXPECT_EQ(trim(broken), "ok\uFFFD\uFFFD\uFFFD");
  EXPECT_TRUE(is_valid_utf8("zażółć 🎤"));
}

}  // namespace
}  // namespace tovira::text
