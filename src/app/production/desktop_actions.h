#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/services.h"
#include "app/sound/sound.h"
#include "paste/desktop_backend.h"
#include "stats/active_app/active_app.h"

namespace tovira {

// The platform's parts behind the desktop actions. A missing part makes its operations fail
// (with a line saying so).
struct DesktopParts {
  std::shared_ptr<Clipboard> clipboard;
  std::shared_ptr<Keystrokes> keystrokes;
  std::shared_ptr<Notifier> notifier;
  ActiveAppQuery front_app;
  SoundCommands sound_commands;
};

// The effects on the user's desktop: the plain-text clipboard, the paste and undo keystrokes sent
// to the application in front, notifications, sounds and the front application's name. Keeps the
// retries, pauses and log lines over the platform's parts. Every operation reports failure
// through its result (and usually one line on standard output) and never throws. Callable from
// any thread.
class DesktopActions : public Desktop {
 public:
  explicit DesktopActions(DesktopParts parts);

  std::string get_active_app() override;
  // Puts `text` on the clipboard, waits `delay` seconds and pastes; up to `retries` extra
  // attempts while a failure is worth retrying. The text stays on the clipboard afterwards. The
  // text is first made fit for pasting (text::for_pasting), for a terminal when one is in front.
  bool copy_and_paste(const std::string& text, double delay = 0.05, int retries = 2) override;
  // Replaces the clipboard with `text` as plain text.
  bool copy_to_clipboard(const std::string& text) override;
  // The clipboard's plain text; absent when it cannot be read or holds no text.
  std::optional<std::string> get_clipboard_contents() override;
  // Sends the undo keystroke; up to `retries` extra attempts while a failure is worth retrying,
  // `delay` seconds after each such one.
  bool undo_in_active_app(int retries = 1, double delay = 0.03) override;
  bool show_notification(const std::string& title, const std::string& message) override;
  void play_system_sound(const std::string& sound_name) override;

  // Sends the paste keystroke to the application in front, once.
  bool paste_to_active_app();

 private:
  // One attempt each, with its failure line on the log.
  Attempt write_clipboard(const std::string& text);
  Attempt send_keystroke(bool paste);

  DesktopParts parts_;
  SoundPlayer sound_;
};

}  // namespace tovira
