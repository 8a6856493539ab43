// Every path that types a dictation frames it the same way, once: a mode's text before and after
// it, or the space after a sentence that ended a moment ago in the same application. The plain
// paste is covered with the rest of the wiring; here the quick insert (the draft and the final
// text that replaces it) and the retry.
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

constexpr const char* MODES = R"({"modes": [
    {"name": "Quote", "apps": ["kate"], "before": "> ", "after": "\n"},
    {"name": "Joined", "apps": ["gedit"], "spacing": false}]})";

const std::string DRAFT = "second part of the draft";
const std::string FINAL = "Second part.";

class WordingPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() /
              ("tovira-paths-" +
               std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    std::ofstream(folder_ / "modes.json", std::ios::binary) << MODES;
    rig_.keep_history = true;
    rig_.wording = std::make_shared<wording::WordingStore>(folder_);
    app_ = rig_.make_app();
  }
  void TearDown() override { fs::remove_all(folder_); }

  // A plain dictation that ends a sentence, ten seconds before what follows.
  void first_sentence_into(const std::string& application) {
    rig_.speech->transcribe = [] { return std::string("First part."); };
    rig_.desktop->apps = {application};
    app_->controller().on_hotkey_press();
    app_->controller().on_hotkey_release();
    rig_.tasks->run_next_background();
    rig_.clock->advance(10);
    rig_.desktop->events.clear();
  }
  // One hold in low-latency mode: the draft goes in, then the final text replaces it.
  void quick_dictation_into(const std::string& application) {
    app_->dictation().fast_insert_enabled.store(true);
    rig_.speech->transcribe = [] { return FINAL; };
    rig_.desktop->apps = {application};
    app_->controller().on_hotkey_press();
    rig_.tasks->background.clear();  // the preview worker is tested on its own
    app_->preview().set_partial_text(DRAFT);
    app_->controller().on_hotkey_release();
    ASSERT_EQ(rig_.tasks->background.size(), 1u);
    rig_.tasks->run_next_background();
  }
  void failed_dictation_into(const std::string& application) {
    rig_.speech->transcribe = []() -> std::string { throw TranscriptionError("Network error"); };
    rig_.desktop->apps = {application};
    app_->controller().on_hotkey_press();
    app_->controller().on_hotkey_release();
    rig_.tasks->run_next_background();
    rig_.tasks->run_timers();
    rig_.speech->transcribe = [] { return FINAL; };
  }
  void retry_in(const std::string& front) {
    rig_.desktop->apps = {front};
    rig_.desktop->events.clear();
    app_->controller().retry_last_failed();
    rig_.tasks->run_next_background();
  }
  [[nodiscard]] std::vector<std::string> typed() const {
    std::vector<std::string> out;
    for (const std::string& event : rig_.desktop->events) {
      if (event.starts_with("paste:") || event.starts_with("copy:")) {
        out.push_back(event);
      }
    }
    return out;
  }

  fs::path folder_;
  Rig rig_;
  std::unique_ptr<VoiceToTextApp> app_;
};

TEST_F(WordingPaths, TheQuickDraftAndItsReplacementTakeTheSameSpace) {
  first_sentence_into("firefox");
  quick_dictation_into("firefox");
  EXPECT_THAT(typed(), ElementsAre("paste: " + DRAFT, "paste: " + FINAL));
  // The next dictation follows the final text, which ended a sentence.
  rig_.clock->advance(5);
  app_->dictation().fast_insert_enabled.store(false);
  rig_.desktop->events.clear();
  rig_.desktop->apps = {"firefox"};
  app_->controller().on_hotkey_press();
  app_->controller().on_hotkey_release();
  rig_.tasks->run_next_background();
  EXPECT_THAT(typed(), ElementsAre("paste: " + FINAL));
}

TEST_F(WordingPaths, TheQuickDraftAndItsReplacementTakeTheModesText) {
  quick_dictation_into("kate");
  EXPECT_THAT(typed(), ElementsAre("paste:> " + DRAFT + "\n", "paste:> " + FINAL + "\n"));
}

TEST_F(WordingPaths, AModeWithoutSpacingKeepsTheQuickDraftJoined) {
  first_sentence_into("gedit");
  quick_dictation_into("gedit");
  EXPECT_THAT(typed(), ElementsAre("paste:" + DRAFT, "paste:" + FINAL));
}

// A retry is typed into the application it was dictated into, and framed as a dictation there.
TEST_F(WordingPaths, ARetryIsFramedWhereItIsTyped) {
  struct RetryCase {
    const char* name;
    const char* sentence_in;  // where a sentence ended just before; nullptr: nowhere
    const char* dictated_into;
    const char* front;
    std::vector<std::string> typed;
  };
  const std::vector<RetryCase> cases = {
      {"after a sentence", "firefox", "firefox", "firefox", {"paste: " + FINAL}},
      {"the mode's text", "kate", "kate", "kate", {"paste:> " + FINAL + "\n"}},
      {"spacing off", "gedit", "gedit", "gedit", {"paste:" + FINAL}},
      {"nothing before", nullptr, "firefox", "firefox", {"paste:" + FINAL}},
      // Left on the clipboard for elsewhere: the mode's text goes with it, the space does not.
      {"focus changed", "kate", "kate", "firefox", {"copy:> " + FINAL + "\n"}},
      {"focus changed to a sentence", "firefox", "thunderbird", "firefox", {"copy:" + FINAL}},
  };
  for (const RetryCase& c : cases) {
    SCOPED_TRACE(c.name);
    rig_.clock->advance(120);
    if (c.sentence_in != nullptr) first_sentence_into(c.sentence_in);
    failed_dictation_into(c.dictated_into);
    retry_in(c.front);
    EXPECT_EQ(typed(), c.typed);
  }
}

}  // namespace
}  // namespace tovira
