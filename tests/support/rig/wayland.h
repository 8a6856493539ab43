#pragma once
// The rig's Wayland session: the headless sway (with XWayland) that scripts/with-rig starts beside
// the X desktop. The test process itself stays on X (WAYLAND_DISPLAY unset); each program a test
// starts here is sent to the Wayland session on its own.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "rig.h"

namespace tovira::rig {

// Whether with-rig brought up the Wayland session.
bool wayland_rig_available();
// Fails the calling test, saying why, when the Wayland session or one of its tools is missing;
// otherwise makes sure the seat keeps a keyboard (keep_seat_keyboard).
void require_wayland_rig();
// sway offers its clients a keyboard only while one exists, and a client takes it only once it is
// offered: keys sent by a keyboard that has just come are lost to windows that started before it.
// This starts, once per rig, a keyboard that stays until sway ends, so that every window started
// afterwards has the keyboard from the start. The helpers below call it themselves; call it before
// starting any other Wayland program that must receive keys. False when it could not be started.
bool keep_seat_keyboard();

// The Wayland socket's absolute path (what WAYLAND_DISPLAY takes), XWayland's display, sway's IPC
// socket; empty outside the rig.
std::string wayland_display();
std::string xwayland_display();
std::string sway_socket();

// Runs a sway command; false, with a failure added to the test, when sway refused it.
bool swaymsg(const std::string& command);
// The app_id of the window sway has focused (an XWayland window: its class); empty when none.
std::string focused_app_id();
bool wait_for_focus(const std::string& app_id, double seconds = 10.0);

// A program started from an argument vector with `variables` (NAME=VALUE) on top of the test's
// environment, its output going to `log`; ended by its process id at the end.
class RigProcess : Pinned {
 public:
  RigProcess(const std::vector<std::string>& argv, const std::vector<std::string>& variables,
             const fs::path& log);
  ~RigProcess();
  [[nodiscard]] const std::optional<std::string>& failure() const { return failure_; }
  [[nodiscard]] pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::optional<std::string> failure_;
};

// The variables that send a program to the Wayland session.
std::vector<std::string> wayland_variables();

// A keyboard of the test's own on the Wayland seat (tovira-wl-keys): keys stay down until they are
// released, however long that takes. Each call returns once sway has handled the keys; a refused
// or failed call adds a failure to the test. Everything still down is released at the end.
class WaylandKeys : Pinned {
 public:
  WaylandKeys();
  ~WaylandKeys();
  [[nodiscard]] const std::optional<std::string>& failure() const { return failure_; }
  // NAME is an xkb keysym name: Super_L, Shift_L, Control_L, space, v, Escape, ...
  bool down(const std::string& name);
  bool up(const std::string& name);
  // Presses and releases each character (Shift where needed). One line: no newline in `text`.
  bool type(const std::string& text);

 private:
  bool command(const std::string& line);

  pid_t pid_ = -1;
  int to_keys_ = -1;
  int from_keys_ = -1;
  std::string pending_;
  std::optional<std::string> failure_;
};

// One-shot keys on the Wayland seat: tovira-wl-keys with its commands as arguments ("down
// Control_L", "type a", "up Control_L"); false when one was refused.
bool wayland_keys(const std::vector<std::string>& commands);

// A window on the Wayland session, known to sway by its app_id, whose content the test reads from
// a file.
class WaylandWindow : Pinned {
 public:
  [[nodiscard]] const std::optional<std::string>& failure() const { return failure_; }
  [[nodiscard]] const std::string& app_id() const { return app_id_; }
  [[nodiscard]] std::string text() const { return read_file(output_); }
  // Whether the text becomes `expected` within `seconds`.
  [[nodiscard]] bool shows(const std::string& expected, double seconds = 10.0) const;
  // Gives it the focus and waits until sway reports it focused.
  [[nodiscard]] bool activate() const;

 protected:
  WaylandWindow(std::string app_id, fs::path output);
  ~WaylandWindow() = default;
  // Starts the program (once the seat has a keyboard) and waits until `ready` holds and sway
  // has focused the window; failure() says what went wrong.
  void start(const std::vector<std::string>& argv, const std::vector<std::string>& variables,
             const fs::path& log, const std::function<bool()>& ready);

 private:
  std::string app_id_;
  fs::path output_;
  std::optional<RigProcess> process_;
  std::optional<std::string> failure_;
};

// tovira-text-window on the Wayland session, its text mirrored into a file like the X one's.
class WaylandTextWindow : public WaylandWindow {
 public:
  explicit WaylandTextWindow(const fs::path& dir,
                             const std::string& app_id = "tovira-text-window-wl",
                             int lifetime_seconds = 300);
  // Focuses it, selects all and deletes it, then waits for the empty text.
  [[nodiscard]] bool clear() const;
};

// A foot terminal whose shell is `stty raw -echo; exec cat > FILE`: the bytes that reach the
// terminal (typed or pasted) land in the file as they are.
class FootTerminal : public WaylandWindow {
 public:
  explicit FootTerminal(const fs::path& dir, const std::string& app_id = "tovira-rig-foot");
};

// A sway key binding `bindsym FLAGS COMBINATION exec COMMAND`, taken out again at the end (sway
// outlives the test). COMMAND runs as sway's user with sway's environment and the rig's D-Bus
// session; its words may hold no blanks, quotes or shell characters.
class SwayBinding : Pinned {
 public:
  SwayBinding(std::string flags, std::string combination, const std::vector<std::string>& command);
  ~SwayBinding();
  [[nodiscard]] bool bound() const { return bound_; }

 private:
  std::string flags_;
  std::string combination_;
  bool bound_ = false;
};

// The hotkey as a user sets it up on sway: the program under test started with --press when the
// combination goes down and with --release when it comes up.
struct ToviraHotkeyBindings {
  explicit ToviraHotkeyBindings(const std::string& combination = "Mod4+Shift+space");
  [[nodiscard]] bool bound() const { return press.bound() && release.bound(); }
  SwayBinding press;
  SwayBinding release;
};

}  // namespace tovira::rig
