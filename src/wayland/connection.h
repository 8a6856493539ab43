#pragma once

#include <wayland-client.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "paste/desktop_backend.h"

namespace tovira::wayland {

// errno's meaning, safely from any thread.
std::string error_text(int code);

struct Global {
  uint32_t name;
  std::string interface;
  uint32_t version;
};

// One client connection to the compositor. Until start_event_thread() the owner dispatches on its
// own thread (roundtrip); from then on a thread of the connection dispatches every event and the
// owner touches its protocol objects only through run_on_event_thread(). A compositor that goes
// away or stops answering makes calls fail with a reason, never hang.
class Connection {
 public:
  // display: a WAYLAND_DISPLAY value (name or absolute path); nullopt: the environment's.
  // nullptr and `reason` set when there is no compositor to talk to.
  static std::unique_ptr<Connection> open(std::string& reason,
                                          const std::optional<std::string>& display = {});
  // The same on a socket already connected to a compositor; the connection owns `fd`.
  static std::unique_ptr<Connection> open_fd(int fd, std::string& reason);

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // Stops the event thread. Objects bound or created on this connection must be destroyed first.
  ~Connection();

  [[nodiscard]] wl_display* display() const { return display_; }
  // A global the compositor announced (at open, or later while events are dispatched).
  [[nodiscard]] std::optional<Global> global(std::string_view interface) const;
  // Binds the first global of that interface at min(max_version, offered); nullptr if absent.
  // Before start_event_thread() or on the event thread: events for the new object are only
  // delivered once it has a listener.
  void* bind(const wl_interface& interface, uint32_t max_version);
  // The first seat, bound at open; nullptr without one.
  [[nodiscard]] wl_seat* seat() const { return seat_; }

  // Flushes and waits until the compositor has handled everything sent so far, for at most
  // `seconds`. Without an event thread the events are dispatched on the calling thread; with one,
  // there (never call it from the event thread itself).
  Attempt roundtrip(double seconds);

  // From here on events are dispatched on a thread of this connection's own.
  void start_event_thread();
  // Runs `task` on the event thread and waits up to `seconds` for it. False when it did not run
  // in time; it then never runs, so it may refer to the caller's locals. Called on the event
  // thread, runs `task` at once.
  bool run_on_event_thread(std::function<void()> task, double seconds);

  // Why the connection no longer works (compositor gone, protocol error); nullopt while it does.
  [[nodiscard]] std::optional<std::string> failure() const;

 private:
  struct Task;

  Connection(wl_display* display, std::string name);
  bool initialise(std::string& reason);
  Attempt roundtrip_here(double seconds);
  [[nodiscard]] Attempt not_answered(double seconds) const;
  Attempt roundtrip_on_event_thread(double seconds);
  // Flushes, then waits up to `timeout_ms` (-1: no limit) for events or for `wake_fd` (-1: none)
  // and reads what came into the queues. False with `failure` set when the connection broke.
  bool read_once(int timeout_ms, int wake_fd, std::string& failure);
  void event_loop();
  void run_queued_tasks();
  void note_failure(std::string reason);
  void wake_event_thread() const;
  static void on_global(void* data, wl_registry* registry, uint32_t name, const char* interface,
                        uint32_t version);
  static void on_global_remove(void* data, wl_registry* registry, uint32_t name);

  wl_display* display_;
  std::string name_;  // for reasons: which display
  wl_registry* registry_ = nullptr;
  wl_seat* seat_ = nullptr;
  int wake_fd_ = -1;
  // Sync callbacks sent from the event thread and not yet answered (a caller that gave up
  // leaves its own behind); the event thread's alone while it runs.
  std::vector<wl_callback*> outstanding_syncs_;

  mutable std::mutex globals_mutex_;
  std::vector<Global> globals_;

  mutable std::mutex mutex_;
  std::condition_variable task_done_;
  std::deque<std::shared_ptr<Task>> tasks_;
  std::optional<std::string> failure_;
  bool stopping_ = false;
  bool thread_running_ = false;
  std::thread::id event_thread_id_;
  std::thread event_thread_;
};

}  // namespace tovira::wayland
