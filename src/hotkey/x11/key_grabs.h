#pragma once

// The listener's passive grabs: the combination's trigger key under its modifiers, and Escape
// while the cancel key is wanted. Listener thread only, once started.

#include "hotkey/x11/listener_session.h"

namespace tovira::x11::listener {

// Brings the grabs in line with the current keymap. Keyboard-change notices come with every
// switch between input devices (a paste through XTest, then a key of the real keyboard), mostly
// with the same key codes: then nothing changes. New grabs come before old ones go, so the
// combination is never left ungrabbed, where a press would reach the application in front.
// False when the server refused a grab: another client holds part of the combination.
bool grab_combination(Session& session);

// After a keymap change. A combination now held by another client ends the listening: its keys
// would reach both programs.
void follow_keymap(Session& session);

// Escape under any modifiers: in hold mode the combination is still held when it comes. Another
// client holding Escape only costs the cancel key, never the recording.
void follow_cancel_key(Session& session);

}  // namespace tovira::x11::listener
