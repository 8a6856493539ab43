// The X11 keyboard listener on the headless desktop, driven by xdotool (XTest) like a user's hands.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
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
#include "xlib/x11_errors.h"

// Xlib's macros (None, Bool, ...) clash with names in the headers above: it comes last.
#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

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

// A keyboard other than the one xdotool types on: the server's own slave keyboard, driven through
// XTest's device requests. Each switch between it and xdotool's keyboard is a keyboard change for
// every client, as a paste followed by a key of the real keyboard is on a desktop.
class OtherKeyboard {
 public:
  OtherKeyboard() : display_(XOpenDisplay(nullptr)) {
    if (display_ == nullptr) return;
    int count = 0;
    XIDeviceInfo* devices = XIQueryDevice(display_, XIAllDevices, &count);
    for (int i = 0; i < count && device_ == nullptr; ++i) {
      const std::string name = devices[i].name;
      if (devices[i].use == XISlaveKeyboard && name.find("XTEST") == std::string::npos) {
        device_ = XOpenDevice(display_, static_cast<XID>(devices[i].deviceid));
      }
    }
    XIFreeDeviceInfo(devices);
  }
  ~OtherKeyboard() {
    if (device_ != nullptr) XCloseDevice(display_, device_);
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  OtherKeyboard(const OtherKeyboard&) = delete;
  OtherKeyboard& operator=(const OtherKeyboard&) = delete;

  [[nodiscard]] bool usable() const { return device_ != nullptr; }
  // Holds the modifiers and, after `pause`, taps the key in a quick run: the taps land while the
  // listeners are still busy with the keyboard change that the first modifier caused.
  void taps_while_holding(const std::vector<KeySym>& modifiers, KeySym key,
                          std::chrono::microseconds pause) {
    for (KeySym modifier : modifiers)
      send(modifier, true);
    XFlush(display_);
    std::this_thread::sleep_for(pause);
    for (int i = 0; i < 10; ++i) {
      for (bool down : {true, false}) {
        send(key, down);
        XFlush(display_);
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    }
    for (auto modifier = modifiers.rbegin(); modifier != modifiers.rend(); ++modifier) {
      send(*modifier, false);
    }
    XSync(display_, False);
  }
  // Taps the key on this keyboard, then on XTest's: two keyboard changes for every client.
  void switch_twice(KeySym key) {
    send(key, true);
    send(key, false);
    XSync(display_, False);
    XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, key), True, CurrentTime);
    XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, key), False, CurrentTime);
    XSync(display_, False);
  }

 private:
  void send(KeySym key, bool down) {
    XTestFakeDeviceKeyEvent(display_, device_, XKeysymToKeycode(display_, key), down ? True : False,
                            nullptr, 0, CurrentTime);
  }

  Display* display_;
  XDevice* device_ = nullptr;
};

TEST_F(HotkeyRig, TheHotkeyAsFirstKeyOfAKeyboardTypesNothing) {
  TextWindow window;
  ASSERT_FALSE(window.failure()) << *window.failure();
  OtherKeyboard keyboard;
  ASSERT_TRUE(keyboard.usable()) << "the X server has no keyboard besides XTest's";

  Reports reports;
  {
    RigListener listener(reports, {"cmd", "shift"}, "space");
    // The moment the listener lets go of its grab, if it does, depends on the machine: the first
    // tap comes a little later in each round.
    for (int round = 0; round < 40; ++round) {
      keyboard.taps_while_holding({XK_Super_L, XK_Shift_L}, XK_space,
                                  std::chrono::microseconds(50 * round));
      xdotool("key shift");  // what a paste through XTest does to the keyboard in use
    }
    const std::string reported = reports.settle(2);
    EXPECT_FALSE(reported.empty());
  }
  xdotool("type ok");
  EXPECT_EQ(window.text_when("ok"), "ok");
}

