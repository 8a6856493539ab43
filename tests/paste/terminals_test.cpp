#include "common/terminals.h"

#include <gtest/gtest.h>

#include <string>

#include "app/quick_insert.h"
#include "common/text.h"
#include "paste/x11/chord_plan.h"

namespace tovira {
namespace {

// Both rules that treat terminals apart read the one list: every terminal in it gets its own
// paste chord (whatever the spelling of its window class) and no undo-and-replace.
TEST(Terminals, EveryListedTerminalGetsItsChordAndNoUndoReplace) {
  for (const Terminal& terminal : TERMINALS) {
    const std::string name(terminal.name);
    const auto expected = terminal.paste == TerminalPaste::ShiftInsert
                              ? chord::PasteChord::ShiftInsert
                              : chord::PasteChord::ControlShiftV;
    EXPECT_EQ(chord::paste_chord_for(name), expected) << name;
    EXPECT_EQ(chord::paste_chord_for(text::to_lower(name)), expected) << name;
    EXPECT_FALSE(is_safe_app_for_undo_replace(name)) << name;
  }
}

}  // namespace
}  // namespace tovira
