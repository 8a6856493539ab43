#include "paste/x11/chord_plan.h"

#include <algorithm>

#include "common/terminals.h"
#include "common/text.h"

namespace tovira::chord {

PasteChord paste_chord_for(const std::string& window_class) {
  const std::string name = text::to_lower(window_class);
  const auto terminal = std::find_if(TERMINALS.begin(), TERMINALS.end(), [&name](const auto& t) {
    return text::to_lower(std::string(t.name)) == name;
  });
  if (terminal == TERMINALS.end()) return PasteChord::ControlV;
  return terminal->paste == TerminalPaste::ShiftInsert ? PasteChord::ShiftInsert
                                                       : PasteChord::ControlShiftV;
}

std::vector<KeyEvent> release_then_chord(const std::vector<int>& held,
                                         const std::vector<int>& chord) {
  std::vector<KeyEvent> events;
  for (const int key : held)
    events.push_back({key, false});
  for (const int key : chord)
    events.push_back({key, true});
  for (auto key = chord.rbegin(); key != chord.rend(); ++key)
    events.push_back({*key, false});
  return events;
}

std::vector<KeyEvent> press_back(const std::vector<int>& released,
                                 const std::function<bool(int)>& physically_down) {
  std::vector<KeyEvent> events;
  for (const int key : released) {
    if (physically_down(key)) events.push_back({key, true});
  }
  return events;
}

}  // namespace tovira::chord
