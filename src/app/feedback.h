/*
 * Wraps desktop notifications and sounds so that a failure in them never reaches the caller. Each
 * function forwards its arguments to the Desktop, catches whatever that throws and turns it into a
 * warning on the log through error_text. That makes them usable inside catch blocks and other
 * noexcept code, where a second exception would end the process.
 */
#pragma once

#include <exception>
#include <string>

#include "app/error_text.h"
#include "app/services.h"
#include "common/log.h"

namespace tovira {

// Fire-and-forget desktop feedback: it runs on failure paths, so it must never break one.
inline void notify(Desktop& desktop, const std::string& title,
                   const std::string& message) noexcept {
  try {
    desktop.show_notification(title, message);
  } catch (...) {
    log_line("[Warn] Notification failed: " + error_text(std::current_exception()));
  }
}

inline void notify(Desktop& desktop, const std::string& title, const std::string& message,
                   const NoticeAction& action) noexcept {
  try {
    desktop.show_notification_with_action(title, message, action);
  } catch (...) {
    log_line("[Warn] Notification failed: " + error_text(std::current_exception()));
  }
}

inline void play(Desktop& desktop, const std::string& sound_name) noexcept {
  try {
    desktop.play_system_sound(sound_name);
  } catch (...) {
    log_line("[Warn] Sound failed: " + error_text(std::current_exception()));
  }
}

}  // namespace tovira
