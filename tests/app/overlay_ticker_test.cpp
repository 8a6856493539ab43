// The overlay toggle and its refresh: what the panel is told in each state, the elapsed-time
// label, the error hold and the one-timer rule.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/app.h"
#include "fakes.h"

namespace tovira {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::Rig;

// Follows the overlay from its label function through single refreshes to the life of its timer.
// Most tests switch the overlay on through the menu, move the dictation state or the fake clock,
// call tick by hand and look at the update the fake panel received. The fake timers only record
// what was asked of them, so time passes and refreshes happen just when a test says so. The rule
// behind the pause tests is that a refresh stops the timer once nothing on the panel will move,
// and a change of state starts it again.
const std::string BULLET = " \u2022";

// Seconds are cut off, not rounded: 75.4 gives 01:15 and 59.999 stays 00:59. The sound mark
// depends only on the last eight levels, and one of them at 0.015 or more is enough.
TEST(HudLabel, ElapsedMinutesAndSecondsWithTheSoundMark) {
  struct Case {
    double elapsed;
    std::vector<double> levels;
    std::string expected;
  };
  // Levels run from oldest to newest, so of twenty values index 19 is the newest and the last
  // eight are 12 to 19. Index 11 falls just outside, index 12 just inside.
  std::vector<double> loud_then_quiet(20, 0.0);
  loud_then_quiet[11] = 0.5;  // the ninth newest: outside the last eight
  std::vector<double> quiet_then_loud(20, 0.0);
  quiet_then_loud[12] = 0.5;  // the eighth newest
  const std::vector<Case> cases = {
      {7.0, {0.2}, "00:07" + BULLET},
      {75.4, {0.0, 0.015}, "01:15" + BULLET},  // exactly the threshold counts
      {75.4, {0.0, 0.0149}, "01:15"},
      {750.0, {}, "12:30"},
      {59.999, {0.001}, "00:59"},
      {6000.0, {}, "100:00"},  // past 99 minutes: three minute digits
      {6059.9, {0.3}, "100:59" + BULLET},
      {-3.0, {}, "00:00"},  // a clock step backwards never shows a negative time
      {10.0, loud_then_quiet, "00:10"},
      {10.0, quiet_then_loud, "00:10" + BULLET},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.elapsed);
    EXPECT_EQ(OverlayTicker::elapsed_label(c.elapsed, c.levels), c.expected);
  }
}

TEST(HudLabel, PhaseTableGivesLabelsAndTones) {
  EXPECT_STREQ(hud_phase_meta(HudState::ERROR).label, "Error");
  EXPECT_STREQ(hud_phase_meta(HudState::ERROR).tone, "error");
  EXPECT_STREQ(hud_phase_meta(HudState::QUICK_INSERTED).tone, "quick");
  EXPECT_STREQ(hud_phase_meta(HudState::FINAL_VERIFIED).label, "Final verified");
  EXPECT_STREQ(hud_phase_meta(HudState::FALLBACK_COPIED).tone, "fallback");
  // Row i must describe the phase whose value is i. A phase added in the middle of the enum
  // without a row at the same place fails here.
  for (std::size_t i = 0; i < HUD_PHASE_META.size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(HUD_PHASE_META[i].phase), i) << "table out of order";
  }
}

class HudRefresh : public ::testing::Test {
 protected:
  void SetUp() override {
    app = rig.make_app();
    // A tick leaves the panel alone while the overlay is off, so every test of this fixture starts
    // with it on.
    app->menu().toggle_hud();
  }
  // One tick; what the panel was told.
  HudUpdate tick() {
    // Clearing first means that the one update counted below belongs to this tick and not to an
    // earlier one.
    rig.hud->updates.clear();
    app->overlay().tick();
    EXPECT_EQ(rig.hud->updates.size(), 1u);
    // The expectation above does not stop the test, so the empty case is handled here instead of
    // calling back() on an empty vector.
    return rig.hud->updates.empty() ? HudUpdate{} : rig.hud->updates.back();
  }
  Rig rig;
  std::unique_ptr<VoiceToTextApp> app;
};

