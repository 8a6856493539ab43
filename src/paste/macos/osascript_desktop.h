#pragma once

#include <string>

#include "paste/desktop_backend.h"

// The macOS command path: keystrokes and notifications as AppleScript programs run by `osascript`.
// It builds and runs anywhere an `osascript` program is found on PATH.
namespace tovira {

// Runs `osascript -e script` and waits at most `timeout` seconds. A program that could not start
// or ran out of time has failed (and says so on the log); a non-zero exit is worth retrying.
Attempt run_osascript_once(const std::string& script, double timeout = 5.0);
// The same; true when it exited with 0.
bool _run_osascript(const std::string& script, double timeout = 5.0);

// An AppleScript string literal: quoted, with backslashes doubled and double quotes escaped.
std::string applescript_string_literal(const std::string& text);

// The one-command program that displays a notification.
std::string notification_script(const std::string& title, const std::string& message);

class OsascriptKeystrokes : public Keystrokes {
 public:
  Attempt paste(double timeout_seconds) override;
  Attempt undo(double timeout_seconds) override;
};

class OsascriptNotifier : public Notifier {
 public:
  bool notify(const std::string& title, const std::string& message) override;
};

}  // namespace tovira
