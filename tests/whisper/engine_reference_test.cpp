// The engine on a real checkpoint against the reference transcriptions (tests/whisper/data/
// reference_whisper-<name>.json: greedy, from transformers): the same token ids per clip. Built
// once per checkpoint: TOVIRA_WHISPER_REFERENCE names the file, TOVIRA_WHISPER_SUITE the tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <future>
#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/text.h"
#include "test_files.h"
#include "wav_reader.h"
#include "whisper/decoding/window_decoder.h"
#include "whisper/engine.h"
#include "whisper/models/whisper_model.h"

namespace tovira::whisper {
namespace {

std::filesystem::path data_dir() {
  return std::filesystem::path(TOVIRA_SOURCE_DIR) / "tests/whisper/data";
}

std::vector<float> clip_samples(const std::string& file) {
  std::ifstream in(data_dir() / file, std::ios::binary);
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                        std::istreambuf_iterator<char>()};
  const auto wav = tovira::testing::parse_wav(bytes);
  std::vector<float> samples(wav.samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<float>(wav.samples[i]) / 32768.0F;
  return samples;
}

// Under the engine's floor for speech (the silence clip's zeros).
bool digitally_silent(const std::vector<float>& samples) {
  return std::all_of(samples.begin(), samples.end(),
                     [](float x) { return std::fabs(x) < SILENCE_PEAK; });
}

// As the reference generated them: greedy only, nothing dropped as silence.
DecodingOptions greedy_only() {
  DecodingOptions options;
  options.temperatures = {0.0F};
  options.thresholds.no_speech = 2.0;
  return options;
}

// The engines and the reference, loaded once for all the tests.
struct Shared {
  std::filesystem::path dir;
  nlohmann::json reference;
  int eot = 0;
  LoadResult greedy;    // as the reference decodes
  LoadResult defaults;  // as the program decodes
};

std::unique_ptr<Shared>& shared() {
  static std::unique_ptr<Shared> instance;
  return instance;
}

class TOVIRA_WHISPER_SUITE : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const auto dir = testing::test_model_dir();
    if (!dir) return;
    auto loaded = std::make_unique<Shared>();
    loaded->dir = *dir;
    std::ifstream in(data_dir() / TOVIRA_WHISPER_REFERENCE);
    loaded->reference = nlohmann::json::parse(in);
    loaded->eot = read_generation_config(*dir / "generation_config.json").eos_token_id;
    loaded->greedy = load_engine(*dir, {}, greedy_only());
    loaded->defaults = WhisperEngine::load(*dir);
    shared() = std::move(loaded);
  }
  static void TearDownTestSuite() { shared().reset(); }
  void SetUp() override {
    if (!shared()) GTEST_SKIP() << "TOVIRA_TEST_MODEL_DIR is not set";
    ASSERT_NE(shared()->greedy.engine, nullptr) << shared()->greedy.error;
    ASSERT_NE(shared()->defaults.engine, nullptr) << shared()->defaults.error;
  }
  // Sanitizer builds run the model many times slower: a few clips there.
  static std::size_t clip_count(std::size_t all) {
    return TOVIRA_WHISPER_FEW_CLIPS ? std::min<std::size_t>(all, 3) : all;
  }
  // Without the ids from <|endoftext|> up (the end, timestamps).
  static std::vector<int> text_ids(const nlohmann::json& ids) {
    std::vector<int> text;
    for (const int id : ids) {
      if (id < shared()->eot) text.push_back(id);
    }
    return text;
  }
  static const nlohmann::json& reference() { return shared()->reference; }
  static WhisperEngine& greedy() { return *shared()->greedy.engine; }
  static WhisperEngine& defaults() { return *shared()->defaults.engine; }
  static const std::filesystem::path& dir() { return shared()->dir; }
};

TEST_F(TOVIRA_WHISPER_SUITE, GreedyTokensAreTheReferences) {
  const auto& clips = reference()["clips"];
  const auto count = clip_count(clips.size());
  std::size_t same = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const auto& clip = clips[i];
    const auto samples = clip_samples(clip["file"]);
    const auto transcript = greedy().transcribe({samples, clip["language"], ""});
    if (digitally_silent(samples)) {
      // The engine does not ask the model about digital silence (the model-level exactness
      // test still compares its tokens there).
      EXPECT_TRUE(transcript.no_speech) << clip["file"];
      EXPECT_TRUE(transcript.tokens.empty()) << clip["file"];
      ++same;
      continue;
    }
    const auto expected = text_ids(clip["generated_ids"]);
    EXPECT_EQ(transcript.tokens, expected) << clip["file"];
    EXPECT_EQ(transcript.text, text::trim(clip["text"].get<std::string>())) << clip["file"];
    same += transcript.tokens == expected ? 1 : 0;
  }
  std::cout << TOVIRA_WHISPER_REFERENCE << ": " << same << " of " << count
            << " clips token-exact\n";
}

