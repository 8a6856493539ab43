// Live typing's rules: which preview words get typed, and what the release pastes after them.
#include <gtest/gtest.h>

#include <string>

#include "app/live_typing_text.h"
#include "common/text.h"

namespace tovira {
namespace {

live_typing::Words words(const std::string& text) {
  return text::split_words(text);
}

TEST(LiveTypingText, WordsBecomeStableWhenTwoPreviewsAgree) {
  struct Case {
    const char* why;
    const char* typed;
    const char* previous;
    const char* current;
    const char* to_type;
  };
  const Case cases[] = {
      {"first preview: nothing agreed yet", "", "", "hello there", ""},
      {"the agreed start, not the last word heard", "", "hello there", "hello there my",
       "hello there"},
      {"a changed word ends what is stable", "", "I want two go", "I want to go", "I want"},
      {"only what comes after the typed words", "I want", "I want to go", "I want to go home",
       "to go"},
      {"case and edge punctuation do not part words", "Hello", "hello, world again",
       "Hello world. Again now", "world. Again"},
      {"nothing new agreed", "I want to", "I want to", "I want to be", ""},
      {"a preview that shrank types nothing", "one two", "one two three", "one", ""},
      {"typed words no longer the previews' start", "the cat", "a cat sat on", "a cat sat on the",
       ""},
      {"previews whose start was cut off", "one two three", "three four five six",
       "three four five six seven", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(live_typing::joined(
                  live_typing::newly_stable(words(c.typed), words(c.previous), words(c.current))),
              c.to_type)
        << c.why;
  }
}

TEST(LiveTypingText, ReleasePastesOnlyWhatTheTypedWordsLack) {
  struct Case {
    const char* why;
    const char* typed;
    const char* final_text;
    const char* rest;
    bool agrees;
    std::size_t agreeing;
  };
  const Case cases[] = {
      {"nothing typed: the whole transcript", "", "Hello world.", "Hello world.", true, 0},
      {"the final goes on from the typed words", "Hello world", "Hello world, how are you?",
       "how are you?", true, 2},
      {"refined case and punctuation still agree", "hello world", "Hello, world.", "", true, 2},
      {"a disagreeing word: the final from there, none of it missing", "I want two go",
       "I want to go home.", "to go home.", false, 2},
      {"nothing agrees: the whole final after the typed words", "hello", "Goodbye.", "Goodbye.",
       false, 0},
      {"the final is shorter than what was typed", "one two three", "one two", "", false, 2},
  };
  for (const Case& c : cases) {
    const live_typing::Remainder left = live_typing::remainder(words(c.typed), words(c.final_text));
    EXPECT_EQ(live_typing::joined(left.rest), c.rest) << c.why;
    EXPECT_EQ(left.typed_agrees, c.agrees) << c.why;
    EXPECT_EQ(left.agreeing, c.agreeing) << c.why;
  }
}

}  // namespace
}  // namespace tovira
