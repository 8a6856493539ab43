/*
 * Plays the service's side of a transcription session. The nested Server handles the sockets on
 * its own QThread, while FakeRealtime is the handle the test holds on another thread. The
 * constructor moves the server over, starts the thread and blocks until the listening port is
 * known. From then on accept() greets a session and on_message() sorts events by type, passing
 * audio to on_audio() and commits to on_commit(), which answer with word deltas and then the whole
 * transcript. What was received collects in seen_, which both threads reach under mutex_; the word
 * and sample counters stay on the server's thread.
 */
#include "fake_realtime.h"

#include <QByteArray>
#include <QHostAddress>
#include <QMetaObject>
#include <QNetworkRequest>
#include <QThread>
#include <QUrl>
#include <QWebSocket>
#include <QWebSocketServer>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "common/queued_call.h"

namespace tovira::testing {

using nlohmann::json;

// Once the thread has started, everything here but seen() runs in that thread's event loop, so
// behaviour_, words_ and the counters need no lock.
class FakeRealtime::Server : public QObject {
 public:
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // On the server's thread, after the test's last look at what it saw: the lock orders the two.
  ~Server() override {
    const std::lock_guard lock(mutex_);
    seen_ = {};
  }

  // Splits the transcript at whitespace, one word for each delta. An empty transcript gives no
  // words, so no deltas are sent and the commit is answered with the empty text alone.
  explicit Server(Behaviour behaviour) : behaviour_(std::move(behaviour)) {
    std::istringstream words(behaviour_.transcript);
    for (std::string word; words >> word;) {
      words_.push_back(word);
    }
    connect(&server_, &QWebSocketServer::newConnection, this, [this] { accept(); });
  }

  // Port 0 lets the system choose a free port. It has to be called on the server's thread, where
  // the listening socket does its work.
  std::uint16_t listen() {
    server_.listen(QHostAddress::LocalHost, 0);
    return server_.serverPort();
  }

