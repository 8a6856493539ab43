#include "app/production/desktop_actions.h"

#include <algorithm>
#include <utility>

#include "common/clock.h"
#include "common/log.h"

namespace tovira {
namespace {

constexpr double PASTE_TIMEOUT = 5.0;
constexpr double UNDO_TIMEOUT = 3.0;
constexpr double PAUSE_AFTER_FAILED_PASTE = 0.03;

}  // namespace

DesktopActions::DesktopActions(DesktopParts parts)
    : parts_(std::move(parts)), sound_(parts_.sound_commands) {}

std::string DesktopActions::get_active_app() {
  return ask_front_app(parts_.front_app);
}

void DesktopActions::play_system_sound(const std::string& sound_name) {
  sound_.play(sound_name);
}

bool DesktopActions::copy_to_clipboard(const std::string& text) {
  const auto clipboard = parts_.clipboard;
  std::optional<std::string> failure = "no clipboard available";
  if (clipboard) {
    try {
      failure = clipboard->write(text);
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  if (failure) {
    log_line("Error copying to clipboard: " + *failure);
    return false;
  }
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

bool DesktopActions::paste_to_active_app() {
  const auto keystrokes = parts_.keystrokes;
  if (!keystrokes) {
    log_line("Keystroke error: no keystroke backend available");
    return false;
  }
  try {
    return keystrokes->paste(PASTE_TIMEOUT);
  } catch (const std::exception& e) {
    log_line(std::string("Keystroke error: ") + e.what());
    return false;
  }
}

bool DesktopActions::undo_in_active_app(int retries, double delay) {
  const auto keystrokes = parts_.keystrokes;
  const int attempts = std::max(0, retries) + 1;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    bool done = false;
    if (keystrokes) {
      try {
        done = keystrokes->undo(UNDO_TIMEOUT);
      } catch (const std::exception& e) {
        log_line(std::string("Keystroke error: ") + e.what());
      }
    } else {
      log_line("Keystroke error: no keystroke backend available");
    }
    if (done) return true;
    sleep_seconds(delay);
  }
  return false;
}

bool DesktopActions::copy_and_paste(const std::string& text, double delay, int retries) {
  const int attempts = std::max(0, retries) + 1;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (!copy_to_clipboard(text)) return false;
    sleep_seconds(delay);
    if (paste_to_active_app()) return true;
    sleep_seconds(PAUSE_AFTER_FAILED_PASTE);
  }
  return false;
}

bool DesktopActions::show_notification(const std::string& title, const std::string& message) {
  const auto notifier = parts_.notifier;
  if (!notifier) {
    log_line("Notification error: no notification service available");
    return false;
  }
  try {
    return notifier->notify(title, message);
  } catch (const std::exception& e) {
    log_line(std::string("Notification error: ") + e.what());
    return false;
  }
}

}  // namespace tovira
