#pragma once

#include <QObject>
#include <QTimer>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "realtime/realtime.h"
#include "realtime/session_audio.h"

class QWebSocket;

// The realtime session's side on its own thread (realtime_session.cpp runs it there).
namespace tovira::realtime {

// The socket, the audio sent so far and the server's events, on the session's thread.
class RealtimeSession::Worker : public QObject {
 public:
  Worker(const Options& options, std::shared_ptr<Shared> shared);
  // The calls of RealtimeSession, on this thread; each names the session it is for, and one for an
  // older session than the current one does nothing.
  void open(std::uint64_t generation, SessionRequest request);

  // The recorder has stopped: the rest of the audio comes from its WAV.
  void finish(std::uint64_t generation, const WavBytes& whole);
  void commit(std::uint64_t generation, const std::string& language, const std::string& prompt);
  void discard(std::uint64_t generation);

 private:
  [[nodiscard]] std::string shown_url() const;
  void on_connected();
  void send_captured();
  void send_tail();
  void send_commit();
  void send_pcm(const std::vector<std::int16_t>& pcm);
  void send(const std::string& message);
  void on_message(const std::string& message);
  void on_socket_error();
  void on_closed();

  // Ends this session as failed (a session already done or failed stays as it was); `reason` is a
  // sentence the user is shown.
  void fail(const std::string& reason);
  void set_phase(Phase phase);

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

  void drop_socket();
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

}  // namespace tovira::realtime
