#include "audio/pulse/pulse_backend.h"

#include <pulse/pulseaudio.h>

#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/log.h"

namespace tovira {
namespace {

// The server is asked for fragments of this length, so the client wakes some 33 times a second
// however small the device's own packets are; a whole number of the recorder's level blocks.
constexpr pa_usec_t FRAGMENT_USEC = 30'000;
// Longest wait for the server to answer a connection or a request: a server that has gone
// silent makes the call fail instead of hang.
constexpr pa_usec_t CONNECT_WAIT_USEC = 2'000'000;
constexpr pa_usec_t REPLY_WAIT_USEC = 2'000'000;

std::string pulse_error(pa_context* context) {
  return pa_strerror(pa_context_errno(context));
}

// The thread sanitizer ignores what the client library does (its lock-free internals would be
// reported otherwise), and with it the mainloop's lock; these tell it when that lock is taken and
// given up, since it orders this file's own data between the callers and the mainloop's thread.
#if defined(__SANITIZE_THREAD__)
#define TOVIRA_TSAN_LOOP 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TOVIRA_TSAN_LOOP 1
#endif
#endif
// One mark stands for the locks of all mainloops: a callback reaches its loop only through data
// it would have to read first. (A process has one or two connections, which share nothing.)
#ifdef TOVIRA_TSAN_LOOP
extern "C" void __tsan_acquire(void* address);  // NOLINT(bugprone-reserved-identifier)
extern "C" void __tsan_release(void* address);  // NOLINT(bugprone-reserved-identifier)
char loop_lock_mark;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)
void lock_taken() {
  __tsan_acquire(&loop_lock_mark);
}
void lock_given_up() {
  __tsan_release(&loop_lock_mark);
}
#else
void lock_taken() {}
void lock_given_up() {}
#endif

// Holds the mainloop's lock (a recursive one) for a scope; callbacks run under it.
class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) {
    pa_threaded_mainloop_lock(loop_);
    lock_taken();
  }
  ~LoopLock() {
    lock_given_up();
    pa_threaded_mainloop_unlock(loop_);
  }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;
  LoopLock(LoopLock&&) = delete;
  LoopLock& operator=(LoopLock&&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

// Marks a callback's run on the mainloop's thread, which holds the lock meanwhile. Made first in
// a callback, before its data is read.
class InCallback {
 public:
  InCallback() { lock_taken(); }
  ~InCallback() { lock_given_up(); }
  InCallback(const InCallback&) = delete;
  InCallback& operator=(const InCallback&) = delete;
  InCallback(InCallback&&) = delete;
  InCallback& operator=(InCallback&&) = delete;
};

// Wakes whoever waits on the mainloop; they check what they wait for themselves.
void wake(void* loop) {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}

void on_context_state(pa_context* /*context*/, void* loop) {
  const InCallback in;
  wake(loop);
}

void on_success(pa_stream* /*stream*/, int /*success*/, void* loop) {
  const InCallback in;
  wake(loop);
}

struct Timer {
  pa_threaded_mainloop* loop;
  bool fired = false;
};

void on_timer(pa_mainloop_api* /*api*/, pa_time_event* /*event*/, const struct timeval* /*when*/,
              void* timer) {
  const InCallback in;
  static_cast<Timer*>(timer)->fired = true;
  wake(static_cast<Timer*>(timer)->loop);
}

// One connection to the server. Its mainloop's thread runs every callback, under the mainloop's
// lock, which whoever touches the context or a stream holds too.
class Connection {
 public:
  // Throws when no server answers in time.
  static std::shared_ptr<Connection> connect() {
    std::shared_ptr<Connection> connection(new Connection);
    connection->set_up();
    return connection;
  }

  ~Connection() {
    if (running_) {
      {
        const LoopLock lock(loop_);
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
      }
      pa_threaded_mainloop_stop(loop_);
    }
    if (context_ != nullptr) pa_context_unref(context_);
    if (loop_ != nullptr) pa_threaded_mainloop_free(loop_);
  }

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  Connection(Connection&&) = delete;
  Connection& operator=(Connection&&) = delete;

  [[nodiscard]] pa_threaded_mainloop* loop() const { return loop_; }
  [[nodiscard]] pa_context* context() const { return context_; }
  [[nodiscard]] const std::string& server() const { return server_; }

  [[nodiscard]] bool ready() const {  // needs the lock
    return pa_context_get_state(context_) == PA_CONTEXT_READY;
  }

  // Waits until `done` holds or `timeout` has passed; returns done(). Needs the lock, which it
  // gives up while it waits.
  bool wait(const std::function<bool()>& done, pa_usec_t timeout) const {
    if (done()) return true;
    Timer timer{loop_};
    pa_time_event* event =
        pa_context_rttime_new(context_, pa_rtclock_now() + timeout, &on_timer, &timer);
    if (event == nullptr) return false;
    while (!done() && !timer.fired) {
      lock_given_up();
      pa_threaded_mainloop_wait(loop_);
      lock_taken();
    }
    pa_threaded_mainloop_get_api(loop_)->time_free(event);
    return done();
  }

  // Waits for an operation whose callback wakes the loop; one that takes too long is cancelled,
  // and its callback is then not called. True when it completed. Needs the lock.
  bool finish(pa_operation* operation) const {
    if (operation == nullptr) return false;
    const bool settled =
        wait([operation] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; },
             REPLY_WAIT_USEC);
    if (!settled) pa_operation_cancel(operation);
    const bool completed = pa_operation_get_state(operation) == PA_OPERATION_DONE;
    pa_operation_unref(operation);
    return completed;
  }

 private:
  Connection() = default;

  void set_up() {
    loop_ = pa_threaded_mainloop_new();
    if (loop_ == nullptr) throw std::runtime_error("the sound server's client could not be made");
    pa_threaded_mainloop_set_name(loop_, "tovira-pulse");
    pa_proplist* properties = pa_proplist_new();
    pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, "Tovira");
    pa_proplist_sets(properties, PA_PROP_APPLICATION_ID, "tovira");
    pa_proplist_sets(properties, PA_PROP_APPLICATION_ICON_NAME, "tovira");
    context_ =
        pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), "Tovira", properties);
    pa_proplist_free(properties);
    if (context_ == nullptr)
      throw std::runtime_error("the sound server's client could not be made");
    pa_context_set_state_callback(context_, &on_context_state, loop_);
    if (pa_threaded_mainloop_start(loop_) < 0)
      throw std::runtime_error("the sound server's client thread could not be started");
    running_ = true;

    std::string failure;
    {
      const LoopLock lock(loop_);
      // No autospawn: a server this process started would be a child nobody waits for.
      const bool settled =
          pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0 &&
          wait(
              [this] {
                const pa_context_state_t state = pa_context_get_state(context_);
                return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
              },
              CONNECT_WAIT_USEC);
      if (ready()) {
        read_server_name();
      } else if (settled || !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) {
        failure = pulse_error(context_);
      } else {
        failure = "no answer within " + std::to_string(CONNECT_WAIT_USEC / 1'000'000) + " seconds";
      }
    }
    // Thrown without the lock: the destructor stops the mainloop, which needs it free.
    if (!failure.empty()) throw std::runtime_error("no sound server answered: " + failure);
  }

  void read_server_name() {  // needs the lock
    struct Query {
      pa_threaded_mainloop* loop;
      std::string name;
    } query{loop_, {}};
    auto on_info = [](pa_context* /*context*/, const pa_server_info* info, void* data) {
      const InCallback in;
      auto* query = static_cast<Query*>(data);
      if (info != nullptr && info->server_name != nullptr) {
        query->name = info->server_name;
        if (info->server_version != nullptr) query->name += std::string(" ") + info->server_version;
      }
      wake(query->loop);
    };
    finish(pa_context_get_server_info(context_, on_info, &query));
    server_ = query.name.empty() ? "an unnamed server" : query.name;
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool running_ = false;
  std::string server_;
};

