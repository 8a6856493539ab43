// The pure steps of the refinement client: the request body, reading the reply, and the guard
// against replies that answer the transcript instead of editing it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/log.h"
#include "prompt_as_designed.h"
#include "refine/refine.h"

namespace tovira {
namespace {

// Repeats a whole string, not a char, so that letters of several bytes can be repeated too.
std::string repeat(const std::string& piece, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i)
    text += piece;
  return text;
}

TEST(LooksLikeAnswer, LengthNeedsBothBounds) {
  const struct {
    std::size_t raw, reply;
    bool expected;
  } cases[] = {
      {5, 45, false},                       // 40 longer is not more than 40
      {5, 46, true},    {100, 160, false},  // 1.6 times is not more than 1.6 times
      {100, 161, true}, {66, 106, false},   // past 1.6 times but only 40 longer
      {66, 107, true},  {200, 319, false}, {200, 321, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_looks_like_answer(repeat("a", c.raw), repeat("b", c.reply)), c.expected)
        << c.raw << " -> " << c.reply;
  }
  // Characters, not bytes: two-byte letters must not double the lengths.
  EXPECT_FALSE(_looks_like_answer(repeat("ą", 5), repeat("ż", 45)));
  // Counted in bytes, the pair above would be 10 and 90, past both bounds; in characters it is 5
  // and 45, just within them.
  EXPECT_TRUE(_looks_like_answer(repeat("ą", 5), repeat("ż", 46)));
  // Both texts are trimmed before they are measured.
  EXPECT_FALSE(_looks_like_answer("  " + repeat("a", 5) + "\n\n", repeat("b", 45) + "   \n  "));
}

// The openings are matched as plain prefixes of the trimmed reply, so "Surely" counts as "Sure",
// while "Unsure." and "The answer:" do not, having the word further in. The replies are short, so
// the length rule cannot decide any case.
TEST(LooksLikeAnswer, OpeningWordsInAnyLetterCase) {
  const std::string raw = "please write what I say";
  for (const char* reply :
       {"Sure, here it is.", "SURE", "Surely you jest.", "Of course.", "certainly not",
        "Here is the text.", "Here's the text.", "I can't do that.", "I will.", "Let me see.",
        "Absolutely.", "ASSISTANT: hello", "Answer: four", "Response: ok", "  sure thing  "}) {
    EXPECT_TRUE(_looks_like_answer(raw, reply)) << reply;
  }
  for (const char* reply : {"Unsure.", "The answer: four", "Hello there.", "Please write."}) {
    EXPECT_FALSE(_looks_like_answer(raw, reply)) << reply;
  }
}

// A mark needs a line feed right before it and a space after it: "x\n-milk" lacks the space and "-
// milk first" the line feed. Of the numbers, "1." counts and "2." does not, so a list is
// recognised by its first item.
TEST(LooksLikeAnswer, ListAndHeadingMarksAfterALineFeed) {
  const std::string raw = "buy milk eggs and bread today";
  for (const char* reply : {"Shopping:\n- milk", "Steps\n1. buy", "Title\n## Milk"}) {
    EXPECT_TRUE(_looks_like_answer(raw, reply)) << reply;
  }
  for (const char* reply : {"Buy milk, eggs and bread today.", "Steps\n2. buy", "a - b", "x\n-milk",
                            "- milk first", "x\n #"}) {
    EXPECT_FALSE(_looks_like_answer(raw, reply)) << reply;
  }
}

// The first reply has a telltale opening and is 45 characters longer than nothing, yet without a
// transcript there is nothing to judge it against.
TEST(LooksLikeAnswer, EmptyTextsAreNeverAnswers) {
  EXPECT_FALSE(_looks_like_answer("", "Sure, here is a long answer to your question."));
  EXPECT_FALSE(_looks_like_answer(" \n ", "Sure"));
  EXPECT_FALSE(_looks_like_answer("some words", "   "));
}

TEST(GuardRefinedText, ReturnsTheReplyOrTheRawTranscript) {
  const std::string guard_line =
      "[Refine] Guardrail triggered: model answered instead of editing. Using raw transcript.";
  const struct {
    std::string raw, candidate, expected;
    bool logs;
  } cases[] = {
      {"  hello wrld \n", "  Hello world.\n", "Hello world.", false},
      {"  hello wrld \n", " \n\u00a0", "hello wrld", false},
      {"what is two plus two", "Sure! Two plus two is 4.", "what is two plus two", true},
      {"list", "Items:\n- one\n- two", "list", true},
      {"i will call you later", "I will call you later.", "i will call you later", true},
  };
  for (const auto& c : cases) {
    std::vector<std::string> lines;
    set_log_sink([&](std::string_view line) { lines.emplace_back(line); });
    EXPECT_EQ(_guard_refined_text(c.raw, c.candidate), c.expected) << c.candidate;
    // The sink refers to this round's lines, so it is removed before they go out of scope.
    set_log_sink({});
    EXPECT_EQ(lines, c.logs ? std::vector<std::string>{guard_line} : std::vector<std::string>{})
        << c.candidate;
  }
}

TEST(ExtractChoiceText, FindsTheReplyOrNone) {
  // An empty string and no value differ: null or empty content is a reply without text, while no
  // value means that the body has no reply where one is expected. Only the first choice is read,
  // its message content goes before its "text", and content that is a number is returned as its
  // JSON text.
  const struct {
    const char* body;
    std::optional<std::string> expected;
  } cases[] = {
      {R"({"choices":[{"message":{"role":"assistant","content":"  Hi there. \n"}}]})", "Hi there."},
      {R"({"choices":[{"message":{"content":null}}]})", ""},
      {R"({"choices":[{"message":{"content":""}}]})", ""},
      {R"({"choices":[{"message":{"content":"first"}},{"message":{"content":"second"}}]})",
       "first"},
      {R"({"choices":[{"message":{"content":"content wins"},"text":"text"}]})", "content wins"},
      {R"({"choices":[{"message":{"role":"assistant"},"text":" from text "}]})", "from text"},
      {R"({"choices":[{"text":null}]})", ""},
      {R"({"choices":[{"message":"not an object","text":"t"}]})", "t"},
      {R"({"choices":[{"message":{"content":42}}]})", "42"},
      {R"({"choices":[{"index":0}]})", std::nullopt},
      {R"({"choices":[]})", std::nullopt},
      {R"({"id":"x"})", std::nullopt},
      {R"({"choices":{"0":{}}})", std::nullopt},
      {R"({"choices":["text"]})", std::nullopt},
      {R"([{"choices":[]}])", std::nullopt},
      {R"("text")", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_extract_choice_text(nlohmann::ordered_json::parse(c.body)), c.expected) << c.body;
  }
}

TEST(MakePayload, MembersInOrderWithTheSystemPromptAndTheFramedTranscript) {
  const auto payload = _make_payload("refine-model", "  hello world \n", 0.0);
  // The ordered JSON type keeps members as they were inserted, which is what lets their order be
  // checked at all.
  std::vector<std::string> keys;
  for (const auto& item : payload.items())
    keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "messages", "max_tokens", "temperature"}));

  const std::string prompt = payload["messages"][0]["content"];
  // The prompt is checked against the data file first, so it can then be reused in the expected
  // body below, where only the rest is still in question.
  EXPECT_EQ(prompt, testing::prompt_as_designed());
  EXPECT_EQ(payload.dump(),
            nlohmann::ordered_json::parse(
                R"({"model":"refine-model","messages":[{"role":"system","content":)" +
                nlohmann::ordered_json(prompt).dump() +
                R"(},{"role":"user","content":"TRANSCRIPT:\n<<<\nhello world\n>>>"}],)"
                R"("max_tokens":2048,"temperature":0.0})")
                .dump());
  // Compared as text, because as numbers 1 and 1.0 would be equal: the temperature has to stay a
  // floating-point value in the request.
  EXPECT_EQ(_make_payload("m", "x", 1.0)["temperature"].dump(), "1.0");
}

// The user's spellings and a mode's style follow the transcript; the system prompt stays as it is.
TEST(MakePayload, ANoteFollowsTheTranscriptAndLeavesTheSystemPromptAlone) {
  const auto payload =
      _make_payload("m", "hello tovira", 0.0, "Preferred spellings: Tovira\nStyle: Be brief.");
  EXPECT_EQ(payload["messages"][0]["content"], testing::prompt_as_designed());
  EXPECT_EQ(payload["messages"][1]["content"],
            "TRANSCRIPT:\n<<<\nhello tovira\n>>>\n\nPreferred spellings: Tovira\nStyle: Be brief.");
  EXPECT_EQ(_make_payload("m", "hello", 0.0, " \n ")["messages"][1]["content"],
            "TRANSCRIPT:\n<<<\nhello\n>>>");
}

}  // namespace
}  // namespace tovira
