// The Linux family's Wayland half: what the compositor and the desktop's portals offer, and the
// backends built from it.
#include <QGuiApplication>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/environment.h"
#include "common/log.h"
#include "config/config.h"
#include "hotkey/evdev/evdev_keyboard_source.h"
#include "paste/qt/qt_clipboard.h"
#include "paste/wayland/wayland_keystrokes.h"
#include "platform/linux_family.h"
#include "platform/xwayland_overlay.h"
#include "portal/portal_keystrokes.h"
#include "portal/portal_offers.h"
#include "portal/portal_shortcuts_source.h"
#include "wayland/connection.h"
#include "wayland/data_control_clipboard.h"
#include "wayland/foreign_toplevel.h"

namespace tovira::linux_family {

namespace {

constexpr std::string_view VIRTUAL_KEYBOARD = "zwp_virtual_keyboard_manager_v1";
constexpr std::string_view DATA_CONTROL = "zwlr_data_control_manager_v1";
constexpr std::string_view FOREIGN_TOPLEVEL = "zwlr_foreign_toplevel_manager_v1";
// The portal may be started by the bus on demand.
constexpr std::chrono::milliseconds PORTAL_PROBE_LIMIT{2000};
// Told once per run when the desktop's keyboard portal does not type for us.
constexpr const char* PORTAL_REFUSED =
    "The desktop has not allowed Tovira to type (its request was refused or is still open): "
    "dictated text stays on the clipboard; press Ctrl+V. Tovira asks again at its next start";

// Test runs hide globals by name (comma-separated) to stand for a compositor without them; only
// inside the test rig.
bool hidden_by_tests(std::string_view interface) {
  if (environment_value("TOVIRA_RIG").empty()) {
    return false;
  }
  const std::string hidden = "," + environment_value("TOVIRA_TEST_HIDE_WAYLAND_GLOBALS") + ",";
  return hidden.find("," + std::string(interface) + ",") != std::string::npos;
}

// Keystrokes that cannot be sent: each attempt fails at once with the reason.
class UnavailableKeystrokes : public Keystrokes {
 public:
  explicit UnavailableKeystrokes(std::string reason) : reason_(std::move(reason)) {}
  Attempt paste(double /*timeout_seconds*/) override { return fail(); }
  Attempt undo(double /*timeout_seconds*/) override { return fail(); }

 private:
  [[nodiscard]] Attempt fail() const {
    log_line("Keystroke error: " + reason_);
    return Attempt::failed(reason_);
  }
  std::string reason_;
};

// The hotkey in a Wayland session. With HOTKEY_INPUT_DEVICES (read at each start, as the settings
// may change it) the kernel's keyboard devices are read; where the desktop offers the
// GlobalShortcuts portal, the desktop reports the combination going down and up; otherwise the
// compositor's own key bindings send the press and the release to the running instance, and
// there is nothing to listen to here.
class WaylandHotkeySource : public KeyboardSource {
 public:
  WaylandHotkeySource(bool portal, std::shared_ptr<Notifier> notifier)
      : portal_(portal), notifier_(std::move(notifier)) {}

  Started start(Listening listening) override {
    if (config.HOTKEY_INPUT_DEVICES()) {
      if (!devices_) {
        devices_ = make_evdev_keyboard_source();
      }
      log_line(
          "[Hotkey] Wayland: reading the hotkey from the kernel's keyboard devices "
          "(HOTKEY_INPUT_DEVICES)");
      active_ = devices_;
      return devices_->start(std::move(listening));
    }
    if (portal_) {
      if (!shortcuts_) {
        shortcuts_ = make_portal_shortcuts(notifier_);
      }
      log_line("[Hotkey] Wayland: the desktop's GlobalShortcuts portal reports the hotkey");
      active_ = shortcuts_;
      return shortcuts_->start(std::move(listening));
    }
    active_.reset();
    log_line(
        "[Hotkey] Wayland: no global keyboard listener; the compositor's key bindings send "
        "the press and the release (README, \"Wayland\": the lines for sway, Hyprland and "
        "river)");
    return {};
  }
  void stop() override {
    if (active_) {
      active_->stop();
    }
    active_.reset();
  }
  void grab_cancel_key(std::function<void()> on_cancel) override {
    if (active_) {
      active_->grab_cancel_key(std::move(on_cancel));
    }
  }
  void release_cancel_key() override {
    if (active_) {
      active_->release_cancel_key();
    }
  }
  [[nodiscard]] std::optional<std::string> bound_description() const override {
    return active_ ? active_->bound_description() : std::nullopt;
  }

