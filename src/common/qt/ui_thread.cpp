/*
 * Runs work on the Qt application's thread and brings its result back to the calling thread. The
 * caller posts a queued call and waits on a condition variable; the call stores the result in a
 * Pending that both sides share. A flag set at aboutToQuit turns later requests from other threads
 * away.
 */
#include "common/qt/ui_thread.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <sstream>

#include "common/queued_call.h"

namespace tovira {
namespace {

std::atomic<bool> event_loop_ended{false};

struct Pending {
  std::mutex mutex;
  std::condition_variable done_signal;
  bool done = false;
  std::optional<std::string> failure;
};

// Exceptions become failure texts here, so that none from the work escapes into Qt's event loop.
std::optional<std::string> guarded(const std::function<std::optional<std::string>()>& work) {
  try {
    return work();
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (...) {
    return std::string("unknown failure");
  }
}

}  // namespace

void watch_event_loop_end() {
  auto* app = QCoreApplication::instance();
  if (app == nullptr) {
    return;
  }
  event_loop_ended = false;
  QObject::connect(app, &QCoreApplication::aboutToQuit, app, [] { event_loop_ended = true; });
}

std::optional<std::string> run_on_ui_thread(std::function<std::optional<std::string>()> work,
                                            double timeout_seconds) {
  auto* app = QCoreApplication::instance();
  if (app == nullptr) {
    return "no application instance";
  }
  // Queuing here would block the very loop that has to run the work. The time limit does not apply
  // to a direct run.
  if (QThread::currentThread() == app->thread()) {
    return guarded(work);
  }
  if (event_loop_ended || QCoreApplication::closingDown()) {
    return "the application is closing";
  }

  // Shared ownership, because a caller that times out returns while the call is still queued or
  // running. The work is not cancelled then, so it must not refer to the caller's locals.
  auto pending = std::make_shared<Pending>();
  QueuedCall call([pending, work = std::move(work)] {
    auto failure = guarded(work);
    const std::lock_guard lock(pending->mutex);
    pending->failure = std::move(failure);
    pending->done = true;
    pending->done_signal.notify_all();
  });
  const bool posted = QMetaObject::invokeMethod(app, std::move(call), Qt::QueuedConnection);
  if (!posted) {
    return "cannot reach the UI thread";
  }

  std::unique_lock lock(pending->mutex);
  const auto limit = std::chrono::duration<double>(timeout_seconds);
  // The predicate covers work that finished before the wait began, as well as spurious wake-ups.
  if (!pending->done_signal.wait_for(lock, limit, [&] { return pending->done; })) {
    std::ostringstream message;
    message << "the UI thread did not answer within " << timeout_seconds << " seconds";
    return message.str();
  }
  return pending->failure;
}

}  // namespace tovira
