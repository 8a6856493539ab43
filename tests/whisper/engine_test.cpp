// The engine facade: loading a checkpoint folder (and what a damaged one gives), and, on a
// scripted model, what transcribe() hands back and how fast cancel() ends it.
#include "whisper/engine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "scripted_model.h"
#include "test_files.h"

namespace tovira::whisper {
namespace {

using namespace testing::vocab;
using testing::Row;
using testing::ScratchDir;
using testing::ScriptContext;
using testing::ScriptedModel;

// ------------------------------------------------------------------------------------ loading

TEST(WhisperEngineLoad, AFolderWithoutACheckpointIsAnErrorNamingWhatIsMissing) {
  // Failure comes back in the result as a null engine and a message. An absent folder is named
  // itself; an existing but empty one is reported by a file it lacks.
  ScratchDir scratch;
  const auto missing = WhisperEngine::load(scratch.path() / "absent");
  EXPECT_EQ(missing.engine, nullptr);
  EXPECT_NE(missing.error.find("absent"), std::string::npos) << missing.error;

  const auto empty = WhisperEngine::load(scratch.path());
  EXPECT_EQ(empty.engine, nullptr);
  EXPECT_NE(empty.error.find("config.json"), std::string::npos) << empty.error;
}

// Each file a DamageCase names must be listed here: link_checkpoint() applies the change on
// reaching that name, so with an unlisted one the scratch folder would hold the checkpoint
// undamaged.
const char* const CHECKPOINT_FILES[] = {"config.json",
                                        "generation_config.json",
                                        "preprocessor_config.json",
                                        "vocab.json",
                                        "merges.txt",
                                        "added_tokens.json",
                                        "special_tokens_map.json",
                                        "tokenizer_config.json",
                                        "normalizer.json",
                                        "model.safetensors"};

std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The real checkpoint's files linked into `scratch`, `changed` given other content.
void link_checkpoint(const ScratchDir& scratch, const std::filesystem::path& real,
                     const std::string& changed, const std::optional<std::string>& content) {
  for (const char* name : CHECKPOINT_FILES) {
    if (name == changed) {
      if (content) scratch.write(name, *content);
    } else {
      // Links spare copying the weights. The changed file gets no link and is written fresh in the
      // scratch folder, so the real checkpoint stays as it was.
      std::filesystem::create_symlink(real / name, scratch.path() / name);
    }
  }
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  // Without this, a checkpoint lacking `from` would be passed on undamaged and the test would
  // blame the loader.
  if (at == std::string::npos) throw std::runtime_error("no " + from);
  return text.replace(at, from.size(), to);
}

struct DamageCase {
  const char* name;
  std::string file;
  // The file's new content from the real one; nothing: the file is left out.
  std::function<std::optional<std::string>(const std::string&)> damage;
  std::string named;  // what the error must name
};

class DamagedCheckpoint : public ::testing::TestWithParam<DamageCase> {};

TEST_P(DamagedCheckpoint, IsAnErrorNamingTheFileOrTensor) {
  const auto real = testing::test_model_dir();
  if (!real) GTEST_SKIP() << "TOVIRA_TEST_MODEL_DIR is not set";
  const auto& param = GetParam();
  ScratchDir scratch;
  std::string original;
  // The weights are large and stay unread here; a damage function for them gets an empty string
  // and must open the real file itself, as truncated_weights does.
  if (param.file != "model.safetensors") original = read_text(*real / param.file);
  link_checkpoint(scratch, *real, param.file, param.damage(original));
  const auto result = WhisperEngine::load(scratch.path());
  EXPECT_EQ(result.engine, nullptr);
  EXPECT_NE(result.error.find(param.named), std::string::npos) << result.error;
}

// The empty optional makes link_checkpoint() neither write nor link the file.
const auto LEFT_OUT = [](const std::string&) { return std::optional<std::string>(); };

INSTANTIATE_TEST_SUITE_P(
    WhisperEngineLoad, DamagedCheckpoint,
    ::testing::Values(
        DamageCase{"no_config", "config.json", LEFT_OUT, "config.json"},
        DamageCase{"no_generation_config", "generation_config.json", LEFT_OUT,
                   "generation_config.json"},
        DamageCase{"no_preprocessor_config", "preprocessor_config.json", LEFT_OUT,
                   "preprocessor_config.json"},
        DamageCase{"no_vocabulary", "vocab.json", LEFT_OUT, "vocab.json"},
        DamageCase{"no_merges", "merges.txt", LEFT_OUT, "merges.txt"},
        DamageCase{"no_weights", "model.safetensors", LEFT_OUT, "model.safetensors"},
        DamageCase{"truncated_weights", "model.safetensors",
                   [](const std::string&) {
                     const auto real = *testing::test_model_dir() / "model.safetensors";
                     std::ifstream in(real, std::ios::binary);
                     // 1 << 20 bytes, so whatever lies past the first 1 MiB is cut off while the
                     // file still exists and opens.
                     std::string head(1 << 20, '\0');
                     in.read(head.data(), static_cast<std::streamsize>(head.size()));
                     return std::optional<std::string>(head);
                   },
                   "model.safetensors"},
        DamageCase{"config_unlike_the_weights", "config.json",
                   [](const std::string& text) {
                     // Still valid JSON, so the clash shows when the sizes are compared with the
                     // tensors; hence the expected error holds the start of a tensor name, not a
                     // file name.
                     return std::optional<std::string>(
                         replaced(text, "\"encoder_ffn_dim\": 1536", "\"encoder_ffn_dim\": 2048"));
                   },
                   "model."},
        DamageCase{"front_end_unlike_the_model", "preprocessor_config.json",
                   [](const std::string& text) {
                     return std::optional<std::string>(
                         replaced(text, "\"feature_size\": 80", "\"feature_size\": 128"));
                   },
                   "preprocessor_config.json"},
        DamageCase{"config_not_json", "generation_config.json",
                   [](const std::string& text) {
                     // Half of the text leaves the outer object unclosed, so parsing fails.
                     return std::optional<std::string>(text.substr(0, text.size() / 2));
                   },
                   "generation_config.json"}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------------------------ scripted

// The facade over a scripted model with 80 mel bins (as the front end computes them).
struct EngineRig {
  // Not owning: the engine holds the model, and this pointer lets a test script it and read its
  // records while the engine lives.
  ScriptedModel* model = nullptr;
  std::unique_ptr<Engine> engine;

  explicit EngineRig(DecodingOptions decoding = {}) {
    auto owned = std::make_unique<ScriptedModel>();
    // Set before the model is handed over, so the engine finds 80 bins from its construction on.
    // The raw pointer is likewise taken before the move empties `owned`.
    owned->dims_for_tests().num_mel_bins = 80;
    model = owned.get();
    EngineParts parts;
    parts.model = std::move(owned);
    parts.tokenizer = std::make_unique<testing::FakeTokenizer>();
    parts.generation = testing::multilingual_config();
    parts.decoding = std::move(decoding);
    engine = std::make_unique<Engine>(std::move(parts));
  }
};

TEST(WhisperEngine, TranscriptIsTheTrimmedTextOfTheChosenTokens) {
  EngineRig rig;
  rig.model->step = testing::play({{{12, 20}}, {{13, 20}}});
  // One second at 16 kHz, at a level above the silence floor so that the model is asked. The
  // prompt " w40 w41 " arrives as tokens 40 and 41 after PREV.
  const std::vector<float> samples(16000, 0.01F);
  const auto transcript = rig.engine->transcribe({samples, "auto", " w40 w41 "});
  EXPECT_EQ(transcript.text, "w12 w13");
  EXPECT_EQ(transcript.tokens, (std::vector<int>{12, 13}));
  EXPECT_EQ(transcript.language, "en");
  EXPECT_FALSE(transcript.no_speech);
  ASSERT_EQ(rig.model->prefixes.size(), 2U);  // language detection, then the transcription
  EXPECT_EQ(rig.model->prefixes[1],
            (std::vector<int>{PREV, 40, 41, SOT, EN, TRANSCRIBE, NO_TIMESTAMPS}));
}

TEST(WhisperEngine, SilenceGivesNoTextAndSaysSo) {
  EngineRig rig;
  rig.model->at_sot = [](int) { return Row{{EN, 10}, {NO_SPEECH, 20}}; };
  rig.model->step = testing::play({{{12, 3}}, {{13, 3}}});  // an unsure "Thank you"
  const std::vector<float> samples(48000, 0.01F);
  const auto transcript = rig.engine->transcribe({samples, " EN", ""});  // as a user may write it
  EXPECT_EQ(transcript.language, "en");
  EXPECT_TRUE(transcript.no_speech);
  EXPECT_EQ(transcript.text, "");
  EXPECT_TRUE(transcript.tokens.empty());

  // No samples at all is answered the same way: no speech and no text, not an exception.
  const auto nothing = rig.engine->transcribe({{}, "en", ""});
  EXPECT_TRUE(nothing.no_speech);
  EXPECT_EQ(nothing.text, "");
}

TEST(WhisperEngine, DigitalSilenceIsNoSpeechWithoutAskingTheModel) {
  EngineRig rig;
  // As the model does on digital silence: sure of its word, so the no-speech rule keeps it.
  rig.model->at_sot = [](int) { return Row{{EN, 10}, {NO_SPEECH, 20}}; };
  rig.model->step = testing::play({{{12, 30}}});
  std::vector<float> samples(48000, 0.0F);
  samples[100] = 0.0009F;  // dither
  const auto transcript = rig.engine->transcribe({samples, "en", ""});
  EXPECT_TRUE(transcript.no_speech);
  EXPECT_EQ(transcript.text, "");
  EXPECT_TRUE(rig.model->prefixes.empty());
  // A quiet voice is not silence.
  samples[200] = -0.02F;
  // One negative sample is enough, so the level is judged by absolute value. The same script now
  // gives its word, which shows the earlier empty result came from the level check and not from
  // the script.
  EXPECT_EQ(rig.engine->transcribe({samples, "en", ""}).text, "w12");
}

TEST(WhisperEngine, RecordingsPast30SecondsAreWindowedWithTimestamps) {
  struct Case {
    std::size_t samples;
    std::size_t windows;
    bool timestamps;
  };
  // 30 s at 16 kHz are 480000 samples. 480100 adds 100, less than one hop of 160, so there is no
  // second window; 720000 is 45 s and needs two.
  for (const auto [samples, windows, timestamps] :
       {Case{480000, 1, false}, Case{480100, 1, false},  // no frame past 30 s
        Case{720000, 2, true}}) {
    EngineRig rig;
    const std::vector<float> recording(samples, 0.01F);
    rig.engine->transcribe({recording, "en", ""});
    EXPECT_EQ(rig.model->encoded_first_values.size(), windows) << samples;
    ASSERT_FALSE(rig.model->prefixes.empty());
    // A prefix without timestamps ends in NO_TIMESTAMPS, so the last token of the last prefix
    // tells which way the window was decoded.
    EXPECT_EQ(rig.model->prefixes.back().back() != NO_TIMESTAMPS, timestamps) << samples;
  }
}

TEST(WhisperEngine, CancelFromAnotherThreadEndsTheTranscriptionWithin50Ms) {
  EngineRig rig;
  // At 2 ms a step, a window left to its maximum length would go on for hundreds of steps after
  // the tenth, far past 50 ms, so the bound fails if the cancel waits for the window's end.
  rig.model->step = [](const ScriptContext&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return Row{{12, 20}};  // never ends by itself
  };
  std::promise<void> started;
  rig.model->on_decode = [&](int call) {
    // Equality, not >=: fulfilling the promise a second time would throw.
    if (call == 10) started.set_value();
  };
  // (Quiet, not silent: digital silence never reaches the model.)
  std::chrono::steady_clock::time_point cancelled;
  std::thread canceller([&] {
    started.get_future().wait();
    // Taken before cancel() is called, so the time measured includes the call itself.
    cancelled = std::chrono::steady_clock::now();
    rig.engine->cancel();
  });
  const std::vector<float> samples(16000, 0.01F);
  EXPECT_THROW(rig.engine->transcribe({samples, "en", ""}), Cancelled);
  const auto took = std::chrono::steady_clock::now() - cancelled;
  canceller.join();
  EXPECT_LT(took, std::chrono::milliseconds(50));

  // The next transcription is not cancelled by the last one's cancel.
  rig.model->step = testing::play({{{12, 20}}});
  // The old hook refers to a promise already fulfilled, and is dropped along with the endless
  // script before the engine is used again.
  rig.model->on_decode = nullptr;
  EXPECT_EQ(rig.engine->transcribe({samples, "en", ""}).text, "w12");
}

TEST(WhisperEngine, DefaultThreadsArePhysicalCoresUpToFour) {
  // A positive request is taken as it is; 0 asks for the default, checked by its bounds because
  // the number of cores differs between machines.
  EXPECT_EQ(engine_threads(3), 3);
  EXPECT_GE(engine_threads(0), 1);
  EXPECT_LE(engine_threads(0), MAX_DEFAULT_THREADS);
}

}  // namespace
}  // namespace tovira::whisper
