#include "audio/pulse/pulse_stream.h"

#include <cstdint>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "audio/pulse/pulse_sources.h"
#include "common/log.h"

namespace tovira::pulse {
namespace {

// The server is asked for fragments of this length, so the client wakes some 33 times a second
// however small the device's own packets are; a whole number of the recorder's level blocks.
constexpr pa_usec_t FRAGMENT_USEC = 30'000;

void on_success(pa_stream* /*stream*/, int /*success*/, void* loop) {
  const InCallback in;
  wake(loop);
}

// What the mainloop's callbacks use; guarded by the mainloop's lock, owned by the stream.
struct StreamState {
  pa_threaded_mainloop* loop = nullptr;
  CaptureCallback callback;
  int sample_rate = 0;
  int channels = 0;
  std::size_t frame_bytes = 0;
  bool delivering = false;  // from a start until a stop
  bool was_ready = false;
  CaptureStatusFlags pending = 0;  // for the next buffer delivered
  // Samples not yet delivered, until they make a fragment.
  std::vector<float> gathered;
  std::size_t fragment_values = 0;
};

void deliver(StreamState& state) {
  const std::size_t frames = state.gathered.size() / state.channels;
  if (frames == 0) {
    return;
  }
  CaptureTimeInfo times;
  times.current_time = static_cast<double>(pa_rtclock_now()) / 1e6;
  times.input_buffer_adc_time =
      times.current_time - static_cast<double>(frames) / state.sample_rate;
  try {
    state.callback(state.gathered.data(), frames, &times, std::exchange(state.pending, 0));
  } catch (...) {  // NOLINT(bugprone-empty-catch): an exception must not cross into the library
  }
  state.gathered.clear();
}

// Takes what the client library has received into `gathered`. Needs the lock.
void gather(pa_stream* stream, StreamState& state) {
  while (pa_stream_readable_size(stream) > 0) {
    const void* buffer = nullptr;
    std::size_t bytes = 0;
    if (pa_stream_peek(stream, &buffer, &bytes) < 0 || bytes == 0) {
      break;
    }
    if (!state.delivering) {
      // Paused, or from before the latest start: dropped.
    } else if (buffer == nullptr) {
      // A hole: audio the server dropped. What came before it goes first.
      deliver(state);
      state.pending |= capture_status::INPUT_OVERFLOW;
    } else {
      // Whole frames only; the server sends no others.
      const std::size_t values = bytes / state.frame_bytes * state.channels;
      const std::size_t had = state.gathered.size();
      state.gathered.resize(had + values);
      std::memcpy(state.gathered.data() + had, buffer, values * sizeof(float));
    }
    pa_stream_drop(stream);
  }
}

void on_read(pa_stream* stream, std::size_t /*bytes*/, void* data) {
  const InCallback in;
  auto& state = *static_cast<StreamState*>(data);
  gather(stream, state);
  // A fragment at a time, so the recorder works some 33 times a second whatever the server's
  // packets are (a monitor, or a device other clients drive at a lower latency, sends a packet
  // every few milliseconds).
  if (state.delivering && state.gathered.size() >= state.fragment_values) {
    deliver(state);
  }
}

void on_overflow(pa_stream* /*stream*/, void* data) {
  const InCallback in;
  auto& state = *static_cast<StreamState*>(data);
  state.pending |= capture_status::INPUT_OVERFLOW;
}

void on_stream_state(pa_stream* stream, void* data) {
  const InCallback in;
  auto& state = *static_cast<StreamState*>(data);
  const pa_stream_state_t now = pa_stream_get_state(stream);
  if (now == PA_STREAM_READY) {
    state.was_ready = true;
  }
  if (now == PA_STREAM_FAILED && state.was_ready) {
    // The device or the server went away; what was captured is already the recorder's.
    state.delivering = false;
    log_line("The audio input stream ended: " + pulse_error(pa_stream_get_context(stream)));
  }
  wake(state.loop);
}

// What the stream delivers from a start on is new: buffers still on their way from before a stop
// are dropped until the server has flushed them.
void on_flushed(pa_stream* /*stream*/, int /*success*/, void* data) {
  const InCallback in;
  auto& state = *static_cast<StreamState*>(data);
  state.delivering = true;
  wake(state.loop);
}

// Takes a stream off the server and stops its callbacks. Needs the lock.
void release_stream(pa_stream* stream) {
  pa_stream_set_read_callback(stream, nullptr, nullptr);
  pa_stream_set_overflow_callback(stream, nullptr, nullptr);
  pa_stream_set_state_callback(stream, nullptr, nullptr);
  if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) {
    pa_stream_disconnect(stream);
  }
  pa_stream_unref(stream);
}

// A record stream, connected corked at the open and uncorked by a start: starting is then one
// round trip to the server, and capture begins with the server's next fragment.
class PulseStream final : public CaptureStream {
 public:
  PulseStream(std::shared_ptr<Connection> connection, pa_stream* stream,
              std::unique_ptr<StreamState> state)
      : connection_(std::move(connection)), stream_(stream), state_(std::move(state)) {}

  ~PulseStream() override {
    if (closed_) {
      return;
    }
    const LoopLock loop(connection_->loop());
    release_stream(stream_);
  }

  PulseStream(const PulseStream&) = delete;
  PulseStream& operator=(const PulseStream&) = delete;
  PulseStream(PulseStream&&) = delete;
  PulseStream& operator=(PulseStream&&) = delete;

