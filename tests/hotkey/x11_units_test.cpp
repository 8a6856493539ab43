/*
 * Tests the parts of the X11 hotkey listener that need no X server: the debouncing of key events,
 * the mapping of keysyms to key names and characters, and a start without a display. The debouncer
 * cases are scripted events with invented times, played one by one into a KeyDebouncer, so their
 * results do not depend on the machine's speed. The keysym tests hold our names against Xlib's own
 * and read keysyms back into keys and characters. The last test works on state the whole process
 * shares, the DISPLAY variable and the log sink.
 */
#include <X11/keysym.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <bitset>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/log.h"
#include "hotkey/hotkey.h"
#include "hotkey/x11/key_debouncer.h"
#include "hotkey/x11/keysyms.h"
#include "hotkey/x11/x11_keyboard_source.h"

// Last: Xlib defines None, which gtest uses as a name.
#include <X11/Xlib.h>

namespace tovira::x11 {
namespace {

using T = KeyDebouncer::Transition;

// One scripted call to the debouncer together with the transitions it must return at that moment.
struct Step {
  // 'p' press, 'r' release, 'e' expire; the server's own repeat 'S' on, 'N' off; 'M' the server
  // repeats every key but Shift_L (50) and Super_L (133), as stock keymaps do
  char what;
  // Ignored by 'e', 'S', 'N' and 'M', for which the cases write 0.
  unsigned keycode;
  // Decides whether a release and a press form a repeat pair. It is 32 bits wide and wraps: from
  // 0xfffffffa to 5 is 11 ms, still a pair.
  std::uint32_t server_ms;  // the event's X server time
  // Sets when a held-back release expires. It differs from server_ms where a step is read late: a
  // release at 10 and a press at 60 are read 1 ms apart, yet the 50 ms between their server times
  // make them two taps.
  double local_ms;          // when the listener reads it
  // The exact transitions in order, as keycode and whether it is down; empty means that the step
  // must pass nothing on.
  std::vector<T> out;
};

// Most steps are read the moment they happen.
Step at(char what, unsigned keycode, std::uint32_t ms, std::vector<T> out) {
  return {what, keycode, ms, static_cast<double>(ms), std::move(out)};
}

struct DebounceCase {
  const char* name;
  std::vector<Step> steps;
};

TEST(KeyDebouncer, GivesOneCleanDownUpSequencePerKey) {
  // The window is 30 ms. A release at 100 gives nothing at 129 and goes out at 130, while a press
  // exactly 30 ms after a release (540, then 570) still counts as repeat. The longer cases cover
  // what the debouncer learns about its host: a two-second hold without a pair makes later
  // releases pass at once, and a repeat pair brings the waiting back. A pair seen while the server
  // repeats by itself outweighs both a later 'S' and a later long hold.
  const std::vector<DebounceCase> cases = {
      {"press then release after the window",
       {at('p', 65, 0, {{65, true}}), at('r', 65, 100, {}), at('e', 0, 129, {}),
        at('e', 0, 130, {{65, false}})}},
      {"a press of a held key changes nothing (raw and grabbed events overlap)",
       {at('p', 65, 0, {{65, true}}), at('p', 65, 1, {}), at('p', 65, 500, {})}},
      {"duplicate releases count once",
       {at('p', 65, 0, {{65, true}}), at('r', 65, 10, {}), at('r', 65, 11, {}),
        at('e', 0, 50, {{65, false}}), at('r', 65, 60, {}), at('e', 0, 200, {})}},
      {"a release of a key that is up changes nothing", {at('r', 50, 0, {}), at('e', 0, 100, {})}},
      {"release and press within the window are auto-repeat",
       {at('p', 65, 0, {{65, true}}), at('r', 65, 500, {}), at('p', 65, 505, {}),
        at('r', 65, 540, {}), at('p', 65, 570, {}), at('r', 65, 900, {}),
        at('e', 0, 931, {{65, false}})}},
      {"a press after the window is a new press, even before the expiry ran",
       {at('p', 65, 0, {{65, true}}), at('r', 65, 10, {}),
        at('p', 65, 80, {{65, false}, {65, true}})}},
      {"two taps read late together are still two taps",
       {at('p', 65, 0, {{65, true}}),
        {'r', 65, 10, 200, {}},
        {'p', 65, 60, 201, {{65, false}, {65, true}}}}},
      {"a repeat pair read late is still a repeat",
       {at('p', 65, 0, {{65, true}}),
        {'r', 65, 500, 900, {}},
        {'p', 65, 505, 950, {}},
        at('e', 0, 2000, {})}},
      {"time stamps that wrap around",
       {at('p', 65, 0xfffffff0U, {{65, true}}),
        {'r', 65, 0xfffffffaU, 0, {}},
        {'p', 65, 5, 1, {}}}},
      {"a long hold without a pair shows a host that sends none: releases then pass at once",
       {at('p', 65, 0, {{65, true}}), at('r', 65, 2000, {{65, false}}),
        at('p', 65, 3000, {{65, true}}), at('r', 65, 3100, {{65, false}}),
        at('p', 50, 3200, {{50, true}}), at('r', 50, 3201, {{50, false}})}},
      {"a host that repeats in pairs keeps holding back after long holds",
       {at('p', 65, 0, {{65, true}}), at('r', 65, 500, {}), at('p', 65, 505, {}),
        at('r', 65, 2600, {}), at('e', 0, 2631, {{65, false}}), at('p', 65, 3000, {{65, true}}),
        at('r', 65, 5100, {}), at('e', 0, 5131, {{65, false}})}},
      {"a pair after learning turns holding back on again",
       {at('p', 65, 0, {{65, true}}), at('r', 65, 2500, {{65, false}}),
        at('p', 65, 3000, {{65, true}}), at('r', 65, 3600, {{65, false}}),
        // This press is a repeat, but its release has gone out: it counts as a new press.
        at('p', 65, 3610, {{65, true}}), at('r', 65, 3700, {}), at('p', 65, 3705, {}),
        at('r', 65, 4000, {}), at('e', 0, 4031, {{65, false}})}},
      {"another key's event passes the held-back release on first",
       {at('p', 50, 0, {{50, true}}), at('p', 65, 1, {{65, true}}), at('r', 65, 10, {}),
        at('r', 50, 12, {{65, false}}), at('p', 30, 14, {{50, false}, {30, true}})}},
      {"where the server repeats by itself, a hand letting go of a short hold passes at once",
       {at('S', 0, 0, {}), at('p', 50, 0, {{50, true}}), at('p', 133, 5, {{133, true}}),
        at('p', 65, 10, {{65, true}}), at('r', 65, 510, {{65, false}}),
        at('r', 50, 550, {{50, false}}), at('r', 133, 580, {{133, false}})}},
      {"where the server repeats by itself, its presses of a held key change nothing",
       {at('S', 0, 0, {}), at('p', 65, 0, {{65, true}}), at('p', 65, 660, {}), at('p', 65, 700, {}),
        at('r', 65, 900, {{65, false}})}},
      {"a pair where the server repeats by itself turns holding back on for good",
       {at('S', 0, 0, {}), at('p', 65, 0, {{65, true}}), at('r', 65, 500, {{65, false}}),
        at('p', 65, 513, {{65, true}}), at('r', 65, 526, {}), at('p', 65, 539, {}),
        at('r', 65, 900, {}), at('e', 0, 931, {{65, false}}), at('S', 0, 1000, {}),
        at('p', 65, 3000, {{65, true}}), at('r', 65, 5100, {}), at('e', 0, 5131, {{65, false}})}},
      {"the server's repeat turned off: releases wait until the host is learnt again",
       {at('S', 0, 0, {}), at('p', 65, 0, {{65, true}}), at('r', 65, 100, {{65, false}}),
        at('N', 0, 150, {}), at('p', 65, 200, {{65, true}}), at('r', 65, 300, {}),
        at('e', 0, 331, {{65, false}})}},
      {"a modifier pressed again right after our paste chord let go of it teaches no pair",
       {at('S', 0, 0, {}), at('M', 0, 0, {}), at('p', 50, 0, {{50, true}}),
        at('p', 65, 10, {{65, true}}), at('r', 65, 510, {{65, false}}),
        at('r', 50, 550, {{50, false}}), at('p', 50, 570, {{50, true}}),
        at('r', 50, 575, {{50, false}}), at('p', 50, 600, {{50, true}}),
        at('p', 65, 1000, {{65, true}}), at('r', 65, 1500, {{65, false}})}},
      {"a key let go after a tap and pressed again at once is no repeat: none comes that soon",
       {at('S', 0, 0, {}), at('p', 55, 0, {{55, true}}), at('r', 55, 1, {{55, false}}),
        at('p', 55, 20, {{55, true}}), at('r', 55, 40, {{55, false}}),
        at('p', 65, 1000, {{65, true}}), at('r', 65, 1500, {{65, false}})}},
      {"a key the server does not repeat passes its release at once on a host not yet learnt",
       {at('M', 0, 0, {}), at('p', 50, 0, {{50, true}}), at('p', 65, 1, {{65, true}}),
        at('r', 50, 100, {{50, false}}), at('r', 65, 110, {}), at('e', 0, 140, {{65, false}})}},
      {"what a long hold taught is forgotten when the server's repeat goes off",
       {at('p', 65, 0, {{65, true}}), at('r', 65, 2000, {{65, false}}), at('N', 0, 2500, {}),
        at('p', 65, 3000, {{65, true}}), at('r', 65, 3100, {}), at('e', 0, 3131, {{65, false}})}},
  };
  for (const DebounceCase& c : cases) {
    SCOPED_TRACE(c.name);
    // What a debouncer has learnt outlives a key's release, so a shared one would let one case
    // change the results of the next.
    KeyDebouncer debouncer;
    for (const Step& step : c.steps) {
      // The debouncer takes local time in seconds, while the cases are written in milliseconds.
      const double now = step.local_ms / 1000.0;
      if (step.what == 'S' || step.what == 'N') {
        // Settings return no transitions, so there is nothing to compare and the loop moves on.
        debouncer.set_server_repeats(step.what == 'S');
        continue;
      }
      if (step.what == 'M') {
        std::bitset<256> repeating;
        // Starts from every keycode repeating and takes out the two modifiers. A quick release and
        // press of 50 or 133 must then teach no pair, and their releases need not wait.
        repeating.set().reset(50).reset(133);
        debouncer.set_repeating_keys(repeating);
        continue;
      }
      // Press gets the server time alone, expire the local time alone, and release both: the first
      // to recognise a pair later, the second to set its own deadline.
      std::vector<T> out = step.what == 'p'   ? debouncer.press(step.keycode, step.server_ms)
                           : step.what == 'r' ? debouncer.release(step.keycode, step.server_ms, now)
                                              : debouncer.expire(now);
      // A mismatch does not end the case, and later steps run on the state it left behind, so the
      // first failure of a case is the one to start from.
      EXPECT_EQ(out, step.out) << step.what << step.keycode << " at " << step.server_ms;
    }
  }
}

TEST(KeyDebouncer, TellsWhenTheHeldBackReleaseIsDue) {
  KeyDebouncer debouncer;
  EXPECT_FALSE(debouncer.deadline());
  debouncer.press(65, 1000);
  // The key was held for one second of server time. After a two-second hold, as in the cases
  // above, the release would pass at once and leave no deadline.
  debouncer.release(65, 2000, 7.0);
  ASSERT_TRUE(debouncer.deadline());
  // Counted from the local time of the release, 7.0 s plus the 30 ms window; the server's 2000
  // plays no part.
  EXPECT_DOUBLE_EQ(*debouncer.deadline(), 7.030);
  // While its release is held back a key still counts as down, since a press may yet turn the
  // release into auto-repeat.
  EXPECT_TRUE(debouncer.is_down(65));
  // Clearing drops the waiting release as well as the pressed state, so neither can surface
  // afterwards.
  debouncer.clear();
  EXPECT_FALSE(debouncer.deadline());
  EXPECT_FALSE(debouncer.is_down(65));
}

// Our name for a keysym, worked out from X's own name for it: lower case, with the words X spells
// differently translated, and no side for a generic modifier (it is grabbed as its left key).
std::string expected_name(KeysymValue keysym, bool generic) {
  const char* x_name = XKeysymToString(keysym);
  // A name no key of ours has, so the comparison fails with a readable message instead of reading
  // through a null pointer.
  if (x_name == nullptr) return "(no X name)";
  std::string name;
  for (const char* c = x_name; *c != '\0'; ++c) {
    // The inner cast matters because tolower is undefined for negative values other than EOF,
    // which a plain char can hold.
    name += static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
  }
  const std::vector<std::pair<std::string, std::string>> words = {
      {"super", "cmd"},          {"control", "ctrl"},
      {"return", "enter"},       {"escape", "esc"},
      {"prior", "page_up"},      {"next", "page_down"},
      {"print", "print_screen"}, {"iso_level3_shift", "alt_gr"},
  };
  for (const auto& [x_word, our_word] : words) {
    // Replaces just the start of the name and keeps the side: Super_L becomes super_l, then cmd_l,
    // and for the generic key the suffix goes too, leaving cmd.
    if (name.starts_with(x_word)) name = our_word + name.substr(x_word.size());
  }
  if (generic && name.ends_with("_l")) name.resize(name.size() - 2);
  return name;
}

TEST(Keysyms, NameEveryKeyTheHotkeyUsesAsXDoes) {
  // Walks the enumeration by value, so it relies on the keys being numbered without gaps from 0
  // and on f35 being the last; a key added after f35 would go untested.
  for (int i = 0; i <= static_cast<int>(SpecialKey::f35); ++i) {
    const auto key = static_cast<SpecialKey>(i);
    const bool generic = key == SpecialKey::cmd || key == SpecialKey::ctrl ||
                         key == SpecialKey::alt || key == SpecialKey::shift;
    const KeysymValue keysym = keysym_for_special_key(key);
    // Zero is X's NoSymbol. Stopping here keeps the name checks below from running on a keysym
    // that does not exist.
    ASSERT_NE(keysym, 0U) << special_key_name(key) << " cannot be grabbed";
    EXPECT_EQ(expected_name(keysym, generic), special_key_name(key));
    // A grabbed key reads back as itself; a generic modifier as its left key.
    const std::optional<SpecialKey> read_back = special_key_for_keysym(keysym);
    ASSERT_TRUE(read_back) << special_key_name(key);
    // Generic and left keys share a keysym, so the way back cannot tell them apart: cmd reads back
    // as cmd_l, while cmd_r stays cmd_r.
    EXPECT_EQ(special_key_name(*read_back), generic ? std::string(special_key_name(key)) + "_l"
                                                    : std::string(special_key_name(key)));
  }
}

TEST(Keysyms, ReadTheOtherKeysymsOfAKey) {
  const std::vector<std::pair<KeysymValue, SpecialKey>> aliases = {
      {XK_Meta_L, SpecialKey::cmd_l},
      {XK_Meta_R, SpecialKey::cmd_r},
      {XK_ISO_Left_Tab, SpecialKey::tab},  // Shift+Tab
  };
  for (const auto& [keysym, key] : aliases) {
    EXPECT_EQ(special_key_for_keysym(keysym), key) << special_key_name(key);
  }
  // A letter, the keypad's Enter and NoSymbol are no special keys; in particular the keypad's
  // Enter must not read as enter.
  for (KeysymValue plain : {KeysymValue{XK_a}, KeysymValue{XK_KP_Enter}, KeysymValue{0}}) {
    EXPECT_FALSE(special_key_for_keysym(plain)) << plain;
  }
}

TEST(Keysyms, GiveTheCharacterAKeyTypes) {
  // Keysyms from 0x1000000 up carry a Unicode code point in their low bits: 0x1000430 is U+0430,
  // the Cyrillic letter that looks like a Latin a, and 0x100263a is U+263A. Keypad keys give the
  // character printed on them.
  const std::vector<std::pair<KeysymValue, char32_t>> characters = {
      {XK_a, U'a'},          {XK_A, U'A'},          {XK_exclam, U'!'}, {XK_adiaeresis, U'ä'},
      {XK_Adiaeresis, U'Ä'}, {0x1000430, U'а'},     {0x100263a, U'☺'}, {XK_KP_5, U'5'},
      {XK_KP_Add, U'+'},     {XK_asciitilde, U'~'},
  };
  for (const auto& [keysym, character] : characters) {
    EXPECT_EQ(character_for_keysym(keysym), character) << keysym;
  }
  // Backspace belongs here although ASCII has a control code for it: keys that print nothing must
  // give no character.
  for (KeysymValue none :
       {KeysymValue{XK_Shift_L}, KeysymValue{XK_F1}, KeysymValue{XK_BackSpace}, KeysymValue{0}}) {
    EXPECT_FALSE(character_for_keysym(none)) << none;
  }
}

// Without a desktop the listener says so in one line and the application carries on.
TEST(X11KeyboardSource, WithoutADisplayStartSaysSoOnceAndReturns) {
  std::vector<std::string> lines;
  set_log_sink([&](std::string_view line) { lines.emplace_back(line); });
  const char* saved = getenv("DISPLAY");
  // Copied before the environment changes, because the pointer from getenv may no longer be valid
  // after unsetenv; from then on `saved` just tells whether the variable was set.
  const std::string saved_display = saved != nullptr ? saved : "";

  struct Case {
    std::optional<std::string> display_name;
    std::string expected_display;
  };
  unsetenv("DISPLAY");
  // The first case gives no name and leaves nothing in the environment to fall back on, so the
  // message shows an empty one. The second counts on no X server answering at :4093.
  for (const Case& c : {Case{std::nullopt, ""}, Case{":4093", ":4093"}}) {
    lines.clear();
    HotkeyListenerOptions options;
    options.source = make_x11_keyboard_source({c.display_name});
    options.hotkey_modifiers = std::vector<std::string>{"cmd", "shift"};
    options.hotkey_key = "space";
    HotkeyListener listener({}, {}, options);
    const auto before = std::chrono::steady_clock::now();
    listener.start();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));  // at once
    listener.stop();
    // Counted after stop(), so a second line from stopping a listener that never got going would
    // fail the test too.
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0], "[Hotkey] No X display could be opened (DISPLAY=\"" + c.expected_display +
                            "\"); the global hotkey is off");
  }
  if (saved != nullptr) setenv("DISPLAY", saved_display.c_str(), 1);
  set_log_sink({});
}

}  // namespace
}  // namespace tovira::x11