struct Source {
  std::string label;  // for people: the description, made unique
  std::string name;   // for the server
};

// The input devices, monitors of outputs left out. Needs the lock.
std::vector<Source> list_sources(const Connection& connection) {
  struct Listing {
    pa_threaded_mainloop* loop;
    std::vector<Source> sources;
  } listing{connection.loop(), {}};
  auto on_source = [](pa_context* /*context*/, const pa_source_info* info, int last, void* data) {
    const InCallback in;
    auto* listing = static_cast<Listing*>(data);
    if (last != 0 || info == nullptr) {
      wake(listing->loop);
      return;
    }
    if (info->monitor_of_sink != PA_INVALID_INDEX || info->name == nullptr) return;
    const bool described = info->description != nullptr && info->description[0] != '\0';
    listing->sources.push_back({described ? info->description : info->name, info->name});
  };
  if (!connection.finish(
          pa_context_get_source_info_list(connection.context(), on_source, &listing))) {
    throw std::runtime_error("the input devices could not be listed: " +
                             pulse_error(connection.context()));
  }
  // Two devices of one description are told apart by the server's name for the later one.
  for (std::size_t i = 0; i < listing.sources.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (listing.sources[j].label == listing.sources[i].label) {
        listing.sources[i].label += " (" + listing.sources[i].name + ")";
        break;
      }
    }
  }
  return listing.sources;
}