// Another client trying to grab one of the combination's key/mask pairs over and over, on a
// connection of its own. Each grab it gets is a moment the combination was free, when a press
// would have reached the application in front; it lets go at once.
class GrabProbe {
 public:
  GrabProbe(KeySym key, unsigned mask)
      : display_((x11::prepare_xlib(), XOpenDisplay(nullptr))), mask_(mask) {
    if (display_ == nullptr) {
      return;
    }
    code_ = XKeysymToKeycode(display_, key);
    thread_ = std::thread([this] { run(); });
  }
  ~GrabProbe() {
    stop();
    if (display_ != nullptr) {
      XCloseDisplay(display_);
    }
  }
  GrabProbe(const GrabProbe&) = delete;
  GrabProbe& operator=(const GrabProbe&) = delete;

  [[nodiscard]] bool usable() const { return display_ != nullptr; }
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  [[nodiscard]] int tries() const { return tries_; }
  [[nodiscard]] int grabs() const { return grabs_; }

 private:
  void run() {
    const Window root = DefaultRootWindow(display_);
    while (!stopping_) {
      (void)x11::take_error();
      XGrabKey(display_, code_, mask_, root, False, GrabModeAsync, GrabModeAsync);
      XSync(display_, False);
      ++tries_;
      if (x11::take_error() == 0) {
        XUngrabKey(display_, code_, mask_, root);
        XSync(display_, False);
        ++grabs_;
      }
    }
  }

  Display* display_;
  unsigned mask_;
  int code_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> tries_{0};
  std::atomic<int> grabs_{0};
  std::thread thread_;
};

TEST_F(HotkeyRig, TheCombinationStaysGrabbedThroughKeyboardChanges) {
  OtherKeyboard keyboard;
  ASSERT_TRUE(keyboard.usable()) << "the X server has no keyboard besides XTest's";
  Reports reports;
  {
    RigListener listener(reports, {"cmd", "shift"}, "space");
    {
      GrabProbe probe(XK_space, ShiftMask | Mod4Mask);
      ASSERT_TRUE(probe.usable());
      for (int i = 0; i < 500; ++i) {
        keyboard.switch_twice(XK_Shift_L);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      probe.stop();
      ASSERT_GT(probe.tries(), 0);
      EXPECT_EQ(probe.grabs(), 0) << "another client got the combination in " << probe.grabs()
                                  << " of " << probe.tries() << " tries";
    }
    // The listener still has its grab and reports.
    xdotool("key super+shift+space");
    EXPECT_EQ(reports.settle(2), "PR");
  }
}

// A combination another client grabbed first (a second copy of the program, a desktop shortcut).
class TakenCombination : public HotkeyRig {
 protected:
  void SetUp() override {
    HotkeyRig::SetUp();
    other_ = XOpenDisplay(nullptr);
    ASSERT_NE(other_, nullptr);
    code_ = XKeysymToKeycode(other_, XK_space);
    XGrabKey(other_, code_, ShiftMask | Mod4Mask, DefaultRootWindow(other_), False, GrabModeAsync,
             GrabModeAsync);
    XSync(other_, False);
  }
  void TearDown() override {
    if (other_ != nullptr) XCloseDisplay(other_);
  }

  Display* other_ = nullptr;
  int code_ = 0;
};

TEST_F(TakenCombination, ListenerSaysSoOnceAndReportsNothing) {
  Reports reports;
  HotkeyListenerOptions options;
  options.source = x11::make_x11_keyboard_source();
  options.hotkey_modifiers = std::vector<std::string>{"cmd", "shift"};
  options.hotkey_key = "space";
  options.dispatch = [](const HotkeyCallback& report) { report(); };
  HotkeyListener listener(reports.on('P'), reports.on('R'), options);
  std::vector<std::string> lines;
  set_log_sink([&](std::string_view line) { lines.emplace_back(line); });
  listener.start();
  EXPECT_EQ(listener.status(), HotkeyStatus::taken);
  xdotool("key super+shift+space");
  xdotool("keydown super+shift+space");
  xdotool("keyup space+shift+super");
  EXPECT_EQ(reports.settle(2), "");
  set_log_sink({});
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0],
            "[Hotkey] Super+Shift+Space is held by another program (the X server refused to "
            "grab its keys); the global hotkey is off");
  listener.stop();

  // Once the other program lets go, a new start listens.
  XUngrabKey(other_, code_, ShiftMask | Mod4Mask, DefaultRootWindow(other_));
  XSync(other_, False);
  listener.start();
  EXPECT_EQ(listener.status(), HotkeyStatus::listening);
  xdotool("key super+shift+space");
  EXPECT_EQ(reports.settle(2), "PR");
  listener.stop();
}

