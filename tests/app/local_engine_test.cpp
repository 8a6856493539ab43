// The built-in engine as the program keeps it: loaded once, a final transcription before any
// preview, a missing model a failure that says what to do, and the model let go when idle.
#include "app/production/local_engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/production/engine_choice.h"
#include "app/production/production.h"
#include "audio/wav.h"
#include "common/service_errors.h"
#include "config/config.h"
#include "local_models/local_models.h"
#include "whisper/models/speech_model.h"

namespace tovira {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// An engine that answers with the number of samples, or blocks until cancelled when told to.
class FakeEngine : public whisper::WhisperEngine {
 public:
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    bool block_next = false;
    bool blocking = false;
    int transcriptions = 0;
    int alive = 0;
    std::atomic<bool> cancel{false};
  };
  explicit FakeEngine(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {
    const std::lock_guard lock(shared_->mutex);
    ++shared_->alive;
  }
  ~FakeEngine() override {
    const std::lock_guard lock(shared_->mutex);
    --shared_->alive;
  }
  whisper::Transcript transcribe(const whisper::TranscribeRequest& request) override {
    shared_->cancel = false;  // as the real engine: a new transcription starts uncancelled
    std::unique_lock lock(shared_->mutex);
    ++shared_->transcriptions;
    if (shared_->block_next) {
      shared_->block_next = false;
      shared_->blocking = true;
      shared_->changed.notify_all();
      const bool cancelled =
          shared_->changed.wait_for(lock, 10s, [&] { return shared_->cancel.load(); });
      shared_->blocking = false;
      if (cancelled) throw whisper::Cancelled();
    }
    return {std::to_string(request.samples.size()) + " " + request.language + " " + request.prompt,
            request.language,
            false,
            {}};
  }
  void cancel() override {
    shared_->cancel = true;
    shared_->changed.notify_all();
  }
  [[nodiscard]] int threads() const override { return 1; }
  [[nodiscard]] bool is_multilingual() const override { return true; }

 private:
  std::shared_ptr<Shared> shared_;
};

class LocalEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("tovira-local-engine-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    complete_model("openai/whisper-tiny");
  }
  void TearDown() override { fs::remove_all(root_); }
  void complete_model(const std::string& id) {
    fs::create_directories(root_ / id);
    for (const std::string& file : local_models::required_files()) {
      std::ofstream(root_ / id / file) << "x";
    }
  }
  LocalEngineSettings settings(double unload_after = 0.0) {
    return {
        [this] { return model_; }, [unload_after] { return unload_after; }, root_,
        [this](const fs::path& folder) {
          loads_.push_back(folder);
          alive_at_load_.push_back(shared_->alive);
          if (damaged_)
            return whisper::LoadResult{nullptr, "model.safetensors: tensor x has the wrong shape"};
          return whisper::LoadResult{std::make_unique<FakeEngine>(shared_), {}};
        }};
  }

  fs::path root_;
  std::string model_ = "openai/whisper-tiny";
  bool damaged_ = false;
  std::vector<fs::path> loads_;
  std::vector<int> alive_at_load_;  // engines in memory when each load began
  std::shared_ptr<FakeEngine::Shared> shared_ = std::make_shared<FakeEngine::Shared>();
  const std::vector<float> second_ = std::vector<float>(16000, 0.0F);
};

TEST_F(LocalEngineTest, TheModelIsLoadedOnceAndAnotherModelReplacesIt) {
  LocalEngine engine(settings());
  EXPECT_EQ(engine.transcribe(second_, "auto", "", false), "16000  ");
  EXPECT_EQ(engine.transcribe(second_, "de", "Tovira", false), "16000 de Tovira");
  EXPECT_EQ(loads_.size(), 1U);
  EXPECT_THAT(engine.describe(), HasSubstr("loaded"));

  complete_model("openai/whisper-base");
  model_ = "openai/whisper-base";
  engine.transcribe(second_, "en", "", false);
  ASSERT_EQ(loads_.size(), 2U);
  EXPECT_EQ(loads_.back(), root_ / "openai/whisper-base");
  EXPECT_EQ(alive_at_load_, (std::vector<int>{0, 0})) << "two models in memory at once";
  EXPECT_EQ(shared_->alive, 1);
}

