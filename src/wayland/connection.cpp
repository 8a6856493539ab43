/*
 * Opens a Wayland connection, waits for the compositor's answers with a time limit and, once asked
 * to, moves event dispatching to a thread of its own. Other threads then queue work in tasks_ and
 * write to an eventfd, which wakes event_loop from its poll; the loop runs the tasks, dispatches
 * events and lets read_once flush and read. mutex_ guards the queue, the task states, the flags
 * and the first failure, and task_done_ wakes those who wait on them; the globals have a lock of
 * their own. A failure ends the loop, abandons what is queued and stays recorded for later calls.
 */
#include "wayland/connection.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace tovira::wayland {
namespace {

using Clock = std::chrono::steady_clock;

// The registry's first answer; a compositor slower than this is not usable for dictation anyway.
constexpr double OPEN_TIMEOUT = 5.0;

Clock::time_point deadline_after(double seconds) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(
                            std::chrono::duration<double>(std::max(seconds, 0.0)));
}

// Rounded up, because roundtrip_here takes 0 as the deadline passed: 0.4 ms left gives 1, not an
// early end. The cap keeps the cast to int in range, so a longer wait comes out as 60000 and the
// caller has to loop.
int milliseconds_until(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 60'000));
}

std::string describe_error(wl_display* display, const std::string& name) {
  const int error = wl_display_get_error(display);
  if (error == EPROTO) {
    const wl_interface* interface = nullptr;
    uint32_t id = 0;
    const uint32_t code = wl_display_get_protocol_error(display, &interface, &id);
    return "the compositor on " + name + " reported protocol error " + std::to_string(code) +
           " on " + (interface != nullptr ? interface->name : "an unknown object");
  }
  if (error == 0 || error == EPIPE || error == ECONNRESET) {
    return "the compositor on " + name + " closed the connection";
  }
  return "the connection to " + name + " failed: " + error_text(error);
}

// Shared by the waiting caller and the listener of one sync, through a shared_ptr each, so either
// may finish first. The raw pointers lead to members of the Connection, whose destructor frees the
// listener data of syncs never answered. The mutex guards done, but not outstanding, which belongs
// to the event thread.
struct SyncState {
  std::mutex* mutex;
  std::condition_variable* changed;
  std::vector<wl_callback*>* outstanding;
  bool done = false;
};

void on_sync_done(void* data, wl_callback* callback, uint32_t /*serial*/) {
  // Owned by the callback: a caller that gave up waiting has left it behind.
  auto* state = static_cast<std::shared_ptr<SyncState>*>(data);
  auto& outstanding = *(*state)->outstanding;
  // Taken off the list before the callback is destroyed, or the Connection's destructor would
  // destroy it a second time.
  outstanding.erase(std::remove(outstanding.begin(), outstanding.end(), callback),
                    outstanding.end());
  {
    const std::lock_guard lock(*(*state)->mutex);
    (*state)->done = true;
  }
  (*state)->changed->notify_all();
  wl_callback_destroy(callback);
  delete state;  // NOLINT(cppcoreguidelines-owning-memory): handed over as listener data
}

constexpr wl_callback_listener SYNC_LISTENER{on_sync_done};

}  // namespace

std::string error_text(int code) {
  return std::generic_category().message(code);
}

// One piece of queued work, its state guarded by the Connection's mutex_. Pending turns into
// Running and then Done, or straight into Abandoned; once Running it is not abandoned, which is
// what lets the work use the caller's locals.
struct Connection::Task {
  enum class State { Pending, Running, Done, Abandoned };
  explicit Task(std::function<void()> work) : work(std::move(work)) {}
  std::function<void()> work;
  State state = State::Pending;
};

std::unique_ptr<Connection> Connection::open(std::string& reason,
                                             const std::optional<std::string>& display) {
  std::string name;
  if (display) {
    if (display->empty()) {
      reason = "no Wayland display named";
      return nullptr;
    }
    name = *display;
  } else {
    const char* variable = std::getenv("WAYLAND_DISPLAY");  // NOLINT(concurrency-mt-unsafe)
    const char* socket = std::getenv("WAYLAND_SOCKET");     // NOLINT(concurrency-mt-unsafe)
    // Given a null name, libwayland tries the descriptor in WAYLAND_SOCKET first and otherwise
    // falls back to a default display name; stopping here when neither variable is set keeps it
    // from that guess.
    if ((variable == nullptr || *variable == '\0') && socket == nullptr) {
      reason = "WAYLAND_DISPLAY is not set";
      return nullptr;
    }
    name = variable != nullptr && *variable != '\0' ? variable : "WAYLAND_SOCKET";
  }
  errno = 0;
  wl_display* handle = wl_display_connect(display ? display->c_str() : nullptr);
  if (handle == nullptr) {
    reason = "cannot connect to the Wayland display " + name + ": " +
             error_text(errno != 0 ? errno : ECONNREFUSED);
    return nullptr;
  }
  std::unique_ptr<Connection> connection(new Connection(handle, name));
  if (!connection->initialise(reason)) {
    return nullptr;
  }
  return connection;
}