TEST_F(HudRefresh, EachMomentOfADictation) {
  rig.recorder->history = {0.0, 0.02, 0.01};

  auto idle = tick();
  EXPECT_EQ(idle.status, "");
  EXPECT_EQ(idle.status_tone, "idle");
  EXPECT_THAT(idle.levels, IsEmpty());

  app->controller().on_hotkey_press();
  rig.clock->advance(75.4);
  auto recording = tick();
  EXPECT_EQ(recording.status, "01:15" + BULLET);
  EXPECT_EQ(recording.status_tone, "recording");
  EXPECT_EQ(recording.levels, rig.recorder->history);
  EXPECT_EQ(recording.text, "");

  // Released, the state not yet PROCESSING: no start time any more.
  app->dictation().set_recording_started_at(0.0);
  auto releasing = tick();
  EXPECT_EQ(releasing.status, "");
  EXPECT_EQ(releasing.status_tone, "idle");
  EXPECT_THAT(releasing.levels, IsEmpty());

  app->controller().on_hotkey_release();
  auto processing = tick();
  EXPECT_EQ(processing.status, "\u2026");
  EXPECT_EQ(processing.status_tone, "processing");
  EXPECT_THAT(processing.levels, IsEmpty());

  rig.tasks->run_next_background();
  ASSERT_EQ(app->dictation().state(), AppState::IDLE);
  // What went in shows for a moment after the paste, then the panel is idle again.
  auto done = tick();
  EXPECT_EQ(done.text, "hello world");
  EXPECT_EQ(done.status, "Final verified");
  EXPECT_EQ(done.status_tone, "verified");
  rig.clock->advance(1.36);
  auto after = tick();
  EXPECT_EQ(after.text, "");
  EXPECT_EQ(after.status, "");
  EXPECT_EQ(after.status_tone, "idle");
}

TEST_F(HudRefresh, WithTheBuiltInEngineARecordingShowsTheWordsHeardSoFar) {
  const struct {
    bool local;
    bool overlay;
    bool worker;
  } cases[] = {{true, true, true}, {false, true, false}, {true, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.local ? "built-in engine" : "service") +
                 (c.overlay ? ", overlay shown" : ", overlay hidden"));
    rig.settings->local = c.local;
    if (app->overlay().enabled() != c.overlay) app->menu().toggle_hud();
    rig.tasks->background.clear();
    app->controller().on_hotkey_press();
    // A preview worker is what finds the words; only a free engine and a shown overlay want one.
    EXPECT_EQ(rig.tasks->background.size(), c.worker ? 1U : 0U);
    if (c.overlay) {
      app->preview().set_partial_text("the words heard so far");
      rig.clock->advance(2.0);
      EXPECT_EQ(tick().text, "the words heard so far");
    }
    app->controller().cancel_recording();
    rig.tasks->background.clear();
  }
}

// The notification may never show (no notification service): the panel keeps the reason in its
// first words until the next recording starts.
TEST_F(HudRefresh, AFailureShowsItsReasonUntilTheNextRecording) {
  rig.recorder->stop_result = std::nullopt;  // "No audio recorded"
  app->controller().on_hotkey_press();
  app->controller().on_hotkey_release();
  ASSERT_EQ(app->dictation().state(), AppState::ERROR);

  auto at_once = tick();
  EXPECT_EQ(at_once.status, "No audio recorded");
  EXPECT_EQ(at_once.status_tone, "error");
  rig.clock->advance(1.36);  // past the error's hold
  rig.tasks->run_timers();
  ASSERT_EQ(app->dictation().state(), AppState::IDLE);
  auto later = tick();
  EXPECT_EQ(later.status, "No audio recorded");
  EXPECT_EQ(later.status_tone, "error");

  app->controller().on_hotkey_press();
  EXPECT_EQ(tick().status_tone, "recording");
  app->dictation().set_recording_started_at(0.0);
  EXPECT_EQ(tick().status, "");

  // A long reason is cut at a word, within the panel's label.
  app->dictation().set_failure("Can't reach http://192.168.100.200:8799/v1 (connection refused)");
  app->dictation().set_state(AppState::IDLE);
  const std::string cut = tick().status;
  EXPECT_EQ(cut, "Can't reach http://192.168.100.200:8799/v1\u2026");
}

TEST_F(HudRefresh, TestRecordingShowsTheClockAndTheLevelThenTheEllipsis) {
  app->menu().test_recording();
  rig.recorder->history = {0.5};
  auto recording = tick();
  EXPECT_EQ(recording.status, "00:00 \u2022");
  EXPECT_EQ(recording.status_tone, "recording");
  EXPECT_THAT(recording.levels, ElementsAre(0.5));
  app->dictation().store_state(AppState::PROCESSING);
  EXPECT_EQ(tick().status, "\u2026");
}

// The refresh pauses whenever the panel shows what it will show until the next change, so an
// idle program has no periodic work; a change of state or phase starts it again.
class HudPause : public HudRefresh {
 protected:
  // Whether something would still call the refresh: the fake timer runs, and the overlay agrees.
  bool scheduled() {
    // The fixture's toggle has already made a timer, so back() is valid. Comparing both sides
    // catches an overlay that believes it is running while its timer stands still, or the reverse.
    const bool running = rig.shell->timers.back()->running;
    EXPECT_EQ(app->overlay().timer_running(), running);
    return running;
  }
};

