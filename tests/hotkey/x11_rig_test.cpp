// The X11 keyboard listener on the headless desktop, driven by xdotool (XTest) like a user's hands.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/log.h"
#include "common/process.h"
#include "hotkey/hotkey.h"
#include "hotkey/x11/x11_keyboard_source.h"
#include "rig.h"

namespace tovira {
namespace {

namespace fs = std::filesystem;

// The reports in order: P for a press, R for a release.
class Reports {
 public:
  HotkeyCallback on(char what) {
    return [this, what] {
      std::lock_guard guard(mutex_);
      sequence_ += what;
      changed_.notify_all();
    };
  }
  // Waits for `count` reports, then a little longer so that a surplus report shows up too.
  std::string settle(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return sequence_.size() >= count; });
    lock.unlock();
    sleep_seconds(0.4);
    lock.lock();
    return sequence_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string sequence_;
};

void xdotool(const std::string& arguments) {
  std::vector<std::string> argv = {"xdotool"};
  std::istringstream words(arguments);
  for (std::string word; words >> word;)
    argv.push_back(word);
  const process::Outcome outcome = process::run(argv, 10);
  ASSERT_TRUE(outcome.succeeded())
      << arguments << ": " << outcome.failure.value_or("") << outcome.standard_error;
}

// A listener on the rig's display; fails the test when the display cannot be reached.
class RigListener {
 public:
  RigListener(Reports& reports, std::vector<std::string> modifiers, std::string key) {
    HotkeyListenerOptions options;
    options.source = x11::make_x11_keyboard_source();
    options.hotkey_modifiers = std::move(modifiers);
    options.hotkey_key = std::move(key);
    options.dispatch = [](const HotkeyCallback& report) { report(); };
    listener_ = std::make_unique<HotkeyListener>(reports.on('P'), reports.on('R'), options);
    std::vector<std::string> lines;
    set_log_sink([&](std::string_view line) { lines.emplace_back(line); });
    listener_->start();
    set_log_sink({});
    EXPECT_TRUE(lines.empty()) << lines.front();
  }
  ~RigListener() { listener_->stop(); }

 private:
  std::unique_ptr<HotkeyListener> listener_;
};

class HotkeyRig : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(getenv("DISPLAY"), nullptr)
        << "needs the headless desktop: run under scripts/with-rig";
  }
};

// A focused text window in a program of its own, standing for the application in front.
class TextWindow : public rig::TextWindow {
 public:
  TextWindow() : rig::TextWindow(rig::scratch_dir("hotkey", "")) {}
  // The text once it equals `expected`, or whatever it is after a generous wait.
  std::string text_when(const std::string& expected) const {
    (void)shows(expected);
    return text();
  }
};

TEST_F(HotkeyRig, HoldingTheHotkeyReportsOnceAndTypesNothingIntoTheFrontApplication) {
  TextWindow window;
  ASSERT_FALSE(window.failure()) << *window.failure();
  // Without the listener the same keys do type into the field: the check below can fail.
  xdotool("key super+shift+space");
  ASSERT_EQ(window.text_when(" "), " ");

  Reports reports;
  {
    RigListener listener(reports, {"cmd", "shift"}, "space");
    xdotool("keydown super+shift+space");
    sleep_seconds(2.0);  // long enough for the server's auto-repeat to run
    xdotool("keyup super+shift+space");
    EXPECT_EQ(reports.settle(2), "PR");
  }
  // The field still has the focus and gets ordinary typing.
  xdotool("type ok");
  EXPECT_EQ(window.text_when(" ok"), " ok");
}

TEST_F(HotkeyRig, StopWhileHeldReportsNothingAndAStartListensAfresh) {
  Reports reports;
  HotkeyListenerOptions options;
  options.source = x11::make_x11_keyboard_source();
  options.hotkey_modifiers = std::vector<std::string>{"cmd", "shift"};
  options.hotkey_key = "space";
  HotkeyListener listener(reports.on('P'), reports.on('R'), options);
  listener.start();
  xdotool("keydown super+shift+space");
  EXPECT_EQ(reports.settle(1), "P");
  listener.stop();
  xdotool("keyup super+shift+space");
  EXPECT_EQ(reports.settle(1), "P");

  listener.start();
  xdotool("key super+shift+space");
  EXPECT_EQ(reports.settle(3), "PPR");
  listener.stop();
}

struct Sequence {
  const char* name;
  std::vector<std::string> modifiers;
  std::string key;
  std::vector<std::string> steps;  // xdotool arguments, or "sleep SECONDS"
  std::string reports;
};

void PrintTo(const Sequence& sequence, std::ostream* out) {
  *out << sequence.name;
}

class HotkeyRigSequences : public HotkeyRig, public ::testing::WithParamInterface<Sequence> {};

TEST_P(HotkeyRigSequences, ReportTheEdgesOfTheCombination) {
  const Sequence& s = GetParam();
  Reports reports;
  RigListener listener(reports, s.modifiers, s.key);
  for (const std::string& step : s.steps) {
    if (step.rfind("sleep ", 0) == 0) {
      sleep_seconds(std::stod(step.substr(6)));
    } else {
      xdotool(step);
    }
  }
  EXPECT_EQ(reports.settle(s.reports.size()), s.reports);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, HotkeyRigSequences,
    ::testing::Values(
        Sequence{
            "TriggerPressedTwiceWhileModifiersHeld",
            {"cmd", "shift"},
            "space",
            // Taps as a hand makes them: the pause tells them from auto-repeat.
            {"keydown super+shift", "key space", "sleep 0.1", "key space", "keyup super+shift"},
            "PRPR"},
        Sequence{"ReleaseAndPressBackToBackAreAutoRepeat",
                 {"cmd", "shift"},
                 "space",
                 // How a remote or nested X server repeats a held key.
                 {"keydown super+shift+space keyup space keydown space keyup space keydown space",
                  "keyup space+shift+super"},
                 "PR"},
        Sequence{"ModifiersLetGoFirst",
                 {"cmd", "shift"},
                 "space",
                 {"keydown super+shift+space", "keyup super", "keyup shift", "keyup space"},
                 "PR"},
        Sequence{"TriggerDownBeforeTheModifiers",
                 {"cmd", "shift"},
                 "space",
                 {"keydown shift+space", "keydown super", "keyup super", "keyup shift+space"},
                 "PR"},
        Sequence{"RightHandModifiers",
                 {"cmd", "shift"},
                 "space",
                 {"keydown Super_R+Shift_R+space", "keyup space+Shift_R+Super_R"},
                 "PR"},
        Sequence{"ExtraModifierHeld",
                 {"cmd", "shift"},
                 "space",
                 {"keydown ctrl+super+shift+space", "keyup space", "keyup ctrl+super+shift"},
                 "PR"},
        Sequence{"MissingModifier",
                 {"cmd", "shift"},
                 "space",
                 {"keydown super+space", "keyup super+space"},
                 ""},
        Sequence{"ShiftedCharacterTrigger",
                 {"shift"},
                 "a",
                 {"keydown shift+a", "keyup a", "keyup shift"},
                 "PR"},
        Sequence{"FunctionKeyTrigger",
                 {"ctrl"},
                 "f5",
                 {"keydown ctrl+F5", "keyup F5", "keyup ctrl"},
                 "PR"},
        Sequence{"ModifiersOnly",
                 {"ctrl", "alt"},
                 "",
                 {"keydown ctrl+alt", "keyup alt", "keyup ctrl"},
                 "PR"}),
    [](const ::testing::TestParamInfo<Sequence>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tovira
