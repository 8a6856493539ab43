#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/capture.h"

namespace tovira::testing {

// What a fake call does: return, throw, or block until the test lets every blocked call go.
enum class Act { succeed, fail, hang };

// Shared by a fake backend and every stream it opened; the test scripts each operation.
struct FakeDevice {
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  std::atomic<Act> prepare{Act::succeed};
  std::atomic<Act> open{Act::succeed};
  std::atomic<Act> start{Act::succeed};
  std::atomic<Act> stop{Act::succeed};
  std::atomic<Act> abort{Act::succeed};
  std::atomic<Act> close{Act::succeed};
  std::atomic<Act> deliver_pending{Act::succeed};
  std::string failure_text = "Device unavailable";
  std::vector<std::string> calls;          // "open#1", "start#1", "stop#1", ... in call order
  std::vector<CaptureCallback> callbacks;  // of every opened stream, in order
  CaptureFormat format;                    // of the newest open
  std::vector<std::string> device_names;
  // What a stream holds back short of a buffer: its deliver_pending() hands it over (once).
  std::vector<float> held_back;

  void act(Act what, const std::string& call) {
    std::unique_lock lock(mutex);
    calls.push_back(call);
    changed.notify_all();
    if (what == Act::fail) throw std::runtime_error(failure_text);
    if (what == Act::hang) changed.wait(lock, [this] { return released; });
  }

  // Lets every blocked call return, now and later.
  void release() {
    const std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }

  // Waits (generously) until `call` has been made.
  bool wait_for_call(const std::string& call, double seconds = 10.0) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
      for (const auto& made : calls) {
        if (made == call) return true;
      }
      return false;
    });
  }

  bool made(const std::string& call) {
    const std::lock_guard lock(mutex);
    for (const auto& made : calls) {
      if (made == call) return true;
    }
    return false;
  }

  // Feeds one buffer to the stream opened as number `stream` (1-based).
  void feed(std::size_t stream, const std::vector<float>& samples, std::size_t frames,
            CaptureStatusFlags status = 0) {
    CaptureCallback callback;
    {
      const std::lock_guard lock(mutex);
      callback = callbacks.at(stream - 1);
    }
    callback(samples.data(), frames, nullptr, status);
  }
};

class FakeStream final : public CaptureStream {
 public:
  FakeStream(std::shared_ptr<FakeDevice> device, std::size_t number)
      : device_(std::move(device)), number_(number), tag_("#" + std::to_string(number)) {}
  void start() override { device_->act(device_->start, "start" + tag_); }
  void stop() override { device_->act(device_->stop, "stop" + tag_); }
  void abort() override { device_->act(device_->abort, "abort" + tag_); }
  void close() override { device_->act(device_->close, "close" + tag_); }
  void deliver_pending() override {
    device_->act(device_->deliver_pending, "deliver_pending" + tag_);
    std::vector<float> held;
    {
      const std::lock_guard lock(device_->mutex);
      held.swap(device_->held_back);
    }
    if (!held.empty()) device_->feed(number_, held, held.size());
  }

 private:
  std::shared_ptr<FakeDevice> device_;
  std::size_t number_;
  std::string tag_;
};

class FakeBackend final : public CaptureBackend {
 public:
  explicit FakeBackend(std::shared_ptr<FakeDevice> device) : device_(std::move(device)) {}

  std::shared_ptr<CaptureStream> open_input(const CaptureFormat& format,
                                            CaptureCallback callback) override {
    std::size_t number = 0;
    {
      const std::lock_guard lock(device_->mutex);
      device_->format = format;
      device_->callbacks.push_back(std::move(callback));
      number = device_->callbacks.size();
    }
    device_->act(device_->open, "open#" + std::to_string(number));
    return std::make_shared<FakeStream>(device_, number);
  }

  void prepare() override { device_->act(device_->prepare, "prepare"); }

  std::vector<std::string> input_device_names() override {
    const std::lock_guard lock(device_->mutex);
    return device_->device_names;
  }

 private:
  std::shared_ptr<FakeDevice> device_;
};

}  // namespace tovira::testing