TEST_F(HudPause, RunsOnlyWhileTheRecordingOrAnErrorHoldMoves) {
  ASSERT_EQ(rig.shell->timers.size(), 1u);
  tick();
  EXPECT_FALSE(scheduled()) << "idle: nothing moves";

  app->controller().on_hotkey_press();
  EXPECT_TRUE(scheduled());
  rig.clock->advance(5.0);
  EXPECT_EQ(tick().status, "00:05");
  EXPECT_TRUE(scheduled()) << "the clock and the bars move";

  app->controller().on_hotkey_release();
  EXPECT_TRUE(scheduled());
  EXPECT_EQ(tick().status, "\u2026");
  EXPECT_FALSE(scheduled()) << "the ellipsis stands still";

  rig.tasks->run_next_background();
  ASSERT_EQ(app->dictation().state(), AppState::IDLE);
  EXPECT_TRUE(scheduled()) << "back to idle is a change to show";
  tick();
  EXPECT_TRUE(scheduled()) << "the outcome holds, then the panel goes";
  rig.clock->advance(1.36);
  tick();
  EXPECT_FALSE(scheduled());
  EXPECT_EQ(rig.shell->timers.size(), 1u) << "paused and woken, never made anew";
}

TEST_F(HudPause, AnErrorKeepsTheRefreshUntilItsHoldRunsOut) {
  rig.recorder->stop_result = std::nullopt;  // "No audio recorded"
  app->controller().on_hotkey_press();
  app->controller().on_hotkey_release();
  ASSERT_EQ(app->dictation().state(), AppState::ERROR);
  EXPECT_EQ(tick().status, "No audio recorded");
  rig.clock->advance(1.34);
  tick();
  EXPECT_TRUE(scheduled());
  rig.clock->advance(0.02);
  // The reason stays until the next recording: nothing moves any more.
  EXPECT_EQ(tick().status, "No audio recorded");
  EXPECT_FALSE(scheduled());
}

// A press that lands while a refresh is deciding to pause: the refresh saw the idle state, the
// press came after; the pause must not undo the press's wake.
class HudThatPressesDuringAnUpdate : public testing::FakeHud {
 public:
  void update(const HudUpdate& update) override {
    testing::FakeHud::update(update);
    // The callback is emptied before it is called, so it fires once even if the press leads to
    // another update. The base class has recorded the idle update by then.
    if (during_update) std::exchange(during_update, nullptr)();
  }
  std::function<void()> during_update;
};

TEST(HudPauseRace, AChangeDuringARefreshKeepsTheTimerGoing) {
  Rig rig;
  auto hud = std::make_shared<HudThatPressesDuringAnUpdate>();
  // Replaced before make_app, so that the app is built with this panel.
  rig.hud = hud;
  auto app = rig.make_app();
  app->menu().toggle_hud();
  // Set after the toggle, so the press lands inside the tick below and not while the overlay is
  // being switched on.
  hud->during_update = [&] { app->controller().on_hotkey_press(); };
  app->overlay().tick();
  ASSERT_EQ(app->dictation().state(), AppState::RECORDING);
  EXPECT_TRUE(app->overlay().timer_running());
  EXPECT_TRUE(rig.shell->timers.back()->running);
}

// A whole dictation changes the state several times, yet with the overlay off none of these
// changes may create a timer.
TEST(HudPauseRace, AnOverlayThatIsOffIsNeverWoken) {
  Rig rig;
  auto app = rig.make_app();
  app->controller().on_hotkey_press();
  app->controller().on_hotkey_release();
  rig.tasks->run_next_background();
  EXPECT_THAT(rig.shell->timers, IsEmpty());
  EXPECT_FALSE(app->overlay().timer_running());
}

TEST(HudToggle, EnableDisableEnableKeepsOneTimerAndOnePanel) {
  Rig rig;
  auto app = rig.make_app();
  ASSERT_FALSE(app->overlay().enabled());
  EXPECT_THAT(rig.shell->timers, IsEmpty()) << "no timer before the overlay is enabled";

  app->menu().toggle_hud();
  EXPECT_TRUE(app->overlay().enabled());
  EXPECT_TRUE(rig.shell->checked["Show HUD overlay"]);
  ASSERT_EQ(rig.shell->timers.size(), 1u);
  EXPECT_THAT(rig.shell->intervals, ElementsAre(0.1));
  EXPECT_EQ(rig.shell->timers[0]->starts, 1);
  app->overlay().start_timer();  // already running: nothing new
  EXPECT_EQ(rig.shell->timers.size(), 1u);

  // The timer's callback is the refresh.
  rig.shell->last_timer->callback();
  EXPECT_EQ(rig.hud->updates.size(), 1u);

  app->menu().toggle_hud();
  EXPECT_FALSE(app->overlay().enabled());
  EXPECT_FALSE(rig.shell->checked["Show HUD overlay"]);
  EXPECT_EQ(rig.shell->timers[0]->stops, 1);
  EXPECT_FALSE(app->overlay().timer_running());
  app->overlay().tick();  // a late tick after disabling leaves the panel alone
  EXPECT_EQ(rig.hud->updates.size(), 1u);

  app->menu().toggle_hud();
  ASSERT_EQ(rig.shell->timers.size(), 2u);
  EXPECT_EQ(rig.shell->timers[1]->starts, 1);
  EXPECT_EQ(rig.shell->timers[1]->stops, 0);
  // Idle throughout: the panel never showed (it shows while a dictation runs).
  EXPECT_EQ(rig.hud->shows, 0);
  EXPECT_EQ(rig.hud->hides, 1);
  EXPECT_EQ(app->overlay().hud().get(), rig.hud.get()) << "the same panel is reused";
}