 private:
  static std::shared_ptr<KeyboardSource> make_portal_shortcuts(
      const std::shared_ptr<Notifier>& notifier) {
    PortalShortcutsOptions options;
    options.on_trigger_changed = [](const std::string& trigger) {
      log_line("[Hotkey] The desktop bound the hotkey to " + trigger);
    };
    options.on_hold_expired = [notifier] {
      log_line(
          "[Hotkey] The desktop never said the hotkey was let go: the hold ended after 10 "
          "minutes");
      if (notifier) {
        notifier->notify("Tovira", "The hotkey was held for 10 minutes: the recording ended.");
      }
    };
    options.on_portal_lost = [notifier](const std::string& reason) {
      log_line("[Hotkey] The desktop's shortcut service went away: " + reason);
      if (notifier) {
        notifier->notify("Tovira",
                         "The desktop's shortcut service went away: the hotkey does "
                         "nothing until Tovira is started again.");
      }
    };
    return make_portal_shortcuts_source(std::move(options));
  }

  bool portal_;
  std::shared_ptr<Notifier> notifier_;
  std::shared_ptr<KeyboardSource> devices_;
  std::shared_ptr<KeyboardSource> shortcuts_;
  std::shared_ptr<KeyboardSource> active_;
};

}  // namespace

void read_wayland_facts(session::Facts& facts) {
  // A look at the compositor's globals; each backend then keeps a connection of its own.
  std::string problem;
  const auto probe = wayland::Connection::open(problem);
  if (!probe) {
    facts.wayland_problem = problem;
    return;
  }
  facts.wayland = true;
  facts.compositor = session::compositor_name(
      environment_value("XDG_CURRENT_DESKTOP"), !environment_value("SWAYSOCK").empty(),
      !environment_value("HYPRLAND_INSTANCE_SIGNATURE").empty());
  const auto offered = [&](std::string_view interface) {
    return probe->global(interface).has_value() && !hidden_by_tests(interface);
  };
  facts.virtual_keyboard = offered(VIRTUAL_KEYBOARD);
  facts.data_control = offered(DATA_CONTROL);
  facts.foreign_toplevel = offered(FOREIGN_TOPLEVEL);
  // The portals are asked only when the protocols and the user's opt-in leave a need open: the
  // question may start the portal service, which costs the start-up up to two seconds.
  if (!facts.virtual_keyboard || !facts.input_devices_chosen) {
    const portal::Offered portals = portal::offered_portals(PORTAL_PROBE_LIMIT);
    facts.portal_remote_desktop = portals.remote_desktop;
    facts.portal_global_shortcuts = portals.global_shortcuts;
  }
}

// Builds what the plan names. A backend that cannot be made after all (the compositor refused
// it) goes out of the facts, and the plan is made again without it.
PlatformChoice wayland_choice(session::Facts facts) {
  PlatformBackends backends = common_backends();
  backends.name = "Linux (Wayland)";
  if (QGuiApplication::platformName() == QLatin1String("xcb")) {
    backends.overlay = make_xwayland_overlay_hints(backends.overlay);
  }

  std::string problem;
  if (facts.foreign_toplevel) {
    if (auto query = wayland::make_foreign_toplevel_front_app(problem)) {
      backends.front_app = std::move(*query);
    } else {
      log_line("[Platform] Front application: " + problem);
      facts.foreign_toplevel = false;
    }
  }
  if (facts.data_control) {
    backends.clipboard = wayland::make_data_control_clipboard(problem);
    if (!backends.clipboard) {
      log_line("[Platform] Clipboard: " + problem);
      facts.data_control = false;
    }
  }
  if (!backends.clipboard) {
    backends.clipboard = std::make_shared<QtClipboard>();
  }
  if (facts.virtual_keyboard) {
    backends.keystrokes = make_wayland_keystrokes({backends.front_app, std::nullopt}, problem);
    if (!backends.keystrokes) {
      log_line("[Platform] Keystrokes: " + problem);
      facts.virtual_keyboard = false;
    }
  }
  if (!backends.keystrokes && facts.portal_remote_desktop) {
    PortalKeystrokesOptions options;
    options.credentials = backends.credentials;
    options.front_app = backends.front_app;
    auto portal_keystrokes = make_portal_keystrokes(std::move(options));
    // Now, so that the desktop's consent dialog never comes in the middle of a dictation.
    portal_keystrokes->start();
    backends.keystrokes = std::move(portal_keystrokes);
  }

  session::Plan plan = session::plan(facts);
  if (!backends.keystrokes) {
    backends.keystrokes = std::make_shared<UnavailableKeystrokes>(
        "this desktop does not offer virtual keyboards; the text is on the clipboard");
  }
  backends.keyboard =
      std::make_shared<WaylandHotkeySource>(facts.portal_global_shortcuts, backends.notifier);
  backends.paste_unavailable =
      plan.keystrokes == session::Keystrokes::Portal ? PORTAL_REFUSED : plan.keystrokes_notice;
  backends.clipboard_limited = plan.clipboard_notice;
  // The compositor keeps each keyboard's modifiers apart: the virtual keyboard's paste leaves
  // the keys the user holds alone.
  backends.keystrokes_apart = facts.virtual_keyboard;
  if (plan.hotkey == session::Hotkey::CompositorBinding) {
    backends.hotkey_bound_by = facts.compositor;
  }
  return {std::move(backends), std::move(plan.reason)};
}

}  // namespace tovira::linux_family
