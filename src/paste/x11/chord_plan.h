#pragma once

#include <functional>
#include <string>
#include <vector>

// Decisions of the X11 keystroke backend that need no display, kept apart so they can be tested.
namespace tovira::chord {

enum class PasteChord { ControlV, ControlShiftV, ShiftInsert };

// Terminals take Control+Shift+V; XTerm and URxvt paste the primary selection with Shift+Insert.
PasteChord paste_chord_for(const std::string& window_class);

struct KeyEvent {
  int keycode;
  bool press;
  bool operator==(const KeyEvent&) const = default;
};

// Lets go of the modifiers still down (`held`), then presses `chord` in order and releases it in
// reverse, so the application sees exactly the chord.
std::vector<KeyEvent> release_then_chord(const std::vector<int>& held,
                                         const std::vector<int>& chord);

// After the chord: presses back those of `released` that the user still physically holds. A key
// the user has let go meanwhile must stay up, or it would be stuck down.
std::vector<KeyEvent> press_back(const std::vector<int>& released,
                                 const std::function<bool(int)>& physically_down);

}  // namespace tovira::chord
