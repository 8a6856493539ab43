/*
 * Runs the window decoder and the transcriber on a model with scripted logits, so the tokens,
 * scores and prefixes they should give can be worked out by hand. A test sets a DecodingRig's
 * options and model hooks first, then calls decode_window() for one window with the language
 * given, or transcribe() for the whole path with language choice. Both build their decoder from
 * the rig's current state. The result is then checked, often along with what the model recorded:
 * its prefixes and number of decode calls.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "scripted_model.h"
#include "whisper/decoding/transcriber.h"
#include "whisper/decoding/window_decoder.h"
#include "whisper/frontend/log_mel.h"

namespace tovira::whisper {
namespace {

using namespace testing::vocab;
using testing::FakeTokenizer;
using testing::play;
using testing::Row;
using testing::ScriptContext;
using testing::ScriptedModel;

// The pieces a decoder runs on, with scripted uniform numbers for sampling.
struct DecodingRig {
  ScriptedModel model;
  FakeTokenizer tokenizer;
  GenerationConfig config = testing::multilingual_config();
  // Initialised from config and tokenizer, so it must stay declared after them. A test that swaps
  // config later leaves these ids stale until transcribe() resolves them again.
  SpecialTokens tokens = resolve_special_tokens(config, tokenizer);
  DecodingOptions options;
  double uniform = 0.5;
  int uniform_draws = 0;
  std::atomic<bool> cancel{false};

  // The returned function points to this rig and reads `uniform` at each draw, so the rig must
  // outlive the decoder using it.
  UniformSource uniform_source() {
    return [this] {
      ++uniform_draws;
      return uniform;
    };
  }
  WindowResult decode_window(std::vector<int> prompt = {}, bool timestamps = false) {
    const WindowDecoder decoder(model, tokens, config, tokenizer, options, uniform_source(),
                                &cancel);
    WindowRequest request;
    request.prompt = prompt;
    request.language_token = tokens.languages.empty() ? std::nullopt : std::optional<int>(EN);
    request.timestamps = timestamps;
    return decoder.decode(request);
  }
  // A recording of `content` frames; each mel value is its frame's index.
  TranscriptionResult transcribe(std::string language, int content, std::vector<int> prompt = {}) {
    tokens = resolve_special_tokens(config, tokenizer);
    const int frames = std::max(content, N_FRAMES_PER_CHUNK);
    mel = testing::frame_index_mel(frames);
    Transcriber transcriber(model, tokens, config, tokenizer, options, uniform_source(), &cancel);
    return transcriber.run({mel, frames, content}, {std::move(language), std::move(prompt)});
  }
  std::vector<float> mel;
};

std::vector<int> prefix_without_prompt() {
  return {SOT, EN, TRANSCRIBE, NO_TIMESTAMPS};
}

// ------------------------------------------------------------------------------------ greedy steps

struct GreedyCase {
  const char* name;
  // One row of token and logit pairs per step. Once the rows run out the script has to end the
  // text: best_token has two rows, yet expects 5, 6 and then the end.
  std::vector<Row> steps;
  std::vector<int> expected;
};

class GreedySteps : public ::testing::TestWithParam<GreedyCase> {};

TEST_P(GreedySteps, ChoosesTheBestTokenTheRulesAllow) {
  DecodingRig rig;
  rig.model.step = play(GetParam().steps);
  const auto result = rig.decode_window();
  EXPECT_EQ(result.sequence.tokens, GetParam().expected);
  EXPECT_TRUE(result.sequence.reached_eot);
  EXPECT_EQ(result.sequence.temperature, 0.0F);
}

// In blank_not_first, BLANK at 30 beats 5 at 20 but is barred from the first step, so 5 is taken;
// at the second step the bar is gone and BLANK beats 6. end_not_first is alike, but the end is
// left out of the tokens, giving just 5.
INSTANTIATE_TEST_SUITE_P(
    Decoding, GreedySteps,
    ::testing::Values(
        GreedyCase{"best_token", {{{5, 20}, {6, 19}}, {{6, 20}}}, {5, 6}},
        GreedyCase{"suppressed_token_never_chosen",
                   {{{BANNED, 30}, {5, 20}}, {{BANNED, 30}, {SOT, 29}, {6, 20}}},
                   {5, 6}},
        GreedyCase{"blank_not_first", {{{BLANK, 30}, {5, 20}}, {{BLANK, 30}, {6, 20}}}, {5, BLANK}},
        GreedyCase{"end_not_first", {{{EOT, 30}, {5, 20}}, {{EOT, 30}, {6, 20}}}, {5}},
        GreedyCase{"stops_at_end", {{{5, 20}}, {{EOT, 20}}, {{6, 20}}}, {5}},
        GreedyCase{"tie_goes_to_lower_id", {{{9, 20}, {8, 20}}}, {8}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Decoding, NothingIsFedAfterTheEnd) {
  DecodingRig rig;
  rig.model.step = play({{{5, 20}}, {{EOT, 20}}, {{6, 20}}});
  rig.decode_window();
  EXPECT_EQ(rig.model.decode_calls, 2);  // the prefix, then 5
}

TEST(Decoding, StopsAtTheMaximumLengthCountingThePrefix) {
  for (const std::size_t prompt_length : {0U, 10U}) {
    DecodingRig rig;
    rig.model.step = [](const ScriptContext&) { return Row{{5, 20}}; };
    const auto result = rig.decode_window(std::vector<int>(prompt_length, 4));
    // A prompt brings a marker of its own, so 10 prompt tokens give a prefix of 4 + 1 + 10 = 15
    // and leave 448 - 15 = 433 to generate; without a prompt 444 are left.
    const auto prefix = prompt_length == 0 ? 4 : 4 + 1 + prompt_length;
    EXPECT_FALSE(result.sequence.reached_eot);
    EXPECT_EQ(result.sequence.tokens.size(), 448 - prefix) << prompt_length;
  }
}

TEST(Decoding, AverageLogProbabilityCountsTheEnd) {
  DecodingRig rig;
  // A single temperature, since the unsure end pulls the average down and could otherwise bring on
  // a retry with other scores.
  rig.options.temperatures = {0.0F};
  rig.model.step = play({{{5, 20}}, {{EOT, 1}}});
  const auto result = rig.decode_window();
  // Over the processed logits: 5 at 20 beside the zeros of all but the 6 suppressed tokens and
  // the 2 suppressed at the first step, then <|endoftext|> at 1 beside all but the 6.
  const double five = 20.0 - std::log(std::exp(20.0) + (SIZE - 1 - 8));
  // A token left at logit 0 adds exp(0) = 1 to the softmax sum, so counting the unsuppressed ones
  // is enough; suppressed tokens add nothing.
  const double end = 1.0 - std::log(std::exp(1.0) + (SIZE - 1 - 6));
  EXPECT_NEAR(result.sequence.sum_logprob, end + five, 1e-4);
  EXPECT_NEAR(result.sequence.avg_logprob, (end + five) / 2, 1e-4);
}

// ------------------------------------------------------------------------------------ the prefix

TEST(Decoding, PromptGoesBeforeTheStartAndKeepsItsLastTokens) {
  struct Case {
    std::size_t prompt_length;
    std::size_t kept;
  };
  // Of 300 prompt tokens the last 223 stay, starting at prompt[77]. With the marker before them
  // they fill 224 places, half of the 448.
  for (const auto [length, kept] : {Case{3, 3}, Case{223, 223}, Case{300, 223}}) {
    DecodingRig rig;
    std::vector<int> prompt(length);
    for (std::size_t i = 0; i < length; ++i)
      prompt[i] = static_cast<int>(i % 90);
    rig.decode_window(prompt);
    std::vector<int> expected = {PREV};
    expected.insert(expected.end(), prompt.end() - static_cast<long>(kept), prompt.end());
    for (const int id : prefix_without_prompt())
      expected.push_back(id);
    ASSERT_EQ(rig.model.prefixes.size(), 1U);
    EXPECT_EQ(rig.model.prefixes[0], expected) << length;
  }
}

TEST(Decoding, EnglishOnlyPrefixHasNeitherLanguageNorTask) {
  DecodingRig rig;
  rig.config = testing::english_only_config();
  const auto result = rig.transcribe("de", 1000);
  EXPECT_EQ(result.language, "en");
  ASSERT_EQ(rig.model.prefixes.size(), 1U);  // and no language detection step
  EXPECT_EQ(rig.model.prefixes[0], (std::vector<int>{SOT, NO_TIMESTAMPS}));
}

// ------------------------------------------------------------------------------------ language

TEST(Decoding, DetectsTheLanguageAmongLanguageTokensOnly) {
  for (const std::string asked : {"", "auto"}) {
    DecodingRig rig;
    // Token 9 and NO_SPEECH both outscore the languages, so the best of the whole row would be no
    // language; among the language tokens DE at 12 beats EN at 10.
    rig.model.at_sot = [](int) { return Row{{9, 40}, {NO_SPEECH, 30}, {EN, 10}, {DE, 12}}; };
    const auto result = rig.transcribe(asked, 1000);
    EXPECT_EQ(result.language, "de");
    ASSERT_EQ(rig.model.prefixes.size(), 2U);
    EXPECT_EQ(rig.model.prefixes[0], (std::vector<int>{SOT}));
    EXPECT_EQ(rig.model.prefixes[1], (std::vector<int>{SOT, DE, TRANSCRIBE, NO_TIMESTAMPS}));
  }
}

TEST(Decoding, AskedLanguageIsUsedWithoutDetection) {
  DecodingRig rig;
  const auto result = rig.transcribe("fr", 1000);
  EXPECT_EQ(result.language, "fr");
  ASSERT_EQ(rig.model.prefixes.size(), 1U);
  EXPECT_EQ(rig.model.prefixes[0], (std::vector<int>{SOT, FR, TRANSCRIBE, NO_TIMESTAMPS}));
  // Comes last because it uses the same rig again, and the prefix count above is for one
  // transcription.
  EXPECT_THROW(rig.transcribe("xx", 1000), std::runtime_error);
}

// ------------------------------------------------------------------------------------ no speech

struct NoSpeechCase {
  const char* name;
  float no_speech_logit;  // at <|startoftranscript|>
  float text_logit;       // of each chosen token
  bool dropped;
};

class NoSpeech : public ::testing::TestWithParam<NoSpeechCase> {};

// Both conditions are set through logits. NO_SPEECH at 20 dwarfs EN at 10 and takes nearly all the
// probability; at 0 it is one of many. A text token at 30 is near certain, while at 3 its exp(3),
// about 20, competes with a 1 for each token left at zero.
TEST_P(NoSpeech, TextIsDroppedOnlyWhenSilenceIsLikelyAndTheTextUnsure) {
  DecodingRig rig;
  rig.options.temperatures = {0.0F};  // the fallback has tests of its own
  const auto& param = GetParam();
  rig.model.at_sot = [&](int) { return Row{{EN, 10}, {NO_SPEECH, param.no_speech_logit}}; };
  rig.model.step = play({{{5, param.text_logit}}, {{6, param.text_logit}}, {{EOT, 20}}});
  // Asked with a prompt: no-speech is read at <|startoftranscript|>, not at the prompt's start.
  const auto result = rig.transcribe("en", 1000, {40, 41});
  EXPECT_EQ(result.no_speech, param.dropped);
  const std::vector<int> expected = param.dropped ? std::vector<int>{} : std::vector<int>{5, 6};
  EXPECT_EQ(result.tokens, expected);
}

INSTANTIATE_TEST_SUITE_P(Decoding, NoSpeech,
                         ::testing::Values(NoSpeechCase{"silence", 20, 3, true},
                                           NoSpeechCase{"confident_text_kept", 20, 30, false},
                                           NoSpeechCase{"unsure_text_without_silence_kept", 0, 3,
                                                        false},
                                           NoSpeechCase{"speech", 0, 30, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------------------------ fallback

// 5 first leads into a repetitive or unsure text, 6 first into a good one; at temperature 0.2
// the scripted draw of 0.99 takes 6.
struct FallbackCase {
  const char* name;
  float after_five;  // logit of each token after 5
  int repeats;       // tokens after 5
  float no_speech_logit;
  float expected_temperature;
  int expected_first;
};

class Fallback : public ::testing::TestWithParam<FallbackCase> {};

// At temperature 0 token 5 wins with 10 against 9.5. At 0.2 the logits become 50 and 47.5, so 6
// has a share of 1 / (1 + exp(2.5)), about 0.076. That share lies above 5's, from about 0.924 up,
// and the draw of 0.99 lands in it.
TEST_P(Fallback, RetriesAtAHigherTemperatureWhenTheTextDoesNotHoldUp) {
  DecodingRig rig;
  rig.uniform = 0.99;
  const auto& param = GetParam();
  rig.model.at_sot = [&](int) { return Row{{EN, 10}, {NO_SPEECH, param.no_speech_logit}}; };
  rig.model.step = [&](const ScriptContext& context) {
    const auto& got = context.generated;
    if (got.empty()) return Row{{5, 10}, {6, 9.5F}};
    if (got[0] == 6)
      return got.size() < 3 ? Row{{static_cast<int>(10 + got.size()), 20}} : Row{{EOT, 20}};
    // `got` already holds the first 5, hence <=: with repeats = 2 the text is 5, 5, 5 and then the
    // end.
    if (static_cast<int>(got.size()) <= param.repeats) return Row{{5, param.after_five}};
    return Row{{EOT, 20}};
  };
  const auto result = rig.decode_window();
  EXPECT_EQ(result.sequence.temperature, param.expected_temperature);
  ASSERT_FALSE(result.sequence.tokens.empty());
  EXPECT_EQ(result.sequence.tokens[0], param.expected_first);
  EXPECT_EQ(rig.uniform_draws > 0, param.expected_temperature > 0.0F);
}

INSTANTIATE_TEST_SUITE_P(Decoding, Fallback,
                         ::testing::Values(FallbackCase{"good_text_kept", 20, 2, 0, 0.0F, 5},
                                           FallbackCase{"repetitive", 20, 40, 0, 0.2F, 6},
                                           FallbackCase{"unsure", 4, 3, 0, 0.2F, 6},
                                           FallbackCase{"silence_not_retried", 4, 3, 20, 0.0F, 5}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Decoding, CompressionRatioIsTextBytesOverZlibBytes) {
  EXPECT_EQ(compression_ratio(""), 0.0);
  EXPECT_LT(compression_ratio(" The quick brown fox."), 1.0);
  std::string repeated;
  // 40 times 3 bytes is 120, so the ratio passes 2.4 when zlib needs fewer than 50 bytes.
  for (int i = 0; i < 40; ++i)
    repeated += " w5";
  EXPECT_GT(compression_ratio(repeated), 2.4);
}

// ------------------------------------------------------------------------------------ cancel

TEST(Decoding, CancelFromAnotherThreadStopsBeforeTheNextStep) {
  DecodingRig rig;
  rig.model.step = [](const ScriptContext&) { return Row{{5, 20}}; };  // never ends by itself
  std::promise<void> reached;
  std::promise<void> cancelled;
  auto cancelled_future = cancelled.get_future();
  rig.model.on_decode = [&](int call) {
    // The model is held inside its fifth call until the flag is set, so the cancel arrives during
    // that step and the count of 5 below is exact. Equality matters: fulfilling the promise twice
    // would throw.
    if (call == 5) {
      reached.set_value();
      cancelled_future.wait();
    }
  };
  std::chrono::steady_clock::time_point cancel_time;
  std::thread canceller([&] {
    reached.get_future().wait();
    // Written before `cancelled` is fulfilled, which the held call waits for; that order makes it
    // ready when the test reads it, though the join comes later.
    cancel_time = std::chrono::steady_clock::now();
    rig.cancel = true;
    cancelled.set_value();
  });
  EXPECT_THROW(rig.decode_window(), Cancelled);
  const auto took = std::chrono::steady_clock::now() - cancel_time;
  canceller.join();
  EXPECT_EQ(rig.model.decode_calls, 5);
  EXPECT_LT(took, std::chrono::milliseconds(50));
}

}  // namespace
}  // namespace tovira::whisper
