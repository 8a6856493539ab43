/*
 * Turns single key presses and releases into one report when the configured combination is
 * complete and one when it breaks. The constructor resolves the settings into required modifiers
 * and an optional trigger key, or records in _problem why it cannot, and start() then refuses.
 * Once started, the keyboard source calls back with keys, which update the pressed state under
 * _lock; the user's handlers run through the dispatch option. Checking, matching and labelling
 * look names up in the same two tables.
 */
#include "hotkey/hotkey.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <exception>
#include <string_view>
#include <thread>
#include <utility>

#include "common/log.h"
#include "common/text.h"
#include "config/config.h"

namespace tovira {

namespace {

// The name tables are in lower case, so a setting like " Ctrl " has to pass through here before it
// is looked up.
std::string normalized(std::string_view setting) {
  return text::trim(text::to_lower(setting));
}

std::string to_upper(std::string_view utf8) {
  // Made once and kept for the life of the process, so the result does not depend on the program's
  // own locale. If it cannot be made, only a to z are changed.
  static const locale_t utf8_locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  std::u32string cps = text::decode(utf8);
  for (char32_t& c : cps) {
    if (c < 0x80 || utf8_locale == nullptr) {
      if (c >= 'a' && c <= 'z') {
        c -= 'a' - 'A';
      }
    } else {
      c = static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), utf8_locale));
    }
  }
  return text::encode(cps);
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

bool is_one_of(const Key& key, std::initializer_list<SpecialKey> keys) {
  if (!key.special) {
    return false;
  }
  for (SpecialKey candidate : keys) {
    if (*key.special == candidate) {
      return true;
    }
  }
  return false;
}

// "f" followed by decimal digits only: the function key of exactly that name, when the keyboard
// listener has one. Leading zeros name no key ("f05" is not "f5").
std::optional<std::optional<SpecialKey>> function_key_setting(const std::string& name,
                                                              const KeyboardSource& source) {
  // Two levels of optional: the outer one empty means the name is not of this form, the inner one
  // empty means it is but no such key exists. A lone "f" is the letter, so it gives the first.
  if (name.size() < 2 || name[0] != 'f') {
    return std::nullopt;
  }
  for (std::size_t i = 1; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') {
      return std::nullopt;
    }
  }
  // At most three digits get past this, so std::stoi cannot overflow.
  if (name[1] == '0' || name.size() > 4) {
    return std::optional<SpecialKey>();
  }
  return source.function_key(std::stoi(name.substr(1)));
}

std::optional<SpecialKey> modifier_named(const std::string& name) {
  for (const auto& [setting, modifier] : MODIFIER_MAP()) {
    if (name == setting) {
      return modifier;
    }
  }
  return std::nullopt;
}

std::optional<SpecialKey> special_key_named(const std::string& name) {
  for (const auto& [setting, special] : SPECIAL_KEY_MAP()) {
    if (name == setting) {
      return special;
    }
  }
  return std::nullopt;
}

// A key setting written out for the user: "Space", "F12", "A".
std::string key_label(const std::string& key) {
  if (key == "space") {
    return "Space";
  }
  // Other spellings come out alike: "return" reads "Enter" and "escape" reads "Esc".
  if (auto special = special_key_named(key)) {
    switch (*special) {
      case SpecialKey::enter:
        return "Enter";
      case SpecialKey::tab:
        return "Tab";
      case SpecialKey::esc:
        return "Esc";
      default:
        break;
    }
  }
  return to_upper(key);
}

std::string modifier_label(SpecialKey modifier, HotkeyLabels labels) {
  const bool symbols = labels == HotkeyLabels::symbols;
  switch (modifier) {
    case SpecialKey::cmd:
      return symbols ? "\u2318" : "Super";
    case SpecialKey::ctrl:
      return symbols ? "\u2303" : "Ctrl";
    case SpecialKey::alt:
      return symbols ? "\u2325" : "Alt";
    // Shift: MODIFIER_MAP() yields only cmd, ctrl, alt and shift.
    default:
      return symbols ? "\u21E7" : "Shift";
  }
}

constexpr const char* KNOWN_MODIFIERS = "ctrl, alt, shift or super";
constexpr const char* KNOWN_KEYS = "a letter, a digit, space, enter, tab, escape or f1 to f35";