std::unique_ptr<Connection> Connection::open_fd(int fd, std::string& reason) {
  wl_display* handle = wl_display_connect_to_fd(fd);
  if (handle == nullptr) {
    reason = std::string("cannot use the Wayland socket: ") + error_text(errno);
    close(fd);
    return nullptr;
  }
  std::unique_ptr<Connection> connection(new Connection(handle, "the Wayland socket"));
  if (!connection->initialise(reason)) {
    return nullptr;
  }
  return connection;
}

Connection::Connection(wl_display* display, std::string name)
    : display_(display), name_(std::move(name)) {}

bool Connection::initialise(std::string& reason) {
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) {
    reason = std::string("cannot make an eventfd: ") + error_text(errno);
    return false;
  }
  static constexpr wl_registry_listener REGISTRY_LISTENER{on_global, on_global_remove};
  registry_ = wl_display_get_registry(display_);
  wl_registry_add_listener(registry_, &REGISTRY_LISTENER, this);
  if (const Attempt answered = roundtrip_here(OPEN_TIMEOUT); !answered.ok()) {
    reason = answered.reason();
    return false;
  }
  // The roundtrip has to come first, because on_global fills globals_ during it and the seat is
  // looked up there. Without a seat, seat_ stays null and the opening still succeeds.
  seat_ = static_cast<wl_seat*>(bind(wl_seat_interface, wl_seat_interface.version));
  return true;
}

Connection::~Connection() {
  {
    const std::lock_guard lock(mutex_);
    // Set before the wake-up: the other way round, the loop could check the flag too early and go
    // back to an unlimited poll.
    stopping_ = true;
  }
  wake_event_thread();
  if (event_thread_.joinable()) {
    event_thread_.join();
  }
  // Answers that never came (a compositor that stopped answering or hung up).
  for (wl_callback* callback : outstanding_syncs_) {
    // NOLINTNEXTLINE(cppcoreguidelines-owning-memory): the listener data handed over at the sync
    delete static_cast<std::shared_ptr<SyncState>*>(wl_callback_get_user_data(callback));
    wl_callback_destroy(callback);
  }
  if (seat_ != nullptr) {
    wl_seat_destroy(seat_);
  }
  if (registry_ != nullptr) {
    wl_registry_destroy(registry_);
  }
  if (wake_fd_ >= 0) {
    close(wake_fd_);
  }
  wl_display_disconnect(display_);
}

std::optional<Global> Connection::global(std::string_view interface) const {
  const std::lock_guard lock(globals_mutex_);
  const auto found = std::find_if(globals_.begin(), globals_.end(),
                                  [&](const Global& g) { return g.interface == interface; });
  if (found == globals_.end()) {
    return std::nullopt;
  }
  return *found;
}

void* Connection::bind(const wl_interface& interface, uint32_t max_version) {
  const std::optional<Global> offered = global(interface.name);
  if (!offered || max_version == 0) {
    return nullptr;
  }
  return wl_registry_bind(registry_, offered->name, &interface,
                          std::min(max_version, offered->version));
}

std::optional<std::string> Connection::failure() const {
  const std::lock_guard lock(mutex_);
  return failure_;
}

void Connection::note_failure(std::string reason) {
  {
    const std::lock_guard lock(mutex_);
    if (!failure_) {
      failure_ = std::move(reason);
    }
  }
  task_done_.notify_all();
}

Attempt Connection::roundtrip(double seconds) {
  bool threaded = false;
  {
    const std::lock_guard lock(mutex_);
    if (failure_) {
      return Attempt::failed(*failure_);
    }
    // Asks whether the thread was ever started, not whether it still runs: once it has been, this
    // thread must not dispatch, and a loop ended by a failure has already been caught by failure_
    // above.
    threaded = event_thread_.joinable();
  }
  return threaded ? roundtrip_on_event_thread(seconds) : roundtrip_here(seconds);
}

