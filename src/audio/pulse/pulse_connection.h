#pragma once

#include <pulse/pulseaudio.h>

#include <functional>
#include <memory>
#include <string>

// A connection to the PulseAudio server and the locking its mainloop needs, shared by the
// backend, its device listing and its streams.
namespace tovira::pulse {

// Longest wait for the server to answer a connection or a request: a server that has gone
// silent makes the call fail instead of hang.
constexpr pa_usec_t CONNECT_WAIT_USEC = 2'000'000;
constexpr pa_usec_t REPLY_WAIT_USEC = 2'000'000;

std::string pulse_error(pa_context* context);

// For the thread sanitizer: the mainloop's lock has just been taken, or is about to be given up.
// Nothing in other builds.
void lock_taken();
void lock_given_up();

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
void wake(void* loop);

// One connection to the server. Its mainloop's thread runs every callback, under the mainloop's
// lock, which whoever touches the context or a stream holds too.
class Connection {
 public:
  // Throws when no server answers in time.
  static std::shared_ptr<Connection> connect();

  ~Connection();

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
  bool wait(const std::function<bool()>& done, pa_usec_t timeout) const;

  // Waits for an operation whose callback wakes the loop; one that takes too long is cancelled,
  // and its callback is then not called. True when it completed. Needs the lock.
  bool finish(pa_operation* operation) const;

 private:
  Connection() = default;

  void set_up();
  void read_server_name();  // needs the lock

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool running_ = false;
  std::string server_;
};

}  // namespace tovira::pulse
