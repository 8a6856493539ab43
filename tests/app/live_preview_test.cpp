// Eligibility for low-latency mode and the preview worker's loop, run on the test's thread with a
// fake clock whose sleeps let the test act between passes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "app/app.h"
#include "common/service_errors.h"
#include "fakes.h"

namespace tovira {
namespace {

using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::Rig;

class PreviewWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    app = rig.make_app();
    app->dictation().fast_insert_enabled.store(true);
  }
  // Presses the hotkey and returns the worker the press started, not yet run. The press also
  // starts the read of the clipboard the draft will replace; that one is run here.
  std::function<void()> press() {
    app->controller().on_hotkey_press();
    EXPECT_EQ(rig.tasks->background.size(), 2u);
    auto worker = std::move(rig.tasks->background.front());
    rig.tasks->background.pop_front();
    const int remembered = rig.desktop->clipboard_remembered;
    rig.tasks->run_next_background();
    EXPECT_EQ(rig.desktop->clipboard_remembered, remembered + 1);
    rig.tasks->background.clear();
    return worker;
  }
  // Lets the worker make `passes` sleeps, then stops it as a release would.
  void stop_after_sleeps(int passes) {
    rig.clock->on_sleep = [this, passes] {
      if (static_cast<int>(rig.clock->sleeps.size()) >= passes) app->preview().stop();
    };
  }
  Rig rig;
  std::unique_ptr<VoiceToTextApp> app;
};

// A realtime session's words show as the paste will have them.
TEST_F(PreviewWorker, WordsHeardElsewhereShowWithTheDictationsWording) {
  wording::DictationWording chosen;
  chosen.replacements = {{"tovira", "Tovira"}};
  app->dictation().set_wording(chosen);
  app->preview().show_heard("  hello from tovira ");
  EXPECT_EQ(app->preview().partial_text(), "hello from Tovira");
}

TEST_F(PreviewWorker, EligibilityDependsOnModeAndFrontApplication) {
  const struct {
    bool mode;
    std::string app;
    bool eligible;
  } cases[] = {
      {false, "TextEdit", false}, {true, "TextEdit", true},  {true, "Unknown", true},
      {true, "  ", true},         {true, "Terminal", false}, {true, "XTerm", false},
  };
  for (const auto& c : cases) {
    app->dictation().fast_insert_enabled.store(c.mode);
    app->dictation().active_app.set(c.app);
    EXPECT_EQ(app->quick_insert().should_use_for_active_app(), c.eligible) << c.app;
  }
  EXPECT_TRUE(
      rig.logged("[Quick] Disabled for unsafe replace app: Terminal (using final-only paste)"));
}

TEST_F(PreviewWorker, TerminalRecordingIsPastedOnceAfterTheFullTranscription) {
  rig.desktop->apps = {"Terminal"};
  app->controller().on_hotkey_press();
  EXPECT_THAT(rig.tasks->background, IsEmpty()) << "no worker for an unsafe application";
  EXPECT_EQ(rig.desktop->clipboard_remembered, 0) << "nor a read of the clipboard";
  app->preview().set_partial_text("a preview that would have been long enough");
  app->controller().on_hotkey_release();
  rig.tasks->run_next_background();
  EXPECT_THAT(rig.desktop->events, ElementsAre("sound:Ping", "paste:hello world", "sound:Pop"));
}

TEST_F(PreviewWorker, SilenceMakesNoRequest) {
  auto worker = press();
  EXPECT_DOUBLE_EQ(rig.recorder->rolling_seconds, 8.0);
  rig.recorder->level = {0.0014, 0.0119};
  stop_after_sleeps(5);
  worker();
  EXPECT_THAT(rig.speech->prompts, IsEmpty());
  EXPECT_THAT(rig.clock->sleeps, Each(0.12));
  // Either measure above its threshold counts as sound.
  for (const auto& level : {std::make_pair(0.0015, 0.0), std::make_pair(0.0, 0.012)}) {
    rig.clock->sleeps.clear();
    rig.recorder->level = level;
    app->dictation().store_state(AppState::IDLE);
    worker = press();
    stop_after_sleeps(1);
    worker();
    EXPECT_EQ(rig.speech->prompts.size(), 1u);
    rig.speech->prompts.clear();
  }
}

TEST_F(PreviewWorker, MergesChunksWithGrowingPromptAndShorterWindow) {
  const std::vector<std::string> chunks = {"one two three four", "three four five six seven",
                                           "six seven eight nine"};
  std::size_t next = 0;
  rig.speech->preview = [&] { return next < chunks.size() ? chunks[next++] : std::string(); };
  auto worker = press();
  stop_after_sleeps(4);
  worker();
  EXPECT_EQ(app->preview().partial_text(), "one two three four five six seven eight nine");
  EXPECT_THAT(rig.recorder->windows, ElementsAre(4.0, 4.0, 4.0, 2.6));
  ASSERT_GE(rig.speech->prompts.size(), 3u);
  EXPECT_EQ(rig.speech->prompts[0], std::nullopt);
  EXPECT_EQ(rig.speech->prompts[1], "one two three four");
  EXPECT_EQ(rig.speech->prompts[2], "one two three four five six seven");
  EXPECT_THAT(rig.clock->sleeps, Each(0.4));
}

