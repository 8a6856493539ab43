// Toggle mode, cancelling a recording and the cancel key, driven through fakes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/app.h"
#include "fakes.h"

namespace tovira {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

// Hands out the mode text exactly as a test stored it, so loose or unknown values such as " Toggle
// " and "sticky" reach the app unchanged.
class ModeSettings : public testing::FakeSettings {
 public:
  [[nodiscard]] std::string HOTKEY_MODE() const override { return mode; }
  std::string mode = "hold";
};

// Who holds the cancel key, and the press it would report.
struct CancelKey {
  // Taken for each access to on_cancel, since a test may poll the hook through wait_for while the
  // app is still giving the key back.
  std::mutex lock;
  std::function<void()> on_cancel;  // set while grabbed
  // Counted apart from the hook, which only shows whether the key is held now; the totals let a
  // test check that grabs and releases pair up.
  int grabs = 0, releases = 0;
};

// Writes into a CancelKey shared with the fixture, so a test can still inspect the key after the
// app has taken ownership of the hotkey object.
class CancelKeyHotkey : public testing::FakeHotkey {
 public:
  explicit CancelKeyHotkey(std::shared_ptr<CancelKey> key) : key_(std::move(key)) {}
  void grab_cancel_key(std::function<void()> on_cancel) override {
    const std::lock_guard guard(key_->lock);
    ++key_->grabs;
    key_->on_cancel = std::move(on_cancel);
  }
  void release_cancel_key() override {
    const std::lock_guard guard(key_->lock);
    ++key_->releases;
    // An empty function is the mark of a free key: cancel_key_grabbed and press_escape both test
    // for it.
    key_->on_cancel = nullptr;
  }

 private:
  std::shared_ptr<CancelKey> key_;
};

// Each test calls make_app before anything else, because app starts out null and state and
// controller dereference it.
class ToggleCancel : public ::testing::Test {
 protected:
  void make_app(const std::string& mode) {
    settings->mode = mode;
    // Has to come before rig.services(), so that the services are built with the mode settings
    // instead of the rig's own.
    rig.settings = settings;
    AppServices services = rig.services();
    // The handlers passed in go unused: the tests call the controller directly for presses and
    // releases, and this fake only carries the cancel key.
    services.hotkey_factory = [this](HotkeyHandler, HotkeyHandler, HotkeyDispatch) {
      return std::make_unique<CancelKeyHotkey>(cancel_key);
    };
    app = std::make_unique<VoiceToTextApp>(std::move(services), "Linux");
  }
  AppState state() const { return app->dictation().state(); }
  DictationController& controller() { return app->controller(); }
  bool cancel_key_grabbed() {
    const std::lock_guard guard(cancel_key->lock);
    return static_cast<bool>(cancel_key->on_cancel);
  }
  // Escape as the keyboard listener reports it: on the listener's own thread.
  void press_escape() {
    // Copied under the lock but called after it is dropped. Cancelling leads to
    // release_cancel_key, which takes the same non-recursive mutex, so calling the hook with the
    // lock held could deadlock.
    std::function<void()> on_cancel;
    {
      const std::lock_guard guard(cancel_key->lock);
      on_cancel = cancel_key->on_cancel;
    }
    ASSERT_TRUE(on_cancel) << "Escape is not grabbed";
    on_cancel();
  }

