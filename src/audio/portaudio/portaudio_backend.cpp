#include "audio/portaudio/portaudio_backend.h"

#include <dlfcn.h>
#include <portaudio.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "audio/portaudio/portaudio_functions.h"
#include "common/log.h"

namespace tovira {
namespace {

static_assert(paInputUnderflow == capture_status::INPUT_UNDERFLOW);
static_assert(paInputOverflow == capture_status::INPUT_OVERFLOW);
static_assert(paOutputUnderflow == capture_status::OUTPUT_UNDERFLOW);
static_assert(paOutputOverflow == capture_status::OUTPUT_OVERFLOW);
static_assert(paPrimingOutput == capture_status::PRIMING_OUTPUT);

// Loaded by the first call; one that fails is tried again by the next.
const PortAudioFunctions& portaudio() {
  static const PortAudioFunctions functions = load_portaudio();
  return functions;
}

// Capture arrives in blocks of this length: long enough that the audio thread wakes only a few
// dozen times a second, short enough that little is in flight at a release. A whole number of
// the recorder's level blocks. The latency asks for a buffer of a few blocks, room for a busy
// machine.
constexpr double BLOCK_SECONDS = 0.03;
constexpr double SUGGESTED_LATENCY = 0.1;

unsigned long frames_per_buffer(int sample_rate) {
  return static_cast<unsigned long>(BLOCK_SECONDS * sample_rate);
}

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

// The sound libraries under PortAudio (ALSA, JACK) print every probe that fails on stderr, dozens
// of lines at initialisation even when all is well. Their handlers are set to keep the newest
// message instead, which a real failure then reports in its one log line. They are looked up
// rather than linked: each is there only when PortAudio was built with it.
std::mutex& diagnostic_mutex() {
  static auto* mutex = new std::mutex;  // NOLINT(cppcoreguidelines-owning-memory)
  return *mutex;
}

std::string& last_diagnostic() {        // needs diagnostic_mutex()
  static auto* text = new std::string;  // NOLINT(cppcoreguidelines-owning-memory)
  return *text;
}

void keep_diagnostic(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
    text.pop_back();
  }
  if (text.empty()) {
    return;
  }
  const std::lock_guard lock(diagnostic_mutex());
  last_diagnostic() = std::move(text);
}

std::string take_diagnostic() {
  const std::lock_guard lock(diagnostic_mutex());
  return std::exchange(last_diagnostic(), {});
}

// snd_lib_error_handler_t, C variadic by ALSA's design.
// NOLINTNEXTLINE(cert-dcl50-cpp)
void on_alsa_message(const char* /*file*/, int /*line*/, const char* function, int error,
                     const char* format, ...) {
  std::array<char, 512> text{};
  va_list arguments;
  va_start(arguments, format);  // NOLINT(cppcoreguidelines-pro-bounds-array-to-pointer-decay)
  std::vsnprintf(text.data(), text.size(), format, arguments);  // NOLINT
  va_end(arguments);  // NOLINT(cppcoreguidelines-pro-bounds-array-to-pointer-decay)
  std::string message = "ALSA: ";
  if (function != nullptr) {
    message += std::string(function) + ": ";
  }
  message += text.data();
  if (error != 0) {
    message += " (" + std::error_code(-error, std::generic_category()).message() + ")";
  }
  keep_diagnostic(std::move(message));
}

void on_jack_message(const char* text) {
  keep_diagnostic(std::string("JACK: ") + (text != nullptr ? text : ""));
}

void quiet_sound_libraries() {  // needs library_mutex()
  using AlsaHandler = void (*)(const char*, int, const char*, int, const char*, ...);
  using JackHandler = void (*)(const char*);
  // NOLINTBEGIN(cppcoreguidelines-pro-type-reinterpret-cast)
  if (void* set = ::dlsym(RTLD_DEFAULT, "snd_lib_error_set_handler"); set != nullptr) {
    reinterpret_cast<int (*)(AlsaHandler)>(set)(&on_alsa_message);
  }
  for (const char* name : {"jack_set_error_function", "jack_set_info_function"}) {
    if (void* set = ::dlsym(RTLD_DEFAULT, name); set != nullptr) {
      reinterpret_cast<void (*)(JackHandler)>(set)(&on_jack_message);
    }
  }
  // NOLINTEND(cppcoreguidelines-pro-type-reinterpret-cast)
}

// Listing the devices makes ALSA load every plugin its configuration names (encoders that pull
// in video codecs among them) and keep them loaded: a dozen megabytes for the life of the
// process. No stream is open yet, so its configuration and the modules it cached can be let go;
// opening a stream reads the configuration again and loads only the plugins that stream uses.
//
// Sanitizer builds keep them: the plugins never free what they allocate, and once unloaded their
// allocations can no longer be traced to a library (LeakSanitizer reports them as leaks of unknown
// origin), and the thread sanitizer stops when a library its suppressions name is unloaded.
void release_alsa_probing() {  // needs library_mutex(), and no stream open
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  return;
#endif
#endif
  if (void* release = ::dlsym(RTLD_DEFAULT, "snd_config_update_free_global"); release != nullptr) {
    reinterpret_cast<int (*)()>(release)();  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
  }
}

std::string error_text(PaError error) {
  std::string text = portaudio().error_text(error);
  if (error == paUnanticipatedHostError) {
    const PaHostErrorInfo* info = portaudio().last_host_error_info();
    if (info != nullptr && info->errorText != nullptr && info->errorText[0] != '\0') {
      text += " (";
      text += info->errorText;
      text += ")";
    }
  }
  return text;
}

void check(PaError error, const char* what) {
  if (error >= 0) {
    return;
  }
  std::string text = std::string(what) + ": " + error_text(error);
  if (const std::string said = take_diagnostic(); !said.empty()) {
    text += "; " + said;
  }
  throw std::runtime_error(text);
}

void ensure_initialised() {  // needs library_mutex()
  static bool initialised = false;
  if (initialised) {
    return;
  }
  portaudio();  // loads the sound libraries, whose handlers are set next
  quiet_sound_libraries();
  check(portaudio().initialize(), "the audio library could not be initialised");
  take_diagnostic();  // what the probing said is no failure of ours
  release_alsa_probing();
  initialised = true;  // for the life of the process; a failure is retried on the next open
}

// Input devices by name, each name once (the first host API that has it wins).
std::vector<std::pair<std::string, PaDeviceIndex>> input_devices() {  // needs library_mutex()
  std::vector<std::pair<std::string, PaDeviceIndex>> devices;
  const PaDeviceIndex count = portaudio().device_count();
  for (PaDeviceIndex index = 0; index < count; ++index) {
    const PaDeviceInfo* info = portaudio().device_info(index);
    if (info == nullptr || info->maxInputChannels <= 0 || info->name == nullptr) {
      continue;
    }
    const std::string name = info->name;
    bool seen = false;
    for (const auto& device : devices) {
      seen = seen || device.first == name;
    }
    if (!seen) {
      devices.emplace_back(name, index);
    }
  }
  return devices;
}

// The device named `wanted`, or the default one when it is empty or not there.
PaDeviceIndex choose_device(const std::string& wanted) {  // needs library_mutex()
  if (!wanted.empty()) {
    for (const auto& [name, index] : input_devices()) {
      if (name == wanted) {
        return index;
      }
    }
    log_line("Input device \"" + wanted + "\" not found; recording from the default device");
  }
  const PaDeviceIndex device = portaudio().default_input_device();
  if (device == paNoDevice) {
    std::string text = "there is no default input device";
    if (const std::string said = take_diagnostic(); !said.empty()) {
      text += "; " + said;
    }
    throw std::runtime_error(text);
  }
  return device;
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
  if (state->finishing.load(std::memory_order_acquire)) {
    return paComplete;
  }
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
    if (closed_) {
      return;
    }
    portaudio().abort_stream(stream_);
    const std::lock_guard library(library_mutex());
    portaudio().close_stream(stream_);
  }