void run_on_fresh_thread(HotkeyCallback report) {
  try {
    // _report() is called with _lock held, so the handler gets a thread of its own and the key
    // callback returns without waiting for it. If no thread can be started, that report is logged
    // and dropped.
    std::thread(std::move(report)).detach();
  } catch (const std::exception& error) {
    log_line(std::string("[Error] Hotkey report could not start: ") + error.what());
  }
}

}  // namespace

const std::vector<std::pair<std::string, SpecialKey>>& MODIFIER_MAP() {
  static const std::vector<std::pair<std::string, SpecialKey>> map = {
      {"cmd", SpecialKey::cmd},      {"command", SpecialKey::cmd}, {"ctrl", SpecialKey::ctrl},
      {"control", SpecialKey::ctrl}, {"alt", SpecialKey::alt},     {"option", SpecialKey::alt},
      {"shift", SpecialKey::shift},  {"super", SpecialKey::cmd},   {"win", SpecialKey::cmd},
      {"meta", SpecialKey::cmd},     {"logo", SpecialKey::cmd},
  };
  return map;
}

// Single characters and function keys are not listed; the constructor and hotkey_setting_problem()
// handle them separately.
const std::vector<std::pair<std::string, SpecialKey>>& SPECIAL_KEY_MAP() {
  static const std::vector<std::pair<std::string, SpecialKey>> map = {
      {"space", SpecialKey::space}, {"enter", SpecialKey::enter}, {"return", SpecialKey::enter},
      {"tab", SpecialKey::tab},     {"escape", SpecialKey::esc},  {"esc", SpecialKey::esc},
  };
  return map;
}

HotkeyListener::HotkeyListener(HotkeyCallback on_press, HotkeyCallback on_release,
                               HotkeyListenerOptions options)
    : _on_press(std::move(on_press)),
      _on_release(std::move(on_release)),
      _options(std::move(options)) {
  // Both options are filled in here, so start() and _report() use them without a check for empty.
  if (!_options.source) {
    _options.source = make_missing_keyboard_source();
  }
  if (!_options.dispatch) {
    _options.dispatch = run_on_fresh_thread;
  }

  const std::vector<std::string> modifiers = _modifier_setting();
  const std::string key = normalized(_key_setting());
  if (auto problem = hotkey_setting_problem(modifiers, key)) {
    // Refused whole: listening to part of it would start recordings on keys the user never chose.
    _problem = std::move(*problem);
    return;
  }
  for (const std::string& entry : modifiers) {
    // The dereference relies on the check above having found each entry in MODIFIER_MAP(). Two
    // names for one modifier, such as "cmd" and "super", ask for the same key.
    _required_modifiers.insert(*modifier_named(normalized(entry)));
  }
  if (key.empty()) {
    return;  // the modifiers alone
  }
  // The order matters: named keys first, then function keys, and what is left after the check
  // above is a single character.
  if (auto special = special_key_named(key)) {
    _trigger_key = *special;
    return;
  }
  if (auto function_key = function_key_setting(key, *_options.source)) {
    // The check above does not ask the source, so a function key it accepts can still be one this
    // source lacks.
    if (*function_key) {
      _trigger_key = **function_key;
    } else {
      _problem = "The hotkey key \"" + key + "\" does not exist on this keyboard";
    }
    return;
  }
  // Already in lower case, which _is_trigger_key() relies on when it compares.
  _trigger_key = key;
  _trigger_is_char = true;
}

HotkeyListener::~HotkeyListener() {
  // The source's callbacks hold `this`, so it is stopped before the members are destroyed.
  stop();
}

std::vector<std::string> HotkeyListener::_modifier_setting() const {
  // An option that is set wins even when its list is empty; the configuration is read only when
  // there is none.
  return _options.hotkey_modifiers ? *_options.hotkey_modifiers : config.HOTKEY_MODIFIERS();
}

std::string HotkeyListener::_key_setting() const {
  return _options.hotkey_key ? *_options.hotkey_key : config.HOTKEY_KEY();
}