TEST_F(TOVIRA_WHISPER_SUITE, DetectedLanguagesAreTheReferences) {
  const auto& cases = reference()["language_detection"];
  for (std::size_t i = 0; i < clip_count(cases.size()); ++i) {
    const auto samples = clip_samples(cases[i]["file"]);
    const auto transcript = greedy().transcribe({samples, "", ""});
    EXPECT_EQ(transcript.language, cases[i]["detected"]) << cases[i]["file"];
  }
}

TEST_F(TOVIRA_WHISPER_SUITE, LongFormTokensAreTheReferences) {
  const auto& clip = reference()["long_form"][0];
  const auto samples = clip_samples(clip["file"]);
  const auto transcript = greedy().transcribe({samples, "en", ""});
  EXPECT_EQ(transcript.tokens, text_ids(clip["sequences"]));
  EXPECT_EQ(transcript.text, text::trim(clip["text"].get<std::string>()));
}

// The timestamp rules on real logits: short clips decoded with timestamps, one window.
TEST_F(TOVIRA_WHISPER_SUITE, TimestampedWindowsAreTheReferences) {
  auto model = WhisperModel::load(dir());
  const auto tokenizer = Tokenizer::load(dir());
  const auto config = read_generation_config(dir() / "generation_config.json");
  const auto tokens = resolve_special_tokens(config, *tokenizer);
  const LogMelFrontEnd frontend(model->dims().num_mel_bins);
  const WindowDecoder decoder(*model, tokens, config, *tokenizer, greedy_only(), {}, nullptr);
  const auto& cases = reference()["timestamps"];
  for (std::size_t i = 0; i < clip_count(cases.size()); ++i) {
    auto samples = clip_samples(cases[i]["file"]);
    samples.resize(N_SAMPLES_PER_CHUNK, 0.0F);
    model->encode(frontend.compute(samples), N_FRAMES_PER_CHUNK);
    const std::string language = cases[i]["generate_options"]["language"];
    WindowRequest request;
    request.language_token = tokens.languages.at(language);
    request.timestamps = true;
    const auto result = decoder.decode(request);
    std::vector<int> got = result.sequence.tokens;
    if (result.sequence.reached_eot) got.push_back(shared()->eot);
    EXPECT_EQ(got, cases[i]["windows"][0]["generated_ids"].get<std::vector<int>>())
        << cases[i]["file"];
  }
}

// With the published thresholds: noise says so and gives no text, and so does digital silence
// (where the reference keeps the model's sure " you"); speech the model is sure of is what greedy
// decoding gave.
TEST_F(TOVIRA_WHISPER_SUITE, DefaultsDropNoiseAndKeepSpeech) {
  const auto& clips = reference()["clips"];
  for (std::size_t i = 0; i < clip_count(clips.size()); ++i) {
    const auto& clip = clips[i];
    const auto samples = clip_samples(clip["file"]);
    const auto transcript = defaults().transcribe({samples, clip["language"], ""});
    const double avg = clip["avg_logprob"];
    const bool silent =
        (clip["no_speech_prob"].get<double>() > 0.6 && avg < -1.0) || digitally_silent(samples);
    EXPECT_EQ(transcript.no_speech, silent) << clip["file"];
    if (silent) {
      EXPECT_EQ(transcript.text, "") << clip["file"];
    } else if (avg >= -1.0) {
      EXPECT_EQ(transcript.text, text::trim(clip["text"].get<std::string>())) << clip["file"];
    }
  }
}

TEST_F(TOVIRA_WHISPER_SUITE, CancelFromAnotherThreadEndsTheTranscription) {
  const auto samples = clip_samples(reference()["long_form"][0]["file"]);
  auto& engine = defaults();
  auto running = std::async(std::launch::async, [&] {
    try {
      engine.transcribe({samples, "en", ""});
    } catch (const Cancelled&) {
      return std::chrono::steady_clock::now();
    }
    return std::chrono::steady_clock::time_point{};
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto cancelled = std::chrono::steady_clock::now();
  engine.cancel();
  const auto ended = running.get();
  ASSERT_NE(ended, std::chrono::steady_clock::time_point{}) << "finished before the cancel";
  const auto took = std::chrono::duration<double, std::milli>(ended - cancelled).count();
  // The figure to read is printed; the bound only tells a cancel that waited for the next window
  // from one honoured at the next layer (the scripted tests hold the 50 ms to account).
  std::cout << "cancel honoured after " << took << " ms\n";
  EXPECT_LT(took, 500.0);
}

}  // namespace
}  // namespace tovira::whisper
