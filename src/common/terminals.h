#pragma once

#include <algorithm>
#include <array>
#include <string_view>

namespace tovira {

// How a terminal takes a paste on X11: most bind Control+Shift+V, since Control+V reaches the
// shell; XTerm and URxvt paste the primary selection with Shift+Insert.
enum class TerminalPaste { ControlShiftV, ShiftInsert };

struct Terminal {
  std::string_view name;  // as the front-application lookup reports it (macOS name or X11 class)
  TerminalPaste paste;
};

// Terminal applications, one list for every rule that treats terminals apart (the paste chord,
// the undo-and-replace of quick insert). Names are compared without regard to case.
inline constexpr std::array<Terminal, 26> TERMINALS = {{
    {"Warp", TerminalPaste::ControlShiftV},
    {"iTerm", TerminalPaste::ControlShiftV},
    {"iTerm2", TerminalPaste::ControlShiftV},
    {"kitty", TerminalPaste::ControlShiftV},
    {"Ghostty", TerminalPaste::ControlShiftV},
    {"Terminal", TerminalPaste::ControlShiftV},
    {"Alacritty", TerminalPaste::ControlShiftV},
    {"XTerm", TerminalPaste::ShiftInsert},
    {"URxvt", TerminalPaste::ShiftInsert},
    {"Gnome-terminal", TerminalPaste::ControlShiftV},
    {"gnome-terminal-server", TerminalPaste::ControlShiftV},
    {"org.gnome.Console", TerminalPaste::ControlShiftV},
    {"kgx", TerminalPaste::ControlShiftV},
    {"Ptyxis", TerminalPaste::ControlShiftV},
    {"konsole", TerminalPaste::ControlShiftV},
    {"Xfce4-terminal", TerminalPaste::ControlShiftV},
    {"mate-terminal", TerminalPaste::ControlShiftV},
    {"lxterminal", TerminalPaste::ControlShiftV},
    {"Tilix", TerminalPaste::ControlShiftV},
    {"Terminator", TerminalPaste::ControlShiftV},
    {"wezterm", TerminalPaste::ControlShiftV},
    {"org.wezfurlong.wezterm", TerminalPaste::ControlShiftV},
    {"foot", TerminalPaste::ControlShiftV},
    {"st", TerminalPaste::ControlShiftV},
    {"st-256color", TerminalPaste::ControlShiftV},
    {"com.mitchellh.ghostty", TerminalPaste::ControlShiftV},
}};

// The listed terminal named `name` in any case; null for any other application. The names are
// ASCII, so folding ASCII letters is enough.
constexpr const Terminal* find_terminal(std::string_view name) {
  const auto fold = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  const auto* found = std::find_if(TERMINALS.begin(), TERMINALS.end(), [&](const Terminal& t) {
    return std::ranges::equal(t.name, name, {}, fold, fold);
  });
  return found == TERMINALS.end() ? nullptr : found;
}

}  // namespace tovira
