#include "audio/pulse/pulse_connection.h"

#include <stdexcept>
#include <string>

namespace tovira::pulse {
namespace {

void on_context_state(pa_context* /*context*/, void* loop) {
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

}  // namespace

std::string pulse_error(pa_context* context) {
  return pa_strerror(pa_context_errno(context));
}

// The thread sanitizer ignores what the client library does (its lock-free internals would be
// reported otherwise), and with it the mainloop's lock; these tell it when that lock is taken and
// given up, since it orders the backend's own data between the callers and the mainloop's thread.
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
namespace {
char loop_lock_mark;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)
}  // namespace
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

void wake(void* loop) {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}

std::shared_ptr<Connection> Connection::connect() {
  std::shared_ptr<Connection> connection(new Connection);
  connection->set_up();
  return connection;
}

Connection::~Connection() {
  if (running_) {
    {
      const LoopLock lock(loop_);
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
    }
    pa_threaded_mainloop_stop(loop_);
  }
  if (context_ != nullptr) {
    pa_context_unref(context_);
  }
  if (loop_ != nullptr) {
    pa_threaded_mainloop_free(loop_);
  }
}

bool Connection::wait(const std::function<bool()>& done, pa_usec_t timeout) const {
  if (done()) {
    return true;
  }
  Timer timer{loop_};
  pa_time_event* event =
      pa_context_rttime_new(context_, pa_rtclock_now() + timeout, &on_timer, &timer);
  if (event == nullptr) {
    return false;
  }
  while (!done() && !timer.fired) {
    lock_given_up();
    pa_threaded_mainloop_wait(loop_);
    lock_taken();
  }
  pa_threaded_mainloop_get_api(loop_)->time_free(event);
  return done();
}

bool Connection::finish(pa_operation* operation) const {
  if (operation == nullptr) {
    return false;
  }
  const bool settled =
      wait([operation] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; },
           REPLY_WAIT_USEC);
  if (!settled) {
    pa_operation_cancel(operation);
  }
  const bool completed = pa_operation_get_state(operation) == PA_OPERATION_DONE;
  pa_operation_unref(operation);
  return completed;
}

void Connection::set_up() {
  loop_ = pa_threaded_mainloop_new();
  if (loop_ == nullptr) {
    throw std::runtime_error("the sound server's client could not be made");
  }
  pa_threaded_mainloop_set_name(loop_, "tovira-pulse");
  pa_proplist* properties = pa_proplist_new();
  pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, "Tovira");
  pa_proplist_sets(properties, PA_PROP_APPLICATION_ID, "tovira");
  pa_proplist_sets(properties, PA_PROP_APPLICATION_ICON_NAME, "tovira");
  context_ =
      pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), "Tovira", properties);
  pa_proplist_free(properties);
  if (context_ == nullptr) {
    throw std::runtime_error("the sound server's client could not be made");
  }
  pa_context_set_state_callback(context_, &on_context_state, loop_);
  if (pa_threaded_mainloop_start(loop_) < 0) {
    throw std::runtime_error("the sound server's client thread could not be started");
  }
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
  if (!failure.empty()) {
    throw std::runtime_error("no sound server answered: " + failure);
  }
}

void Connection::read_server_name() {  // needs the lock
  struct Query {
    pa_threaded_mainloop* loop;
    std::string name;
  } query{loop_, {}};
  auto on_info = [](pa_context* /*context*/, const pa_server_info* info, void* data) {
    const InCallback in;
    auto* query = static_cast<Query*>(data);
    if (info != nullptr && info->server_name != nullptr) {
      query->name = info->server_name;
      if (info->server_version != nullptr) {
        query->name += std::string(" ") + info->server_version;
      }
    }
    wake(query->loop);
  };
  finish(pa_context_get_server_info(context_, on_info, &query));
  server_ = query.name.empty() ? "an unnamed server" : query.name;
}

}  // namespace tovira::pulse
