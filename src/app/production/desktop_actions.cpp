#include "app/production/desktop_actions.h"

#include <algorithm>
#include <exception>
#include <future>
#include <system_error>
#include <utility>

#include "common/clock.h"
#include "common/log.h"
#include "common/terminals.h"
#include "common/text.h"
#include "config/config.h"
#include "paste/clipboard_contents.h"

namespace tovira {
namespace {

constexpr double PASTE_TIMEOUT = 5.0;
constexpr double UNDO_TIMEOUT = 3.0;
constexpr double PAUSE_AFTER_FAILED_PASTE = 0.03;
// After the keystroke the application asks us for the clipboard and inserts the text. What follows
// a paste (the sound, the history, the status icon) waits this long, so that it neither takes the
// processor from the application nor keeps our UI thread from answering it; on two cores it
// otherwise made the text appear about 4 ms later.
constexpr double PASTE_SETTLE = 0.04;

}  // namespace

DesktopActions::DesktopActions(DesktopParts parts, DesktopLimits limits)
    : parts_(std::move(parts)), limits_(std::move(limits)), sound_(parts_.sound_commands) {}

std::string DesktopActions::get_active_app() {
  return ask_front_app(parts_.front_app);
}

void DesktopActions::play_system_sound(const std::string& sound_name) {
  // The user may switch the sounds off (menu or settings window).
  if (!config.toggle("sounds").value_or(true)) {
    return;
  }
  sound_.play(sound_name);
}

void DesktopActions::tell_once(std::once_flag& told, const std::string& message) {
  if (message.empty()) {
    return;
  }
  std::call_once(told, [&] {
    log_line("[Desktop] " + message);
    show_notification("Tovira", message);
  });
}

Attempt DesktopActions::write_clipboard(const std::function<Attempt(Clipboard&)>& write) {
  tell_once(clipboard_limited_told_, limits_.clipboard_limited);
  const auto clipboard = parts_.clipboard;
  Attempt attempt = Attempt::failed("no clipboard available");
  if (clipboard) {
    try {
      attempt = write(*clipboard);
    } catch (const std::exception& e) {
      attempt = Attempt::failed(e.what());
    }
  }
  if (!attempt.ok()) {
    log_line("Error copying to clipboard: " + attempt.reason());
  }
  return attempt;
}

Attempt DesktopActions::write_clipboard(const std::string& text) {
  return write_clipboard([&text](Clipboard& clipboard) { return clipboard.write(text); });
}

bool DesktopActions::copy_to_clipboard(const std::string& text) {
  std::optional<ClipboardContents> kept;
  {
    const std::lock_guard lock(remembered_lock_);
    if (kept_ && kept_->text.value_or("") == text) {
      kept = kept_;
    }
  }
  if (!kept) {
    return write_clipboard(text).ok();
  }
  // The text a paste replaced, put back by its caller: the rest of what it held comes with it.
  if (!write_clipboard([&kept](Clipboard& clipboard) { return clipboard.write_all(*kept); }).ok()) {
    return false;
  }
  forget_kept();
  return true;
}

std::optional<std::string> DesktopActions::get_clipboard_contents() {
  const auto clipboard = parts_.clipboard;
  ClipboardText result;
  if (!clipboard) {
    result.error = "no clipboard available";
  } else {
    try {
      result = clipboard->read();
    } catch (const std::exception& e) {
      result = ClipboardText{std::nullopt, e.what()};
    }
  }
  if (result.error) {
    log_line("Error reading clipboard: " + *result.error);
    return std::nullopt;
  }
  return result.text;
}

void DesktopActions::announce_keystroke() noexcept {
  try {
    if (const auto keystrokes = parts_.keystrokes) {
      keystrokes->expect_keystroke();
    }
  } catch (...) {
    // Only a preparation: the keystroke itself still reports what went wrong.
  }
}

// A backend that throws says nothing about the next attempt: the failure is final.
Attempt DesktopActions::send_keystroke(const std::function<Attempt(Keystrokes&)>& keystroke) {
  const auto keystrokes = parts_.keystrokes;
  if (!keystrokes) {
    log_line("Keystroke error: no keystroke backend available");
    return Attempt::failed("no keystroke backend available");
  }
  try {
    return keystroke(*keystrokes);
  } catch (const std::exception& e) {
    log_line(std::string("Keystroke error: ") + e.what());
    return Attempt::failed(e.what());
  }
}

bool DesktopActions::paste_to_active_app() {
  return send_keystroke([](Keystrokes& keys) { return keys.paste(PASTE_TIMEOUT); }).ok();
}

bool DesktopActions::undo_in_active_app(int retries, double delay) {
  const int attempts = std::max(0, retries) + 1;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    const Attempt undo = send_keystroke([](Keystrokes& keys) { return keys.undo(UNDO_TIMEOUT); });
    if (undo.ok()) {
      return true;
    }
    if (!undo.worth_retrying()) {
      return false;
    }
    sleep_seconds(delay);
  }
  return false;
}