Attempt Connection::not_answered(double seconds) const {
  std::array<char, 32> limit{};
  std::snprintf(limit.data(), limit.size(), "%g", seconds);
  return Attempt::worth_retrying("the compositor on " + name_ + " did not answer within " +
                                 limit.data() + " s");
}

Attempt Connection::roundtrip_here(double seconds) {
  const auto deadline = deadline_after(seconds);
  bool done = false;
  static constexpr wl_callback_listener LISTENER{
      [](void* data, wl_callback* /*callback*/, uint32_t /*serial*/) {
        *static_cast<bool*>(data) = true;
      }};
  // done lives on this stack, so the callback has to be destroyed before returning, whatever ended
  // the loop.
  wl_callback* callback = wl_display_sync(display_);
  wl_callback_add_listener(callback, &LISTENER, &done);
  std::optional<std::string> failure;
  while (!done) {
    if (wl_display_dispatch_pending(display_) < 0) {
      failure = describe_error(display_, name_);
      break;
    }
    if (done) {
      break;
    }
    const int wait = milliseconds_until(deadline);
    if (wait <= 0) {
      break;
    }
    std::string broken;
    if (!read_once(wait, -1, broken)) {
      failure = broken;
      break;
    }
  }
  // A late answer to a destroyed callback is dropped by the library.
  wl_callback_destroy(callback);
  if (done) {
    return Attempt::succeeded();
  }
  if (failure) {
    note_failure(*failure);
    return Attempt::failed(*failure);
  }
  return not_answered(seconds);
}

Attempt Connection::roundtrip_on_event_thread(double seconds) {
  const auto deadline = deadline_after(seconds);
  auto state = std::make_shared<SyncState>(SyncState{&mutex_, &task_done_, &outstanding_syncs_});
  const bool sent = run_on_event_thread(
      [&] {
        wl_callback* callback = wl_display_sync(display_);
        wl_callback_add_listener(callback, &SYNC_LISTENER, new std::shared_ptr<SyncState>(state));
        outstanding_syncs_.push_back(callback);
      },
      seconds);
  std::unique_lock lock(mutex_);
  if (sent) {
    task_done_.wait_until(lock, deadline, [&] { return state->done || failure_.has_value(); });
  }
  // Looked at before failure_: an answer that arrived just before the connection broke still
  // counts.
  if (state->done) {
    return Attempt::succeeded();
  }
  if (failure_) {
    return Attempt::failed(*failure_);
  }
  return not_answered(seconds);
}

void Connection::start_event_thread() {
  const std::lock_guard lock(mutex_);
  if (event_thread_.joinable() || failure_) {
    return;
  }
  thread_running_ = true;
  // Started under mutex_, which event_loop takes first of all, so no task can run before
  // event_thread_id_ is set and run_on_event_thread can recognise its own thread.
  event_thread_ = std::thread([this] { event_loop(); });
  event_thread_id_ = event_thread_.get_id();
}

bool Connection::run_on_event_thread(std::function<void()> task, double seconds) {
  const auto deadline = deadline_after(seconds);
  auto queued = std::make_shared<Task>(std::move(task));
  std::unique_lock lock(mutex_);
  // Queued from the event thread itself, the task would wait for a loop that is busy waiting for
  // it. The lock is released first because mutex_ is not recursive and the work may call back into
  // this class.
  if (std::this_thread::get_id() == event_thread_id_) {
    lock.unlock();
    queued->work();
    return true;
  }
  if (!thread_running_) {
    return false;
  }
  tasks_.push_back(queued);
  lock.unlock();
  wake_event_thread();
  lock.lock();
  const auto settled = [&] {
    return queued->state == Task::State::Done || queued->state == Task::State::Abandoned;
  };
  if (!task_done_.wait_until(lock, deadline, settled)) {
    // run_queued_tasks pops a task and marks it Running under one lock, so a Pending one is still
    // in tasks_ and the find below succeeds.
    if (queued->state == Task::State::Pending) {
      queued->state = Task::State::Abandoned;
      tasks_.erase(std::find(tasks_.begin(), tasks_.end(), queued));
      return false;
    }
    // Started in time: it may use the caller's locals, so see it to the end.
    task_done_.wait(lock, settled);
  }
  return queued->state == Task::State::Done;
}