// The server's own auto-repeat off while it lives, as a VNC server turns it off for a viewer that
// repeats held keys on its side, in release/press pairs.
class ServerRepeatOff {
 public:
  ServerRepeatOff() : display_(XOpenDisplay(nullptr)) {
    EXPECT_NE(display_, nullptr);
    if (display_ != nullptr) {
      XAutoRepeatOff(display_);
      XSync(display_, False);
    }
  }
  ~ServerRepeatOff() {
    if (display_ != nullptr) {
      XAutoRepeatOn(display_);
      XCloseDisplay(display_);
    }
  }
  ServerRepeatOff(const ServerRepeatOff&) = delete;
  ServerRepeatOff& operator=(const ServerRepeatOff&) = delete;

 private:
  Display* display_;
};

// How a remote or nested X server repeats a held key: after its repeat delay, in release/press
// pairs.
const char* const REMOTE_REPEAT =
    "keydown super+shift+space sleep 0.3 keyup space keydown space keyup space keydown space";

// Where the server repeats by itself a release passes at once, so a pair sent by a client counts as
// a release and a press; once the server's repeat goes off while listening (a VNC viewer attached),
// pairs are auto-repeat again.
TEST_F(HotkeyRig, ReleasesWaitForAPairOnlyWhereTheServerLeavesRepeatToItsClients) {
  for (const bool repeat_goes_off : {false, true}) {
    SCOPED_TRACE(repeat_goes_off ? "server repeat goes off" : "server repeats");
    Reports reports;
    RigListener listener(reports, {"cmd", "shift"}, "space");
    std::unique_ptr<ServerRepeatOff> repeat_off;
    if (repeat_goes_off) {
      repeat_off = std::make_unique<ServerRepeatOff>();
    }
    xdotool(REMOTE_REPEAT);
    xdotool("keyup space+shift+super");
    const std::string expected = repeat_goes_off ? "PR" : "PRPR";
    EXPECT_EQ(reports.settle(expected.size()), expected);
  }
}

struct Sequence {
  const char* name;
  std::vector<std::string> modifiers;
  std::string key;
  std::vector<std::string> steps;  // xdotool arguments, or "sleep SECONDS"
  std::string reports;
  bool server_repeat = true;  // false: the server's own auto-repeat is off
};

void PrintTo(const Sequence& sequence, std::ostream* out) {
  *out << sequence.name;
}

class HotkeyRigSequences : public HotkeyRig, public ::testing::WithParamInterface<Sequence> {};

TEST_P(HotkeyRigSequences, ReportTheEdgesOfTheCombination) {
  const Sequence& s = GetParam();
  std::unique_ptr<ServerRepeatOff> repeat_off;
  if (!s.server_repeat) {
    repeat_off = std::make_unique<ServerRepeatOff>();
  }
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
                 {REMOTE_REPEAT, "keyup space+shift+super"},
                 "PR",
                 false},
        // Control let go after a hold and pressed again at once, as a script may do right after
        // our paste chord: the server does not repeat modifiers, so that is no repeat pair, and
        // the trigger's pair that follows is still a release and a press.
        Sequence{"AModifierPressedAgainAtOnceTeachesNoRepeatPair",
                 {"cmd", "shift"},
                 "space",
                 {"keydown ctrl sleep 0.2 keyup ctrl keydown ctrl keyup ctrl",
                  "keydown super+shift+space sleep 0.3 keyup space keydown space",
                  "keyup space+shift+super"},
                 "PRPR"},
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
