#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/bytes.h"

namespace tovira {

// How far the level monitor got with the microphone it was asked for.
struct LevelMonitorStatus {
  enum class Stage { Off, Opening, Listening };
  Stage stage = Stage::Off;
  // Why the microphone could not be opened, in the audio library's words; the stage is then Off.
  std::optional<std::string> failure;
};

// The microphone as the dictation controller uses it; AudioRecorder is the real one.
class Recorder {
 public:
  virtual ~Recorder() = default;
  virtual bool start_recording() = 0;
  virtual std::optional<WavBytes> stop_recording() = 0;
  virtual void cancel_recording() = 0;
  [[nodiscard]] virtual std::pair<double, double> get_level() const = 0;  // (rms, peak)
  [[nodiscard]] virtual std::vector<double> get_level_history() const = 0;
  virtual void set_rolling_buffer_seconds(double seconds) = 0;
  [[nodiscard]] virtual std::optional<WavBytes> get_recent_wav_bytes(double seconds) const = 0;
  // Names of the input devices that set_input_device accepts.
  [[nodiscard]] virtual std::vector<std::string> input_device_names() const { return {}; }
  // The input device of the next recording, by name; empty or unknown: the default.
  virtual void set_input_device(const std::string& /*name*/) {}
  // Listens to `device` (a name as set_input_device takes it) for its level alone, keeping no
  // audio, until stopped; a dictation meanwhile takes the microphone over and hands it back when
  // it ends. Asking again with another device switches to it. Returns at once: the device opens
  // in the background, and level_monitor_status says how far it got.
  virtual void start_level_monitor(const std::string& /*device*/) {}
  virtual void stop_level_monitor() {}
  [[nodiscard]] virtual LevelMonitorStatus level_monitor_status() const { return {}; }
  // Interleaved samples of the current recording from `first_frame` on, into `out`; returns the
  // frames captured so far (none here: a recorder without it keeps no file while recording).
  virtual std::size_t copy_frames_since(std::size_t /*first_frame*/,
                                        std::vector<float>& out) const {
    out.clear();
    return 0;
  }
};

}  // namespace tovira
