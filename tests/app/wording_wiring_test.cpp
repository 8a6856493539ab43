// The wording files in a dictation: the vocabulary in the transcription's prompt and the
// refinement's note, a mode's style, language and refinement, replacements and spoken punctuation
// on the final text and the live words, the mode in the log, the overlay and the history, and the
// space between two dictations. Without a matching mode, everything is as it was.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "app/app.h"
#include "common/service_errors.h"
#include "fakes.h"

namespace tovira {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::Rig;

// The two modes the tests dictate into: Slack gets a style, a language and a trailing space, kate
// turns refinement off and spoken punctuation on. The tests use firefox and thunderbird where no
// mode should match.
constexpr const char* MODES = R"({"modes": [
    {"name": "Chat", "apps": ["Slack"], "style": "Write it as a short, friendly chat message.",
     "language": "de", "after": " "},
    {"name": "Plain", "apps": ["kate"], "refine": false, "spoken_punctuation": true}]})";

// Runs the app on the rig's fakes but with real wording files in a folder of its own. A test
// dictates, then reads what came out from the requests the fake speech service recorded, the paste
// events and the history.
class WordingWiring : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's name is part of the path, so different tests running at the same time don't
    // overwrite each other's files.
    folder_ = fs::temp_directory_path() /
              ("tovira-wiring-" +
               std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // Clears what a run that ended before TearDown may have left behind.
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    write("vocabulary.txt", "Tovira\nØdegård\n");
    write("replacements.txt", "hello world => Hello, World!\n");
    write("modes.json", MODES);
    rig_.keep_history = true;
    rig_.wording = std::make_shared<wording::WordingStore>(folder_);
    app_ = rig_.make_app();
    // Differs from the Slack mode's "de", so a test can tell the mode's language from the setting.
    app_->dictation().language.set("en");
  }
  void TearDown() override { fs::remove_all(folder_); }
  void write(const char* name, const std::string& text) {
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before the next dictation reads it.
    std::ofstream(folder_ / name, std::ios::binary | std::ios::trunc) << text;
  }
  void dictate_into(const std::string& application) {
    rig_.desktop->apps = {application};
    app_->controller().on_hotkey_press();
    app_->controller().on_hotkey_release();
    rig_.tasks->run_next_background();
  }
  [[nodiscard]] std::vector<std::string> pastes() const {
    std::vector<std::string> pasted;
    for (const std::string& event : rig_.desktop->events) {
      if (event.starts_with("paste:")) {
        // Drops the six characters of "paste:" and nothing more: "paste: Third." gives " Third.",
        // with the joining space still there to check.
        pasted.push_back(event.substr(6));
      }
    }
    return pasted;
  }

  fs::path folder_;
  Rig rig_;
  // Declared after rig_, so it is destroyed first, while the fakes it was built with still exist.
  std::unique_ptr<VoiceToTextApp> app_;
};

TEST_F(WordingWiring, AModeAddsItsStyleAndLanguageAndTheVocabularyReachesBothRequests) {
  dictate_into("Slack");
  ASSERT_EQ(rig_.speech->transcribe_hints.size(), 1u);
  EXPECT_EQ(rig_.speech->transcribe_hints[0].prompt, "Tovira, Ødegård");
  EXPECT_THAT(rig_.speech->languages, ElementsAre("de"));
  EXPECT_THAT(rig_.speech->refine_notes,
              ElementsAre("Preferred spellings: Tovira, Ødegård\n"
                          "Style: Write it as a short, friendly chat message."));
  // The replacement on the final text, then the mode's text after it.
  EXPECT_THAT(pastes(), ElementsAre("Hello, World! "));
  EXPECT_TRUE(rig_.logged("[Mode] Chat"));
  ASSERT_EQ(rig_.history->entries.size(), 1u);
  EXPECT_EQ(rig_.history->entries[0].mode, "Chat");
  EXPECT_EQ(rig_.history->entries[0].language, "de");
  // The mode's trailing space goes out with the paste but is not part of the stored text.
  EXPECT_EQ(rig_.history->entries[0].final_text, "Hello, World!");
  EXPECT_EQ(rig_.history->entries[0].engine, rig_.speech->engine_for({}));
}

TEST_F(WordingWiring, WithoutAMatchingModeOnlyTheVocabularyAndReplacementsApply) {
  dictate_into("firefox");
  EXPECT_THAT(rig_.speech->languages, ElementsAre("en"));
  EXPECT_THAT(rig_.speech->refine_notes, ElementsAre("Preferred spellings: Tovira, Ødegård"));
  EXPECT_THAT(pastes(), ElementsAre("Hello, World!"));
  EXPECT_EQ(rig_.history->entries.at(0).mode, "");
  for (const std::string& line : rig_.log) {
    EXPECT_FALSE(line.starts_with("[Mode]")) << line;
  }
}

TEST_F(WordingWiring, EmptyFilesLeaveEveryRequestAsItWas) {
  write("vocabulary.txt", "# nothing yet\n");
  write("replacements.txt", "");
  dictate_into("Slack");
  EXPECT_EQ(rig_.speech->transcribe_hints.at(0).prompt, "");
  EXPECT_THAT(rig_.speech->refine_notes,
              ElementsAre("Style: Write it as a short, friendly chat message."));
  fs::remove(folder_ / "modes.json");
  // Well past the 61 seconds after which the spacing test expects no joining space, so the second
  // paste is the bare text.
  rig_.clock->advance(120);
  dictate_into("Slack");
  EXPECT_EQ(rig_.speech->refine_notes.at(1), "");
  EXPECT_THAT(pastes(), ElementsAre("hello world ", "hello world"));
}

