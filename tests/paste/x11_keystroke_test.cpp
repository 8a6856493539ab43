// Decisions of the X11 keystroke backend that need no display, and its failure without one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <set>

#include "common/log.h"
#include "paste/x11/chord_plan.h"
#include "paste/x11/x11_keystrokes.h"

namespace tovira {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Window classes outside the terminal groups, the empty one included, fall to Control+V. The
// classes are matched in the spelling listed here, which mixes capitals, lower case and dotted
// names.
TEST(PasteChord, TerminalsGetTheirOwnChord) {
  const std::vector<std::pair<chord::PasteChord, std::vector<std::string>>> cases = {
      {chord::PasteChord::ShiftInsert, {"XTerm", "URxvt"}},
      {chord::PasteChord::ControlShiftV,
       {"Gnome-terminal", "konsole", "org.wezfurlong.wezterm", "com.mitchellh.ghostty",
        "st-256color", "kitty", "Alacritty"}},
      {chord::PasteChord::ControlV, {"firefox", "tovira-text-window", "Unknown", ""}},
  };
  for (const auto& [expected, window_classes] : cases) {
    for (const auto& window_class : window_classes) {
      EXPECT_EQ(chord::paste_chord_for(window_class), expected) << window_class;
    }
  }
}

TEST(HeldModifiers, ChordIsSentAloneAndOnlyStillHeldKeysArePressedBack) {
  // Plain numbers to tell the keys apart: these functions work on integers and no X server maps
  // them here.
  constexpr int SUPER = 133;
  constexpr int SHIFT = 50;
  constexpr int CONTROL = 37;
  constexpr int V = 55;
  struct Case {
    const char* name;
    std::vector<int> held;
    // What the key query answers after the chord, as opposed to held, which is the state before
    // it.
    std::set<int> still_down;
    std::vector<chord::KeyEvent> expected;
  };
  const std::vector<Case> cases = {
      {"nothing held", {}, {}, {{CONTROL, true}, {V, true}, {V, false}, {CONTROL, false}}},
      {"held and still down: restored",
       {SUPER, SHIFT},
       {SUPER, SHIFT},
       {{SUPER, false},
        {SHIFT, false},
        {CONTROL, true},
        {V, true},
        {V, false},
        {CONTROL, false},
        {SUPER, true},
        {SHIFT, true}}},
      {"let go of Super meanwhile: it stays up",
       {SUPER, SHIFT},
       {SHIFT},
       {{SUPER, false},
        {SHIFT, false},
        {CONTROL, true},
        {V, true},
        {V, false},
        {CONTROL, false},
        {SHIFT, true}}},
      {"held only by a synthetic source: nothing pressed back",
       {SUPER, SHIFT},
       {},
       {{SUPER, false}, {SHIFT, false}, {CONTROL, true}, {V, true}, {V, false}, {CONTROL, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Held modifiers go up before the chord so they cannot become part of it. With 133 and 50 held
    // and only 50 still down, the joined list is 133 up, 50 up, 37 down, 55 down, 55 up, 37 up, 50
    // down.
    auto events = chord::release_then_chord(c.held, {CONTROL, V});
    const auto back =
        chord::press_back(c.held, [&c](int key) { return c.still_down.count(key) > 0; });
    events.insert(events.end(), back.begin(), back.end());
    EXPECT_THAT(events, ElementsAreArray(c.expected));
  }
}

TEST(X11Keystrokes, WithoutDisplayTheKeystrokeFailsAndSaysSo) {
  const char* saved = std::getenv("DISPLAY");
  // Copied because the setenv below may invalidate the pointer getenv returned.
  const std::string saved_display = saved != nullptr ? saved : "";
  ::setenv("DISPLAY", ":65000", 1);  // nothing listens there
  std::vector<std::string> lines;
  std::mutex mutex;
  // The sink refers to the two locals above, so it has to be taken out again before the test
  // returns.
  set_log_sink([&](std::string_view line) {
    const std::lock_guard lock(mutex);
    lines.emplace_back(line);
  });
  {
    X11Keystrokes keys({});
    // No display now means none on the next attempt either.
    EXPECT_EQ(keys.paste(5.0).outcome(), Attempt::Outcome::Failed);
    EXPECT_EQ(keys.undo(3.0).outcome(), Attempt::Outcome::Failed);
  }
  // The keystroke object is gone by now, so its destructor still logged to this sink, and what it
  // logged would count in the comparison below.
  set_log_sink({});
  // A DISPLAY that was unset is unset again and not left empty, so later tests in this process
  // find the environment as it was.
  if (saved != nullptr) {
    ::setenv("DISPLAY", saved_display.c_str(), 1);
  } else {
    ::unsetenv("DISPLAY");
  }
  // Two lines for two attempts: the undo after the failed paste reports its own failure.
  EXPECT_THAT(lines, ElementsAre("Keystroke error: cannot open the X display",
                                 "Keystroke error: cannot open the X display"));
}

}  // namespace
}  // namespace tovira
