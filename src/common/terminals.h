#pragma once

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
// the undo-and-replace of quick insert).
inline constexpr std::array<Terminal, 18> TERMINALS = {{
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
    {"konsole", TerminalPaste::ControlShiftV},
    {"Xfce4-terminal", TerminalPaste::ControlShiftV},
    {"Tilix", TerminalPaste::ControlShiftV},
    {"Terminator", TerminalPaste::ControlShiftV},
    {"org.wezfurlong.wezterm", TerminalPaste::ControlShiftV},
    {"foot", TerminalPaste::ControlShiftV},
    {"st-256color", TerminalPaste::ControlShiftV},
    {"com.mitchellh.ghostty", TerminalPaste::ControlShiftV},
}};

}  // namespace tovira
