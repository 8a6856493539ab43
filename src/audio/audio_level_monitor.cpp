#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "audio/audio.h"
#include "common/log.h"

// The recorder's level monitor: a stream that feeds the levels alone while no recording runs,
// opened and closed on a thread of its own so that asking never waits for the device.
namespace tovira {

void AudioRecorder::hand_stream_to_monitor() {
  const std::lock_guard wish(_monitor_mutex);
  if (_monitor_wanted && _stream && _stream_device == _monitor_device) {
    _monitoring = true;
    set_monitor_status({LevelMonitorStatus::Stage::Listening, std::nullopt});
    return;
  }
  _monitoring = false;
  retire_stream();
  if (_monitor_wanted) {
    _monitor_request = true;
    _monitor_asked.notify_all();
  }
}

void AudioRecorder::set_monitor_status(LevelMonitorStatus status) {
  // A newer request's answer is still to come; this one would only flicker.
  if (_monitor_request) {
    return;
  }
  _monitor_status = std::move(status);
}

void AudioRecorder::ask_monitor(bool wanted, const std::string& device) {
  const std::lock_guard wish(_monitor_mutex);
  if (_monitor_ending) {
    return;
  }
  _monitor_wanted = wanted;
  _monitor_device = device;
  _monitor_status = {wanted ? LevelMonitorStatus::Stage::Opening : LevelMonitorStatus::Stage::Off,
                     std::nullopt};
  _monitor_request = true;
  _monitor_asked.notify_all();
  if (_monitor_thread.joinable() || !wanted) {
    return;
  }
  try {
    _monitor_thread = std::thread([this] { run_monitor(); });
  } catch (const std::exception& e) {
    _monitor_request = false;
    _monitor_status = {LevelMonitorStatus::Stage::Off,
                       std::string("no thread to open it: ") + e.what()};
  }
}

void AudioRecorder::start_level_monitor(const std::string& device) {
  ask_monitor(true, device);
}

void AudioRecorder::stop_level_monitor() {
  ask_monitor(false, {});
}

LevelMonitorStatus AudioRecorder::level_monitor_status() const {
  const std::lock_guard wish(_monitor_mutex);
  return _monitor_status;
}

void AudioRecorder::run_monitor() {
  std::unique_lock wish(_monitor_mutex);
  while (true) {
    _monitor_asked.wait(wish, [this] { return _monitor_ending || _monitor_request; });
    if (_monitor_ending) {
      return;
    }
    _monitor_request = false;
    const bool wanted = _monitor_wanted;
    const std::string device = _monitor_device;
    wish.unlock();
    carry_out_monitor(wanted, device);
    wish.lock();
  }
}

void AudioRecorder::carry_out_monitor(bool wanted, const std::string& device) {
  const std::lock_guard control(_control);
  if (_recording) {
    return;  // the end of the dictation hands the stream over
  }
  if (wanted && _stream && _stream_device == device) {
    _monitoring = true;
    const std::lock_guard wish(_monitor_mutex);
    set_monitor_status({LevelMonitorStatus::Stage::Listening, std::nullopt});
    return;
  }
  _monitoring = false;
  ++*_stream_generation;  // what the old stream still delivers is not this device's level
  retire_stream();
  if (!wanted) {
    return;
  }
  wait_for_retirement(RETIREMENT_WAIT);
  {
    const std::lock_guard lock(_lock);
    reset_levels();
  }
  _monitoring = true;
  LevelMonitorStatus status{LevelMonitorStatus::Stage::Listening, std::nullopt};
  try {
    open_and_start(device);
  } catch (const std::exception& e) {
    _monitoring = false;
    log_line(std::string("Error opening the microphone for its level: ") + e.what());
    status = {LevelMonitorStatus::Stage::Off, e.what()};
  }
  const std::lock_guard wish(_monitor_mutex);
  set_monitor_status(std::move(status));
}

}  // namespace tovira