// The server's name of the device called `wanted` (by its label or its own name); empty for the
// default device, which an unknown name gets too. Needs the lock.
std::string choose_source(const Connection& connection, const std::string& wanted) {
  if (wanted.empty()) return {};
  for (const Source& source : list_sources(connection)) {
    if (source.label == wanted || source.name == wanted) return source.name;
  }
  log_line("Input device \"" + wanted + "\" not found; recording from the default device");
  return {};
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
  if (frames == 0) return;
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
    if (pa_stream_peek(stream, &buffer, &bytes) < 0 || bytes == 0) break;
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
  if (state.delivering && state.gathered.size() >= state.fragment_values) deliver(state);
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
  if (now == PA_STREAM_READY) state.was_ready = true;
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
  if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) pa_stream_disconnect(stream);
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
    if (closed_) return;
    const LoopLock loop(connection_->loop());
    release_stream(stream_);
  }

  PulseStream(const PulseStream&) = delete;
  PulseStream& operator=(const PulseStream&) = delete;
  PulseStream(PulseStream&&) = delete;
  PulseStream& operator=(PulseStream&&) = delete;

  void start() override {
    const std::lock_guard lock(mutex_);
    if (closed_) throw std::runtime_error("the input stream is closed");
    const LoopLock loop(connection_->loop());
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) {
      throw std::runtime_error("the input stream could not be started: " +
                               pulse_error(connection_->context()));
    }
    state_->pending = 0;
    state_->gathered.clear();
    pa_operation* flushed = pa_stream_flush(stream_, &on_flushed, state_.get());
    if (flushed != nullptr) pa_operation_unref(flushed);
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
    if (closed_ || !state_->delivering) return;
    gather(stream_, *state_);
    deliver(*state_);
  }

  void close() override {
    const std::lock_guard lock(mutex_);
    if (closed_) return;
    const LoopLock loop(connection_->loop());
    release_stream(stream_);
    closed_ = true;
  }

 private:
  void pause() {
    const std::lock_guard lock(mutex_);
    if (closed_) return;
    const LoopLock loop(connection_->loop());
    state_->delivering = false;
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) return;
    if (pa_operation* corked = pa_stream_cork(stream_, 1, nullptr, nullptr); corked != nullptr)
      pa_operation_unref(corked);
  }

  std::mutex mutex_;  // one operation at a time, whichever thread calls
  const std::shared_ptr<Connection> connection_;
  pa_stream* const stream_;
  const std::unique_ptr<StreamState> state_;
  bool closed_ = false;
};

class PulseBackend final : public CaptureBackend {
 public:
  PulseBackend(CaptureBackendFactory fallback, std::string fallback_name)
      : make_fallback_(std::move(fallback)), fallback_name_(std::move(fallback_name)) {}

