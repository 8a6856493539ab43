#include <QMetaObject>
#include <QNetworkRequest>
#include <QObject>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>
#include <algorithm>
#include <chrono>
#include <utility>

#include "audio/wav.h"
#include "common/log.h"
#include "common/queued_call.h"
#include "common/service_errors.h"
#include "net/address.h"
#include "realtime/realtime.h"
#include "realtime/realtime_events.h"
#include "realtime/session_audio.h"

namespace tovira::realtime {

// The session's side on its own thread: the socket, the audio sent so far, the events.
class RealtimeSession::Worker : public QObject {
 public:
  Worker(const Options& options, std::shared_ptr<Shared> shared)
      : options_(options), shared_(std::move(shared)) {
    poll_.setInterval(std::max(1, static_cast<int>(options_.period * 1000)));
    connect(&poll_, &QTimer::timeout, this, [this] { send_captured(); });
    connect_timer_.setSingleShot(true);
    connect(&connect_timer_, &QTimer::timeout, this,
            [this] { fail("No answer from " + shown_url() + " in time"); });
  }

  void open(std::uint64_t generation, SessionRequest request) {
    drop_socket();
    generation_ = generation;
    request_ = std::move(request);
    audio_ = std::make_unique<SessionAudio>(options_.sample_rate, options_.channels);
    tail_sent_ = false;
    committed_ = false;
    pending_commit_.reset();
    awaited_item_.clear();
    late_update_id_.clear();
    net::log_if_key_in_clear(request_.url);

    socket_ = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
    QNetworkRequest http(QUrl(QString::fromStdString(request_.url)));
    if (!request_.api_key.empty()) {
      http.setRawHeader("Authorization", QByteArray("Bearer ") + request_.api_key.c_str());
    }
    http.setRawHeader("OpenAI-Beta", "realtime=v1");
    connect(socket_, &QWebSocket::connected, this, [this] { on_connected(); });
    connect(socket_, &QWebSocket::textMessageReceived, this,
            [this](const QString& message) { on_message(message.toStdString()); });
    connect(socket_, &QWebSocket::disconnected, this, [this] { on_closed(); });
    connect(socket_, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), this,
            [this](QAbstractSocket::SocketError) { on_socket_error(); });
    connect_timer_.start(std::max(1, static_cast<int>(options_.connect_timeout * 1000)));
    socket_->open(http);
  }

  // The recorder has stopped: the rest of the audio comes from its WAV.
  void finish(std::uint64_t generation, const WavBytes& whole) {
    if (generation != generation_ || !audio_) {
      return;
    }
    poll_.stop();
    audio_->take_tail(whole);
    if (open_) {
      send_tail();
    }
  }

  void commit(std::uint64_t generation, const std::string& language, const std::string& prompt) {
    if (generation != generation_) {
      return;
    }
    pending_commit_ = std::pair{language, prompt};
    if (open_ && tail_sent_) {
      send_commit();
    }
  }

  void discard(std::uint64_t generation) {
    if (generation == generation_) {
      drop_socket();
    }
  }

 private:
  [[nodiscard]] std::string shown_url() const {
    return net::address_without_credentials(request_.url);
  }

  void on_connected() {
    connect_timer_.stop();
    open_ = true;
    send(session_update(request_.model, request_.language, {}));
    if (audio_->has_tail()) {
      send_tail();
    } else {
      send_captured();
      poll_.start();
    }
  }

  void send_captured() {
    if (open_ && audio_) {
      send_pcm(audio_->captured(options_.source));
    }
  }

  void send_tail() {
    send_pcm(audio_->rest());
    tail_sent_ = true;
    if (pending_commit_) {
      send_commit();
    }
  }

  void send_commit() {
    const auto& [language, prompt] = *pending_commit_;
    if (language != request_.language || !prompt.empty()) {
      // A service that takes no change of settings mid-session still transcribes with the first.
      late_update_id_ = "tovira_update_" + std::to_string(generation_);
      send(session_update(request_.model, language, prompt, late_update_id_));
    }
    send(commit_event());
    pending_commit_.reset();
    committed_ = true;
    set_phase(Phase::COMMITTED);
  }

  void send_pcm(const std::vector<std::int16_t>& pcm) {
    // Blocks of at most a few seconds keep each message well under the services' frame limits.
    constexpr auto MOST = std::size_t{5} * PCM_RATE;
    for (std::size_t at = 0; at < pcm.size(); at += MOST) {
      send(append_event(std::span(pcm).subspan(at, std::min(MOST, pcm.size() - at))));
    }
  }

