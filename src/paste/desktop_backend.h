#pragma once

#include <memory>
#include <optional>
#include <string>

// The seam between the desktop actions and the platform. DesktopActions (app/production) keeps
// the retries, pauses, results and log lines; a backend only does one thing once and says how it
// went.
namespace tovira {

struct ClipboardText {
  std::optional<std::string> text;   // absent when there is no text on the clipboard
  std::optional<std::string> error;  // set when the clipboard could not be read
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Returns the failure's description, or nothing when the clipboard now holds `text`.
  virtual std::optional<std::string> write(const std::string& text) = 0;
  virtual ClipboardText read() = 0;
};

class Keystrokes {
 public:
  virtual ~Keystrokes() = default;
  // Each sends its keystroke once, within about `timeout_seconds`; true on success. A backend
  // prints its own failure line, as the platform's failures differ in kind.
  virtual bool paste(double timeout_seconds) = 0;
  virtual bool undo(double timeout_seconds) = 0;
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual bool notify(const std::string& title, const std::string& message) = 0;
};

}  // namespace tovira
