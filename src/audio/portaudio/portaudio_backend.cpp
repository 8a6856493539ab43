#include "audio/portaudio/portaudio_backend.h"

#include <portaudio.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace tovira {
namespace {

static_assert(paInputUnderflow == capture_status::INPUT_UNDERFLOW);
static_assert(paInputOverflow == capture_status::INPUT_OVERFLOW);
static_assert(paOutputUnderflow == capture_status::OUTPUT_UNDERFLOW);
static_assert(paOutputOverflow == capture_status::OUTPUT_OVERFLOW);
static_assert(paPrimingOutput == capture_status::PRIMING_OUTPUT);

// How long a stop waits for the source's next buffer before it aborts the stream instead.
constexpr auto DRAIN_WAIT = std::chrono::milliseconds(500);

// Pa_Initialize, Pa_OpenStream and Pa_CloseStream change the library's shared state (its list of
// open streams), so they run one at a time. Starting and stopping, which may hang on a vanished
// device, touch only their own stream and stay outside this lock.
// Never destroyed: the process-wide recorder may close its stream during static destruction.
std::mutex& library_mutex() {
  static auto* mutex = new std::mutex;  // NOLINT(cppcoreguidelines-owning-memory)
  return *mutex;
}

std::string error_text(PaError error) {
  std::string text = Pa_GetErrorText(error);
  if (error == paUnanticipatedHostError) {
    const PaHostErrorInfo* info = Pa_GetLastHostErrorInfo();
    if (info != nullptr && info->errorText != nullptr && info->errorText[0] != '\0') {
      text += " (";
      text += info->errorText;
      text += ")";
    }
  }
  return text;
}

void check(PaError error, const char* what) {
  if (error < 0) throw std::runtime_error(std::string(what) + ": " + error_text(error));
}

void ensure_initialised() {  // needs library_mutex()
  static bool initialised = false;
  if (initialised) return;
  check(Pa_Initialize(), "the audio library could not be initialised");
  initialised = true;  // for the life of the process; a failure is retried on the next open
}

// What the audio thread reads; owned by the stream and alive until the stream is closed.
struct CallbackState {
  CaptureCallback callback;
  std::atomic<bool> finishing{false};
};

int on_buffer(const void* input, void* /*output*/, unsigned long frames,
              const PaStreamCallbackTimeInfo* time_info, PaStreamCallbackFlags status,
              void* user_data) {
  auto* state = static_cast<CallbackState*>(user_data);
  // Ending from the callback lets the stream finish on its own; see PortAudioStream::stop.
  if (state->finishing.load(std::memory_order_acquire)) return paComplete;
  CaptureTimeInfo times;
  if (time_info != nullptr) {
    times.input_buffer_adc_time = time_info->inputBufferAdcTime;
    times.current_time = time_info->currentTime;
  }
  try {
    state->callback(static_cast<const float*>(input), frames, &times, status);
  } catch (...) {  // NOLINT(bugprone-empty-catch): an exception must not cross into the library
  }
  return paContinue;
}

class PortAudioStream final : public CaptureStream {
 public:
  PortAudioStream(PaStream* stream, std::unique_ptr<CallbackState> state)
      : stream_(stream), state_(std::move(state)) {}

  ~PortAudioStream() override {
    if (closed_) return;
    Pa_AbortStream(stream_);
    const std::lock_guard library(library_mutex());
    Pa_CloseStream(stream_);
  }

  PortAudioStream(const PortAudioStream&) = delete;
  PortAudioStream& operator=(const PortAudioStream&) = delete;

  void start() override {
    const std::lock_guard lock(mutex_);
    if (closed_) throw std::runtime_error("the input stream is closed");
    state_->finishing = false;
    check(Pa_StartStream(stream_), "the input stream could not be started");
  }

  // Pa_StopStream waits for the audio thread, which waits for the source; a source that delivers
  // nothing more (its server has gone) would make it wait forever. So the callback is told to end
  // the stream at its next buffer, and a stream that is still active after a short wait is
  // aborted: what it captured is already ours.
  void stop() override {
    const std::lock_guard lock(mutex_);
    if (closed_ || Pa_IsStreamStopped(stream_) == 1) return;
    state_->finishing = true;
    const auto deadline = std::chrono::steady_clock::now() + DRAIN_WAIT;
    while (Pa_IsStreamActive(stream_) == 1 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (Pa_IsStreamActive(stream_) == 1) {
      check(Pa_AbortStream(stream_), "the input stream could not be aborted");
    } else {
      check(Pa_StopStream(stream_), "the input stream could not be stopped");
    }
  }

  void abort() override {
    const std::lock_guard lock(mutex_);
    if (closed_ || Pa_IsStreamStopped(stream_) == 1) return;
    check(Pa_AbortStream(stream_), "the input stream could not be aborted");
  }

  void close() override {
    const std::lock_guard lock(mutex_);
    if (closed_) return;
    const std::lock_guard library(library_mutex());
    check(Pa_CloseStream(stream_), "the input stream could not be closed");
    closed_ = true;
  }

 private:
  std::mutex mutex_;  // one operation at a time, whichever thread calls
  PaStream* stream_;
  std::unique_ptr<CallbackState> state_;
  bool closed_ = false;
};

class PortAudioBackend final : public CaptureBackend {
 public:
  std::shared_ptr<CaptureStream> open_input(const CaptureFormat& format,
                                            CaptureCallback callback) override {
    auto state = std::make_unique<CallbackState>();
    state->callback = std::move(callback);
    const std::lock_guard library(library_mutex());
    ensure_initialised();
    PaStream* stream = nullptr;
    check(Pa_OpenDefaultStream(&stream, format.channels, 0, paFloat32, format.sample_rate,
                               paFramesPerBufferUnspecified, &on_buffer, state.get()),
          "the default input device could not be opened");
    return std::make_shared<PortAudioStream>(stream, std::move(state));
  }
};

}  // namespace

std::shared_ptr<CaptureBackend> make_portaudio_backend() {
  return std::make_shared<PortAudioBackend>();
}

}  // namespace tovira
