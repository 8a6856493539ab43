#pragma once

#include <optional>
#include <set>
#include <string>

#include "hotkey/keyboard_source.h"

namespace tovira::portal {

// The combination in the desktop portal's shortcut syntax ("LOGO+SHIFT+space"): the modifiers
// CTRL, ALT, SHIFT and LOGO joined by "+", then the key's XKB keysym name. Empty when there is no
// key to name (modifiers alone, or a character with no keysym): the desktop then asks the user.
std::string portal_trigger(const std::set<SpecialKey>& modifiers,
                           const std::optional<TriggerKey>& trigger);

}  // namespace tovira::portal