  std::shared_ptr<CaptureStream> open_input(const CaptureFormat& format,
                                            CaptureCallback callback) override {
    if (CaptureBackend* fallback = choose())
      return fallback->open_input(format, std::move(callback));
    const std::shared_ptr<Connection> connection = live_connection();

    pa_sample_spec spec{};
    spec.format = PA_SAMPLE_FLOAT32NE;
    spec.rate = static_cast<std::uint32_t>(format.sample_rate);
    spec.channels = static_cast<std::uint8_t>(format.channels);
    if (format.sample_rate <= 0 || format.channels <= 0 ||
        format.channels > static_cast<int>(PA_CHANNELS_MAX) || pa_sample_spec_valid(&spec) == 0) {
      throw std::runtime_error("the input device could not be opened: unusable format");
    }
    auto state = std::make_unique<StreamState>();
    state->loop = connection->loop();
    state->callback = std::move(callback);
    state->sample_rate = format.sample_rate;
    state->channels = format.channels;
    state->frame_bytes = pa_frame_size(&spec);
    state->fragment_values = static_cast<std::size_t>(pa_usec_to_bytes(FRAGMENT_USEC, &spec)) /
                             state->frame_bytes * state->channels;
    // Room for a few fragments, so a wake-up does not allocate.
    state->gathered.reserve(static_cast<std::size_t>(format.sample_rate) * format.channels / 4);

    const LoopLock loop(connection->loop());
    const std::string source = choose_source(*connection, format.device);
    pa_stream* stream = pa_stream_new(connection->context(), "Dictation", &spec, nullptr);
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
    buffer.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(FRAGMENT_USEC, &spec));
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED);
    const bool settled =
        pa_stream_connect_record(stream, source.empty() ? nullptr : source.c_str(), &buffer,
                                 flags) >= 0 &&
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

  std::vector<std::string> input_device_names() override {
    if (CaptureBackend* fallback = choose()) return fallback->input_device_names();
    const std::shared_ptr<Connection> connection = live_connection();
    const LoopLock loop(connection->loop());
    std::vector<std::string> names;
    for (Source& source : list_sources(*connection))
      names.push_back(std::move(source.label));
    return names;
  }

  void prepare() override {
    if (CaptureBackend* fallback = choose()) fallback->prepare();
  }

 private:
  // The fallback when no server answered the first time; null while the server is used.
  CaptureBackend* choose() {
    const std::lock_guard lock(choice_mutex_);
    if (decided_) return fallback_.get();
    try {
      const std::shared_ptr<Connection> connection = live_connection();
      decided_ = true;
      log_line("Audio capture through PulseAudio (" + connection->server() + ")");
      return nullptr;
    } catch (const std::exception& e) {
      if (!make_fallback_) throw;  // nothing else to use: the next call tries again
      decided_ = true;
      log_line("Audio capture through " + fallback_name_ + ": " + e.what());
      fallback_ = make_fallback_();
      return fallback_.get();
    }
  }

  // The connection, made again when the server has gone away since.
  std::shared_ptr<Connection> live_connection() {
    const std::lock_guard lock(connection_mutex_);
    if (connection_) {
      const LoopLock loop(connection_->loop());
      if (connection_->ready()) return connection_;
    }
    connection_ = Connection::connect();
    return connection_;
  }

  const CaptureBackendFactory make_fallback_;
  const std::string fallback_name_;
  std::mutex choice_mutex_;  // held while deciding, so a use during prepare() waits for it
  bool decided_ = false;
  std::shared_ptr<CaptureBackend> fallback_;
  std::mutex connection_mutex_;
  std::shared_ptr<Connection> connection_;
};

}  // namespace

std::shared_ptr<CaptureBackend> make_pulse_backend(CaptureBackendFactory fallback,
                                                   std::string fallback_name) {
  return std::make_shared<PulseBackend>(std::move(fallback), std::move(fallback_name));
}

}  // namespace tovira