// Left and right keys count as one modifier. The key's text is searched too, so a key without a
// matching special value is still recognised by a name such as "option".
std::optional<SpecialKey> HotkeyListener::_get_modifier(const Key& key) const {
  const std::string t = text::to_lower(key.text);
  if (is_one_of(key, {SpecialKey::ctrl, SpecialKey::ctrl_l, SpecialKey::ctrl_r}) ||
      contains(t, "ctrl")) {
    return SpecialKey::ctrl;
  }
  if (is_one_of(key, {SpecialKey::shift, SpecialKey::shift_l, SpecialKey::shift_r}) ||
      contains(t, "shift")) {
    return SpecialKey::shift;
  }
  if (is_one_of(key, {SpecialKey::alt, SpecialKey::alt_l, SpecialKey::alt_r}) ||
      contains(t, "alt") || contains(t, "option")) {
    return SpecialKey::alt;
  }
  if (is_one_of(key, {SpecialKey::cmd, SpecialKey::cmd_l, SpecialKey::cmd_r}) ||
      contains(t, "cmd") || contains(t, "command")) {
    return SpecialKey::cmd;
  }
  return std::nullopt;
}

bool HotkeyListener::_is_trigger_key(const Key& key) const {
  if (!_trigger_key) {
    return false;
  }
  // _trigger_is_char tells which alternative _trigger_key holds; std::get would throw on the
  // other. The typed character is lowered because Shift turns "a" into "A".
  if (_trigger_is_char) {
    return key.character && !key.character->empty() &&
           text::to_lower(*key.character) == std::get<std::string>(*_trigger_key);
  }
  return key.special && *key.special == std::get<SpecialKey>(*_trigger_key);
}

// The order of pressing does not matter, and further modifiers do not prevent a match: with
// Ctrl+Alt required, Ctrl+Alt+Shift is active too. Without a trigger key the modifiers are enough.
bool HotkeyListener::_check_hotkey_active() const {
  for (SpecialKey modifier : _required_modifiers) {
    if (!_pressed_modifiers.contains(modifier)) {
      return false;
    }
  }
  return !_trigger_key || _trigger_pressed;
}

void HotkeyListener::_report(const HotkeyCallback& handler) {
  if (!handler) {
    return;
  }
  // A failing handler ends only its own report; the listener keeps going.
  _options.dispatch([handler] {
    // The handler is captured by copy, so the report does not need the listener to live on.
    // Exceptions stop here because one that leaves a thread's function ends the program.
    try {
      handler();
    } catch (const std::exception& error) {
      log_line(std::string("[Error] Hotkey handler failed: ") + error.what());
    } catch (...) {
      log_line("[Error] Hotkey handler failed");
    }
  });
}

void HotkeyListener::_on_key_press(const Key& key) {
  std::lock_guard guard(_lock);
  if (auto modifier = _get_modifier(key)) {
    _pressed_modifiers.insert(*modifier);
  }
  if (_is_trigger_key(key)) {
    _trigger_pressed = true;
  }
  // For Ctrl+Space, pressing Ctrl leaves the check false and pressing Space makes it true, which
  // reports once. A repeated press of Space finds _hotkey_active set and reports nothing.
  if (!_hotkey_active && _check_hotkey_active()) {
    _hotkey_active = true;
    _report(_on_press);
  }
}

void HotkeyListener::_on_key_release(const Key& key) {
  std::lock_guard guard(_lock);
  if (auto modifier = _get_modifier(key)) {
    _pressed_modifiers.erase(*modifier);
  }
  if (_is_trigger_key(key)) {
    _trigger_pressed = false;
  }
  // The first required key let go ends the combination; releasing the others finds _hotkey_active
  // false, so there is no second report.
  if (_hotkey_active && !_check_hotkey_active()) {
    _hotkey_active = false;
    _report(_on_release);
  }
}

void HotkeyListener::start() {
  // Set only while a source is listening, so a second start() does nothing until stop() has run.
  if (_listener) {
    return;
  }
  if (!_problem.empty()) {
    _status = HotkeyStatus::refused;
    log_line("[Hotkey] " + _problem + "; the global hotkey is off");
    return;
  }
  KeyboardSource::Listening listening;
  listening.on_press = [this](const Key& key) { _on_key_press(key); };
  listening.on_release = [this](const Key& key) { _on_key_release(key); };
  listening.modifiers = _required_modifiers;
  listening.trigger = _trigger_key;
  listening.on_taken = [this](const std::string& reason) {
    // The status changes first, so _on_taken_later already finds it `taken`. _listener is not
    // cleared here, so another start() needs a stop() before it.
    _on_taken(reason);
    if (_on_taken_later) {
      _on_taken_later(reason);
    }
  };
  // A listener that did not start stays stopped, so a later start may try again.
  const KeyboardSource::Started started = _options.source->start(std::move(listening));
  switch (started.outcome) {
    case KeyboardSource::Started::Outcome::listening:
      _listener = _options.source;
      _status = HotkeyStatus::listening;
      break;
    case KeyboardSource::Started::Outcome::no_desktop:
      _status = HotkeyStatus::no_desktop;
      break;
    case KeyboardSource::Started::Outcome::combination_taken:
      _on_taken(started.reason);
      break;
  }
}

