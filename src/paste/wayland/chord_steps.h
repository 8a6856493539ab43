#pragma once

#include <cstdint>
#include <string>
#include <vector>

// What the virtual-keyboard backend sends for one chord, worked out without a compositor so it can
// be tested.
namespace tovira::wayland_chord {

enum class Chord { ControlV, ControlShiftV, ControlZ };

// Terminals take Control+Shift+V (Control+V reaches the shell). The X11 side's Shift+Insert for
// XTerm and URxvt pastes the primary selection, which this backend does not fill.
Chord paste_chord_for(const std::string& app_id);

// The keysym names of a chord, modifiers first.
std::vector<std::string> keysym_names(Chord chord);

// One key of a chord in the uploaded keymap: its evdev code and, for a modifier key, the
// modifier bits it stands for (0 for an ordinary key).
struct ChordKey {
  std::uint32_t keycode;
  std::uint32_t modifiers;
};

// One request to the virtual keyboard: a `modifiers` request (the depressed mask) or a `key`.
struct Step {
  enum class Kind { Modifiers, Key };
  Kind kind;
  std::uint32_t value;  // the mask, or the keycode
  bool press = false;   // keys only
  bool operator==(const Step&) const = default;
};

// Presses `keys` in order and releases them in reverse. The keyboard's modifier state is stated
// outright: nothing at the start (a chord cut short earlier must not leak into this one), then
// after each modifier key goes down or up the mask of those held, and nothing at the end. The
// application thus sees exactly the chord, whatever another keyboard of the seat holds.
std::vector<Step> chord_steps(const std::vector<ChordKey>& keys);

}  // namespace tovira::wayland_chord
