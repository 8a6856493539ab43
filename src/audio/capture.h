#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// The seam between the recorder and the audio library: an input stream on a chosen (or the
// default) device that hands every buffer it captures to a callback. Failures are thrown as
// std::runtime_error whose text says what went wrong.
namespace tovira {

// Conditions the library reports with a buffer; the values are PortAudio's, so its backend passes
// them through unchanged.
using CaptureStatusFlags = unsigned long;
namespace capture_status {
inline constexpr CaptureStatusFlags INPUT_UNDERFLOW = 0x01;
inline constexpr CaptureStatusFlags INPUT_OVERFLOW = 0x02;
inline constexpr CaptureStatusFlags OUTPUT_UNDERFLOW = 0x04;
inline constexpr CaptureStatusFlags OUTPUT_OVERFLOW = 0x08;
inline constexpr CaptureStatusFlags PRIMING_OUTPUT = 0x10;
}  // namespace capture_status

// Names the reported conditions, e.g. "input overflow" or "input underflow, input overflow".
std::string describe_capture_status(CaptureStatusFlags status);

// Stream times of one buffer, in seconds of the library's clock.
struct CaptureTimeInfo {
  double input_buffer_adc_time = 0.0;
  double current_time = 0.0;
};

struct CaptureFormat {
  int sample_rate = 0;
  int channels = 0;
  // An input device by the name input_device_names() gives it; empty or unknown: the default.
  std::string device{};
};

// Runs on the library's real-time thread: `samples` holds frames × channels 32-bit floats, frame
// by frame, valid only during the call.
using CaptureCallback =
    std::function<void(const float* samples, std::size_t frames, const CaptureTimeInfo* time_info,
                       CaptureStatusFlags status)>;

// One opened input stream. Its operations may be called from different threads; the stream runs
// them one at a time. A call can block for as long as the device makes it, so callers that must
// not hang run them under a time limit.
class CaptureStream {
 public:
  virtual ~CaptureStream() = default;
  virtual void start() = 0;
  // Ends capture after the running callback, if any, has finished.
  virtual void stop() = 0;
  // Ends capture at once, without waiting for the device.
  virtual void abort() = 0;
  // Releases the stream; nothing is called back afterwards. Closing a closed stream does nothing.
  virtual void close() = 0;
  // Hands the callback, on the calling thread and before returning, what the stream has captured
  // but still holds back to make up a larger buffer: the end of what the user said, at a release.
  // Waits for a callback in progress at most, never for the device. Does nothing on a stream
  // that holds nothing back, or that is stopped or closed.
  virtual void deliver_pending() {}
};

class CaptureBackend {
 public:
  virtual ~CaptureBackend() = default;
  // Opens a stream on the format's input device without starting it.
  virtual std::shared_ptr<CaptureStream> open_input(const CaptureFormat& format,
                                                    CaptureCallback callback) = 0;
  // Names of the input devices, for a choice in the settings; empty when there are none.
  virtual std::vector<std::string> input_device_names() = 0;
  // Readies the library so that the first open is as quick as later ones; may take a while, so
  // it is called off the UI thread. An open during it waits for it.
  virtual void prepare() {}
};

}  // namespace tovira
