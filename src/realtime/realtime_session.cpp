#include "realtime/realtime.h"

#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <algorithm>
#include <chrono>
#include <utility>

#include "audio/wav.h"
#include "common/queued_call.h"
#include "common/service_errors.h"
#include "realtime/session_worker.h"

namespace tovira::realtime {

RealtimeSession::RealtimeSession(Options options)
    : options_(std::move(options)), thread_(std::make_unique<QThread>()) {
  worker_ = new Worker(options_, shared_);
  worker_->moveToThread(thread_.get());
  QObject::connect(thread_.get(), &QThread::finished, worker_, &QObject::deleteLater);
  thread_->start();
}

RealtimeSession::~RealtimeSession() {
  // Every call posted so far runs before the thread ends: none is left for Qt to drop unrun.
  run_and_wait([] {});
  thread_->quit();
  thread_->wait();
}

void RealtimeSession::post(std::function<void()> work) {
  QMetaObject::invokeMethod(worker_, QueuedCall(std::move(work)), Qt::QueuedConnection);
}

void RealtimeSession::run_and_wait(const std::function<void()>& work) {
  // A mutex and condition rather than a future: the thread sanitizer sees their ordering. The
  // condition is told under the lock, so that this frame cannot end while it is being told.
  struct Done {
    std::mutex mutex;
    std::condition_variable told;
    bool done = false;
  } done;
  post([&work, &done] {
    work();
    const std::lock_guard lock(done.mutex);
    done.done = true;
    done.told.notify_all();
  });
  std::unique_lock lock(done.mutex);
  done.told.wait(lock, [&done] { return done.done; });
}

void RealtimeSession::begin(SessionRequest request) {
  std::uint64_t generation = 0;
  {
    const std::lock_guard lock(shared_->mutex);
    generation = ++shared_->generation;
    shared_->phase = Phase::CONNECTING;
    shared_->finished = false;
    shared_->claimed = false;
    shared_->failure.clear();
    shared_->final_text.clear();
    shared_->items = {};
  }
  post([worker = worker_, generation, request = std::move(request)]() mutable {
    worker->open(generation, std::move(request));
  });
}

void RealtimeSession::finish(const WavBytes& whole) {
  std::uint64_t generation = 0;
  {
    const std::lock_guard lock(shared_->mutex);
    if (shared_->phase == Phase::IDLE) {
      return;
    }
    generation = shared_->generation;
    shared_->finished = true;
    const auto frame_bytes = static_cast<double>(2 * std::max(options_.channels, 1));
    shared_->seconds = whole.size() > WAV_HEADER_SIZE
                           ? static_cast<double>(whole.size() - WAV_HEADER_SIZE) / frame_bytes /
                                 std::max(options_.sample_rate, 1)
                           : 0.0;
  }
  // The tail is read from `whole` before this returns, so that the caller's WAV need not outlive
  // the call; the session's thread only sends, which never waits.
  run_and_wait([worker = worker_, generation, &whole] { worker->finish(generation, whole); });
}

void RealtimeSession::discard() {
  std::uint64_t generation = 0;
  {
    const std::lock_guard lock(shared_->mutex);
    generation = shared_->generation++;
    shared_->phase = Phase::IDLE;
  }
  shared_->changed.notify_all();
  post([worker = worker_, generation] { worker->discard(generation); });
}

bool RealtimeSession::ready_to_transcribe() const {
  const std::lock_guard lock(shared_->mutex);
  return shared_->phase != Phase::IDLE && shared_->finished && !shared_->claimed;
}

std::string RealtimeSession::transcribe(const std::string& language, const std::string& prompt,
                                        const std::atomic<bool>* cancel) {
  std::unique_lock lock(shared_->mutex);
  if (shared_->phase == Phase::IDLE || !shared_->finished || shared_->claimed) {
    throw TranscriptionError("No realtime session is waiting for this recording");
  }
  shared_->claimed = true;
  const std::uint64_t generation = shared_->generation;
  post([worker = worker_, generation, language, prompt] {
    worker->commit(generation, language, prompt);
  });
  const auto deadline =
      std::chrono::steady_clock::now() +
      std::chrono::duration<double>(options_.answer_timeout +
                                    options_.answer_timeout_per_second * shared_->seconds);
  const auto settled = [&] {
    return shared_->generation != generation || shared_->phase == Phase::DONE ||
           shared_->phase == Phase::FAILED || (cancel != nullptr && cancel->load());
  };
  // The cancel flag is nobody's to notify: it is looked at every few milliseconds.
  while (!settled() && std::chrono::steady_clock::now() < deadline) {
    shared_->changed.wait_for(lock, std::chrono::milliseconds(20));
  }
  if (shared_->generation != generation) {
    throw TranscriptionError("The realtime session was ended");
  }
  if (shared_->phase == Phase::DONE) {
    return shared_->final_text;
  }
  const std::string reason = shared_->phase == Phase::FAILED ? shared_->failure
                             : (cancel != nullptr && cancel->load())
                                 ? "Cancelled"
                                 : "No transcript from the realtime session in time";
  lock.unlock();
  discard();
  throw TranscriptionError(reason);
}

}  // namespace tovira::realtime
