/*
 * Runs one WebSocket session at a time: it opens the socket, streams captured audio on a timer,
 * sends the tail and the commit, and gathers the transcript from the server's events. Connecting,
 * the end of the recording and the commit request can come in different orders, so each step
 * checks what has already happened and the later one does the sending. On the wire the order is
 * fixed: settings, audio, tail, commit. Results and failures reach the waiting caller through the
 * shared state, changed in update(). Success and failure both end in drop_socket().
 */
#include "realtime/session_worker.h"

#include <QNetworkRequest>
#include <QUrl>
#include <QWebSocket>
#include <algorithm>
#include <span>

#include "common/log.h"
#include "net/address.h"
#include "realtime/realtime_events.h"

namespace tovira::realtime {

RealtimeSession::Worker::Worker(const Options& options, std::shared_ptr<Shared> shared)
    : options_(options), shared_(std::move(shared)) {
  // The period is in seconds and the timer counts milliseconds: 0.05 gives 50. The lower bound of
  // 1 keeps a tiny or negative period from making an interval of zero or less.
  poll_.setInterval(std::max(1, static_cast<int>(options_.period * 1000)));
  connect(&poll_, &QTimer::timeout, this, [this] { send_captured(); });
  connect_timer_.setSingleShot(true);
  connect(&connect_timer_, &QTimer::timeout, this,
          [this] { fail("No answer from " + shown_url() + " in time"); });
}

void RealtimeSession::Worker::open(std::uint64_t generation, SessionRequest request) {
  // The old socket goes first, so that none of its signals can reach the state set up below for
  // the new session.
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
  // An empty key sends no Authorization header at all, rather than a bearer token with nothing in
  // it.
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

void RealtimeSession::Worker::finish(std::uint64_t generation, const WavBytes& whole) {
  // A call meant for an older session finds another generation here and must not touch the present
  // one's audio.
  if (generation != generation_ || !audio_) {
    return;
  }
  poll_.stop();
  audio_->take_tail(whole);
  // If the connection is still being made, the tail stays in audio_ and on_connected() sends it.
  if (open_) {
    send_tail();
  }
}

void RealtimeSession::Worker::commit(std::uint64_t generation, const std::string& language,
                                     const std::string& prompt) {
  if (generation != generation_) {
    return;
  }
  // The request is kept until the tail has gone out; a commit sent earlier would leave the end of
  // the recording out of the transcript. When it has to wait, send_tail() picks it up.
  pending_commit_ = std::pair{language, prompt};
  if (open_ && tail_sent_) {
    send_commit();
  }
}

void RealtimeSession::Worker::discard(std::uint64_t generation) {
  if (generation == generation_) {
    drop_socket();
  }
}

std::string RealtimeSession::Worker::shown_url() const {
  return net::address_without_credentials(request_.url);
}

void RealtimeSession::Worker::on_connected() {
  connect_timer_.stop();
  open_ = true;
  // The settings go before any audio, so that the service knows the sample format and the model
  // when the first block arrives.
  send(session_update(request_.model, request_.language, {}));
  if (audio_->has_tail()) {
    send_tail();
  } else {
    // The first visit takes everything recorded while the connection was being made, since no
    // frame has been taken yet; the timer then fetches what is new.
    send_captured();
    poll_.start();
  }
}

void RealtimeSession::Worker::send_captured() {
  if (open_ && audio_) {
    send_pcm(audio_->captured(options_.source));
  }
}

void RealtimeSession::Worker::send_tail() {
  send_pcm(audio_->rest());
  tail_sent_ = true;
  if (pending_commit_) {
    send_commit();
  }
}

void RealtimeSession::Worker::send_commit() {
  // These names refer into pending_commit_, so it may be reset only after their last use.
  const auto& [language, prompt] = *pending_commit_;
  if (language != request_.language || !prompt.empty()) {
    // A service that takes no change of settings mid-session still transcribes with the first.
    late_update_id_ = "tovira_update_" + std::to_string(generation_);
    send(session_update(request_.model, language, prompt, late_update_id_));
  }
  // The commit follows the changed settings on the same socket, without waiting for an answer to
  // them.
  send(commit_event());
  pending_commit_.reset();
  committed_ = true;
  set_phase(Phase::COMMITTED);
}

void RealtimeSession::Worker::send_pcm(const std::vector<std::int16_t>& pcm) {
  // Blocks of at most a few seconds keep each message well under the services' frame limits.
  constexpr auto MOST = std::size_t{5} * PCM_RATE;
  // 300000 samples go out as blocks of 120000, 120000 and 60000; an empty vector sends nothing.
  for (std::size_t at = 0; at < pcm.size(); at += MOST) {
    send(append_event(std::span(pcm).subspan(at, std::min(MOST, pcm.size() - at))));
  }
}

void RealtimeSession::Worker::send(const std::string& message) {
  // After drop_socket() there is no socket, and a message is silently discarded.
  if (socket_ != nullptr) {
    socket_->sendTextMessage(QString::fromStdString(message));
  }
}

void RealtimeSession::Worker::on_message(const std::string& message) {
  const ServerEvent event = parse_event(message);
  std::optional<std::string> partial;
  switch (event.kind) {
    case ServerEvent::Kind::COMMITTED:
      // Only an acknowledgement that comes after this client's own commit names the item to wait
      // for; an earlier one is just recorded among the items.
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
      // The test for an empty id matters: an error that names no event has an empty event_id,
      // which would otherwise match when no late update was sent.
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
  // The callback gets a copy of the text and runs after update() has returned, not inside the
  // change to the shared state.
  if (partial && options_.on_partial) {
    options_.on_partial(*partial);
  }
  // This is checked after a commit acknowledgement, a delta and a completed item alike, so the
  // session also finishes when the transcript arrives before the acknowledgement that names its
  // item.
  if (!awaited_item_.empty()) {
    bool done = false;
    update([&](Shared& shared) {
      // A session that has already failed is no longer COMMITTED, so a late transcript cannot turn
      // it into a success.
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

void RealtimeSession::Worker::on_socket_error() {
  // No socket means the session was already dropped and its outcome settled.
  if (socket_ == nullptr) {
    return;
  }
  const std::string said = socket_->errorString().toStdString();
  // A close frame read just before the connection ended says more than the socket's error.
  if (open_ && socket_->closeCode() != QWebSocketProtocol::CloseCodeNormal) {
    fail(close_reason(socket_->closeCode(), socket_->closeReason().toStdString()));
    return;
  }
  // The explanations are tried in turn and the first that applies is used; the socket's own words
  // are the last resort.
  if (const auto reason = net::cant_reach(request_.url, said)) {
    fail(*reason);
  } else if (auto refused = handshake_refusal(shown_url(), said)) {
    fail(*refused);
  } else {
    fail("The realtime connection to " + shown_url() + " failed: " + said);
  }
}

void RealtimeSession::Worker::on_closed() {
  if (socket_ == nullptr) {
    return;
  }
  // A connection that never opened says why in its error, not in a close code.
  if (!open_) {
    on_socket_error();
    return;
  }
  // Even a normal close counts as a failure here, because a session that got its transcript has
  // already dropped its socket and disconnected this handler.
  fail(close_reason(socket_->closeCode(), socket_->closeReason().toStdString()));
}

void RealtimeSession::Worker::fail(const std::string& reason) {
  update([&](Shared& shared) {
    // The first outcome stands: a failure neither replaces a finished transcript nor overwrites an
    // earlier reason, which tends to be nearer the cause.
    if (shared.phase != Phase::DONE && shared.phase != Phase::FAILED) {
      shared.phase = Phase::FAILED;
      shared.failure = reason;
    }
  });
  drop_socket();
}

void RealtimeSession::Worker::set_phase(Phase phase) {
  update([phase](Shared& shared) {
    if (shared.phase != Phase::DONE && shared.phase != Phase::FAILED) {
      shared.phase = phase;
    }
  });
}

void RealtimeSession::Worker::drop_socket() {
  poll_.stop();
  connect_timer_.stop();
  open_ = false;
  if (socket_ != nullptr) {
    // The member is cleared and the signals disconnected before abort(), so that closing the
    // socket cannot come back through on_closed() and report a failure. Deletion is deferred
    // because this may be running inside one of the socket's own signals.
    QWebSocket* socket = std::exchange(socket_, nullptr);
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
  }
}

}  // namespace tovira::realtime
