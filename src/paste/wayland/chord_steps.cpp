/*
 * Works out a key chord in three stages: the application decides the chord, the chord gives keysym
 * names, and the keys found for those names become an ordered list of requests. The stages share
 * no state; the caller looks up the keys between the second and the third.
 */
#include "paste/wayland/chord_steps.h"

#include <ranges>

#include "common/terminals.h"

namespace tovira::wayland_chord {

Chord paste_chord_for(const std::string& app_id) {
  return find_terminal(app_id) != nullptr ? Chord::ControlShiftV : Chord::ControlV;
}

std::vector<std::string> keysym_names(Chord chord) {
  switch (chord) {
    case Chord::ControlShiftV:
      return {"Control_L", "Shift_L", "v"};
    case Chord::ControlZ:
      return {"Control_L", "z"};
    case Chord::ControlV:
      break;
  }
  return {"Control_L", "v"};
}

// For keys {29, mask 4} and {47, mask 0} the steps are: mask 0, 29 down, mask 4, 47 down, 47 up,
// 29 up, mask 0.
std::vector<Step> chord_steps(const std::vector<ChordKey>& keys) {
  std::vector<Step> steps;
  steps.push_back({Step::Kind::Modifiers, 0});
  std::uint32_t held = 0;
  for (const ChordKey& key : keys) {
    steps.push_back({Step::Kind::Key, key.keycode, true});
    if (key.modifiers != 0) {
      held |= key.modifiers;
      steps.push_back({Step::Kind::Modifiers, held});
    }
  }
  for (const ChordKey& key : std::ranges::reverse_view(keys)) {
    steps.push_back({Step::Kind::Key, key.keycode, false});
    if (key.modifiers != 0) {
      held &= ~key.modifiers;
      steps.push_back({Step::Kind::Modifiers, held});
    }
  }
  // Adds the closing empty mask only if the list does not end with one already. The step pushed at
  // the start keeps back() valid even when `keys` is empty.
  if (const Step none{Step::Kind::Modifiers, 0}; steps.back() != none) {
    steps.push_back(none);
  }
  return steps;
}

}  // namespace tovira::wayland_chord
