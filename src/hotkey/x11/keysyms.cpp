/*
 * Translates between X keysyms and the hotkey's own key names, and from keysyms to the characters
 * they type. Both special-key lookups handle F1-F35 by arithmetic, then scan one shared table from
 * the top, so row order decides which match wins. The character lookup is independent of that
 * table: space, for one, is found by both routes.
 */
#include "hotkey/x11/keysyms.h"

#include <X11/keysym.h>

#include <array>
#include <utility>

namespace tovira::x11 {

namespace {

// Several keys have two rows: cmd_l maps back to Super_L, not Meta_L, because that row comes
// first. The size must equal the number of rows; a spare, zero-filled row would make keysym 0 read
// as cmd.
constexpr std::array<std::pair<KeysymValue, SpecialKey>, 37> NAMED = {{
    {XK_Super_L, SpecialKey::cmd_l},
    {XK_Super_R, SpecialKey::cmd_r},
    {XK_Meta_L, SpecialKey::cmd_l},
    {XK_Meta_R, SpecialKey::cmd_r},
    {XK_Control_L, SpecialKey::ctrl_l},
    {XK_Control_R, SpecialKey::ctrl_r},
    {XK_Alt_L, SpecialKey::alt_l},
    {XK_Alt_R, SpecialKey::alt_r},
    {XK_ISO_Level3_Shift, SpecialKey::alt_gr},
    {XK_Shift_L, SpecialKey::shift_l},
    {XK_Shift_R, SpecialKey::shift_r},
    {XK_space, SpecialKey::space},
    {XK_Return, SpecialKey::enter},
    {XK_Tab, SpecialKey::tab},
    {XK_ISO_Left_Tab, SpecialKey::tab},
    {XK_Escape, SpecialKey::esc},
    {XK_BackSpace, SpecialKey::backspace},
    {XK_Delete, SpecialKey::delete_},
    {XK_Insert, SpecialKey::insert},
    {XK_Home, SpecialKey::home},
    {XK_End, SpecialKey::end},
    {XK_Prior, SpecialKey::page_up},
    {XK_Next, SpecialKey::page_down},
    {XK_Up, SpecialKey::up},
    {XK_Down, SpecialKey::down},
    {XK_Left, SpecialKey::left},
    {XK_Right, SpecialKey::right},
    {XK_Caps_Lock, SpecialKey::caps_lock},
    {XK_Num_Lock, SpecialKey::num_lock},
    {XK_Scroll_Lock, SpecialKey::scroll_lock},
    {XK_Print, SpecialKey::print_screen},
    {XK_Pause, SpecialKey::pause},
    {XK_Menu, SpecialKey::menu},
    // The generic modifiers come last so that the side-specific keysyms win in the lookup above
    // and the reverse lookup of a generic modifier finds its left key.
    {XK_Super_L, SpecialKey::cmd},
    {XK_Control_L, SpecialKey::ctrl},
    {XK_Alt_L, SpecialKey::alt},
    {XK_Shift_L, SpecialKey::shift},
}};

}  // namespace

std::optional<SpecialKey> special_key_for_keysym(KeysymValue keysym) {
  // Relies on the F keysyms being consecutive: XK_F12 - XK_F1 is 11, plus 1 gives f12.
  if (keysym >= XK_F1 && keysym <= XK_F35) {
    return function_key_number(static_cast<int>(keysym - XK_F1) + 1);
  }
  for (const auto& [value, key] : NAMED) {
    if (value == keysym) {
      return key;
    }
  }
  return std::nullopt;
}

KeysymValue keysym_for_special_key(SpecialKey key) {
  if (key >= SpecialKey::f1 && key <= SpecialKey::f35) {
    return XK_F1 + (static_cast<KeysymValue>(key) - static_cast<KeysymValue>(SpecialKey::f1));
  }
  for (const auto& [value, named] : NAMED) {
    if (named == key) {
      return value;
    }
  }
  // Each present enumerator has a row or lies in f1-f35, so a newly added one without a row ends
  // up here.
  return 0;
}

std::optional<char32_t> character_for_keysym(KeysymValue keysym) {
  // Latin-1 keysyms are their own code points; Unicode keysyms carry theirs with a 0x01000000 tag.
  if ((keysym >= 0x20 && keysym <= 0x7e) || (keysym >= 0xa0 && keysym <= 0xff)) {
    return static_cast<char32_t>(keysym);
  }
  // 0x010020ac becomes U+20AC. Tagged values below 0x01000100 yield nothing, as Latin-1 is
  // accepted only untagged.
  if (keysym >= 0x01000100 && keysym <= 0x0110ffff) {
    return static_cast<char32_t>(keysym - 0x01000000);
  }
  if (keysym >= XK_KP_0 && keysym <= XK_KP_9) {
    return U'0' + static_cast<char32_t>(keysym - XK_KP_0);
  }
  switch (keysym) {
    case XK_KP_Decimal:
      return U'.';
    case XK_KP_Add:
      return U'+';
    case XK_KP_Subtract:
      return U'-';
    case XK_KP_Multiply:
      return U'*';
    case XK_KP_Divide:
      return U'/';
    case XK_KP_Equal:
      return U'=';
    // Control codes and keysyms from other legacy character sets also end here, without a
    // character.
    default:
      return std::nullopt;
  }
}

}  // namespace tovira::x11
