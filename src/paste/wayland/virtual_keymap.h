#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "paste/wayland/chord_steps.h"

namespace tovira {

// The keymap a virtual keyboard uploads, and where the keys of its chords lie in it. Built from
// the user's XKB_DEFAULT_* names where set (xkbcommon's defaults otherwise), so the application
// reads our keys as the user's layout would; a layout that has one of the chord keys nowhere on
// its first level (Cyrillic, Greek) gives way to the US layout, since an application matches
// Control+V by keysym.
class VirtualKeymap {
 public:
  // nullptr and `reason` set when no keymap could be compiled or a key is missing even then.
  static std::unique_ptr<VirtualKeymap> make(const std::vector<std::string>& keysym_names,
                                             std::string& reason);

  // The keymap in the text form a compositor takes (without the terminating NUL).
  [[nodiscard]] const std::string& text() const { return text_; }
  // Which layout it was built from, for the log ("default", "de", "us (ru has no v)", ...).
  [[nodiscard]] const std::string& description() const { return description_; }
  // One of the keys asked for at construction.
  [[nodiscard]] std::optional<wayland_chord::ChordKey> key(const std::string& keysym_name) const;

 private:
  VirtualKeymap() = default;
  std::string text_;
  std::string description_;
  std::map<std::string, wayland_chord::ChordKey, std::less<>> keys_;
};

}  // namespace tovira
