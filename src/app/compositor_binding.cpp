// The compositor's lines that send the hotkey's press and release to the running Tovira.
#include "app/compositor_binding.h"

#include <array>
#include <string_view>
#include <utility>

#include "common/text.h"

namespace tovira::compositor_binding {

namespace {

// dbus-send starts in milliseconds; a second copy of tovira would take a few hundred.
constexpr const char* SEND =
    "dbus-send --session --type=method_call --dest=io.tovira.Tovira /io/tovira/Tovira "
    "io.tovira.Tovira.";

// The first four values index ModifierNames, so their order must match that of every names list
// below. Unknown lies past the end of those arrays and must not be used as an index.
enum class Modifier { Super, Shift, Ctrl, Alt, Unknown };

// Ignores case and surrounding spaces, so " Cmd " gives Super. A name it does not know gives
// Unknown, which named() leaves out of the binding without a word.
Modifier modifier_of(const std::string& name) {
  const std::string lower = text::to_lower(text::trim(name));
  if (lower == "super" || lower == "cmd" || lower == "win" || lower == "meta" || lower == "logo") {
    return Modifier::Super;
  }
  if (lower == "shift") {
    return Modifier::Shift;
  }
  if (lower == "ctrl" || lower == "control") {
    return Modifier::Ctrl;
  }
  if (lower == "alt" || lower == "option") {
    return Modifier::Alt;
  }
  return Modifier::Unknown;
}

// The modifiers' names in one compositor's syntax, in the order Super, Shift, Ctrl, Alt.
using ModifierNames = std::array<const char*, 4>;

// The outer loop fixes the order of the result whatever the order of the configuration, and the
// break drops synonyms and duplicates: "shift", "cmd", "win" with sway's names give "Mod4",
// "Shift".
std::vector<std::string> named(const std::vector<std::string>& modifiers,
                               const ModifierNames& names) {
  std::vector<std::string> out;
  for (const Modifier wanted : {Modifier::Super, Modifier::Shift, Modifier::Ctrl, Modifier::Alt}) {
    for (const std::string& modifier : modifiers) {
      if (modifier_of(modifier) == wanted) {
        out.emplace_back(names.at(static_cast<std::size_t>(wanted)));
        break;
      }
    }
  }
  return out;
}

// The separator goes in only once something has been written, so one part alone comes out bare and
// no parts give an empty string.
std::string joined(const std::vector<std::string>& parts, const std::string& between) {
  std::string out;
  for (const std::string& part : parts) {
    out += (out.empty() ? "" : between) + part;
  }
  return out;
}

// HOTKEY_KEY as an XKB key name, which every compositor here takes.
std::string keysym(const std::string& key) {
  std::string lower = text::to_lower(text::trim(key));
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 15> NAMES = {{
      {"space", "space"},
      {"enter", "Return"},
      {"return", "Return"},
      {"tab", "Tab"},
      {"esc", "Escape"},
      {"escape", "Escape"},
      {",", "comma"},
      {".", "period"},
      {"/", "slash"},
      {";", "semicolon"},
      {"'", "apostrophe"},
      {"-", "minus"},
      {"=", "equal"},
      {"[", "bracketleft"},
      {"]", "bracketright"},
  }};
  // The whole trimmed, lowercased name must match, so "Enter" and "return" both end as "Return".
  for (const auto& [name, sym] : NAMES) {
    if (lower == name) {
      return std::string(sym);
    }
  }
  // XKB key names are case-sensitive: "f5" has to become "F5". The length check leaves the letter
  // "f" itself in lower case.
  if (lower.size() > 1 && lower.front() == 'f') {
    return "F" + lower.substr(1);
  }
  // Letters and digits are their own key names, in lower case since Shift is named as a modifier.
  // A name not in the table also passes through here unchecked.
  return lower;
}

// What the user presses, as desktops write it in their shortcut settings ("Super+Shift+Space").
std::string shown(const std::vector<std::string>& modifiers, const std::string& key) {
  std::vector<std::string> parts = named(modifiers, {"Super", "Shift", "Ctrl", "Alt"});
  std::string sym = keysym(key);
  if (!sym.empty()) {
    // Only the first letter is raised, for display: "space" reads "Space". The empty check is
    // needed because front() on an empty string is undefined.
    sym.front() = static_cast<char>(text::to_upper(sym.front()));
  }
  parts.push_back(sym);
  return joined(parts, "+");
}

}  // namespace

// The compositor's name is compared in lower case, so "Hyprland" and "hyprland" choose the same
// branch. An empty or unfamiliar name falls through to the plain description at the end.
Lines for_compositor(const std::string& compositor, const std::vector<std::string>& modifiers,
                     const std::string& key) {
  const std::string press = std::string(SEND) + "Press";
  const std::string release = std::string(SEND) + "Release";
  const std::string name = text::to_lower(compositor);
  if (name == "sway") {
    // In sway's names Super is Mod4 and Alt is Mod1: "alt", "super" and "Space" give
    // "Mod4+Mod1+space".
    const std::string combo =
        joined(named(modifiers, {"Mod4", "Shift", "Ctrl", "Mod1"}), "+") + "+" + keysym(key);
    // Holding the key would repeat the binding; --no-repeat keeps one hold to one Press. The
    // second line fires when the key comes up.
    return {"~/.config/sway/config", "bindsym --no-repeat " + combo + " exec " + press +
                                         "\nbindsym --release " + combo + " exec " + release +
                                         "\n"};
  }
  if (name == "hyprland") {
    // Hyprland takes the modifiers as one field and the key as the next, parted by a comma: "SUPER
    // SHIFT, space". Below, bindr is the form that fires on release.
    const std::string combo =
        joined(named(modifiers, {"SUPER", "SHIFT", "CTRL", "ALT"}), " ") + ", " + keysym(key);
    return {"~/.config/hypr/hyprland.conf", "bind = " + combo + ", exec, " + press +
                                                "\nbindr = " + combo + ", exec, " + release + "\n"};
  }
  if (name == "river") {
    // Here the modifiers are joined by "+" and the key is a separate argument: "Super+Shift
    // space".
    const std::string combo =
        joined(named(modifiers, {"Super", "Shift", "Control", "Alt"}), "+") + " " + keysym(key);
    // This file is a shell script, so the quotes keep the dbus-send command with its spaces a
    // single argument to spawn.
    return {"~/.config/river/init", "riverctl map normal " + combo + " spawn '" + press +
                                        "'\nriverctl map -release normal " + combo + " spawn '" +
                                        release + "'\n"};
  }
  // These desktops' own shortcuts run a command on the press only: one press starts, the next
  // stops.
  if (name == "gnome" || name == "ubuntu" || name == "pop" || name == "kde") {
    // KDE has its own settings path; the other three names share GNOME's.
    const std::string where =
        name == "kde" ? "System Settings, Keyboard, Shortcuts: Add New, Command or Script"
                      : "Settings, Keyboard, Keyboard Shortcuts: Custom Shortcuts, Add Shortcut";
    return {where,
            "Name: Tovira\nCommand: tovira --toggle\nShortcut: " + shown(modifiers, key) + "\n"};
  }
  // With no syntax to write in, both commands are given in words. Both are needed for holding to
  // talk, as the first only starts the recording and the second ends it.
  return {"your compositor's key bindings", "On pressing " + shown(modifiers, key) + ": " + press +
                                                "\nOn letting go: " + release + "\n"};
}

}  // namespace tovira::compositor_binding
