/*
 * Carries out clipboard, keystroke and notification requests through whichever backend was
 * installed last. Each operation takes its own handle from desktop_backend(), checks it for null
 * and catches standard exceptions, so callers see a failure as a result and a log line.
 * copy_and_paste is built from the clipboard and paste operations and adds the waiting and
 * repeating.
 */
#include "paste/paste.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "common/clock.h"
#include "common/log.h"
#include "paste/desktop_backend.h"

namespace tovira {
namespace {

constexpr double PASTE_TIMEOUT = 5.0;
constexpr double UNDO_TIMEOUT = 3.0;
constexpr double PAUSE_AFTER_FAILED_PASTE = 0.03;

// Guards `installed`; reach it through the two functions below, not directly.
std::mutex backend_mutex;
DesktopBackend installed;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

}  // namespace

void set_desktop_backend(DesktopBackend backend) {
  const std::lock_guard lock(backend_mutex);
  installed = std::move(backend);
}

DesktopBackend desktop_backend() {
  // The copy is made under the lock and used after it is released, so a slow backend call does not
  // block set_desktop_backend or other callers.
  const std::lock_guard lock(backend_mutex);
  return installed;
}

bool copy_to_clipboard(const std::string& text) {
  const auto clipboard = desktop_backend().clipboard;
  // Starts out as a failure, so a missing clipboard takes the same log-and-return path as a write
  // that went wrong.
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

std::optional<std::string> get_clipboard_contents() {
  const auto clipboard = desktop_backend().clipboard;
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
  // Without an error the text may still be absent: a clipboard that holds no text gives nullopt
  // with no log line.
  return result.text;
}

bool paste_to_active_app() {
  const auto keystrokes = desktop_backend().keystrokes;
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

bool undo_in_active_app(int retries, double delay) {
  const auto keystrokes = desktop_backend().keystrokes;
  // Negative `retries` count as zero, so there is at least one attempt; the default of 1 gives
  // two.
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
    // The wait follows the last failed attempt too, so with two attempts and a delay of 0.03 a
    // complete failure sleeps 0.06 seconds.
    sleep_seconds(delay);
  }
  return false;
}

bool copy_and_paste(const std::string& text, double delay, int retries) {
  const int attempts = std::max(0, retries) + 1;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    // The text is written again on each attempt, in case the clipboard changed in between. A
    // failed write ends the whole operation, since pasting then would insert whatever the
    // clipboard held before.
    if (!copy_to_clipboard(text)) return false;
    sleep_seconds(delay);
    if (paste_to_active_app()) return true;
    sleep_seconds(PAUSE_AFTER_FAILED_PASTE);
  }
  return false;
}

bool show_notification(const std::string& title, const std::string& message) {
  const auto notifier = desktop_backend().notifier;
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