// Writes add up in the eventfd's counter: three before the loop wakes are cleared by one read, and
// run_queued_tasks then empties the whole queue. The result may be ignored, since a counter too
// full to take more is already readable.
void Connection::wake_event_thread() const {
  if (wake_fd_ < 0) {
    return;
  }
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = write(wake_fd_, &one, sizeof one);
}

void Connection::run_queued_tasks() {
  for (;;) {
    std::shared_ptr<Task> task;
    {
      const std::lock_guard lock(mutex_);
      if (tasks_.empty()) {
        return;
      }
      task = tasks_.front();
      tasks_.pop_front();
      task->state = Task::State::Running;
    }
    task->work();
    {
      const std::lock_guard lock(mutex_);
      task->state = Task::State::Done;
    }
    task_done_.notify_all();
  }
}

// One turn of libwayland's reading protocol: after wl_display_prepare_read succeeds, each path has
// to end in read_events or cancel_read. True says only that no failure was met, even when the time
// ran out or nothing was read, so callers loop and check for what they wait for.
bool Connection::read_once(int timeout_ms, int wake_fd, std::string& failure) {
  // Events already queued: the caller dispatches them first.
  if (wl_display_prepare_read(display_) != 0) {
    return true;
  }
  bool want_write = false;
  // Requests made by tasks or listeners may sit in the buffer until this flush, so it has to come
  // before the wait for answers.
  if (wl_display_flush(display_) < 0) {
    if (errno != EAGAIN) {
      wl_display_cancel_read(display_);
      failure = describe_error(display_, name_);
      return false;
    }
    want_write = true;  // the socket is full: wait until it takes more
  }
  std::array<pollfd, 2> watched{pollfd{wl_display_get_fd(display_),
                                       static_cast<short>(POLLIN | (want_write ? POLLOUT : 0)), 0},
                                pollfd{wake_fd, POLLIN, 0}};
  const nfds_t count = wake_fd >= 0 ? 2 : 1;
  if (poll(watched.data(), count, timeout_ms) < 0) {
    wl_display_cancel_read(display_);
    if (errno == EINTR) {
      return true;
    }
    failure = "cannot wait for the compositor: " + error_text(errno);
    return false;
  }
  if ((watched[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
    if (wl_display_read_events(display_) < 0) {
      failure = describe_error(display_, name_);
      return false;
    }
  } else {
    wl_display_cancel_read(display_);
  }
  if (count == 2 && (watched[1].revents & POLLIN) != 0) {
    uint64_t wakes = 0;
    // Sets the counter back to zero; left readable, it would turn each later poll into an
    // immediate return.
    [[maybe_unused]] const ssize_t got = read(wake_fd, &wakes, sizeof wakes);
  }
  return true;
}

void Connection::event_loop() {
  std::optional<std::string> failure;
  for (;;) {
    {
      const std::lock_guard lock(mutex_);
      if (stopping_) {
        break;
      }
    }
    // A task queued after this also writes to wake_fd_, so the unlimited poll below returns at
    // once and the task is picked up on the next turn.
    run_queued_tasks();
    if (wl_display_dispatch_pending(display_) < 0) {
      failure = describe_error(display_, name_);
      break;
    }
    std::string broken;
    if (!read_once(-1, wake_fd_, broken)) {
      failure = broken;
      break;
    }
  }
  {
    const std::lock_guard lock(mutex_);
    // In one locked step with emptying the queue: run_on_event_thread checks thread_running_ under
    // the same lock, so no task can slip in after the others were abandoned and wait for nobody.
    thread_running_ = false;
    if (failure && !failure_) {
      failure_ = std::move(failure);
    }
    for (const auto& task : tasks_) {
      task->state = Task::State::Abandoned;
    }
    tasks_.clear();
  }
  task_done_.notify_all();
}

void Connection::on_global(void* data, wl_registry* /*registry*/, uint32_t name,
                           const char* interface, uint32_t version) {
  auto* self = static_cast<Connection*>(data);
  // Runs on the opener's thread at first and on the event thread later, while other threads may be
  // calling global().
  const std::lock_guard lock(self->globals_mutex_);
  self->globals_.push_back(Global{name, interface, version});
}

void Connection::on_global_remove(void* data, wl_registry* /*registry*/, uint32_t name) {
  auto* self = static_cast<Connection*>(data);
  const std::lock_guard lock(self->globals_mutex_);
  std::erase_if(self->globals_, [&](const Global& g) { return g.name == name; });
}

}  // namespace tovira::wayland