void HotkeyListener::_on_taken(const std::string& reason) {
  _status = HotkeyStatus::taken;
  log_line("[Hotkey] " + get_hotkey_string() + " is held by another program (" + reason +
           "); the global hotkey is off");
}

void HotkeyListener::stop() {
  // The source is stopped before _lock is taken. Its stop() may wait for a reader thread that is
  // itself waiting for _lock in _on_key_press(), and holding the lock here would block both.
  if (_listener) {
    _listener->stop();
    _listener.reset();
  }
  _status = HotkeyStatus::stopped;
  std::lock_guard guard(_lock);
  // Cleared after the source has been told to stop, so that keys held now do not count as pressed
  // after the next start. A combination still held ends without a release report.
  _pressed_modifiers.clear();
  _trigger_pressed = false;
  _hotkey_active = false;
}

std::string HotkeyListener::get_hotkey_string() const {
  if (_listener) {
    // What the source says it bound goes before the settings, as the two may differ.
    if (auto bound = _listener->bound_description()) {
      return *bound;
    }
  }
  return hotkey_label(_modifier_setting(), _key_setting(), _options.labels);
}

std::optional<std::string> hotkey_setting_problem(const std::vector<std::string>& modifiers,
                                                  const std::string& key) {
  for (const std::string& entry : modifiers) {
    if (!modifier_named(normalized(entry))) {
      return "Unknown hotkey modifier \"" + text::trim(entry) + "\" (use " + KNOWN_MODIFIERS + ")";
    }
  }
  const std::string name = normalized(key);
  if (name.empty()) {
    // Modifiers alone (Ctrl+Alt) are a combination; nothing at all is not.
    if (!modifiers.empty()) {
      return std::nullopt;
    }
    return std::string("The hotkey has no key (use ") + KNOWN_KEYS + ")";
  }
  const bool character = text::length(name) == 1;
  if (!character && !special_key_named(name)) {
    // At most two digits are accepted, so "f12" gives 12, while "f05" and "f100" are refused. The
    // tests before std::stoi ensure that it sees only digits.
    const bool function_key =
        name.size() >= 2 && name[0] == 'f' && name[1] != '0' && name.size() <= 3 &&
        std::all_of(name.begin() + 1, name.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
        function_key_number(std::stoi(name.substr(1)));
    if (!function_key) {
      return "Unknown hotkey key \"" + text::trim(key) + "\" (use " + KNOWN_KEYS + ")";
    }
  }
  // Enter, tab, escape and function keys may stand alone; a character or space needs at least one
  // modifier.
  if ((character || name == "space") && modifiers.empty()) {
    return "The hotkey \"" + key_label(name) +
           "\" has no modifier: every time it is typed a recording would start (add ctrl, alt, "
           "shift or super)";
  }
  return std::nullopt;
}

std::string hotkey_label(const std::vector<std::string>& modifiers, const std::string& key,
                         HotkeyLabels labels) {
  std::vector<std::string> parts;
  for (const std::string& entry : modifiers) {
    // Unknown modifiers are left out rather than reported, so a label can be made from settings
    // that were refused.
    if (auto modifier = modifier_named(normalized(entry))) {
      parts.push_back(modifier_label(*modifier, labels));
    }
  }
  const std::string name = normalized(key);
  if (!name.empty()) {
    // With names, "ctrl", "super" and "space" give "Ctrl+Super+Space". With symbols the key is put
    // in capitals as it was set, so "esc" gives "ESC" instead of "Esc"; space keeps its label in
    // both.
    parts.push_back(labels == HotkeyLabels::symbols && name != "space" ? to_upper(name)
                                                                       : key_label(name));
  }
  const char* separator = labels == HotkeyLabels::symbols ? " + " : "+";
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) {
      joined += separator;
    }
    joined += parts[i];
  }
  return joined;
}

}  // namespace tovira
