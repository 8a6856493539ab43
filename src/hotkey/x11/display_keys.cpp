/*
 * Reads the keymap of an X display to turn key codes into the hotkey's own terms. Key naming and
 * trigger matching both look at the unshifted keysym for special keys and at the first two shift
 * levels for characters. Nothing is kept between calls, so masks obtained earlier do not follow a
 * later keymap change.
 */
#include "hotkey/x11/display_keys.h"

#include <X11/keysym.h>

#include <string>
#include <variant>

#include "common/text.h"
#include "hotkey/x11/keysyms.h"
#include "xlib/xinput_keys.h"

namespace tovira::x11::listener {

namespace {

std::string utf8_of(char32_t c) {
  return text::encode(std::u32string(1, c));
}

}  // namespace

Key key_for(Display* display, unsigned keycode, bool shift_held) {
  const KeySym base = keysym_at(display, keycode, 0);
  // Special keys are settled before Shift is considered, so a key keeps one identity whether or
  // not Shift is down.
  if (auto special = special_key_for_keysym(base)) {
    return Key::named(*special);
  }
  if (shift_held) {
    if (auto shifted = character_for_keysym(keysym_at(display, keycode, 1))) {
      return Key::of_character(utf8_of(*shifted));
    }
  }
  if (auto character = character_for_keysym(base)) {
    return Key::of_character(utf8_of(*character));
  }
  // XKeysymToString returns null for a keysym without a name; the key code is printed then.
  const char* name = base != NoSymbol ? XKeysymToString(base) : nullptr;
  return Key::unnamed(name != nullptr ? name : "<keycode " + std::to_string(keycode) + ">");
}

ModifierMasks modifier_masks(Display* display) {
  ModifierMasks masks;
  bool found_alt = false;
  bool found_super = false;
  bool found_num = false;
  for_each_modifier_key(display, [&](int mod, KeyCode code) {
    // Indices 0 to 2 are Shift, Lock and Control, whose bits are fixed. Mod1MapIndex is 3, giving
    // 1 << 3 = 8, which is Mod1Mask.
    if (mod < Mod1MapIndex) {
      return;
    }
    for (int level = 0; level < 2; ++level) {
      const KeySym sym = keysym_at(display, code, level);
      const unsigned bit = 1U << mod;
      // The first match wins; a modifier not found keeps its default mask.
      if (!found_alt && (sym == XK_Alt_L || sym == XK_Alt_R)) {
        masks.alt = bit;
        found_alt = true;
      } else if (!found_super && (sym == XK_Super_L || sym == XK_Super_R)) {
        masks.super = bit;
        found_super = true;
      } else if (!found_num && sym == XK_Num_Lock) {
        masks.num_lock = bit;
        found_num = true;
      }
    }
  });
  return masks;
}

bool trigger_matches(Display* display, unsigned keycode, const TriggerKey& trigger) {
  if (const auto* special = std::get_if<SpecialKey>(&trigger)) {
    return special_key_for_keysym(keysym_at(display, keycode, 0)) == *special;
  }
  const auto& character = std::get<std::string>(trigger);
  for (int level = 0; level < 2; ++level) {
    if (auto c = character_for_keysym(keysym_at(display, keycode, level))) {
      // Only the keymap's side is lowered, so the trigger must already be lower case.
      if (text::to_lower(utf8_of(*c)) == character) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace tovira::x11::listener