bool DesktopActions::copy_and_paste(const std::string& text, double delay, int retries) {
  return paste_text(text, delay, retries, nullptr);
}

bool DesktopActions::copy_and_paste_keeping(const std::string& text, double delay, int retries,
                                            std::optional<std::string>& replaced) {
  return paste_text(text, delay, retries, &replaced);
}

bool DesktopActions::paste_text(const std::string& dictated, double delay, int retries,
                                std::optional<std::string>* replaced) {
  // Every paste passes here: controls in a transcript must not drive the application, and a line
  // break would make a terminal run the line. The front application is asked once: the chord
  // goes to the same one. Only a text with a line break needs its answer before the clipboard is
  // written; any other is written at once and the question is asked during the pause after it.
  const bool form_needs_front =
      text::for_pasting(dictated, true) != text::for_pasting(dictated, false);
  std::optional<std::string> front;
  ClipboardContents before;
  if (form_needs_front) {
    // Both are round trips to the display server (or the clipboard's owner): the clipboard is
    // read while the front application is asked.
    std::future<ClipboardContents> reading;
    if (replaced != nullptr) {
      try {
        reading = std::async(std::launch::async, [this] { return clipboard_before_paste(); });
      } catch (const std::system_error&) {  // no thread to spare
        before = clipboard_before_paste();
      }
    }
    front = get_active_app();
    if (reading.valid()) {
      before = reading.get();
    }
  } else if (replaced != nullptr) {
    before = clipboard_before_paste();
  }
  const std::string text = text::for_pasting(dictated, front && find_terminal(*front) != nullptr);
  if (replaced != nullptr) {
    *replaced = keep_before_paste(std::move(before), text);
  }
  const int attempts = std::max(0, retries) + 1;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    const Attempt copy = write_clipboard(text);
    if (copy.ok()) {
      {
        const std::lock_guard lock(remembered_lock_);
        last_pasted_ = text;
      }
      const double written = now_seconds();
      announce_keystroke();
      if (!front) {
        front = get_active_app();
      }
      // The pause counts from the clipboard write; the question took part of it.
      const double pause = delay - std::clamp(now_seconds() - written, 0.0, std::max(delay, 0.0));
      if (pause > 0) {
        sleep_seconds(pause);
      }
      const Attempt paste = send_keystroke(
          [&front](Keystrokes& keys) { return keys.paste_into(*front, PASTE_TIMEOUT); });
      if (paste.ok()) {
        sleep_seconds(PASTE_SETTLE);
        return true;
      }
      if (!paste.worth_retrying()) {
        tell_once(paste_unavailable_told_, limits_.paste_unavailable);
        return false;
      }
    } else if (!copy.worth_retrying()) {
      return false;
    }
    sleep_seconds(PAUSE_AFTER_FAILED_PASTE);
  }
  return false;
}

bool DesktopActions::show_notification(const std::string& title, const std::string& message) {
  const auto notifier = parts_.notifier;
  if (!notifier) {
    log_line("Notification error: no notification service available");
    return show_fallback_notice(title, message);
  }
  try {
    if (notifier->notify(title, message)) {
      return true;
    }
  } catch (const std::exception& e) {
    log_line(std::string("Notification error: ") + e.what());
  }
  return show_fallback_notice(title, message);
}

bool DesktopActions::show_notification_with_action(const std::string& title,
                                                   const std::string& message,
                                                   const NoticeAction& action) {
  const auto notifier = parts_.notifier;
  if (notifier) {
    try {
      if (notifier->notify_with_action(title, message, action)) {
        return true;
      }
    } catch (const std::exception& e) {
      log_line(std::string("Notification error: ") + e.what());
    }
  } else {
    log_line("Notification error: no notification service available");
  }
  // The balloon has no buttons.
  return show_fallback_notice(title, action.message_without_button);
}

bool DesktopActions::show_fallback_notice(const std::string& title, const std::string& message) {
  if (!parts_.notice_fallback) {
    return false;
  }
  std::call_once(fallback_told_, [] {
    log_line("[Notify] No notification service answered: notices show in the tray's balloon");
  });
  try {
    return parts_.notice_fallback(title, message);
  } catch (const std::exception& e) {
    log_line(std::string("Notification error: ") + e.what());
    return false;
  }
}

}  // namespace tovira