// Idle, the panel would only sit over other windows: it shows while a dictation runs and while
// its outcome holds, then goes; "Keep the overlay shown when idle" keeps it.
TEST(HudToggle, ThePanelShowsOnlyWhileADictationRunsUnlessKeptShown) {
  Rig rig;
  auto app = rig.make_app();
  app->menu().toggle_hud();
  app->overlay().tick();
  EXPECT_EQ(rig.hud->shows, 0) << "idle: hidden";

  app->controller().on_hotkey_press();
  app->overlay().tick();
  EXPECT_EQ(rig.hud->shows, 1);
  app->controller().on_hotkey_release();
  app->overlay().tick();
  rig.tasks->run_next_background();
  ASSERT_EQ(app->dictation().state(), AppState::IDLE);
  app->overlay().tick();
  EXPECT_EQ(rig.hud->shows, 1) << "shown once, not at every refresh";
  EXPECT_EQ(rig.hud->hides, 0) << "the outcome still holds";
  rig.clock->advance(1.36);
  app->overlay().tick();
  EXPECT_EQ(rig.hud->hides, 1);

  rig.settings->stored["overlay_idle"] = true;
  app->overlay().tick();
  EXPECT_EQ(rig.hud->shows, 2) << "kept shown while idle";
  app->overlay().tick();
  EXPECT_EQ(rig.hud->shows, 2);
}

TEST(HudToggle, AFailedStopStillForgetsTheTimer) {
  Rig rig;
  auto app = rig.make_app();
  app->menu().toggle_hud();
  rig.shell->timers[0]->stop_throws = true;
  EXPECT_THROW(app->overlay().stop_timer(), std::runtime_error);
  // The overlay must let go of the timer even though stopping it threw. Otherwise start_timer
  // below would take it for a running one and add nothing.
  EXPECT_FALSE(app->overlay().timer_running());
  app->overlay().start_timer();
  EXPECT_EQ(rig.shell->timers.size(), 2u);
}

TEST(HudToggle, UnsupportedOverlayOnlyNotifies) {
  for (bool absent : {false, true}) {
    SCOPED_TRACE(absent ? "no overlay object" : "overlay unsupported");
    Rig rig;
    rig.hud->supported = false;
    auto services = rig.services();
    // The first round has a panel that reports no support, the second no panel at all; both must
    // end the same way.
    if (absent) services.hud = nullptr;
    VoiceToTextApp app(services, "Linux");
    for (const auto& entry : rig.shell->menu) {
      if (entry.title == "Show HUD overlay") {
        EXPECT_FALSE(entry.checked);
        // Runs the menu entry's own action, as a click would. If the entry were missing, the
        // single notification expected below would be missing too.
        entry.action();
      }
    }
    EXPECT_THAT(rig.desktop->notifications,
                ElementsAre("Tovira|HUD not supported in this runtime"));
    app.menu().toggle_hud();
    EXPECT_FALSE(app.overlay().enabled());
    EXPECT_THAT(rig.shell->timers, IsEmpty());
    EXPECT_EQ(rig.hud->shows, 0);
    EXPECT_FALSE(rig.shell->checked["Show HUD overlay"]);
  }
}

// Quitting is a chain of steps. The timer's stop is attempted and throws, yet the panel is hidden,
// the recorder cancelled and the shell told to quit, and the exception does not leave _quit_app.
TEST(HudToggle, QuitStopsTheTimerAndHidesThePanelEvenWhenStoppingFails) {
  Rig rig;
  auto app = rig.make_app();
  app->menu().toggle_hud();
  rig.shell->timers[0]->stop_throws = true;
  app->_quit_app();
  EXPECT_EQ(rig.shell->timers[0]->stops, 1);
  EXPECT_EQ(rig.hud->hides, 1);
  EXPECT_EQ(rig.shell->quits, 1);
  EXPECT_EQ(rig.recorder->cancels, 1);
}

}  // namespace
}  // namespace tovira