  testing::Rig rig;
  std::shared_ptr<ModeSettings> settings = std::make_shared<ModeSettings>();
  std::shared_ptr<CancelKey> cancel_key = std::make_shared<CancelKey>();
  // Declared last and so destroyed first, while the rig and the cancel key it was built on still
  // exist.
  std::unique_ptr<VoiceToTextApp> app;
};

// press and release are the two edges of the hotkey; toggle is a call to toggle_recording, which
// must work the same way in both modes.
enum class Step { press, release, toggle };

struct ModeCase {
  const char* name;
  std::string mode;
  std::vector<Step> steps;
  AppState expected;  // after the steps
};

// Which steps start and stop a recording in each mode. A stop hands the recording to processing.
TEST_F(ToggleCancel, EachModeStartsAndStopsOnItsOwnSteps) {
  // In toggle mode {press, release, press} ends in PROCESSING: the first press starts, the release
  // is ignored, the second press stops. The same steps without the last press stay in RECORDING,
  // whereas in hold mode the release alone already stops.
  const std::vector<ModeCase> cases = {
      {"hold: press records", "hold", {Step::press}, AppState::RECORDING},
      {"hold: release stops", "hold", {Step::press, Step::release}, AppState::PROCESSING},
      {"hold: a second press is ignored", "hold", {Step::press, Step::press}, AppState::RECORDING},
      {"toggle: release is ignored", "toggle", {Step::press, Step::release}, AppState::RECORDING},
      {"toggle: second press stops",
       "toggle",
       {Step::press, Step::release, Step::press},
       AppState::PROCESSING},
      {"toggle: a lone release does nothing", "toggle", {Step::release}, AppState::IDLE},
      {"mode is read loosely", " Toggle ", {Step::press, Step::release}, AppState::RECORDING},
      {"unknown mode holds", "sticky", {Step::press, Step::release}, AppState::PROCESSING},
      {"--toggle starts in hold mode", "hold", {Step::toggle}, AppState::RECORDING},
      {"--toggle stops in hold mode", "hold", {Step::toggle, Step::toggle}, AppState::PROCESSING},
      {"--toggle stops in toggle mode",
       "toggle",
       {Step::toggle, Step::toggle},
       AppState::PROCESSING},
  };
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case's app goes before the counters and the queue are reset, so nothing it does
    // while being destroyed counts for the next case.
    app.reset();
    rig.recorder->starts = rig.recorder->stops = 0;
    rig.tasks->background.clear();
    make_app(c.mode);
    for (Step step : c.steps) {
      switch (step) {
        case Step::press:
          controller().on_hotkey_press();
          break;
        case Step::release:
          controller().on_hotkey_release();
          break;
        case Step::toggle:
          controller().toggle_recording();
          break;
      }
    }
    EXPECT_EQ(state(), c.expected);
    // PROCESSING is the one expected state here that follows a stop, so it needs exactly one stop
    // and one queued task. Rows ending in RECORDING or IDLE must show neither.
    EXPECT_EQ(rig.recorder->stops, c.expected == AppState::PROCESSING ? 1 : 0);
    EXPECT_EQ(rig.tasks->background.size(), c.expected == AppState::PROCESSING ? 1U : 0U);
  }
}

TEST_F(ToggleCancel, ToggleModeDictatesAWholeRecording) {
  make_app("toggle");
  rig.speech->transcribe = [] { return std::string("hello toggle"); };
  controller().on_hotkey_press();
  controller().on_hotkey_release();
  controller().on_hotkey_press();
  // The release of the stopping press is ignored like the first one, which is why a single task is
  // queued below.
  controller().on_hotkey_release();
  ASSERT_EQ(rig.tasks->background.size(), 1U);
  // The fake queue holds the transcription until it is run here; the paste and the return to IDLE
  // both come from this call.
  rig.tasks->run_next_background();
  EXPECT_EQ(state(), AppState::IDLE);
  EXPECT_THAT(rig.desktop->events, Contains("paste:hello toggle"));
}

