/*
 * Writes a key combination as the text for a portal's preferred trigger: modifier names, then an
 * xkb keysym name, joined by plus signs. portal_trigger() names the key first, and returns an
 * empty string when there is no key or no name for it, so modifiers never stand alone. It then
 * reduces the modifiers to their generic forms and puts them in front.
 */
#include "portal/portal_trigger.h"

#include <xkbcommon/xkbcommon.h>

#include <array>
#include <string_view>
#include <utility>

#include "common/text.h"

namespace tovira::portal {

namespace {

// Generic modifiers in the order the desktops print them; a sided key counts as its generic one.
constexpr std::array<std::pair<SpecialKey, std::string_view>, 4> MODIFIER_NAMES = {{
    {SpecialKey::cmd, "LOGO"},
    {SpecialKey::ctrl, "CTRL"},
    {SpecialKey::alt, "ALT"},
    {SpecialKey::shift, "SHIFT"},
}};

SpecialKey generic(SpecialKey key) {
  switch (key) {
    case SpecialKey::cmd_l:
    case SpecialKey::cmd_r:
      return SpecialKey::cmd;
    case SpecialKey::ctrl_l:
    case SpecialKey::ctrl_r:
      return SpecialKey::ctrl;
    case SpecialKey::alt_l:
    case SpecialKey::alt_r:
    case SpecialKey::alt_gr:
      return SpecialKey::alt;
    case SpecialKey::shift_l:
    case SpecialKey::shift_r:
      return SpecialKey::shift;
    default:
      return key;
  }
}

std::string keysym_name(xkb_keysym_t keysym) {
  if (keysym == XKB_KEY_NoSymbol) {
    return {};
  }
  std::array<char, 64> name{};
  const int length = xkb_keysym_get_name(keysym, name.data(), name.size());
  if (length <= 0) {
    return {};
  }
  return {name.data(), static_cast<std::size_t>(length)};
}

std::string special_key_keysym(SpecialKey key) {
  switch (key) {
    case SpecialKey::space:
      return "space";
    case SpecialKey::enter:
      return "Return";
    case SpecialKey::tab:
      return "Tab";
    case SpecialKey::esc:
      return "Escape";
    default:
      break;
  }
  // Relies on f1 to f35 being consecutive enumerators: f5 lies 4 after f1, and 4 + 1 gives "F5".
  // Keys outside that range with no case above get no name.
  const auto first = static_cast<int>(SpecialKey::f1);
  const auto index = static_cast<int>(key);
  if (index >= first && index <= static_cast<int>(SpecialKey::f35)) {
    return "F" + std::to_string(index - first + 1);
  }
  return {};
}

std::string character_keysym(const std::string& character) {
  const std::u32string code_points = text::decode(character);
  // One keysym is looked up for one code point, so empty text, or a letter followed by a separate
  // combining accent, gives no name.
  if (code_points.size() != 1) {
    return {};
  }
  return keysym_name(xkb_utf32_to_keysym(code_points.front()));
}

}  // namespace

std::string portal_trigger(const std::set<SpecialKey>& modifiers,
                           const std::optional<TriggerKey>& trigger) {
  if (!trigger) {
    return {};
  }
  const std::string key = std::holds_alternative<SpecialKey>(*trigger)
                              ? special_key_keysym(std::get<SpecialKey>(*trigger))
                              : character_keysym(std::get<std::string>(*trigger));
  if (key.empty()) {
    return {};
  }
  // The set merges sided keys, so ctrl_l with ctrl_r gives one CTRL. The order comes from
  // MODIFIER_NAMES, not from the set: shift_l and ctrl_r with "v" become "CTRL+SHIFT+v".
  std::set<SpecialKey> held;
  for (SpecialKey modifier : modifiers) {
    held.insert(generic(modifier));
  }
  std::string out;
  for (const auto& [modifier, name] : MODIFIER_NAMES) {
    if (held.contains(modifier)) {
      out += name;
      out += '+';
    }
  }
  return out + key;
}

}  // namespace tovira::portal
