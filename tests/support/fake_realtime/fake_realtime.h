#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class QThread;

namespace tovira::testing {

// A realtime transcription service on loopback that speaks the protocol over WebSocket: it
// transcribes as the audio arrives (one more word of its transcript for every so much audio) and
// answers the commit with the whole transcript, unless told to fail in one of the ways a real
// service does. Runs on a thread of its own, so that a test may wait in the client meanwhile.
class FakeRealtime {
 public:
  enum class Fault {
    NONE,
    REFUSE_KEY,        // a key other than `key` closes the session (policy violation)
    ERROR_ON_COMMIT,   // an error event answers the commit
    CLOSE_ON_COMMIT,   // the commit closes the session (code 1011)
    DROP_ON_AUDIO,     // the first audio cuts the connection, no close handshake
    SILENT_ON_COMMIT,  // the commit is never answered
    FAIL_ITEM,         // the item's transcription fails
  };
  struct Behaviour {
    std::string transcript = "hello from the realtime service";
    double seconds_per_word = 0.1;  // of audio received, for each delta
    Fault fault = Fault::NONE;
    std::string key = "sk-realtime";
    bool refuse_late_update = false;  // a settings update after audio gets an error naming it
  };
  // What the service has been sent, over all sessions.
  struct Seen {
    std::vector<std::string> types;    // every client event's type, in order
    std::vector<std::string> updates;  // the session updates, as sent
    std::vector<std::int16_t> audio;   // every sample appended
    std::string authorization;         // of the last session
    std::string path_and_query;        // of the last session
    int sessions = 0;
  };

  explicit FakeRealtime(Behaviour behaviour);
  ~FakeRealtime();
  FakeRealtime(const FakeRealtime&) = delete;
  FakeRealtime& operator=(const FakeRealtime&) = delete;

  // ws://127.0.0.1:<port>/v1/realtime?intent=transcription
  [[nodiscard]] std::string url() const;
  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] Seen seen() const;

  class Server;

 private:
  std::unique_ptr<QThread> thread_;
  Server* server_ = nullptr;  // lives on thread_
  std::uint16_t port_ = 0;
};

}  // namespace tovira::testing
