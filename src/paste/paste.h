#pragma once

#include <optional>
#include <string>

// The effects on the user's desktop: the plain-text clipboard, the paste and undo keystrokes sent
// to the application in front, and user notifications. Every operation reports failure through its
// result (and usually one line on standard output) and never throws. Callable from any thread.
namespace tovira {

// Runs `osascript -e script` and waits at most `timeout` seconds; true when it exited with 0.
bool _run_osascript(const std::string& script, double timeout = 5.0);

// Replaces the clipboard with `text` as plain text.
bool copy_to_clipboard(const std::string& text);

// The clipboard's plain text; absent when it cannot be read or holds no text.
std::optional<std::string> get_clipboard_contents();

// Sends the paste keystroke to the application in front.
bool paste_to_active_app();

// Sends the undo keystroke; `retries` extra attempts, `delay` seconds after each failed one.
bool undo_in_active_app(int retries = 1, double delay = 0.03);

// Puts `text` on the clipboard, waits `delay` seconds and pastes; `retries` extra attempts. The
// text stays on the clipboard afterwards.
bool copy_and_paste(const std::string& text, double delay = 0.05, int retries = 2);

// Posts a user notification.
bool show_notification(const std::string& title, const std::string& message);

}  // namespace tovira