TEST_F(LocalEngineTest, AMissingOrDamagedModelSaysWhatToDo) {
  model_ = "openai/whisper-small";
  LocalEngine engine(settings());
  try {
    engine.transcribe(second_, "en", "", false);
    ADD_FAILURE() << "no failure without a model";
  } catch (const TranscriptionError& error) {
    EXPECT_THAT(error.what(), HasSubstr("Download the model in Settings"));
  }
  EXPECT_TRUE(loads_.empty()) << "an incomplete folder is not even opened";

  model_ = "openai/whisper-tiny";
  damaged_ = true;
  try {
    engine.transcribe(second_, "en", "", false);
    ADD_FAILURE() << "no failure with a damaged model";
  } catch (const TranscriptionError& error) {
    EXPECT_THAT(error.what(), HasSubstr("tensor x has the wrong shape"));
    EXPECT_THAT(error.what(), HasSubstr("Download the model in Settings"));
  }
}

// Deleting the model in use lets go of it first: the next dictation says to download it rather
// than transcribe from a model that is gone; one under way finishes before the model goes.
TEST_F(LocalEngineTest, AnUnloadedModelIsLookedForAgainAndOneInUseGoesWhenItEnds) {
  LocalEngine engine(settings());
  engine.transcribe(second_, "en", "", false);
  ASSERT_EQ(shared_->alive, 1);
  engine.unload();
  EXPECT_EQ(shared_->alive, 0);
  EXPECT_THAT(engine.describe(), HasSubstr("not loaded"));
  fs::remove_all(root_ / model_);
  try {
    engine.transcribe(second_, "en", "", false);
    ADD_FAILURE() << "transcribed without its model";
  } catch (const TranscriptionError& error) {
    EXPECT_THAT(error.what(), HasSubstr("Download the model in Settings"));
  }

  complete_model(model_);
  engine.transcribe(second_, "en", "", false);
  {
    const std::lock_guard lock(shared_->mutex);
    shared_->block_next = true;
  }
  std::atomic<bool> cancelled{false};
  auto running = std::async(
      std::launch::async, [&] { return engine.transcribe(second_, "en", "", false, &cancelled); });
  {
    std::unique_lock lock(shared_->mutex);
    ASSERT_TRUE(shared_->changed.wait_for(lock, 5s, [&] { return shared_->blocking; }));
  }
  engine.unload();  // returns at once
  EXPECT_EQ(shared_->alive, 1) << "taken from under the transcription";
  cancelled = true;
  EXPECT_EQ(running.get(), "");
  EXPECT_EQ(shared_->alive, 0) << "kept after the transcription ended";
}

TEST_F(LocalEngineTest, APreviewGivesWayToTheDictationAtOnce) {
  LocalEngine engine(settings());
  engine.transcribe(second_, "en", "", false);  // loaded
  {
    const std::lock_guard lock(shared_->mutex);
    shared_->block_next = true;
  }
  auto preview =
      std::async(std::launch::async, [&] { return engine.transcribe(second_, "en", "", true); });
  {
    std::unique_lock lock(shared_->mutex);
    ASSERT_TRUE(shared_->changed.wait_for(lock, 5s, [&] { return shared_->blocking; }));
  }

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(engine.transcribe(second_, "en", "", false), "16000 en ");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_THROW(preview.get(), TranscriptionError);
}

TEST_F(LocalEngineTest, APreviewWhileTheDictationRunsIsRefusedNotQueued) {
  LocalEngine engine(settings());
  engine.transcribe(second_, "en", "", false);
  {
    const std::lock_guard lock(shared_->mutex);
    shared_->block_next = true;
  }
  auto final_text =
      std::async(std::launch::async, [&] { return engine.transcribe(second_, "en", "", false); });
  {
    std::unique_lock lock(shared_->mutex);
    ASSERT_TRUE(shared_->changed.wait_for(lock, 5s, [&] { return shared_->blocking; }));
  }
  EXPECT_THROW(engine.transcribe(second_, "en", "", true), TranscriptionError);
  shared_->cancel = true;  // let the dictation end
  shared_->changed.notify_all();
  EXPECT_THROW(final_text.get(), TranscriptionError);
}

