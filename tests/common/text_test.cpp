#include "common/text.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>

#include "common/process.h"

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
  for (const auto& c : cases)
    EXPECT_EQ(trim(c.input), c.expected) << c.input;
}

TEST(Text, LengthsAndCutsCountCodePoints) {
  // Six code points in ten bytes: the four accented letters take two bytes each.
  EXPECT_EQ(length("zażółć"), 6U);
  EXPECT_EQ(length("🎤x"), 2U);
  EXPECT_EQ(prefix("zażółć gęślą", 4), "zażó");
  EXPECT_EQ(suffix("zażółć", 2), "łć");
  EXPECT_EQ(prefix("ab", 10), "ab");
}

// A reason in a notification ends at a word with an ellipsis, never inside a word.
TEST(Text, ShortenedTextEndsAtAWordWithAnEllipsis) {
  const std::string fifty(50, 'f');
  const struct {
    std::string input;
    std::size_t count;
    std::string expected;
  } cases[] = {
      {"Timeout was reached: the response took longer than 1 seconds", 50,
       "Timeout was reached: the response took longer\u2026"},
      {"Protocol \"gopher\" not supported or disabled in libcurl", 50,
       "Protocol \"gopher\" not supported or disabled in\u2026"},
      {fifty, 50, fifty},
      {"short", 50, "short"},
      {"Us\u0142uga chwilowo niedost\u0119pna \u2014 spr\u00F3buj ponownie", 28,
       "Us\u0142uga chwilowo niedost\u0119pna\u2026"},
      // The limit falls on a space: everything before it stays.
      {std::string(10, 'x') + " " + std::string(38, 'y') + " tail", 50,
       std::string(10, 'x') + " " + std::string(38, 'y') + "\u2026"},
      // One long word, or a boundary that would lose more than half: cut inside the word.
      {std::string(60, 'a'), 50, std::string(49, 'a') + "\u2026"},
      {"ab " + std::string(60, 'c'), 50, "ab " + std::string(46, 'c') + "\u2026"},
      {"Failed to connect to the server", 100, "Failed to connect to the server"},
      {"Failed to connect to the server", 16, "Failed to\u2026"},
      // The colon or comma before the cut goes with it.
      {"Timeout was reached: no data", 21, "Timeout was reached\u2026"},
      {"Protocol: gopher not supported", 12, "Protocol\u2026"},
      {"za\u017C\u00F3\u0142\u0107 g\u0119\u015Bl\u0105 ja\u017A\u0144", 14,
       "za\u017C\u00F3\u0142\u0107 g\u0119\u015Bl\u0105\u2026"},
  };
  for (const auto& c : cases) {
    const std::string cut = shortened(c.input, c.count);
    EXPECT_EQ(cut, c.expected) << c.input;
    EXPECT_LE(length(cut), c.count) << c.input;
  }
}

TEST(Text, WordsSplitAtRunsOfWhiteSpace) {
  EXPECT_EQ(split_words("  one\ttwo\n\nthree\u00a0four "),
            (std::vector<std::string>{"one", "two", "three", "four"}));
  EXPECT_EQ(count_words(""), 0U);
  EXPECT_EQ(count_words(" \n "), 0U);
}

TEST(Text, LettersAndDigitsOfEveryScriptAreAlphanumeric) {
  for (const char32_t c : {U'a', U'Z', U'7', U'ż', U'Ж', U'字', U'٣', U'ß'})
    EXPECT_TRUE(is_alnum(c));
  for (const char32_t c : {U' ', U'.', U',', U'-', U'_', U'!', U'\u00a0'})
    EXPECT_FALSE(is_alnum(c));
  EXPECT_EQ(to_lower("ŻÓŁW Abc"), "żółw abc");
}

