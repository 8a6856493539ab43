/*
 * Checks how timestamp tokens steer decoding, from single logits up to whole recordings. The first
 * group runs TimestampRules on handwritten token histories and looks at which logits survive. The
 * second checks where a window is cut and how far the audio then advances. The long-form tests run
 * a Transcriber on a scripted model, which records the start of each encoded window and the prompt
 * it received, so that cutting, skipping and prompting are seen working together.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "scripted_model.h"
#include "whisper/decoding/logits_processor.h"
#include "whisper/decoding/transcriber.h"
#include "whisper/frontend/log_mel.h"

// The timestamp rules and long-form windows.
namespace tovira::whisper {
namespace {

using namespace testing::vocab;
using testing::FakeTokenizer;
using testing::Row;
using testing::ScriptContext;
using testing::ScriptedModel;

// ------------------------------------------------------------------------------------ timestamps

struct TimestampCase {
  const char* name;
  std::vector<int> generated;
  Row logits;  // every other logit is 0
  std::vector<int> allowed;
  std::vector<int> forbidden;
};

class TimestampRulesTest : public ::testing::TestWithParam<TimestampCase> {};

TEST_P(TimestampRulesTest, AllowsOnlyWellFormedTimestamps) {
  const auto& param = GetParam();
  std::vector<float> logits(SIZE, 0.0F);
  for (const auto& [id, logit] : param.logits)
    logits[id] = logit;
  // Timestamps are 0.02 s apart, so a limit of 50 steps lets the first one go up to 1.0 s. The
  // opening case allows ts(1.0) and forbids ts(1.02) for that reason.
  TimestampRules rules({EOT, NO_TIMESTAMPS, TS_BEGIN, 50});
  // The rules edit the logits in place, and a forbidden token ends up infinite. In the last case 5
  // has only logit 5, less than the 7.3 that the remaining timestamps reach together, so all text
  // is ruled out although each single timestamp is less likely.
  rules.process(logits, param.generated, static_cast<int>(param.generated.size()));
  for (const int id : param.allowed)
    EXPECT_TRUE(std::isfinite(logits[id])) << "allowed " << id;
  for (const int id : param.forbidden)
    EXPECT_TRUE(std::isinf(logits[id])) << "forbidden " << id;
  EXPECT_TRUE(std::isinf(logits[NO_TIMESTAMPS]));
}

// A text token at logit 10 outweighs all timestamps at 0 together (log 1501 = 7.3).
INSTANTIATE_TEST_SUITE_P(
    Decoding, TimestampRulesTest,
    ::testing::Values(
        TimestampCase{"opens_with_a_timestamp_up_to_one_second",
                      {},
                      {{5, 10}},
                      {ts(0), ts(1.0)},
                      {5, EOT, ts(1.02), ts(30)}},
        TimestampCase{"text_after_the_first", {ts(0)}, {{5, 10}}, {5, EOT}, {ts(0), ts(2)}},
        TimestampCase{"a_segment_ends_after_it_starts",
                      {ts(0.5), 5},
                      {{5, 10}},
                      {5, ts(0.52), ts(30)},
                      {ts(0), ts(0.5)}},
        TimestampCase{"after_an_end_the_next_start",
                      {ts(0.5), 5, ts(1)},
                      {{5, 10}},
                      {ts(1), ts(2)},
                      {5, ts(0.98)}},
        TimestampCase{"or_the_end", {ts(0.5), 5, ts(1)}, {{EOT, 10}}, {EOT, ts(1)}, {5}},
        TimestampCase{
            "text_after_a_pair", {ts(0.5), 5, ts(1), ts(1)}, {{5, 10}}, {5}, {ts(1), ts(3)}},
        TimestampCase{"likely_timestamps_forced", {ts(0.5), 5}, {{5, 5}}, {ts(1)}, {5, EOT}}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------------------------ cutting

struct CutCase {
  const char* name;
  std::vector<int> tokens;
  std::vector<int> kept;
  int advance;
};

class CutTest : public ::testing::TestWithParam<CutCase> {};

TEST_P(CutTest, NextWindowStartsAtTheEndOfTheLastCompleteSegment) {
  const auto& param = GetParam();
  // The window has 3000 frames and a timestamp step covers 2 of them, so ts(10) is step 500 and
  // frame 1000.
  const auto cut = Transcriber::cut_at_last_pair(param.tokens, TS_BEGIN, 3000, 2);
  EXPECT_EQ(cut.kept, param.kept);
  EXPECT_EQ(cut.advance, param.advance);
}

// A pair is two timestamps in a row. The tokens are kept up to its first one, which also sets the
// advance: ts(3), ts(4) at the end gives 150 * 2 = 300. Without a final pair, as when text and one
// timestamp close the window, everything is kept and the whole window is passed. ts(40) would be
// frame 4000 and is clipped to 3000.
INSTANTIATE_TEST_SUITE_P(
    Decoding, CutTest,
    ::testing::Values(
        CutCase{"at_the_last_pair",
                {ts(0), 5, ts(5), ts(6), 6, ts(10), ts(10.4), 7},
                {ts(0), 5, ts(5), ts(6), 6, ts(10)},
                1000},
        CutCase{"pair_at_the_end", {ts(0), 5, ts(3), ts(4)}, {ts(0), 5, ts(3)}, 300},
        CutCase{"single_timestamp_ending",
                {ts(0), 5, ts(2), ts(2), 6, ts(9)},
                {ts(0), 5, ts(2), ts(2), 6, ts(9)},
                3000},
        CutCase{"no_pair", {ts(0), 5, 6}, {ts(0), 5, 6}, 3000},
        CutCase{"clipped_to_the_window", {ts(0), 5, ts(40), ts(41), 6}, {ts(0), 5, ts(40)}, 3000}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------------------------ long form

struct LongFormRig {
  ScriptedModel model;
  FakeTokenizer tokenizer;
  GenerationConfig config = testing::multilingual_config();
  // Members are initialized in the order of their declaration, so tokens has to stay below config
  // and tokenizer, which it reads.
  SpecialTokens tokens = resolve_special_tokens(config, tokenizer);
  DecodingOptions options;
  std::vector<float> mel;

  // Each mel value is its frame's index, so that a window shows where it starts.
  TranscriptionResult transcribe(int frames) {
    // Kept in a member because run gets the values by view in the tests' hands, and the array has
    // to last for the whole call.
    mel = testing::frame_index_mel(frames);
    Transcriber transcriber(model, tokens, config, tokenizer, options, seeded_uniform_source(1),
                            nullptr);
    return transcriber.run({mel, frames, frames}, {"en", {}});
  }
};

// Per window, the tokens chosen in order (each at logit 20), then <|endoftext|>.
std::function<Row(const ScriptContext&)> windows(std::vector<std::vector<int>> scripts,
                                                 float logit = 20) {
  return [scripts = std::move(scripts), logit](const ScriptContext& context) {
    // A window beyond the script makes at() throw, so a transcriber that decodes too many windows
    // fails the test instead of going on.
    const auto& script = scripts.at(static_cast<std::size_t>(context.window));
    const auto at = context.generated.size();
    return at < script.size() ? Row{{script[at], logit}} : Row{{EOT, 20}};
  };
}

TEST(Decoding, LongFormWindowsStartAtTheLastCompleteSegment) {
  LongFormRig rig;
  rig.model.step = windows(
      {{ts(0), 5, ts(5), ts(6), 6, ts(10), ts(10.4), 7}, {ts(0), 8, ts(20)}, {ts(0), 9, ts(4)}});
  const auto result = rig.transcribe(4500);  // 45 s

  // The first window is cut at ts(10) and advances 1000 frames. The second has no pair and
  // advances the full 3000, so the last one starts at 4000 with 500 frames left.
  EXPECT_EQ(rig.model.encoded_first_values, (std::vector<float>{0, 1000, 4000}));
  // The result holds text only: the timestamps are gone, and so is the 7 after the last cut, whose
  // audio is decoded again in the next window.
  EXPECT_EQ(result.tokens, (std::vector<int>{5, 6, 8, 9}));
  EXPECT_FALSE(result.no_speech);
  const std::vector<int> first = {ts(0), 5, ts(5), ts(6), 6, ts(10)};
  const std::vector<int> second = {ts(0), 8, ts(20)};
  // Each later prompt starts with PREV, followed by the kept tokens of all windows so far with
  // their timestamps, and ends in the usual start sequence.
  std::vector<std::vector<int>> expected = {{SOT, EN, TRANSCRIBE}, {PREV}, {PREV}};
  expected[1].insert(expected[1].end(), first.begin(), first.end());
  expected[2].insert(expected[2].end(), first.begin(), first.end());
  expected[2].insert(expected[2].end(), second.begin(), second.end());
  for (std::size_t i = 1; i < 3; ++i) {
    expected[i].insert(expected[i].end(), {SOT, EN, TRANSCRIBE});
  }
  EXPECT_EQ(rig.model.prefixes, expected);
}

TEST(Decoding, LongFormSkipsASilentWindowWhole) {
  LongFormRig rig;
  // In window 1 the no-speech token outweighs the language by 20 to 10, so nearly all the
  // probability goes to silence.
  rig.model.at_sot = [](int window) { return Row{{EN, 10}, {NO_SPEECH, window == 1 ? 20.0F : 0}}; };
  const auto normal = windows(
      {{ts(0), 5, ts(5), ts(6), 6, ts(10), ts(10.4), 7}, {ts(0), 8, ts(20)}, {ts(0), 9, ts(4)}});
  // At logit 2 a scripted token is still the most likely one but gets little probability among the
  // many others at 0. The window thus looks silent and also has an unsure text.
  const auto unsure = windows({{}, {ts(0), 8, 8, 8, ts(20)}, {}}, 2);
  rig.model.step = [&](const ScriptContext& context) {
    return context.window == 1 ? unsure(context) : normal(context);
  };
  const auto result = rig.transcribe(4500);
  // The silent window moves on by its full 3000 frames, from 1000 to 4000, and its 8 does not
  // reach the result.
  EXPECT_EQ(rig.model.encoded_first_values, (std::vector<float>{0, 1000, 4000}));
  EXPECT_EQ(result.tokens, (std::vector<int>{5, 6, 9}));
  EXPECT_FALSE(result.no_speech);
}

TEST(Decoding, TextSampledAboveHalfATemperatureDoesNotPromptTheNextWindow) {
  LongFormRig rig;
  // Dividing by 0.8 raises the scripted logit from 20 to 25 against 0 for the others, so a random
  // draw practically always picks it.
  rig.options.temperatures = {0.8F};  // confident logits: the draws take the scripted tokens
  rig.model.step = windows(
      {{ts(0), 5, ts(5), ts(6), 6, ts(10), ts(10.4), 7}, {ts(0), 8, ts(20)}, {ts(0), 9, ts(4)}});
  const auto result = rig.transcribe(4500);
  EXPECT_EQ(result.tokens, (std::vector<int>{5, 6, 8, 9}));
  ASSERT_EQ(rig.model.prefixes.size(), 3U);
  // The text is still in the result, but the prompt has neither PREV nor earlier tokens.
  EXPECT_EQ(rig.model.prefixes[1], (std::vector<int>{SOT, EN, TRANSCRIBE}));
  EXPECT_EQ(rig.model.prefixes[2], (std::vector<int>{SOT, EN, TRANSCRIBE}));
}

TEST(Decoding, ShortRecordingIsOneWindowWithoutTimestamps) {
  LongFormRig rig;
  rig.model.step = windows({{5, 6}});
  // 3000 frames fill exactly one window, so no timestamps are needed to find the start of a next
  // one.
  const auto result = rig.transcribe(3000);
  EXPECT_EQ(result.windows, 1);
  EXPECT_EQ(result.tokens, (std::vector<int>{5, 6}));
  EXPECT_EQ(rig.model.prefixes.at(0).back(), NO_TIMESTAMPS);
}

// ------------------------------------------------------------------------------------ config

TEST(Decoding, SpecialTokensComeFromTheConfigAndTheVocabulary) {
  FakeTokenizer tokenizer;
  auto config = testing::multilingual_config();
  const auto tokens = resolve_special_tokens(config, tokenizer);
  EXPECT_EQ(tokens.no_speech, NO_SPEECH);  // <|nocaptions|> where there is no <|nospeech|>
  EXPECT_EQ(tokens.timestamp_begin, TS_BEGIN);
  EXPECT_EQ(tokens.languages.at("de"), DE);

  config.eos_token_id = 50;  // a config from another checkpoint
  // An end token that disagrees with the vocabulary is refused while the ids are resolved, before
  // any decoding.
  EXPECT_THROW(resolve_special_tokens(config, tokenizer), ModelError);
}

}  // namespace
}  // namespace tovira::whisper
