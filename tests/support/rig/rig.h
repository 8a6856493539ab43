#pragma once
// What the desktop tests share: the built program started with a settings file and environment of
// its own and its log readable while it runs, the text window it types into, waiting with a
// deadline, and the hotkey held with xdotool.
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "common/process.h"

namespace tovira::rig {

namespace fs = std::filesystem;

inline const std::string IDLE = "idle";
inline const std::string RECORDING = "recording";
inline const std::string PROCESSING = "processing";
inline const std::string ERROR = "error";

// The key written into the program's settings file; tests look for it where it must not show.
inline const std::string DUMMY_KEY = "dummy-rig-key";

// A base for helpers that own a process, a window or a connection: never copied.
class Pinned {
 public:
  Pinned(const Pinned&) = delete;
  Pinned& operator=(const Pinned&) = delete;

 protected:
  Pinned() = default;
  ~Pinned() = default;
  Pinned(Pinned&&) = delete;
  Pinned& operator=(Pinned&&) = delete;
};

std::string read_file(const fs::path& path);
// Polls `done` every `interval_ms` until it holds or `seconds` pass; the last poll comes at the
// deadline. A short interval catches a moment the program passes through quickly.
bool wait_until(const std::function<bool()>& done, double seconds = 15.0, int interval_ms = 50);
process::Outcome run(const std::vector<std::string>& argv, double timeout = 15.0);
std::vector<std::string> lines_of(const std::string& text);
// A fresh folder below the rig folder, named after the test program's `prefix` and `name`.
fs::path scratch_dir(const std::string& prefix, const std::string& name);
// Fails the calling test when the rig or one of `tools` (each asked for its version) is missing.
void require_rig(const std::vector<std::vector<std::string>>& tools = {{"xdotool", "version"}});

// A focused tovira-text-window whose text is mirrored into a file.
class TextWindow : Pinned {
 public:
  explicit TextWindow(const fs::path& dir, int lifetime_seconds = 300);
  ~TextWindow();
  [[nodiscard]] const std::optional<std::string>& failure() const { return failure_; }
  [[nodiscard]] std::string text() const { return read_file(output_); }
  // Whether the text becomes `expected` within `seconds`.
  [[nodiscard]] bool shows(const std::string& expected, double seconds = 10.0) const;
  // The text once every key event the X server had before this call has reached the window (a
  // paste sent before included). Adds a failure when that cannot be known.
  [[nodiscard]] std::string settled_text() const;
  void activate() const;
  // Selects all and deletes it, then waits for the empty text.
  void clear() const;

 private:
  fs::path output_;
  std::string window_;
  pid_t pid_ = -1;
  std::optional<std::string> failure_;
};

struct ToviraOptions {
  std::string base_url = "http://127.0.0.1:9/v1";
  bool refine = false;
  bool low_latency = false;
  bool with_key = true;
  // NAME=VALUE pairs and names to remove, applied to the program's environment only.
  std::vector<std::string> environment;
  std::vector<std::string> unset;
  // NAME=VALUE lines added to the program's own `.env` file, read at its start.
  std::vector<std::string> env_file_lines;
  // Default: stats.json in the test's folder.
  std::optional<fs::path> stats_file;
  // Starts the program in the rig's Wayland session (wayland.h): its WAYLAND_DISPLAY, XWayland as
  // DISPLAY and XDG_SESSION_TYPE=wayland, as a sway session gives them.
  bool wayland = false;
};

// The tovira program under test, started through the rig launcher: its output goes to a file that
// can be read while it runs, and the test process's environment stays as it is. The key reaches
// the program only through its settings file, never through an environment or argv.
class Tovira : Pinned {
 public:
  explicit Tovira(const fs::path& dir, const ToviraOptions& options = {});
  ~Tovira();

  [[nodiscard]] std::string log() const { return read_file(log_file_); }
  // The state values ("idle", "recording", ...) of every "[State]" line so far.
  [[nodiscard]] std::vector<std::string> states() const;
  // Waits until the states logged after the first `from` are exactly `expected`; false (with the
  // states seen) otherwise.
  [[nodiscard]] bool wait_for_states(std::size_t from, const std::vector<std::string>& expected,
                                     double seconds = 20.0) const;
  [[nodiscard]] bool log_contains(const std::string& line) const;
  // Whether the program has a recording stream open on the sound server.
  [[nodiscard]] bool capturing() const;
  // The status item's tray window, once it is there (empty when it never came).
  [[nodiscard]] std::string tray_window(double seconds = 20.0) const;
  // Chooses "Quit" in the status item's menu; the outcome once it ended (killed after 15 s).
  process::Outcome quit();
  // The outcome when the program ends by itself within `seconds`.
  std::optional<process::Outcome> finished(double seconds);
  void kill_now();
  // Asks the program to end as a session manager or `kill` would.
  void terminate();

  fs::path stats_file;

 private:
  fs::path log_file_;
  fs::path pid_file_;
  std::future<process::Outcome> outcome_;
  bool ended_ = false;
};

// Super+Shift+Space, the default hotkey; false when xdotool failed.
bool press_hotkey();
bool release_hotkey();

}  // namespace tovira::rig