// What reaches another application: what a terminal or a text field would act on is dropped,
// and in a terminal a line break (which would run the line) becomes a space.
TEST(Text, TextForPastingLosesItsControls) {
  using namespace std::string_literals;
  // A carriage return is dropped in both forms, so "two\rthree" joins up, while a line feed stays
  // in a field and turns into a space in a terminal. Bidirectional embeddings, overrides and
  // isolates go, but the plain mark U+200F stays.
  const struct {
    std::string input, field, terminal;
  } cases[] = {
      {"echo one\necho two", "echo one\necho two", "echo one echo two"},
      {"one\r\ntwo\rthree", "one\ntwothree", "one twothree"},
      {"cut\0here"s, "cuthere", "cuthere"},
      {"\x1b[31mred\x1b[0m \x07"
       "bell\x7f",
       "[31mred[0m bell", "[31mred[0m bell"},
      {"a\tb", "a\tb", "a\tb"},
      {"csi\u009b2J next\u0085line", "csi2J nextline", "csi2J nextline"},
      {"abc\u202etxt.exe \u2066x\u2069 \u202a\u202b\u202c\u202d", "abctxt.exe x ", "abctxt.exe x "},
      {"para\u2029graph\u2028line", "para\u2029graph\u2028line", "para graph line"},
      {"zażółć \u200f\u00a0🎤", "zażółć \u200f\u00a0🎤", "zażółć \u200f\u00a0🎤"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(for_pasting(c.input, false), c.field) << escape_controls(c.input);
    EXPECT_EQ(for_pasting(c.input, true), c.terminal) << escape_controls(c.input);
  }
}

TEST(Text, EscapedControlsShowInOneLine) {
  using namespace std::string_literals;
  const struct {
    std::string input, expected;
  } cases[] = {
      {"plain text", "plain text"},
      {"zażółć 🎤", "zażółć 🎤"},
      {"one\ntwo\r\tthree", "one\\ntwo\\r\\tthree"},
      {"nul\0 esc\x1b[2J del\x7f"s, "nul\\x00 esc\\x1b[2J del\\x7f"},
      {"c1\u009b bidi\u202e\u2066", "c1\\u{009b} bidi\\u{202e}\\u{2066}"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(escape_controls(c.input), c.expected);
}

// The text rules once more in a child where no locale can be made (as on a system without any
// UTF-8 locale installed): they must not depend on what the system has installed.
TEST(Text, RulesNeedNoInstalledLocale) {
  // The child's filter selects this test too. The variable stops it from starting a child of its
  // own and has it confirm that the preloaded newlocale() is in force.
  if (std::getenv("TOVIRA_TEXT_WITHOUT_LOCALES") != nullptr) {
    EXPECT_EQ(newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr)),
              static_cast<locale_t>(nullptr))
        << "the child should have no locale";
    return;
  }
  // A sanitizer build would refuse a library preloaded ahead of its runtime.
  const char* asan = std::getenv("ASAN_OPTIONS");
  // The path is resolved here because /proc/self/exe, opened by env, would name env itself.
  // Options already in ASAN_OPTIONS are kept, with the new one joined on after a colon.
  const auto outcome = process::run(
      {"env", std::string("LD_PRELOAD=") + NO_LOCALES_LIBRARY, "TOVIRA_TEXT_WITHOUT_LOCALES=1",
       std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") +
           "verify_asan_link_order=0",
       std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=Text.*"},
      60.0);
  EXPECT_TRUE(outcome.succeeded()) << outcome.exit_status << "\n"
                                   << outcome.standard_output << outcome.standard_error;
}

TEST(Text, InvalidUtf8NeverFails) {
  // Each of the three bad bytes counts as one code point, 2 + 3 = 5, and trim() turns each into
  // U+FFFD. The last is a lead byte with nothing after it.
  const std::string broken = "ok\xff\xfe\xc3";
  EXPECT_FALSE(is_valid_utf8(broken));
  EXPECT_EQ(length(broken), 5U);
  EXPECT_EQ(trim(broken), "ok\uFFFD\uFFFD\uFFFD");
  EXPECT_TRUE(is_valid_utf8("zażółć 🎤"));
}

}  // namespace
}  // namespace tovira::text
