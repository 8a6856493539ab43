/*
 * Plans key events for X11 as plain lists, without sending them. One function picks the chord for
 * a window class, one releases the keys the user holds and then types the chord, and one restores
 * those keys afterwards.
 */
#include "paste/x11/chord_plan.h"

#include <algorithm>
#include <iterator>

#include "common/terminals.h"

namespace tovira::chord {

PasteChord paste_chord_for(const std::string& window_class) {
  const Terminal* terminal = find_terminal(window_class);
  if (terminal == nullptr) {
    return PasteChord::ControlV;
  }
  return terminal->paste == TerminalPaste::ShiftInsert ? PasteChord::ShiftInsert
                                                       : PasteChord::ControlShiftV;
}

// With held {50} and chord {37, 55} the events are 50 up, 37 down, 55 down, 55 up, 37 up: 1 + 2 *
// 2 = 5, the reserved size.
std::vector<KeyEvent> release_then_chord(const std::vector<int>& held,
                                         const std::vector<int>& chord) {
  std::vector<KeyEvent> events;
  events.reserve(held.size() + 2 * chord.size());
  for (const int key : held) {
    events.push_back({key, false});
  }
  for (const int key : chord) {
    events.push_back({key, true});
  }
  std::transform(chord.rbegin(), chord.rend(), std::back_inserter(events), [](int key) {
    return KeyEvent{key, false};
  });
  return events;
}

// Asks about each key again, because the user may have let go meanwhile; pressing such a key would
// leave it down with no release to follow.
std::vector<KeyEvent> press_back(const std::vector<int>& released,
                                 const std::function<bool(int)>& physically_down) {
  std::vector<KeyEvent> events;
  for (const int key : released) {
    if (physically_down(key)) {
      events.push_back({key, true});
    }
  }
  return events;
}

}  // namespace tovira::chord