  PortAudioStream(const PortAudioStream&) = delete;
  PortAudioStream& operator=(const PortAudioStream&) = delete;

  void start() override {
    const std::lock_guard lock(mutex_);
    if (closed_) {
      throw std::runtime_error("the input stream is closed");
    }
    state_->finishing = false;
    check(portaudio().start_stream(stream_), "the input stream could not be started");
  }

  // Pa_StopStream waits for the audio thread, which waits for the source; a source that delivers
  // nothing more (its server has gone) would make it wait forever. So the callback is told to end
  // the stream at its next buffer, and a stream that is still active after a short wait is
  // aborted: what it captured is already ours.
  void stop() override {
    const std::lock_guard lock(mutex_);
    if (closed_ || portaudio().is_stream_stopped(stream_) == 1) {
      return;
    }
    state_->finishing = true;
    const auto deadline = std::chrono::steady_clock::now() + DRAIN_WAIT;
    while (portaudio().is_stream_active(stream_) == 1 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (portaudio().is_stream_active(stream_) == 1) {
      check(portaudio().abort_stream(stream_), "the input stream could not be aborted");
    } else {
      check(portaudio().stop_stream(stream_), "the input stream could not be stopped");
    }
  }

  void abort() override {
    const std::lock_guard lock(mutex_);
    if (closed_ || portaudio().is_stream_stopped(stream_) == 1) {
      return;
    }
    check(portaudio().abort_stream(stream_), "the input stream could not be aborted");
  }

  void close() override {
    const std::lock_guard lock(mutex_);
    if (closed_) {
      return;
    }
    const std::lock_guard library(library_mutex());
    check(portaudio().close_stream(stream_), "the input stream could not be closed");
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
    PaStreamParameters input{};
    input.device = choose_device(format.device);
    input.channelCount = format.channels;
    input.sampleFormat = paFloat32;
    input.suggestedLatency = SUGGESTED_LATENCY;
    PaStream* stream = nullptr;
    check(portaudio().open_stream(&stream, &input, nullptr, format.sample_rate,
                                  frames_per_buffer(format.sample_rate), paNoFlag, &on_buffer,
                                  state.get()),
          "the input device could not be opened");
    return std::make_shared<PortAudioStream>(stream, std::move(state));
  }

  std::vector<std::string> input_device_names() override {
    const std::lock_guard library(library_mutex());
    ensure_initialised();
    std::vector<std::string> names;
    for (auto& device : input_devices()) {
      names.push_back(std::move(device.first));
    }
    return names;
  }

  void prepare() override {
    const std::lock_guard library(library_mutex());
    ensure_initialised();
  }
};

}  // namespace

std::shared_ptr<CaptureBackend> make_portaudio_backend() {
  return std::make_shared<PortAudioBackend>();
}

}  // namespace tovira
