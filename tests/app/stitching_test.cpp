// The rules that stitch overlapping preview transcripts together.
#include "app/stitching.h"

#include <gtest/gtest.h>

#include <string>

#include "common/text.h"

namespace tovira {
namespace {

using namespace stitching;

struct TextCase {
  std::string a;
  std::string b;
  std::string expected;
};

TEST(PreviewText, MergeStitchesOverlappingPieces) {
  const TextCase cases[] = {
      {"hello world", "world again", "hello world again"},
      // The overlap is found on normalised forms; the existing words keep case and punctuation.
      {"The cat sat", "cat sat on the mat", "The cat sat on the mat"},
      {"It works.", "works, fine", "It works. fine"},
      // The longest overlap wins.
      {"x a b a b", "a b a b c", "x a b a b c"},
      {"one two three", "two three four", "one two three four"},
      // Empty sides; an empty existing text returns the new one unsanitised.
      {"  kept text ", "   ", "kept text"},
      {"", "  go go go go  ", "go go go go"},
      // Contained pieces.
      {"the quick brown fox", "quick brown", "the quick brown fox"},
      {"Quick Brown", "the quick brown fox", "the quick brown fox"},
      // No overlap at all: joined with one space.
      {"alpha beta", "gamma delta", "alpha beta gamma delta"},
      // Word characters of other scripts count.
      {"Привет мир", "мир, друзья", "Привет мир друзья"},
      {"東京 大阪", "大阪。 名古屋", "東京 大阪 名古屋"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(merge_partial(c.a, c.b), c.expected) << c.a << " + " << c.b;
  }
}

TEST(PreviewText, MergeReplacesARetranscribedWindowOnlyWhenNotMuchShorter) {
  // Four shared edge words, no exact overlap at the seam.
  const std::string old_text = "we will meet at the station around noon today";
  const std::string similar = "we shall meet at the station near noon";
  EXPECT_EQ(merge_partial(old_text, similar), similar);

  // Five shared edge words, but the new piece is more than 16 characters shorter: joined.
  const std::string longer_old = "so we will meet at the big old central station around noon";
  const std::string short_new = "x at the station around noon y";
  ASSERT_LT(text::length(short_new) + 16, text::length(longer_old));
  EXPECT_EQ(merge_partial(longer_old, short_new), longer_old + " " + short_new);

  // Fewer than six words on one side: no replacement.
  EXPECT_EQ(merge_partial("meet at the station now", "meet at the station later please"),
            "meet at the station now meet at the station later please");
}

TEST(PreviewText, SanitizeCollapsesRepetitions) {
  const TextCase cases[] = {
      {"go go go go", "", "go go"},
      {"Go, go! GO go", "", "Go, go!"},
      {"a b c d e f a b c d e f", "", "a b c d e f"},
      {"one two three four five six four five six", "", "one two three four five six"},
      {"  spaced\t\nout   words ", "", "spaced out words"},
      {"... ... ... ...", "", "... ... ... ..."},  // empty forms never count as repeats
      {"", "", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sanitize_preview_text(c.a), c.expected) << c.a;
}

TEST(PreviewText, DedupeTailRepetitionComparesWordsExactly) {
  const TextCase cases[] = {
      {"a b c a b c", "", "a b c"},
      {"x y a b c a b c", "", "x y a b c"},
      {"x a b c A b c", "", "x a b c A b c"},  // case counts
      {"a b a b", "", "a b a b"},              // fewer than six words
      {"one two three four five six", "", "one two three four five six"},
      {"  a  b c d e   f ", "", "a  b c d e   f"},  // inner spacing kept when nothing is cut
  };
  for (const auto& c : cases)
    EXPECT_EQ(dedupe_tail_repetition(c.a), c.expected) << c.a;
}

TEST(PreviewText, NormalizeStripsEdgePunctuationAndLowers) {
  const TextCase cases[] = {
      {"Hello,", "", "hello"}, {"«Ünïcode»", "", "ünïcode"}, {"snake_case!", "", "snake_case"},
      {"--", "", ""},          {"it's", "", "it's"},         {"(42)", "", "42"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(normalize_preview_token(c.a), c.expected) << c.a;
}

TEST(PreviewText, BoundKeepsTheLast500CharactersFromAWordBoundary) {
  std::string long_text;
  while (text::length(long_text) < 600)
    long_text += "word ";
  long_text = text::trim(long_text);
  const std::string bounded = bound_preview_text(long_text);
  EXPECT_LE(text::length(bounded), 500u);
  EXPECT_EQ(bounded.rfind("word", 0), 0u) << bounded.substr(0, 20);

  // No space within the first 120 characters of the tail: cut mid-word.
  const std::string no_space = std::string(600, 'x');
  EXPECT_EQ(bound_preview_text(no_space), std::string(500, 'x'));

  // Multi-byte characters count once.
  std::string cyrillic;
  for (int i = 0; i < 150; ++i)
    cyrillic += "жжж ";
  const std::string cut = bound_preview_text(text::trim(cyrillic));
  EXPECT_LE(text::length(cut), 500u);
  EXPECT_TRUE(text::is_valid_utf8(cut));
  EXPECT_EQ(cut.rfind("жжж", 0), 0u);

  EXPECT_EQ(bound_preview_text("short"), "short");
}

TEST(PreviewText, NormalizedComparison) {
  EXPECT_FALSE(is_textually_different("hello world", "Hello   world"));
  EXPECT_FALSE(is_textually_different(" a\tb\n", "A B"));
  EXPECT_TRUE(is_textually_different("hello world", "hello world."));
}

TEST(PreviewText, DraftNeedsSixWordsOrTwentyFourCharacters) {
  const struct {
    std::string partial;
    std::string draft;
  } cases[] = {
      {"", ""},
      {"  \n ", ""},
      {"abcd efgh ijkl mnop qrs", ""},                           // 5 words, 23 characters
      {"abcd efgh ijkl mnop qrst", "abcd efgh ijkl mnop qrst"},  // 24 characters
      {" a b c d e f ", "a b c d e f"},                          // 6 words
      {"go go go go go go", "go go"},                            // sanitised
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quick_insert_draft(c.partial), c.draft) << c.partial;
  }
}

}  // namespace
}  // namespace tovira
