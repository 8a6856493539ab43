#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// The realtime transcription protocol's messages: what the client sends as JSON text frames and
// what it makes of the server's. No network here, so that every message can be checked alone.
namespace tovira::realtime {

// The protocol's only PCM rate: 24 kHz, 16-bit little-endian, mono.
inline constexpr int PCM_RATE = 24000;

// Where the session goes: `configured` (REALTIME_URL) when set, else the base URL's scheme turned
// to ws/wss and "/realtime" appended to its path; "intent=transcription" added when the URL names
// no intent. Empty when neither gives a URL.
std::string session_url(const std::string& configured, const std::string& base_url);

// The session's transcription settings: the model, the language (empty or "auto": none sent), the
// prompt (empty: none sent); turn detection off, since the hotkey says where speech ends.
std::string session_update(const std::string& model, const std::string& language,
                           const std::string& prompt, const std::string& event_id = {});
// One block of audio for the input buffer, base64 in the JSON.
std::string append_event(std::span<const std::int16_t> pcm);
// Ends the input: the server transcribes what it holds.
std::string commit_event();

// One server event as far as the client needs it.
struct ServerEvent {
  enum class Kind {
    OTHER,      // session.created, session.updated and whatever is unknown
    COMMITTED,  // input_audio_buffer.committed: `item_id` holds the audio committed
    DELTA,      // more of `item_id`'s words: `text`
    COMPLETED,  // `item_id`'s whole transcript: `text`
    FAILED,     // `item_id`'s transcription failed: `text` is why
    ERROR,      // an error event: `text` is its message, `code` its code
    MALFORMED,  // no JSON object with a type
  };
  Kind kind = Kind::OTHER;
  std::string item_id;
  std::string text;
  std::string code;
  std::string event_id;  // of the client event an error answers, when the server names it
};
ServerEvent parse_event(std::string_view message);

// What the user is told of a session the server ended: its close code and reason in plain words.
std::string close_reason(int code, const std::string& reason);

// What the user is told of a service at `shown_url` that answered the upgrade with an HTTP
// status, from the socket's error text ("... status code: 401 (Unauthorized)."); nothing when
// the text names no status.
std::optional<std::string> handshake_refusal(const std::string& shown_url,
                                             std::string_view socket_error);

}  // namespace tovira::realtime