TEST_F(LocalEngineTest, TheUsersCancelEndsTheTranscriptionWithNothing) {
  LocalEngine engine(settings());
  engine.transcribe(second_, "en", "", false);
  {
    const std::lock_guard lock(shared_->mutex);
    shared_->block_next = true;
  }
  std::atomic<bool> cancelled{false};
  auto running = std::async(
      std::launch::async, [&] { return engine.transcribe(second_, "en", "", false, &cancelled); });
  {
    std::unique_lock lock(shared_->mutex);
    ASSERT_TRUE(shared_->changed.wait_for(lock, 5s, [&] { return shared_->blocking; }));
  }
  const auto start = std::chrono::steady_clock::now();
  cancelled = true;
  EXPECT_EQ(running.get(), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // The next one runs whole.
  EXPECT_EQ(engine.transcribe(second_, "en", "", false, &cancelled), "16000 en ");
}

TEST_F(LocalEngineTest, TheModelGoesAfterTheIdleTimeAndComesBackWhenNeeded) {
  LocalEngine engine(settings(0.2));
  engine.transcribe(second_, "en", "", false);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (engine.describe().find("not loaded") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_THAT(engine.describe(), HasSubstr("not loaded"));
  EXPECT_EQ(shared_->alive, 0);
  engine.transcribe(second_, "en", "", false);
  EXPECT_EQ(loads_.size(), 2U);
}

// The service's half, as the controller's seam sees it.
class RecordingService : public SpeechService {
 public:
  std::string transcribe_audio(const WavBytes&, const std::string&) override { return "service"; }
  std::string transcribe_recording(const WavBytes&, const OpusBytes* opus, const std::string&,
                                   UploadProgress*) override {
    return opus != nullptr ? "service, opus" : "service, wav";
  }
  std::string transcribe_file(const std::string& path, const std::string&) override {
    return "service, from " + path;
  }
  std::string transcribe_preview_chunk(const WavBytes&, const std::string&,
                                       const std::optional<std::string>&) override {
    return "service preview";
  }
  std::string refine_text(const std::string& raw_text) override { return "refined " + raw_text; }
  std::string refine_with_hints(const std::string& raw_text, const SpeechHints& hints) override {
    notes.push_back(hints.refine_note);
    return refine_text(raw_text);
  }
  void warm_up() override { ++warm_ups; }
  int warm_ups = 0;
  std::vector<std::string> notes;
};

TEST_F(LocalEngineTest, TheChoiceFollowsTheSettingAtEachRequest) {
  auto service = std::make_shared<RecordingService>();
  auto local = std::make_shared<LocalEngine>(settings());
  bool use_local = true;
  bool can_refine = false;
  EngineChoice choice({service, local, [&] { return use_local; }, [&] { return can_refine; }});
  const std::vector<float> samples(48000, 0.0F);
  const WavBytes wav = encode_wav(samples.data(), samples.size(), 1, 48000);

  EXPECT_EQ(choice.transcribe_audio(wav, "en"), "16000 en ") << "48 kHz reaches it at 16 kHz";
  EXPECT_EQ(choice.transcribe_preview_chunk(wav, "en", std::string("earlier words")),
            "16000 en earlier words");
  EXPECT_EQ(choice.refine_text("as heard"), "as heard") << "no key: nothing to refine with";
  can_refine = true;
  EXPECT_EQ(choice.refine_text("as heard"), "refined as heard");
  EXPECT_THROW(choice.transcribe_audio(WavBytes{1, 2, 3}, "en"), TranscriptionError);
  const OpusBytes opus{1, 2, 3};
  EXPECT_EQ(choice.transcribe_recording(wav, &opus, "en", nullptr), "16000 en ");
  const fs::path file = root_ / "kept.wav";
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(wav.data()), static_cast<std::streamsize>(wav.size()));
  EXPECT_EQ(choice.transcribe_file(file.string(), "en"), "16000 en ");
  use_local = false;
  EXPECT_EQ(choice.transcribe_audio(wav, "en"), "service");
  // The service keeps what it gains over a plain upload: the encoding, the file read in pieces.
  EXPECT_EQ(choice.transcribe_recording(wav, &opus, "en", nullptr), "service, opus");
  EXPECT_EQ(choice.transcribe_file(file.string(), "en"), "service, from " + file.string());
  choice.warm_up();
  EXPECT_EQ(service->warm_ups, 1);
}

// A dictation's hints: the vocabulary is the built-in engine's text prompt too, and a mode's
// engine wins over the setting.
TEST_F(LocalEngineTest, ADictationsHintsReachEitherEngine) {
  auto service = std::make_shared<RecordingService>();
  auto local = std::make_shared<LocalEngine>(settings());
  bool use_local = false;
  EngineChoice choice({service, local, [&] { return use_local; }, [] { return true; }});
  const std::vector<float> samples(16000, 0.0F);
  const WavBytes wav = encode_wav(samples.data(), samples.size(), 1, 16000);

  const SpeechHints chat{"Tovira, Ødegård", "Style: brief.", "local"};
  EXPECT_EQ(choice.transcribe_with_hints(wav, nullptr, "en", nullptr, chat),
            "16000 en Tovira, Ødegård");
  EXPECT_EQ(choice.transcribe_with_hints(wav, nullptr, "en", nullptr, {"Tovira", "", "service"}),
            "service, wav");
  use_local = true;
  EXPECT_EQ(choice.transcribe_with_hints(wav, nullptr, "en", nullptr, {"Tovira", "", std::nullopt}),
            "16000 en Tovira");
  const fs::path kept = root_ / "kept.wav";
  std::ofstream(kept, std::ios::binary)
      .write(reinterpret_cast<const char*>(wav.data()), static_cast<std::streamsize>(wav.size()));
  EXPECT_EQ(choice.transcribe_file_with_hints(kept.string(), "en", {"Tovira", "", std::nullopt}),
            "16000 en Tovira");
  EXPECT_EQ(choice.refine_with_hints("as heard", chat), "refined as heard");
  EXPECT_EQ(service->notes, std::vector<std::string>{"Style: brief."});
}

// What the history names as a dictation's engine: the one its hints or the setting chose, with
// the model that engine uses.
TEST(EngineNaming, TheHistoryNamesTheEngineAndModelThatTranscribed) {
  const struct {
    const char* setting;
    std::optional<std::string> mode_engine;
    const char* named;
  } cases[] = {
      {"local", std::nullopt, "local openai/whisper-small"},
      {"service", std::nullopt, "service whisper-gw"},
      {"local", "service", "service whisper-gw"},
      {"service", "local", "local openai/whisper-small"},
  };
  for (const auto& c : cases) {
    config.load_from_environment({{"TRANSCRIPTION_ENGINE", c.setting},
                                  {"LOCAL_MODEL", "openai/whisper-small"},
                                  {"TRANSCRIPTION_MODEL", "whisper-gw"}},
                                 false);
    const auto speech = make_speech_engines(make_local_engine());  // nothing mapped
    EXPECT_EQ(speech->engine_for({"", "", c.mode_engine}), c.named)
        << c.setting << " / " << c.mode_engine.value_or("none");
  }
  config.load_from_environment({}, false);
}

TEST(EngineNaming, TheMenuLineNamesTheEngineAndNeverACredential) {
  const auto settings = make_config_settings();
  config.load_from_environment(
      {{"TOVIRA_OPENAI_API_KEY", "sk"},
       {"TOVIRA_OPENAI_BASE_URL", "https://me:secret@speech.example.com:8443/v1"}},
      false);
  EXPECT_EQ(settings->speech_engine(), "Speech: service at speech.example.com:8443");
  config.load_from_environment({{"LOCAL_MODEL", "openai/whisper-tiny"}}, false);
  EXPECT_EQ(settings->speech_engine(), "Speech: built-in engine (whisper-tiny)");
}

}  // namespace
}  // namespace tovira