TEST_F(PreviewWorker, PromptIsTheLast24Words) {
  std::string long_chunk;
  for (int i = 1; i <= 30; ++i)
    long_chunk += "w" + std::to_string(i) + " ";
  rig.speech->preview = [&] { return long_chunk; };
  auto worker = press();
  stop_after_sleeps(2);
  worker();
  ASSERT_EQ(rig.speech->prompts.size(), 2u);
  std::string expected;
  for (int i = 7; i <= 30; ++i)
    expected += (i > 7 ? " w" : "w") + std::to_string(i);
  EXPECT_EQ(rig.speech->prompts[1], expected);
}

TEST_F(PreviewWorker, LateChunksAreDiscarded) {
  // The release lands while the request is in flight.
  rig.speech->preview = [&] {
    app->preview().stop();
    return std::string("late words");
  };
  auto worker = press();
  worker();
  EXPECT_EQ(app->preview().partial_text(), "");

  // An outdated worker's answer arrives during the next recording.
  app->dictation().store_state(AppState::IDLE);
  auto old_worker = press();
  rig.speech->preview = [&] {
    app->dictation().store_state(AppState::IDLE);
    press();  // a new recording starts and clears its partial text
    app->preview().set_partial_text("new recording text");
    return std::string("stale words");
  };
  old_worker();
  EXPECT_EQ(app->preview().partial_text(), "new recording text");
}

TEST_F(PreviewWorker, EndsWhenTheStateLeavesRecordingAndIgnoresFailedRequests) {
  int calls = 0;
  rig.speech->preview = [&]() -> std::string {
    if (++calls == 1) throw TranscriptionError("timed out");
    app->dictation().store_state(AppState::PROCESSING);
    return "kept words";
  };
  auto worker = press();
  worker();  // returns by itself: no stop, no generation change
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(app->preview().partial_text(), "kept words");
}

// A recorder failing under the worker ends the worker, not the process: one line says why and the
// hold ends as an ordinary dictation.
TEST_F(PreviewWorker, AFailingRecorderEndsTheWorkerAndTheHoldStillCompletes) {
  struct LostRecorder : testing::FakeRecorder {
    [[nodiscard]] std::pair<double, double> get_level() const override {
      throw std::runtime_error("device lost");
    }
  };
  rig.recorder = std::make_shared<LostRecorder>();
  app = rig.make_app();
  app->dictation().fast_insert_enabled.store(true);
  auto worker = press();
  app->preview().set_partial_text("a preview that would have been long enough");
  EXPECT_NO_THROW(worker());
  EXPECT_TRUE(rig.logged("[Preview] Worker stopped: device lost"));

  app->controller().on_hotkey_release();
  rig.tasks->run_next_background();
  EXPECT_EQ(app->dictation().state(), AppState::IDLE);
  EXPECT_THAT(rig.desktop->events, ElementsAre("sound:Ping", "paste:hello world", "sound:Pop"));
}

TEST_F(PreviewWorker, NoAudioYetWaitsWithoutARequest) {
  rig.recorder->recent = std::nullopt;
  auto worker = press();
  stop_after_sleeps(3);
  worker();
  EXPECT_THAT(rig.speech->prompts, IsEmpty());
  EXPECT_THAT(rig.clock->sleeps, Each(0.2));
}

TEST(PreviewWorkerThreads, AHoldWithALivePreviewOnRealThreads) {
  // Press, preview worker, release and processing on threads of their own (the thread sanitizer
  // build checks the shared fields here).
  Rig rig;
  auto tasks = std::make_shared<testing::JoiningTasks>();
  AppServices services = rig.services();
  services.tasks = tasks;
  std::atomic<int> previews{0};
  rig.speech->preview = [&] {
    ++previews;
    return std::string("this is the live preview text");
  };
  VoiceToTextApp app(services, "Linux");
  app.dictation().fast_insert_enabled.store(true);
  std::thread press([&] { app.controller().on_hotkey_press(); });
  press.join();
  ASSERT_TRUE(testing::wait_for([&] { return previews.load() >= 3; }));
  std::thread release([&] { app.controller().on_hotkey_release(); });
  release.join();
  tasks->join_all();
  EXPECT_EQ(app.dictation().state(), AppState::IDLE);
  EXPECT_EQ(rig.desktop->events[1], "paste:this is the live preview text");
}

}  // namespace
}  // namespace tovira
