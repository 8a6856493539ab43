#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "hotkey/keyboard_source.h"

namespace tovira {

struct PortalShortcutsOptions {
  // The name the host registry knows the program by (its desktop entry).
  std::string app_id = "tovira";
  // Each method call's own limit, and the limit for the desktop's answer to a bind, which may
  // wait on the user in a dialog.
  std::chrono::milliseconds call_timeout{5000};
  std::chrono::milliseconds bind_timeout{std::chrono::minutes(2)};
  // How long start() waits for the desktop's answer before it returns "listening" and leaves a
  // later refusal to Listening::on_taken. A missing portal answers well within it.
  std::chrono::milliseconds start_wait{1500};
  // A hold the desktop never ends (its Deactivated lost) ends as a release after this long.
  std::chrono::milliseconds hold_limit{std::chrono::minutes(10)};
  // Each runs on the source's thread.
  std::function<void(const std::string& trigger)> on_trigger_changed;
  std::function<void()> on_hold_expired;
  std::function<void(const std::string& reason)> on_portal_lost;
};

// The hotkey through the desktop portal's GlobalShortcuts (KDE Plasma, GNOME 48+, Hyprland on
// Wayland): one shortcut, "dictate". The desktop owns the keys; its Activated and Deactivated
// come out as the combination's keys going down and up, so HotkeyListener sees one press and one
// release per hold.
class PortalShortcutsSource : public KeyboardSource {
 public:
  enum class State { Stopped, Starting, Bound, Failed, Lost };

  // The trigger the desktop actually bound, as it describes it; empty before a bind or when the
  // desktop assigned no key.
  [[nodiscard]] virtual std::string bound_trigger() const = 0;
  [[nodiscard]] virtual State state() const = 0;
};

std::shared_ptr<PortalShortcutsSource> make_portal_shortcuts_source(
    PortalShortcutsOptions options = {});

}  // namespace tovira
