/*
 * Checks that the choice of paste chord and the permission to undo and replace agree on which
 * window classes are terminals. The first test walks TERMINALS and derives each expectation from
 * the entry itself, so a new entry is covered without a change here. It cannot notice a terminal
 * that the list lacks; the second test does that with a table of its own, which also holds
 * programs that must not count as terminals.
 */
#include "common/terminals.h"

#include <gtest/gtest.h>

#include <string>

#include "app/quick_insert.h"
#include "common/text.h"
#include "paste/x11/chord_plan.h"

namespace tovira {
namespace {

// Changes only a to z, whatever the locale, and works on its own copy: "st-256color" becomes
// "ST-256COLOR".
std::string to_upper_ascii(std::string name) {
  for (char& c : name) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return name;
}

// Both rules that treat terminals apart read the one list: every terminal in it gets its own
// paste chord (whatever the spelling of its window class) and no undo-and-replace.
TEST(Terminals, EveryListedTerminalGetsItsChordAndNoUndoReplace) {
  for (const Terminal& terminal : TERMINALS) {
    const std::string name(terminal.name);
    // Every paste kind other than ShiftInsert is expected to mean Control+Shift+V, so a third kind
    // would need its own branch here.
    const auto expected = terminal.paste == TerminalPaste::ShiftInsert
                              ? chord::PasteChord::ShiftInsert
                              : chord::PasteChord::ControlShiftV;
    for (const std::string& spelling : {name, text::to_lower(name), to_upper_ascii(name)}) {
      EXPECT_EQ(chord::paste_chord_for(spelling), expected) << spelling;
      EXPECT_FALSE(is_safe_app_for_undo_replace(spelling)) << spelling;
    }
  }
}

// The window classes (or process names) the common Linux terminals report, as they spell them.
TEST(Terminals, CommonLinuxTerminalsAreKnown) {
  struct Case {
    const char* name;
    chord::PasteChord chord;
  };
  // ControlV marks the rows that are not terminals. "st-256color" is one and "stterminal" is not,
  // so matching on the prefix "st" alone would fail here.
  const Case cases[] = {
      {"gnome-terminal-server", chord::PasteChord::ControlShiftV},
      {"Gnome-terminal", chord::PasteChord::ControlShiftV},
      {"org.gnome.Console", chord::PasteChord::ControlShiftV},
      {"kgx", chord::PasteChord::ControlShiftV},
      {"Ptyxis", chord::PasteChord::ControlShiftV},
      {"konsole", chord::PasteChord::ControlShiftV},
      {"Xfce4-terminal", chord::PasteChord::ControlShiftV},
      {"Mate-terminal", chord::PasteChord::ControlShiftV},
      {"Lxterminal", chord::PasteChord::ControlShiftV},
      {"Tilix", chord::PasteChord::ControlShiftV},
      {"Terminator", chord::PasteChord::ControlShiftV},
      {"wezterm", chord::PasteChord::ControlShiftV},
      {"org.wezfurlong.wezterm", chord::PasteChord::ControlShiftV},
      {"foot", chord::PasteChord::ControlShiftV},
      {"st", chord::PasteChord::ControlShiftV},
      {"st-256color", chord::PasteChord::ControlShiftV},
      {"kitty", chord::PasteChord::ControlShiftV},
      {"Alacritty", chord::PasteChord::ControlShiftV},
      {"XTerm", chord::PasteChord::ShiftInsert},
      {"URxvt", chord::PasteChord::ShiftInsert},
      {"firefox", chord::PasteChord::ControlV},
      {"stterminal", chord::PasteChord::ControlV},
      {"Unknown", chord::PasteChord::ControlV},
  };
  for (const Case& c : cases) {
    // One flag drives all three checks: XTerm has ShiftInsert, so it must be found in the list and
    // be refused undo-and-replace; firefox has ControlV, so it must be absent and allowed.
    const bool terminal = c.chord != chord::PasteChord::ControlV;
    EXPECT_EQ(find_terminal(c.name) != nullptr, terminal) << c.name;
    EXPECT_EQ(chord::paste_chord_for(c.name), c.chord) << c.name;
    EXPECT_EQ(is_safe_app_for_undo_replace(c.name), !terminal) << c.name;
  }
}

}  // namespace
}  // namespace tovira
