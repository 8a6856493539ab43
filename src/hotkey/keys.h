#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovira {

// Keys that the keyboard listener names rather than describing by the character they type.
// Special keys are compared by identity. The four generic modifiers (cmd, ctrl, alt, shift) stand
// for either side; a platform may also report them for keys it cannot tell apart.
// Each enumerator is spelled like the name the key is printed under (ctrl_l, f12).
// NOLINTBEGIN(readability-identifier-naming)
enum class SpecialKey : std::uint8_t {
  cmd,
  cmd_l,
  cmd_r,
  ctrl,
  ctrl_l,
  ctrl_r,
  alt,
  alt_l,
  alt_r,
  alt_gr,
  shift,
  shift_l,
  shift_r,
  space,
  enter,
  tab,
  esc,
  backspace,
  delete_,
  insert,
  home,
  end,
  page_up,
  page_down,
  up,
  down,
  left,
  right,
  caps_lock,
  num_lock,
  scroll_lock,
  print_screen,
  pause,
  menu,
  f1,
  f2,
  f3,
  f4,
  f5,
  f6,
  f7,
  f8,
  f9,
  f10,
  f11,
  f12,
  f13,
  f14,
  f15,
  f16,
  f17,
  f18,
  f19,
  f20,
  f21,
  f22,
  f23,
  f24,
  f25,
  f26,
  f27,
  f28,
  f29,
  f30,
  f31,
  f32,
  f33,
  f34,
  f35,
};
// NOLINTEND(readability-identifier-naming)

inline constexpr int MAX_FUNCTION_KEY = 35;

// The function key fN for 1 <= n <= MAX_FUNCTION_KEY.
constexpr std::optional<SpecialKey> function_key_number(int number) {
  if (number < 1 || number > MAX_FUNCTION_KEY) {
    return std::nullopt;
  }
  return static_cast<SpecialKey>(static_cast<int>(SpecialKey::f1) + number - 1);
}

namespace detail {
inline constexpr std::array<std::string_view, static_cast<std::size_t>(SpecialKey::f35) + 1>
    SPECIAL_KEY_NAMES = {
        "cmd",       "cmd_l",    "cmd_r",       "ctrl",         "ctrl_l",  "ctrl_r",  "alt",
        "alt_l",     "alt_r",    "alt_gr",      "shift",        "shift_l", "shift_r", "space",
        "enter",     "tab",      "esc",         "backspace",    "delete",  "insert",  "home",
        "end",       "page_up",  "page_down",   "up",           "down",    "left",    "right",
        "caps_lock", "num_lock", "scroll_lock", "print_screen", "pause",   "menu",    "f1",
        "f2",        "f3",       "f4",          "f5",           "f6",      "f7",      "f8",
        "f9",        "f10",      "f11",         "f12",          "f13",     "f14",     "f15",
        "f16",       "f17",      "f18",         "f19",          "f20",     "f21",     "f22",
        "f23",       "f24",      "f25",         "f26",          "f27",     "f28",     "f29",
        "f30",       "f31",      "f32",         "f33",          "f34",     "f35",
};
}  // namespace detail

// The name under which a special key is printed ("cmd_l", "space", "f12").
constexpr std::string_view special_key_name(SpecialKey key) {
  return detail::SPECIAL_KEY_NAMES.at(static_cast<std::size_t>(key));
}

// One key of a key event: either a special key, or a character key that carries the character it
// produced (possibly none, for keys that type nothing the listener can name).
struct Key {
  std::optional<SpecialKey> special;
  std::optional<std::string> character;  // UTF-8, one character; only for character keys
  std::string text;                      // how the listener prints the key

  static Key named(SpecialKey key) {
    return {key, std::nullopt, std::string(special_key_name(key))};
  }
  static Key of_character(std::string character) {
    std::string text = character;
    return {std::nullopt, std::move(character), std::move(text)};
  }
  // A character key that produced no character, printed under the given name.
  static Key unnamed(std::string text) { return {std::nullopt, std::nullopt, std::move(text)}; }

  bool operator==(const Key&) const = default;
};

// How a combination is written for the user: the platform decides (its composition root).
enum class HotkeyLabels : std::uint8_t {
  words,    // "Super+Shift+Space", the desktop convention on Linux and Windows
  symbols,  // "⌘ + ⇧ + Space", the macOS convention
};

}  // namespace tovira
