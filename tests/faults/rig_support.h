#pragma once
// The pieces every fault test needs: the built program with its log readable while it runs, the
// text window it types into, a notification server on the rig's session bus, and the hotkey.
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/process.h"

namespace tovira::faults {

namespace fs = std::filesystem;

inline const std::string IDLE = "idle";
inline const std::string RECORDING = "recording";
inline const std::string PROCESSING = "processing";
inline const std::string ERROR = "error";

std::string read_file(const fs::path& path);
bool wait_until(const std::function<bool()>& done, double seconds = 15.0);
process::Outcome run(const std::vector<std::string>& argv, double timeout = 15.0);
std::vector<std::string> lines_of(const std::string& text);
// A fresh folder below the rig folder.
fs::path scratch_dir(const std::string& name);
// Fails the calling test when the rig or one of its tools is missing.
void require_rig();

// A focused text window whose text is mirrored into a file.
class TextWindow {
 public:
  explicit TextWindow(const fs::path& dir);
  ~TextWindow();
  TextWindow(const TextWindow&) = delete;
  TextWindow& operator=(const TextWindow&) = delete;
  [[nodiscard]] const std::optional<std::string>& failure() const { return failure_; }
  [[nodiscard]] std::string text() const { return read_file(output_); }
  // The text once every key event the X server had before this call has reached the window (a
  // paste the program sent before it went idle included). Adds a failure when that cannot be
  // known.
  [[nodiscard]] std::string settled_text() const;
  void activate() const;

 private:
  fs::path output_;
  std::string window_;
  pid_t pid_ = -1;
  std::optional<std::string> failure_;
};

// Owns org.freedesktop.Notifications on a bus connection of its own (served by the Qt event loop
// on the main thread) and records every Notify call as (title, message).
class NotificationServer {
 public:
  NotificationServer();
  ~NotificationServer();
  NotificationServer(const NotificationServer&) = delete;
  NotificationServer& operator=(const NotificationServer&) = delete;
  [[nodiscard]] std::optional<std::string> start();
  void stop();
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> received() const;

 private:
  struct Listener;
  Listener* listener_;
  std::string connection_name_;
  bool started_ = false;
};

struct ToviraOptions {
  std::string base_url = "http://127.0.0.1:9/v1";
  bool refine = false;
  bool with_key = true;
  // NAME=VALUE pairs and names to remove, applied to the program's environment only.
  std::vector<std::string> environment;
  std::vector<std::string> unset;
  // Default: stats.json in the test's folder.
  std::optional<fs::path> stats_file;
};

// The tovira program under test. Its output goes to a file that can be read while it runs.
class Tovira {
 public:
  Tovira(const fs::path& dir, const ToviraOptions& options = {});
  ~Tovira();
  Tovira(const Tovira&) = delete;
  Tovira& operator=(const Tovira&) = delete;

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

// Holds Super+Shift+Space until tovira reports a recording (or `seconds` pass) and has its
// recording stream open, keeps it `extra_seconds` longer, and lets go. False when no recording
// started.
bool hold_hotkey(const Tovira& tovira, double extra_seconds = 0.4, double seconds = 6.0);
// After a press: waits until the recording stream is open on the sound server, or the recording
// has failed.
void wait_for_capture(const Tovira& tovira, std::size_t states_before, double seconds);
void press_hotkey();
void release_hotkey();

// One whole dictation that must succeed: the states go recording, processing, idle and the
// window's text becomes what it was before the hold followed by exactly `expected`. Adds a failure
// and returns false otherwise.
bool dictate_successfully(const Tovira& tovira, const TextWindow& window,
                          const std::string& expected);

}  // namespace tovira::faults