TEST_F(ToggleCancel, CancelDropsTheRecordingUnsentAndGivesTheHotkeyBack) {
  for (const std::string mode : {"hold", "toggle"}) {
    SCOPED_TRACE(mode);
    app.reset();
    rig.desktop->events.clear();
    rig.tasks->background.clear();
    rig.recorder->cancels = rig.recorder->stops = 0;
    make_app(mode);
    controller().on_hotkey_press();
    ASSERT_EQ(state(), AppState::RECORDING);
    controller().cancel_recording();
    EXPECT_EQ(state(), AppState::IDLE);
    EXPECT_EQ(rig.recorder->cancels, 1);
    EXPECT_EQ(rig.recorder->stops, 0);
    // No queued task and no pending timer: nothing is left that could later transcribe or paste
    // the dropped recording.
    EXPECT_THAT(rig.tasks->background, IsEmpty());
    EXPECT_THAT(rig.tasks->timers, IsEmpty());
    // The Funk sound belongs to the cancel; CancelOutsideARecordingChangesNothing checks that an
    // ordinary press and release does not play it.
    EXPECT_THAT(rig.desktop->events, ElementsAre("sound:Ping", "sound:Funk",
                                                 "notify:Voice to Text|Recording cancelled"));
    EXPECT_TRUE(rig.logged("[Cancel] Recording cancelled; nothing was sent"));

    // The release of the cancelled hold does nothing; the next hold dictates as usual.
    controller().on_hotkey_release();
    EXPECT_EQ(state(), AppState::IDLE);
    EXPECT_EQ(rig.recorder->stops, 0);
    controller().on_hotkey_press();
    EXPECT_EQ(state(), AppState::RECORDING);
    // toggle_recording stops in either mode, so the loop needs no stop of its own per mode; a
    // release would be ignored in toggle mode.
    controller().toggle_recording();
    EXPECT_EQ(state(), AppState::PROCESSING);
  }
}

TEST_F(ToggleCancel, CancelOutsideARecordingChangesNothing) {
  make_app("hold");
  controller().cancel_recording();
  EXPECT_EQ(state(), AppState::IDLE);
  controller().on_hotkey_press();
  controller().on_hotkey_release();
  ASSERT_EQ(state(), AppState::PROCESSING);
  // The recording has already been handed over, so this call must neither change the state nor
  // remove the queued task.
  controller().cancel_recording();
  EXPECT_EQ(state(), AppState::PROCESSING);
  EXPECT_EQ(rig.recorder->cancels, 0);
  EXPECT_EQ(rig.tasks->background.size(), 1U);
  EXPECT_THAT(rig.desktop->sounds, Not(Contains("Funk")));
}

TEST_F(ToggleCancel, EscapeIsTakenOnlyWhileRecordingOrProcessing) {
  make_app("hold");
  EXPECT_FALSE(cancel_key_grabbed());
  controller().on_hotkey_press();
  EXPECT_TRUE(cancel_key_grabbed());
  controller().on_hotkey_release();
  EXPECT_TRUE(cancel_key_grabbed()) << "Escape cancels the processing too";
  rig.tasks->run_next_background();
  // Polled instead of checked at once, since the key need not be free yet when run_next_background
  // returns.
  EXPECT_TRUE(testing::wait_for([&] { return !cancel_key_grabbed(); }))
      << "the processing run's end gives it back";

  controller().on_hotkey_press();
  EXPECT_TRUE(cancel_key_grabbed());
  controller().cancel_recording();
  EXPECT_FALSE(cancel_key_grabbed());

  // A recording that never started gives it back.
  rig.recorder->start_result = false;
  controller().on_hotkey_press();
  EXPECT_EQ(state(), AppState::ERROR);
  EXPECT_FALSE(cancel_key_grabbed());
  // Three presses make three grabs: the processed hold, the cancelled one and the failed start.
  // Each is matched by one release, so no path frees the key twice.
  EXPECT_EQ(cancel_key->grabs, 3);
  EXPECT_EQ(cancel_key->releases, 3);
}

TEST_F(ToggleCancel, EscapeCancelsThroughTheHotkeysDispatch) {
  make_app("toggle");
  controller().on_hotkey_press();
  ASSERT_EQ(state(), AppState::RECORDING);
  press_escape();
  // The hook may return before the cancel has been carried out by the dispatch, so the state is
  // waited for.
  EXPECT_TRUE(testing::wait_for([&] { return state() == AppState::IDLE; }));
  EXPECT_EQ(rig.recorder->cancels, 1);
  EXPECT_FALSE(cancel_key_grabbed());
  EXPECT_THAT(rig.tasks->background, IsEmpty());
}

}  // namespace
}  // namespace tovira