  void send(const std::string& message) {
    if (socket_ != nullptr) {
      socket_->sendTextMessage(QString::fromStdString(message));
    }
  }

  void on_message(const std::string& message) {
    const ServerEvent event = parse_event(message);
    std::optional<std::string> partial;
    switch (event.kind) {
      case ServerEvent::Kind::COMMITTED:
        if (committed_) {
          awaited_item_ = event.item_id;
        }
        update([&](Shared& shared) { shared.items.named(event.item_id); });
        break;
      case ServerEvent::Kind::DELTA:
        update([&](Shared& shared) {
          shared.items.delta(event.item_id, event.text);
          partial = shared.items.text();
        });
        break;
      case ServerEvent::Kind::COMPLETED:
        update([&](Shared& shared) {
          shared.items.completed(event.item_id, event.text);
          partial = shared.items.text();
        });
        break;
      case ServerEvent::Kind::FAILED:
        fail("The service could not transcribe the recording: " + event.text);
        return;
      case ServerEvent::Kind::ERROR:
        if (!late_update_id_.empty() && event.event_id == late_update_id_) {
          log_line("[Realtime] The service kept the session's first settings: " + event.text);
          return;
        }
        fail("The service reported an error: " + event.text);
        return;
      case ServerEvent::Kind::MALFORMED:
        log_line("[Realtime] A message that is no event was ignored");
        return;
      case ServerEvent::Kind::OTHER:
        return;
    }
    if (partial && options_.on_partial) {
      options_.on_partial(*partial);
    }
    if (!awaited_item_.empty()) {
      bool done = false;
      update([&](Shared& shared) {
        if (shared.phase == Phase::COMMITTED && shared.items.complete_through(awaited_item_)) {
          shared.final_text = shared.items.text();
          shared.phase = Phase::DONE;
          done = true;
        }
      });
      if (done) {
        drop_socket();
      }
    }
  }

  void on_socket_error() {
    if (socket_ == nullptr) {
      return;
    }
    const std::string said = socket_->errorString().toStdString();
    // A close frame read just before the connection ended says more than the socket's error.
    if (open_ && socket_->closeCode() != QWebSocketProtocol::CloseCodeNormal) {
      fail(close_reason(socket_->closeCode(), socket_->closeReason().toStdString()));
      return;
    }
    if (const auto reason = net::cant_reach(request_.url, said)) {
      fail(*reason);
    } else if (auto refused = handshake_refusal(shown_url(), said)) {
      fail(*refused);
    } else {
      fail("The realtime connection to " + shown_url() + " failed: " + said);
    }
  }

  void on_closed() {
    if (socket_ == nullptr) {
      return;
    }
    // A connection that never opened says why in its error, not in a close code.
    if (!open_) {
      on_socket_error();
      return;
    }
    fail(close_reason(socket_->closeCode(), socket_->closeReason().toStdString()));
  }

  // Ends this session as failed (a session already done or failed stays as it was); `reason` is a
  // sentence the user is shown.
  void fail(const std::string& reason) {
    update([&](Shared& shared) {
      if (shared.phase != Phase::DONE && shared.phase != Phase::FAILED) {
        shared.phase = Phase::FAILED;
        shared.failure = reason;
      }
    });
    drop_socket();
  }

  void set_phase(Phase phase) {
    update([phase](Shared& shared) {
      if (shared.phase != Phase::DONE && shared.phase != Phase::FAILED) {
        shared.phase = phase;
      }
    });
  }

  // Changes the shared state of this worker's session, never a newer one's, and wakes waiters.
  template <typename Change>
  void update(Change change) {
    {
      const std::lock_guard lock(shared_->mutex);
      if (shared_->generation != generation_) {
        return;
      }
      change(*shared_);
    }
    shared_->changed.notify_all();
  }

  void drop_socket() {
    poll_.stop();
    connect_timer_.stop();
    open_ = false;
    if (socket_ != nullptr) {
      QWebSocket* socket = std::exchange(socket_, nullptr);
      socket->disconnect(this);
      socket->abort();
      socket->deleteLater();
    }
  }

  const Options& options_;
  std::shared_ptr<Shared> shared_;
  QTimer poll_{this};
  QTimer connect_timer_{this};
  QWebSocket* socket_ = nullptr;
  bool open_ = false;
  std::uint64_t generation_ = 0;
  SessionRequest request_;
  std::unique_ptr<SessionAudio> audio_;
  bool tail_sent_ = false;
  bool committed_ = false;
  std::optional<std::pair<std::string, std::string>> pending_commit_;
  std::string awaited_item_;
  std::string late_update_id_;
};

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