  // Returns a copy made under the lock, so the test can examine it while further events arrive.
  Seen seen() const {
    const std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  void accept() {
    while (QWebSocket* socket = server_.nextPendingConnection()) {
      // The caller owns a pending connection; with this parent, a socket still open at the end is
      // deleted along with the server.
      socket->setParent(this);
      const QNetworkRequest request = socket->request();
      const std::string authorization = request.rawHeader("Authorization").toStdString();
      {
        const std::lock_guard lock(mutex_);
        ++seen_.sessions;
        seen_.authorization = authorization;
        seen_.path_and_query =
            request.url().path().toStdString() + "?" + request.url().query().toStdString();
      }
      // The counters belong to the server, not to a socket, so each new session starts the
      // transcript again from its first word.
      words_sent_ = 0;
      samples_ = 0;
      connect(socket, &QWebSocket::textMessageReceived, this,
              [this, socket](const QString& message) { on_message(*socket, message); });
      // Deletion is put off to the event loop, because the signal can come while the socket's own
      // close or abort is still on the stack.
      connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
      // The key is checked after the handshake, so the client sees an open session that is then
      // closed, not a failed connection. The attempt has already been counted in seen_. With other
      // faults any key is accepted.
      if (behaviour_.fault == Fault::REFUSE_KEY && authorization != "Bearer " + behaviour_.key) {
        socket->close(QWebSocketProtocol::CloseCodePolicyViolated, "invalid api key");
        continue;
      }
      send(*socket, {{"type", "transcription_session.created"}});
    }
  }

  void send(QWebSocket& socket, const json& event) {
    socket.sendTextMessage(QString::fromStdString(event.dump()));
  }

  // Needs words_sent_ < words_.size(). Each word but the first carries a leading space, so that
  // joining the deltas gives "hello from the" and not "hellofromthe".
  void send_delta(QWebSocket& socket) {
    const std::string word = (words_sent_ == 0 ? "" : " ") + words_[words_sent_];
    ++words_sent_;
    send(socket, {{"type", "conversation.item.input_audio_transcription.delta"},
                  {"item_id", "item_1"},
                  {"content_index", 0},
                  {"delta", word}});
  }

  void on_message(QWebSocket& socket, const QString& message) {
    const json event = json::parse(message.toStdString(), nullptr, false);
    const std::string type = event.value("type", "");
    {
      // Recorded before it is acted on, so refused updates and event types that get no answer also
      // show up in seen().
      const std::lock_guard lock(mutex_);
      seen_.types.push_back(type);
      if (type == "transcription_session.update") {
        seen_.updates.push_back(message.toStdString());
      }
    }
    if (type == "transcription_session.update") {
      if (behaviour_.refuse_late_update && samples_ > 0) {
        send(socket, {{"type", "error"},
                      {"error",
                       {{"type", "invalid_request_error"},
                        {"message", "settings are fixed once audio has started"},
                        {"event_id", event.value("event_id", "")}}}});
        return;
      }
      send(socket, {{"type", "transcription_session.updated"}});
    } else if (type == "input_audio_buffer.append") {
      on_audio(socket, event.value("audio", ""));
    } else if (type == "input_audio_buffer.commit") {
      on_commit(socket);
    }
  }

  void on_audio(QWebSocket& socket, const std::string& base64) {
    if (behaviour_.fault == Fault::DROP_ON_AUDIO) {
      socket.abort();
      return;
    }
    const QByteArray bytes = QByteArray::fromBase64(QByteArray::fromStdString(base64));
    // Two bytes make a sample, so an odd last byte is dropped: 5 bytes give 2 samples.
    std::vector<std::int16_t> pcm(static_cast<std::size_t>(bytes.size()) / 2);
    std::memcpy(pcm.data(), bytes.data(), pcm.size() * 2);
    samples_ += pcm.size();
    {
      const std::lock_guard lock(mutex_);
      seen_.audio.insert(seen_.audio.end(), pcm.begin(), pcm.end());
    }
    // At 24000 samples a second, 6000 samples are 0.25 s. With 0.1 s per word the first two words
    // are then due, and the third waits for 0.3 s. The count runs over the whole session, so the
    // size of the chunks does not matter.
    const double heard = static_cast<double>(samples_) / 24000.0;
    while (words_sent_ < words_.size() &&
           static_cast<double>(words_sent_ + 1) * behaviour_.seconds_per_word <= heard) {
      send_delta(socket);
    }
  }

  void on_commit(QWebSocket& socket) {
    switch (behaviour_.fault) {
      case Fault::ERROR_ON_COMMIT:
        send(socket, {{"type", "error"},
                      {"error",
                       {{"type", "server_error"},
                        {"code", "model_not_found"},
                        {"message", "The model does not exist"}}}});
        return;
      case Fault::CLOSE_ON_COMMIT:
        socket.close(QWebSocketProtocol::CloseCodeBadOperation, "internal error");
        return;
      case Fault::SILENT_ON_COMMIT:
        return;
      // FAIL_ITEM comes through here too: its commit is acknowledged first, and only then does the
      // item fail.
      default:
        break;
    }
    send(socket, {{"type", "input_audio_buffer.committed"},
                  {"item_id", "item_1"},
                  {"previous_item_id", nullptr}});
    if (behaviour_.fault == Fault::FAIL_ITEM) {
      send(socket, {{"type", "conversation.item.input_audio_transcription.failed"},
                    {"item_id", "item_1"},
                    {"error", {{"type", "transcription_error"}, {"message", "audio unreadable"}}}});
      return;
    }
    // Sends the words the audio was too short to bring out, so the deltas are complete before the
    // final transcript.
    while (words_sent_ < words_.size()) {
      send_delta(socket);
    }
    send(socket, {{"type", "conversation.item.input_audio_transcription.completed"},
                  {"item_id", "item_1"},
                  {"content_index", 0},
                  {"transcript", behaviour_.transcript}});
  }

  const Behaviour behaviour_;
  // As a child of this object it follows moveToThread() to the server's thread.
  QWebSocketServer server_{"fake-realtime", QWebSocketServer::NonSecureMode, this};
  std::vector<std::string> words_;
  std::size_t words_sent_ = 0;
  std::size_t samples_ = 0;
  mutable std::mutex mutex_;
  Seen seen_;
};

FakeRealtime::FakeRealtime(Behaviour behaviour) : thread_(std::make_unique<QThread>()) {
  server_ = new Server(std::move(behaviour));
  server_->moveToThread(thread_.get());
  // A finishing thread still carries out pending deletions, so the server is destroyed on its own
  // thread before wait() returns. That is why server_ is a plain pointer nobody deletes here.
  QObject::connect(thread_.get(), &QThread::finished, server_, &QObject::deleteLater);
  thread_->start();
  // Listening starts on the server's thread; a mutex and condition carry the port back, where
  // the thread sanitizer sees the ordering. The condition is told under the lock, so that this
  // frame cannot end while it is being told.
  struct Listening {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<std::uint16_t> port;
  } listening;
  QMetaObject::invokeMethod(server_, QueuedCall([server = server_, &listening] {
                              const std::uint16_t port = server->listen();
                              const std::lock_guard lock(listening.mutex);
                              listening.port = port;
                              listening.done.notify_all();
                            }),
                            Qt::QueuedConnection);
  std::unique_lock lock(listening.mutex);
  // The predicate also covers a port that was set before this wait began.
  listening.done.wait(lock, [&listening] { return listening.port.has_value(); });
  port_ = *listening.port;
}

FakeRealtime::~FakeRealtime() {
  thread_->quit();
  thread_->wait();
}

std::string FakeRealtime::url() const {
  return "ws://127.0.0.1:" + std::to_string(port_) + "/v1/realtime?intent=transcription";
}

FakeRealtime::Seen FakeRealtime::seen() const {
  return server_->seen();
}

}  // namespace tovira::testing
