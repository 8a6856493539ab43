#include "paste/x11/chord_plan.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "common/text.h"

namespace tovira::chord {
namespace {

// Window classes (lower case) of terminals that paste with Control+Shift+V.
constexpr std::array<std::string_view, 9> SHIFT_V_TERMINALS = {
    "gnome-terminal",         "konsole",     "xfce4-terminal",       "tilix", "terminator", "foot",
    "org.wezfurlong.wezterm", "st-256color", "com.mitchellh.ghostty"};
constexpr std::array<std::string_view, 2> PRIMARY_TERMINALS = {"xterm", "urxvt"};

}  // namespace

PasteChord paste_chord_for(const std::string& window_class) {
  const std::string name = text::to_lower(window_class);
  const auto is = [&name](const auto& list) {
    return std::find(list.begin(), list.end(), name) != list.end();
  };
  if (is(PRIMARY_TERMINALS)) return PasteChord::ShiftInsert;
  if (is(SHIFT_V_TERMINALS)) return PasteChord::ControlShiftV;
  return PasteChord::ControlV;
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