  void start() override {
    const std::lock_guard lock(mutex_);
    if (closed_) {
      throw std::runtime_error("the input stream is closed");
    }
    const LoopLock loop(connection_->loop());
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) {
      throw std::runtime_error("the input stream could not be started: " +
                               pulse_error(connection_->context()));
    }
    state_->pending = 0;
    state_->gathered.clear();
    pa_operation* flushed = pa_stream_flush(stream_, &on_flushed, state_.get());
    if (flushed != nullptr) {
      pa_operation_unref(flushed);
    }
    // The flush's answer comes before this one's, so the stream delivers once this returns.
    if (flushed == nullptr ||
        !connection_->finish(pa_stream_cork(stream_, 0, &on_success, connection_->loop()))) {
      throw std::runtime_error("the input stream could not be started: " +
                               pulse_error(connection_->context()));
    }
  }

  // Holding the mainloop's lock means no callback is running; none delivers after this. The
  // server is told to pause without waiting for its answer, so a vanished server cannot hold
  // this up.
  void stop() override { pause(); }
  void abort() override { pause(); }

  // Only the mainloop's lock, which no one holds while waiting for the server: a start waiting
  // for its answer holds the stream's own mutex, and must not hold this up. A close releases the
  // stream under the lock, so `closed_` is safe to read here.
  void deliver_pending() override {
    const LoopLock loop(connection_->loop());
    if (closed_ || !state_->delivering) {
      return;
    }
    gather(stream_, *state_);
    deliver(*state_);
  }

  void close() override {
    const std::lock_guard lock(mutex_);
    if (closed_) {
      return;
    }
    const LoopLock loop(connection_->loop());
    release_stream(stream_);
    closed_ = true;
  }

 private:
  void pause() {
    const std::lock_guard lock(mutex_);
    if (closed_) {
      return;
    }
    const LoopLock loop(connection_->loop());
    state_->delivering = false;
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) {
      return;
    }
    if (pa_operation* corked = pa_stream_cork(stream_, 1, nullptr, nullptr); corked != nullptr) {
      pa_operation_unref(corked);
    }
  }

  std::mutex mutex_;  // one operation at a time, whichever thread calls
  const std::shared_ptr<Connection> connection_;
  pa_stream* const stream_;
  const std::unique_ptr<StreamState> state_;
  bool closed_ = false;
};

}  // namespace

std::shared_ptr<CaptureStream> open_record_stream(const std::shared_ptr<Connection>& connection,
                                                  const CaptureFormat& format,
                                                  CaptureCallback callback) {
  pa_sample_spec sample_format{};
  sample_format.format = PA_SAMPLE_FLOAT32NE;
  sample_format.rate = static_cast<std::uint32_t>(format.sample_rate);
  sample_format.channels = static_cast<std::uint8_t>(format.channels);
  if (format.sample_rate <= 0 || format.channels <= 0 ||
      format.channels > static_cast<int>(PA_CHANNELS_MAX) ||
      pa_sample_spec_valid(&sample_format) == 0) {
    throw std::runtime_error("the input device could not be opened: unusable format");
  }
  auto state = std::make_unique<StreamState>();
  state->loop = connection->loop();
  state->callback = std::move(callback);
  state->sample_rate = format.sample_rate;
  state->channels = format.channels;
  state->frame_bytes = pa_frame_size(&sample_format);
  state->fragment_values =
      static_cast<std::size_t>(pa_usec_to_bytes(FRAGMENT_USEC, &sample_format)) /
      state->frame_bytes * state->channels;
  // Room for a few fragments, so a wake-up does not allocate.
  state->gathered.reserve(static_cast<std::size_t>(format.sample_rate) * format.channels / 4);

  const LoopLock loop(connection->loop());
  const std::string source = choose_source(*connection, format.device);
  pa_stream* stream = pa_stream_new(connection->context(), "Dictation", &sample_format, nullptr);
  if (stream == nullptr) {
    throw std::runtime_error("the input device could not be opened: " +
                             pulse_error(connection->context()));
  }
  pa_stream_set_state_callback(stream, &on_stream_state, state.get());
  pa_stream_set_read_callback(stream, &on_read, state.get());
  pa_stream_set_overflow_callback(stream, &on_overflow, state.get());

  pa_buffer_attr buffer{};
  buffer.maxlength = static_cast<std::uint32_t>(-1);
  buffer.tlength = static_cast<std::uint32_t>(-1);
  buffer.prebuf = static_cast<std::uint32_t>(-1);
  buffer.minreq = static_cast<std::uint32_t>(-1);
  buffer.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(FRAGMENT_USEC, &sample_format));
  const auto flags =
      static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED);
  const bool settled =
      pa_stream_connect_record(stream, source.empty() ? nullptr : source.c_str(), &buffer, flags) >=
          0 &&
      connection->wait([stream] { return pa_stream_get_state(stream) != PA_STREAM_CREATING; },
                       REPLY_WAIT_USEC);
  std::string failure;
  if (pa_stream_get_state(stream) != PA_STREAM_READY) {
    failure = settled || !PA_STREAM_IS_GOOD(pa_stream_get_state(stream))
                  ? pulse_error(connection->context())
                  : "the sound server did not answer";
  }
  if (!failure.empty()) {
    release_stream(stream);
    throw std::runtime_error("the input device could not be opened: " + failure);
  }
  return std::make_shared<PulseStream>(connection, stream, std::move(state));
}

}  // namespace tovira::pulse
