/*
 * Translates kernel key codes into the hotkey's Key values, and function key numbers into special
 * keys. A code is looked up in a fixed order: function key runs, named keys, letter and digit
 * rows, then single characters; one found nowhere becomes an unnamed key that carries its number.
 * The tables are constant, so a lookup changes nothing and the same code gives the same key each
 * time.
 */
#include "hotkey/evdev/key_codes.h"

#include <linux/input-event-codes.h>

#include <string>
#include <string_view>
#include <utility>

namespace tovira::evdev {

namespace {

// Has to agree with the end of the last entry in FUNCTION_RUNS: 13 + 12 - 1 = 24.
constexpr int KERNEL_FUNCTION_KEYS = 24;

// Left and right modifiers stay apart here; HotkeyListener::_get_modifier folds them together.
// Several codes may lead to one key, as KEY_ENTER and KEY_KPENTER do.
constexpr std::pair<unsigned, SpecialKey> NAMED[] = {
    {KEY_LEFTMETA, SpecialKey::cmd_l},
    {KEY_RIGHTMETA, SpecialKey::cmd_r},
    {KEY_LEFTCTRL, SpecialKey::ctrl_l},
    {KEY_RIGHTCTRL, SpecialKey::ctrl_r},
    {KEY_LEFTALT, SpecialKey::alt_l},
    {KEY_RIGHTALT, SpecialKey::alt_r},
    {KEY_LEFTSHIFT, SpecialKey::shift_l},
    {KEY_RIGHTSHIFT, SpecialKey::shift_r},
    {KEY_SPACE, SpecialKey::space},
    {KEY_ENTER, SpecialKey::enter},
    {KEY_TAB, SpecialKey::tab},
    {KEY_ESC, SpecialKey::esc},
    {KEY_BACKSPACE, SpecialKey::backspace},
    {KEY_DELETE, SpecialKey::delete_},
    {KEY_INSERT, SpecialKey::insert},
    {KEY_HOME, SpecialKey::home},
    {KEY_END, SpecialKey::end},
    {KEY_PAGEUP, SpecialKey::page_up},
    {KEY_PAGEDOWN, SpecialKey::page_down},
    {KEY_UP, SpecialKey::up},
    {KEY_DOWN, SpecialKey::down},
    {KEY_LEFT, SpecialKey::left},
    {KEY_RIGHT, SpecialKey::right},
    {KEY_CAPSLOCK, SpecialKey::caps_lock},
    {KEY_NUMLOCK, SpecialKey::num_lock},
    {KEY_SCROLLLOCK, SpecialKey::scroll_lock},
    {KEY_SYSRQ, SpecialKey::print_screen},  // the Print key of PC keyboards
    {KEY_PRINT, SpecialKey::print_screen},
    {KEY_PAUSE, SpecialKey::pause},
    {KEY_COMPOSE, SpecialKey::menu},  // the Menu key of PC keyboards
    {KEY_MENU, SpecialKey::menu},
    {KEY_KPENTER, SpecialKey::enter},
};

// Keys that type a character, as on a US layout. Letters and digits come row by row below.
constexpr std::pair<unsigned, char> CHARACTERS[] = {
    {KEY_MINUS, '-'},     {KEY_EQUAL, '='},       {KEY_LEFTBRACE, '['}, {KEY_RIGHTBRACE, ']'},
    {KEY_SEMICOLON, ';'}, {KEY_APOSTROPHE, '\''}, {KEY_GRAVE, '`'},     {KEY_BACKSLASH, '\\'},
    {KEY_COMMA, ','},     {KEY_DOT, '.'},         {KEY_SLASH, '/'},     {KEY_102ND, '<'},
    {KEY_KP0, '0'},       {KEY_KP1, '1'},         {KEY_KP2, '2'},       {KEY_KP3, '3'},
    {KEY_KP4, '4'},       {KEY_KP5, '5'},         {KEY_KP6, '6'},       {KEY_KP7, '7'},
    {KEY_KP8, '8'},       {KEY_KP9, '9'},         {KEY_KPDOT, '.'},     {KEY_KPPLUS, '+'},
    {KEY_KPMINUS, '-'},   {KEY_KPASTERISK, '*'},  {KEY_KPSLASH, '/'},   {KEY_KPEQUAL, '='},
};

// Runs of consecutive codes: the first code and the characters of its row.
constexpr std::pair<unsigned, std::string_view> ROWS[] = {
    {KEY_1, "1234567890"},
    {KEY_Q, "qwertyuiop"},
    {KEY_A, "asdfghjkl"},
    {KEY_Z, "zxcvbnm"},
};

// The function keys' codes come in three runs: the first code, its number and the run's length.
struct FunctionRun {
  unsigned first;
  int number;
  int count;
};
// The kernel's codes for F10 and F11 are not adjacent, nor are those for F12 and F13, so one run
// could not cover them.
constexpr FunctionRun FUNCTION_RUNS[] = {{KEY_F1, 1, 10}, {KEY_F11, 11, 2}, {KEY_F13, 13, 12}};

}  // namespace

std::optional<SpecialKey> function_key(int number) {
  // Just the upper end is checked here; lower numbers go to function_key_number as they are.
  if (number > KERNEL_FUNCTION_KEYS) {
    return std::nullopt;
  }
  return function_key_number(number);
}

Key key_for_code(unsigned code) {
  for (const auto& run : FUNCTION_RUNS) {
    if (code >= run.first && code < run.first + static_cast<unsigned>(run.count)) {
      // KEY_F12 is one past the start of the second run, so its number is 11 + 1 = 12. The
      // dereference needs function_key_number to have a key for each number the runs cover, 1 to
      // 24.
      return Key::named(*function_key_number(run.number + static_cast<int>(code - run.first)));
    }
  }
  for (const auto& [value, key] : NAMED) {
    if (value == code) {
      return Key::named(key);
    }
  }
  for (const auto& [first, row] : ROWS) {
    // The end is exclusive. KEY_E is KEY_Q + 2 and picks index 2 of its row, 'e'; KEY_0 follows
    // KEY_9 and picks index 9, '0'.
    if (code >= first && code < first + row.size()) {
      return Key::of_character(std::string(1, row[code - first]));
    }
  }
  for (const auto& [value, character] : CHARACTERS) {
    if (value == code) {
      return Key::of_character(std::string(1, character));
    }
  }
  // The number in the text keeps two unknown keys distinguishable.
  return Key::unnamed("<keycode " + std::to_string(code) + ">");
}

}  // namespace tovira::evdev
