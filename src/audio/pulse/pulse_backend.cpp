/*
 * Routes capture either to a PulseAudio server or to a fallback backend. The public calls first go
 * through choose(), which settles the route on the first successful connection, or on the first
 * failure if there is a fallback factory, and returns null for the server. Server calls then take
 * the shared connection from live_connection(), which replaces one that is no longer ready. A
 * server lost after it was chosen gives an exception, not a switch to the fallback.
 */
#include "audio/pulse/pulse_backend.h"

#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "audio/pulse/pulse_connection.h"
#include "audio/pulse/pulse_sources.h"
#include "audio/pulse/pulse_stream.h"
#include "common/log.h"

namespace tovira {
namespace {

class PulseBackend final : public CaptureBackend {
 public:
  PulseBackend(CaptureBackendFactory fallback, std::string fallback_name)
      : make_fallback_(std::move(fallback)), fallback_name_(std::move(fallback_name)) {}

  std::shared_ptr<CaptureStream> open_input(const CaptureFormat& format,
                                            CaptureCallback callback) override {
    if (CaptureBackend* fallback = choose()) {
      return fallback->open_input(format, std::move(callback));
    }
    return pulse::open_record_stream(live_connection(), format, std::move(callback));
  }

  std::vector<std::string> input_device_names() override {
    if (CaptureBackend* fallback = choose()) {
      return fallback->input_device_names();
    }
    const std::shared_ptr<pulse::Connection> connection = live_connection();
    // Listing needs the loop's lock. Declared after the connection, it is released before that
    // reference is dropped, which may be the last and free the loop.
    const pulse::LoopLock loop(connection->loop());
    std::vector<std::string> names;
    for (pulse::Source& source : pulse::list_sources(*connection)) {
      names.push_back(std::move(source.label));
    }
    return names;
  }

  void prepare() override {
    if (CaptureBackend* fallback = choose()) {
      fallback->prepare();
    }
  }

 private:
  // The fallback when no server answered the first time; null while the server is used.
  CaptureBackend* choose() {
    const std::lock_guard lock(choice_mutex_);
    if (decided_) {
      return fallback_.get();
    }
    try {
      const std::shared_ptr<pulse::Connection> connection = live_connection();
      decided_ = true;
      log_line("Audio capture through PulseAudio (" + connection->server() + ")");
      return nullptr;
    } catch (const std::exception& e) {
      if (!make_fallback_) {
        throw;  // nothing else to use: the next call tries again
      }
      decided_ = true;
      log_line("Audio capture through " + fallback_name_ + ": " + e.what());
      fallback_ = make_fallback_();
      return fallback_.get();
    }
  }

  // The connection, made again when the server has gone away since.
  std::shared_ptr<pulse::Connection> live_connection() {
    const std::lock_guard lock(connection_mutex_);
    if (connection_) {
      // Reading the state needs the loop's lock. This scope gives it up before the assignment
      // below, which may destroy the old connection and so stop its mainloop.
      const pulse::LoopLock loop(connection_->loop());
      if (connection_->ready()) {
        return connection_;
      }
    }
    // If this throws, the old connection stays in place and the next call tries again.
    connection_ = pulse::Connection::connect();
    return connection_;
  }

  const CaptureBackendFactory make_fallback_;
  const std::string fallback_name_;
  std::mutex choice_mutex_;  // held while deciding, so a use during prepare() waits for it
  bool decided_ = false;
  std::shared_ptr<CaptureBackend> fallback_;
  // Taken in choose() while choice_mutex_ is held, so the two must not be taken in the reverse
  // order.
  std::mutex connection_mutex_;
  std::shared_ptr<pulse::Connection> connection_;
};

}  // namespace

std::shared_ptr<CaptureBackend> make_pulse_backend(CaptureBackendFactory fallback,
                                                   std::string fallback_name) {
  return std::make_shared<PulseBackend>(std::move(fallback), std::move(fallback_name));
}

}  // namespace tovira
