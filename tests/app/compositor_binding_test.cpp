// The lines that bind the hotkey in the compositor's configuration, as the Hotkey page shows
// them where no global listener exists.
#include "app/compositor_binding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovira {
namespace {

// Checks the exact wording of the key-binding instructions given for a desktop. A table pairs a
// compositor name, a list of modifiers and a key with the place the lines belong in and the lines
// themselves, and one loop passes each row to for_compositor and compares both results. Desktops
// that can bind press and release separately get the two D-Bus commands held here, while GNOME,
// ubuntu and KDE get a single toggle command. The strings are compared whole, so a changed space
// or line break in the instructions fails a row.
const std::string PRESS =
    "dbus-send --session --type=method_call --dest=io.tovira.Tovira /io/tovira/Tovira "
    "io.tovira.Tovira.Press";
// Differs from PRESS in the method name alone. Hold-to-talk needs both edges bound, because
// without the release command nothing would end the recording.
const std::string RELEASE =
    "dbus-send --session --type=method_call --dest=io.tovira.Tovira /io/tovira/Tovira "
    "io.tovira.Tovira.Release";

TEST(CompositorBinding, TheLinesForEachDesktopBindTheConfiguredHotkey) {
  struct Case {
    // Spelled as the desktop names itself, with its own capitals. An empty name stands for an
    // unknown desktop and must still yield usable generic advice.
    std::string compositor;
    // Given in the setting's spelling: cmd, super, win, logo and meta all name the same modifier,
    // which comes out as Mod4 for sway, SUPER for Hyprland and Super elsewhere.
    std::vector<std::string> modifiers;
    std::string key;
    std::string where;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"sway",
       {"cmd", "shift"},
       "space",
       "~/.config/sway/config",
       "bindsym --no-repeat Mod4+Shift+space exec " + PRESS +
           "\nbindsym --release Mod4+Shift+space exec " + RELEASE + "\n"},
      // The modifiers in the compositor's order whatever the setting's; keys by their XKB names.
      {"sway",
       {"alt", "ctrl"},
       "f5",
       "~/.config/sway/config",
       "bindsym --no-repeat Ctrl+Mod1+F5 exec " + PRESS + "\nbindsym --release Ctrl+Mod1+F5 exec " +
           RELEASE + "\n"},
      {"Hyprland",
       {"super", "shift"},
       "space",
       "~/.config/hypr/hyprland.conf",
       "bind = SUPER SHIFT, space, exec, " + PRESS + "\nbindr = SUPER SHIFT, space, exec, " +
           RELEASE + "\n"},
      {"Hyprland",
       {"win", "ctrl"},
       "enter",
       "~/.config/hypr/hyprland.conf",
       "bind = SUPER CTRL, Return, exec, " + PRESS + "\nbindr = SUPER CTRL, Return, exec, " +
           RELEASE + "\n"},
      {"river",
       {"logo", "shift"},
       "space",
       "~/.config/river/init",
       "riverctl map normal Super+Shift space spawn '" + PRESS +
           "'\nriverctl map -release normal Super+Shift space spawn '" + RELEASE + "'\n"},
      // Desktops whose shortcuts run a command on the press only get the toggle.
      {"GNOME",
       {"super", "shift"},
       "space",
       "Settings, Keyboard, Keyboard Shortcuts: Custom Shortcuts, Add Shortcut",
       "Name: Tovira\nCommand: tovira --toggle\nShortcut: Super+Shift+Space\n"},
      {"ubuntu",
       {"ctrl", "alt"},
       "d",
       "Settings, Keyboard, Keyboard Shortcuts: Custom Shortcuts, Add Shortcut",
       "Name: Tovira\nCommand: tovira --toggle\nShortcut: Ctrl+Alt+D\n"},
      {"KDE",
       {"meta"},
       "tab",
       "System Settings, Keyboard, Shortcuts: Add New, Command or Script",
       "Name: Tovira\nCommand: tovira --toggle\nShortcut: Super+Tab\n"},
      {"",
       {"super"},
       ",",
       "your compositor's key bindings",
       "On pressing Super+Comma: " + PRESS + "\nOn letting go: " + RELEASE + "\n"},
  };
  for (const Case& c : cases) {
    // For sway, {"alt", "ctrl"} with "f5" becomes Ctrl+Mod1+F5: the modifiers are reordered, alt
    // is renamed and the key is capitalised.
    const compositor_binding::Lines lines =
        compositor_binding::for_compositor(c.compositor, c.modifiers, c.key);
    // The compositor and key are printed on failure because the rows share this one assertion.
    EXPECT_EQ(lines.where, c.where) << c.compositor << " " << c.key;
    EXPECT_EQ(lines.text, c.text) << c.compositor << " " << c.key;
  }
}

}  // namespace
}  // namespace tovira
