#pragma once
// The pieces the fault tests add to the desktop test support: a notification server on the rig's
// session bus, and the hotkey held until a recording runs.
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rig.h"

namespace tovira::faults {

namespace fs = std::filesystem;
using rig::ERROR;
using rig::IDLE;
using rig::lines_of;
using rig::press_hotkey;
using rig::PROCESSING;
using rig::read_file;
using rig::RECORDING;
using rig::release_hotkey;
using rig::require_rig;
using rig::run;
using rig::TextWindow;
using rig::Tovira;
using rig::ToviraOptions;
using rig::wait_until;

inline fs::path scratch_dir(const std::string& name) {
  return rig::scratch_dir("faults", name);
}

// Owns org.freedesktop.Notifications on a bus connection of its own (served by the Qt event loop
// on the main thread) and records every Notify call as (title, message).
class NotificationServer : rig::Pinned {
 public:
  NotificationServer();
  ~NotificationServer();
  [[nodiscard]] std::optional<std::string> start();
  void stop();
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> received() const;

 private:
  struct Listener;
  Listener* listener_;
  std::string connection_name_;
  bool started_ = false;
};

// A tone of `seconds` (speech level) played into the rig's virtual microphone; waits until it has
// been played out. False when it could not be played.
bool play_tone(double seconds);

// Holds Super+Shift+Space until tovira reports a recording (or `seconds` pass) and has its
// recording stream open, keeps it `extra_seconds` longer, and lets go. Unless `silent`, a tone
// plays into the microphone meanwhile (a silent recording is not sent). False when no recording
// started.
bool hold_hotkey(const Tovira& tovira, double extra_seconds = 0.4, double seconds = 6.0,
                 bool silent = false);
// After a press: waits until the recording stream is open on the sound server, or the recording
// has failed.
void wait_for_capture(const Tovira& tovira, std::size_t states_before, double seconds);
// One whole dictation that must succeed: the states go recording, processing, idle and the
// window's text becomes what it was before the hold followed by exactly `expected`. Adds a failure
// and returns false otherwise.
bool dictate_successfully(const Tovira& tovira, const TextWindow& window,
                          const std::string& expected);

}  // namespace tovira::faults
