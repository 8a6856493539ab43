/*
 * Turns each desktop action into a small AppleScript program and runs it in its own osascript
 * process, one attempt per call. Keystrokes hand the resulting Attempt to their caller, who can
 * tell a passing refusal from a lasting failure; notifications reduce it to true or false. Nothing
 * is remembered between calls.
 */
#include "paste/macos/osascript_desktop.h"

#include <string>

#include "common/log.h"
#include "common/process.h"

namespace tovira {
namespace {

constexpr double NOTIFICATION_TIMEOUT = 5.0;

const char* const PASTE_SCRIPT =
    "tell application \"System Events\"\n"
    "    keystroke \"v\" using command down\n"
    "end tell";

const char* const UNDO_SCRIPT =
    "tell application \"System Events\"\n"
    "    keystroke \"z\" using command down\n"
    "end tell";

}  // namespace

Attempt run_osascript_once(const std::string& script, double timeout) {
  try {
    const auto outcome = process::run({"osascript", "-e", script}, timeout);
    // Looked at before the exit status, which describes the script only when the program ran to
    // its end.
    if (outcome.failure) {
      log_line("AppleScript error: " + *outcome.failure);
      return Attempt::failed(*outcome.failure);
    }
    if (outcome.exit_status == 0) {
      return Attempt::succeeded();
    }
    // System Events refuses now and then (busy, or another application in front for a moment).
    return Attempt::worth_retrying("osascript exited with status " +
                                   std::to_string(outcome.exit_status));
  } catch (const std::exception& e) {
    log_line(std::string("AppleScript error: ") + e.what());
    return Attempt::failed(e.what());
  }
}

bool _run_osascript(const std::string& script, double timeout) {
  return run_osascript_once(script, timeout).ok();
}

std::string applescript_string_literal(const std::string& text) {
  std::string literal = "\"";
  // A single pass, so an added backslash is not escaped again: a"b\c becomes "a\"b\\c". Bytes of
  // multi-byte UTF-8 characters never equal either character and pass through unchanged.
  for (const char c : text) {
    if (c == '\\' || c == '"') {
      literal += '\\';
    }
    literal += c;
  }
  literal += '"';
  return literal;
}

std::string notification_script(const std::string& title, const std::string& message) {
  // Both texts become part of the program's source, where a bare quote would end the string early.
  return "display notification " + applescript_string_literal(message) + " with title " +
         applescript_string_literal(title);
}

Attempt OsascriptKeystrokes::paste(double timeout_seconds) {
  return run_osascript_once(PASTE_SCRIPT, timeout_seconds);
}

Attempt OsascriptKeystrokes::undo(double timeout_seconds) {
  return run_osascript_once(UNDO_SCRIPT, timeout_seconds);
}

bool OsascriptNotifier::notify(const std::string& title, const std::string& message) {
  return _run_osascript(notification_script(title, message), NOTIFICATION_TIMEOUT);
}

}  // namespace tovira