TEST_F(WordingWiring, AModeTurnsRefinementOffAndSpokenPunctuationOn) {
  rig_.speech->transcribe = [] { return std::string("first comma then done period"); };
  dictate_into("kate");
  EXPECT_TRUE(rig_.speech->refined.empty()) << "the mode turned the refinement off";
  EXPECT_THAT(pastes(), ElementsAre("first, then done."));
}

TEST_F(WordingWiring, TheOverlayShowsTheModeWhileRecording) {
  app_->menu().toggle_hud();
  rig_.desktop->apps = {"Slack"};
  app_->controller().on_hotkey_press();
  // The recording is still running, as the hotkey was not released; 3.2 seconds show as 00:03.
  rig_.clock->advance(3.2);
  // Leaves only the updates made from the tick on to be checked.
  rig_.hud->updates.clear();
  app_->overlay().tick();
  ASSERT_FALSE(rig_.hud->updates.empty());
  EXPECT_EQ(rig_.hud->updates.back().status, "00:03 \u00B7 Chat");
}

// The second dictation follows 10 seconds after the first into the same application and gets a
// leading space. The third comes just as soon but into another application, and the fourth into
// the same one but 61 seconds later, so neither gets one.
TEST_F(WordingWiring, ASpaceSeparatesTwoDictationsIntoTheSameApplication) {
  rig_.speech->transcribe = [] { return std::string("Turn the overlay on."); };
  dictate_into("firefox");
  rig_.speech->transcribe = [] { return std::string("Third."); };
  rig_.clock->advance(10);
  dictate_into("firefox");
  rig_.clock->advance(10);
  dictate_into("thunderbird");
  rig_.clock->advance(61);
  dictate_into("thunderbird");
  EXPECT_THAT(pastes(), ElementsAre("Turn the overlay on.", " Third.", "Third.", "Third."));
}

TEST_F(WordingWiring, HandEditsApplyAtTheNextDictation) {
  dictate_into("firefox");
  write("replacements.txt", "hello world => Hi there\n");
  // Moves the modification time two seconds on, so the edit shows even where file times are too
  // coarse to tell two quick writes apart.
  fs::last_write_time(folder_ / "replacements.txt",
                      fs::last_write_time(folder_ / "replacements.txt") + std::chrono::seconds(2));
  rig_.clock->advance(120);
  dictate_into("firefox");
  EXPECT_THAT(pastes(), ElementsAre("Hello, World!", "Hi there"));
}

// A retry takes the wording of the application it was dictated into, as the files are now.
TEST_F(WordingWiring, ARetryUsesTheWordingOfItsApplication) {
  // The return type is spelled out because a lambda that only throws would deduce void.
  rig_.speech->transcribe = []() -> std::string { throw TranscriptionError("Network error"); };
  dictate_into("Slack");
  rig_.tasks->run_timers();
  ASSERT_EQ(rig_.history->only().outcome, DictationOutcome::failed);
  rig_.speech->transcribe = [] { return std::string("hello world"); };
  // Changed between the failure and the retry, so the history entry shows which attempt its engine
  // comes from.
  rig_.speech->engine = "local now-chosen";
  // Drops what the failed attempt recorded, so the checks below see the retry's requests alone.
  rig_.speech->transcribe_hints.clear();
  rig_.speech->refine_notes.clear();
  app_->controller().retry_last_failed();
  rig_.tasks->run_next_background();
  ASSERT_EQ(rig_.speech->transcribe_hints.size(), 1u);
  EXPECT_EQ(rig_.speech->transcribe_hints[0].prompt, "Tovira, Ødegård");
  EXPECT_THAT(rig_.speech->refine_notes,
              ElementsAre("Preferred spellings: Tovira, Ødegård\n"
                          "Style: Write it as a short, friendly chat message."));
  EXPECT_EQ(rig_.history->only().final_text, "Hello, World!");
  EXPECT_EQ(rig_.history->only().mode, "Chat");
  EXPECT_EQ(rig_.history->only().engine, "local now-chosen") << "the engine of the retry";
}

TEST_F(WordingWiring, ThePreviewTakesTheVocabularyAndShowsTheLiveWordsRewritten) {
  app_->dictation().fast_insert_enabled.store(true);
  rig_.desktop->apps = {"firefox"};
  rig_.speech->preview = [] { return std::string("say hello world now"); };
  app_->controller().on_hotkey_press();
  ASSERT_EQ(rig_.tasks->background.size(), 2u);
  // Takes the preview's worker out of the queue to run it here, and drops the other task so it
  // never runs.
  auto worker = std::move(rig_.tasks->background.front());
  rig_.tasks->background.clear();
  // The worker runs on the test's own thread, so it has to be stopped from within: the second
  // sleep calls stop(), which leaves room for the two requests checked below.
  rig_.clock->on_sleep = [this] {
    if (rig_.clock->sleeps.size() >= 2) {
      app_->preview().stop();
    }
  };
  worker();
  ASSERT_GE(rig_.speech->prompts.size(), 2u);
  EXPECT_EQ(rig_.speech->prompts[0], "Tovira, Ødegård");
  // The second request adds the words heard so far to the vocabulary, as they were transcribed:
  // the replacement changes the text shown, not the prompt.
  EXPECT_EQ(rig_.speech->prompts[1], "Tovira, Ødegård. say hello world now");
  EXPECT_EQ(app_->preview().partial_text(), "say Hello, World! now");
}

}  // namespace
}  // namespace tovira
