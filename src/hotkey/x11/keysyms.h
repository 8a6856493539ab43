#pragma once

#include <optional>

#include "hotkey/keys.h"

// What X keysyms mean to the hotkey (keysyms are plain numbers here so that no X header leaks).
namespace tovira::x11 {

using KeysymValue = unsigned long;

// The special key a keysym names: Super and Meta are cmd, Alt alt, AltGr alt_gr, Return enter,
// Escape esc, F1-F35 f1-f35.
std::optional<SpecialKey> special_key_for_keysym(KeysymValue keysym);
// The keysym that produces a special key (the left one for a generic modifier); 0 for none.
KeysymValue keysym_for_special_key(SpecialKey key);
// The character a keysym types (Latin-1, Unicode keysyms, the keypad's digits and operators).
std::optional<char32_t> character_for_keysym(KeysymValue keysym);

}  // namespace tovira::x11
