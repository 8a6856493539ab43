#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "audio/block_store.h"
#include "audio/capture.h"
#include "audio/recorder.h"
#include "common/bytes.h"
#include "config/config.h"

namespace tovira {

struct AudioRecorderOptions {
  // The audio library seam (the platform's, from the composition root); required.
  std::shared_ptr<CaptureBackend> backend;
  int channels = Config::CHANNELS;
  // The input device by name (see CaptureBackend::input_device_names); empty: the default.
  std::string input_device{};
  // Longest wait for the device to open and start.
  double start_time_limit = 5.0;
  // Longest wait for each of stopping, aborting (when stopping ran out of time) and closing.
  double stop_time_limit = 2.0;
};

// Records the default microphone between a start and a stop, keeping levels and a rolling window
// of the newest audio meanwhile. Every public operation is safe from any thread; none of them
// waits on the device longer than the time limits, and the level monitor's never wait on it.
class AudioRecorder : public Recorder {
 public:
  // The levels are of blocks of at most this many frames (5 ms): the history of 48 spans a quarter
  // of a second whatever size of buffers the device delivers.
  static constexpr std::size_t LEVEL_BLOCK_FRAMES = 80;
  static constexpr std::size_t LEVEL_HISTORY_SIZE = 48;
  static constexpr double DEFAULT_ROLLING_SECONDS = 8.0;

  explicit AudioRecorder(AudioRecorderOptions options);
  ~AudioRecorder() override;
  AudioRecorder(const AudioRecorder&) = delete;
  AudioRecorder& operator=(const AudioRecorder&) = delete;

  // Readies the audio library on a thread of its own and returns at once, so that the first
  // recording starts as quickly as later ones; a start meanwhile waits for it (within the start
  // time limit).
  void warm_up();

  // True when the stream was opened and started; false when already recording or on failure.
  bool start_recording() override;
  // WAV bytes of the whole recording; nothing when idle, when no buffer arrived, or on failure.
  // Returns without waiting for the device: the stream is stopped and closed on a thread of its
  // own, which the next start waits for only briefly.
  std::optional<WavBytes> stop_recording() override;
  // Ends any recording and discards everything captured; reports nothing.
  void cancel_recording() override;

  // RMS values of the newest non-empty level blocks, at most 48, oldest first.
  [[nodiscard]] std::vector<double> get_level_history() const override;
  // (RMS, peak) of the newest non-empty level block.
  [[nodiscard]] std::pair<double, double> get_level() const override;
  // Length limit of the rolling window; ignored unless a number greater than 0.
  void set_rolling_buffer_seconds(double seconds) override;
  // WAV bytes of the fewest newest whole blocks that reach `seconds` (or the whole rolling
  // window), mixed to mono; nothing when idle, for a bad `seconds` or an empty window.
  [[nodiscard]] std::optional<WavBytes> get_recent_wav_bytes(double seconds) const override;
  [[nodiscard]] std::vector<std::string> input_device_names() const override;
  // Takes effect at the next start; an unknown name records from the default device.
  void set_input_device(const std::string& name) override;
  // Interleaved samples of frames `first_frame` onwards of the current recording, into `out`;
  // returns the frames captured so far (0 when idle). For the writer that keeps the file.
  std::size_t copy_frames_since(std::size_t first_frame, std::vector<float>& out) const override;

  // The monitor's stream is the recording's too when both want the same device: a press while it
  // listens keeps frames from the next buffer on, and a stop leaves the stream to the monitor.
  void start_level_monitor(const std::string& device) override;
  void stop_level_monitor() override;
  [[nodiscard]] LevelMonitorStatus level_monitor_status() const override;

  // Takes one captured buffer; called by the stream on the audio thread (and by tests).
  void _audio_callback(const float* indata, std::size_t frames, const CaptureTimeInfo* time_info,
                       CaptureStatusFlags status);

 private:
  // How long a start waits for the previous stream to close before opening its own anyway.
  static constexpr double RETIREMENT_WAIT = 0.25;

  struct RollingWindow {
    std::size_t first = 0;  // index in `_audio_data` of the oldest block of the window
  };

  // Stopping and closing of a stream no longer wanted, done in the background.
  struct Retirement {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
  };

  void reset_levels();   // needs _lock
  void retire_stream();  // needs _control
  // Waits up to `seconds` for the stream retired last to be closed; true once it is.
  bool wait_for_retirement(double seconds);        // needs _control
  void open_and_start(const std::string& device);  // needs _control
  // Leaves the stream to the level monitor when it wants the same device, else retires it and
  // has the monitor open its own.
  void hand_stream_to_monitor();  // needs _control
  void run_monitor();             // the monitor's thread
  void carry_out_monitor(bool wanted, const std::string& device);
  void ask_monitor(bool wanted, const std::string& device);
  void set_monitor_status(LevelMonitorStatus status);  // needs _monitor_mutex

  const std::shared_ptr<CaptureBackend> _backend;
  const int _channels;
  std::string _input_device;  // guarded by _lock
  const double _start_time_limit;
  const double _stop_time_limit;

  // Start, stop and cancel run one at a time, so a stop that comes while a start is still opening
  // the device waits and then stops the stream that start opened. Never taken by the audio thread.
  std::mutex _control;
  std::shared_ptr<CaptureStream> _stream;   // guarded by _control
  std::string _stream_device;               // guarded by _control; the one _stream was opened on
  std::shared_ptr<Retirement> _retirement;  // guarded by _control; of the stream retired last
  // Buffers of a stream that a later start (or the end of this object) has replaced are ignored;
  // shared with the streams' callbacks, which may outlive this object when a device hangs.
  std::shared_ptr<std::atomic<std::uint64_t>> _stream_generation =
      std::make_shared<std::atomic<std::uint64_t>>(0);

  std::atomic<bool> _recording{false};
  // The open stream feeds the levels alone, for the level monitor.
  std::atomic<bool> _monitoring{false};

  // What the monitor is asked for is kept apart from _control, so asking never waits for the
  // device; the monitor's thread carries it out. Taken after _control, never before it.
  mutable std::mutex _monitor_mutex;
  std::condition_variable _monitor_asked;
  bool _monitor_wanted = false;        // guarded by _monitor_mutex
  std::string _monitor_device;         // guarded by _monitor_mutex
  bool _monitor_request = false;       // asked and not yet carried out; guarded by _monitor_mutex
  bool _monitor_ending = false;        // guarded by _monitor_mutex
  LevelMonitorStatus _monitor_status;  // guarded by _monitor_mutex
  std::thread _monitor_thread;         // started by the first request; guarded by _monitor_mutex

  mutable std::mutex _lock;
  BlockStore _audio_data;
  RollingWindow _rolling_samples;
  std::size_t _rolling_total_frames = 0;
  double _rolling_samples_max_seconds = DEFAULT_ROLLING_SECONDS;
  std::array<double, LEVEL_HISTORY_SIZE> _level_history{};  // ring buffer
  std::size_t _level_history_start = 0;
  std::size_t _level_history_size = 0;
  double _level_rms = 0.0;
  double _level_peak = 0.0;
};

}  // namespace tovira
