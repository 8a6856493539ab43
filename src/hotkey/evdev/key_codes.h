#pragma once

#include <optional>

#include "hotkey/keys.h"

// What the kernel's key codes (linux/input-event-codes.h) mean to the hotkey.
namespace tovira::evdev {

// The key as the hotkey sees it. Character keys carry what they type on a US layout: the kernel
// reports positions, and the desktop's layout is out of reach here.
Key key_for_code(unsigned code);
// The function key fN that the kernel has a code for (F1-F24).
std::optional<SpecialKey> function_key(int number);

}  // namespace tovira::evdev
