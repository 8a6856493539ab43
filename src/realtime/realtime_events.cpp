/*
 * Builds the JSON messages a realtime transcription client sends, and turns what comes back
 * (events, close codes, handshake errors) into plain values or sentences for the user. The
 * functions share no state and call no socket, so each result depends on the arguments alone.
 * Outgoing messages are built as a JSON value and then dumped to one string, so quoting and
 * escaping are left to the JSON library. Incoming text is read leniently: bad JSON, missing fields
 * and fields of the wrong type become a kind or an empty string instead of an exception.
 */
#include "realtime/realtime_events.h"

#include <QByteArray>
#include <QUrl>
#include <QUrlQuery>
#include <nlohmann/json.hpp>

#include "common/text.h"

namespace tovira::realtime {

namespace {

using nlohmann::json;

// A missing key and a value that is no string, null included, both give an empty string, so
// parse_event can read optional fields without checking each one first.
std::string string_at(const json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

}  // namespace

std::string session_url(const std::string& configured, const std::string& base_url) {
  const std::string chosen = text::trim(configured);
  QUrl url(QString::fromStdString(chosen.empty() ? text::trim(base_url) : chosen));
  if (!url.isValid() || url.host().isEmpty()) {
    return {};
  }
  // A configured URL keeps its scheme and path as written; only the base URL is rewritten here.
  if (chosen.empty()) {
    const QString scheme = url.scheme().toLower();
    url.setScheme(scheme == "http" ? "ws" : scheme == "https" ? "wss" : scheme);
    QString path = url.path();
    // All trailing slashes go, so the appended part never follows a doubled one: "/v1//" becomes
    // "/v1/realtime" and "/" becomes "/realtime".
    while (path.endsWith('/')) {
      path.chop(1);
    }
    url.setPath(path + "/realtime");
  }
  QUrlQuery query(url);
  // An intent that is already in the query stays, whatever its value, and the query is then left
  // untouched.
  if (!query.hasQueryItem("intent")) {
    query.addQueryItem("intent", "transcription");
    url.setQuery(query);
  }
  return url.toString(QUrl::FullyEncoded).toStdString();
}

std::string session_update(const std::string& model, const std::string& language,
                           const std::string& prompt, const std::string& event_id) {
  json transcription = {{"model", model}};
  if (!language.empty() && language != "auto") {
    transcription["language"] = language;
  }
  if (!prompt.empty()) {
    transcription["prompt"] = prompt;
  }
  // The null is written out rather than the key left out, so the message states the setting
  // instead of relying on the service's default.
  json update = {{"type", "transcription_session.update"},
                 {"session",
                  {{"input_audio_format", "pcm16"},
                   {"input_audio_transcription", transcription},
                   {"turn_detection", nullptr}}}};
  // With an id, an error event that names it can be matched to this update; the session worker
  // does so for the update it sends just before a commit.
  if (!event_id.empty()) {
    update["event_id"] = event_id;
  }
  return update.dump();
}

std::string append_event(std::span<const std::int16_t> pcm) {
  // The protocol's samples are little-endian, as this machine's are.
  const QByteArray bytes(reinterpret_cast<const char*>(pcm.data()),
                         static_cast<qsizetype>(pcm.size_bytes()));
  // Base64 makes four characters of every three bytes: a block of 120000 samples is 240000 bytes
  // and 320000 characters of text.
  return json{{"type", "input_audio_buffer.append"}, {"audio", bytes.toBase64().toStdString()}}
      .dump();
}

std::string commit_event() {
  return json{{"type", "input_audio_buffer.commit"}}.dump();
}

ServerEvent parse_event(std::string_view message) {
  // With exceptions turned off, text that does not parse gives a discarded value. That is no
  // object, so it takes the MALFORMED return below.
  const json event = json::parse(message, nullptr, false);
  ServerEvent parsed;
  if (!event.is_object() || !event.contains("type") || !event["type"].is_string()) {
    parsed.kind = ServerEvent::Kind::MALFORMED;
    return parsed;
  }
  const std::string type = event["type"].get<std::string>();
  parsed.item_id = string_at(event, "item_id");
  if (type == "input_audio_buffer.committed") {
    parsed.kind = ServerEvent::Kind::COMMITTED;
  } else if (type == "conversation.item.input_audio_transcription.delta") {
    parsed.kind = ServerEvent::Kind::DELTA;
    parsed.text = string_at(event, "delta");
  } else if (type == "conversation.item.input_audio_transcription.completed") {
    parsed.kind = ServerEvent::Kind::COMPLETED;
    parsed.text = string_at(event, "transcript");
  } else if (type == "conversation.item.input_audio_transcription.failed" || type == "error") {
    // Both types carry their reason in a nested "error" object, so they share one branch. If that
    // object is missing, an empty one stands in and the lookups below give empty strings.
    parsed.kind = type == "error" ? ServerEvent::Kind::ERROR : ServerEvent::Kind::FAILED;
    const json error =
        event.contains("error") && event["error"].is_object() ? event["error"] : json::object();
    parsed.text = string_at(error, "message");
    parsed.code = string_at(error, "code");
    parsed.event_id = string_at(error, "event_id");
    // The text is never left empty for these two kinds: the message comes first, then the code,
    // then a fixed phrase.
    if (parsed.text.empty()) {
      parsed.text = parsed.code.empty() ? "no reason given" : parsed.code;
    }
  }
  // A type that matched no branch leaves with the default kind, OTHER.
  return parsed;
}

std::string close_reason(int code, const std::string& reason) {
  std::string said;
  switch (code) {
    case 1000:
      said = "The service ended the session";
      break;
    case 1001:
      said = "The service is going away";
      break;
    case 1008:
      said = "The service refused the session (check the API key and the realtime model)";
      break;
    case 1011:
      said = "The service failed";
      break;
    case 1013:
      said = "The service is busy; try again later";
      break;
    default:
      said = "The connection was closed (code " + std::to_string(code) + ")";
  }
  // The service's own words follow the sentence when there are any: code 4000 with the reason
  // "bye" gives "The connection was closed (code 4000): bye".
  const std::string trimmed = text::trim(reason);
  return trimmed.empty() ? said : said + ": " + trimmed;
}

std::optional<std::string> handshake_refusal(const std::string& shown_url,
                                             std::string_view socket_error) {
  constexpr std::string_view MARK = "status code: ";
  const auto at = socket_error.find(MARK);
  if (at == std::string_view::npos) {
    return std::nullopt;
  }
  // What follows the mark is kept whole apart from closing dots and spaces: "401 (Unauthorized)."
  // becomes "HTTP 401 (Unauthorized)". The tests below therefore compare only the start of the
  // status.
  std::string_view status = socket_error.substr(at + MARK.size());
  while (!status.empty() && (status.back() == '.' || status.back() == ' ')) {
    status.remove_suffix(1);
  }
  const std::string http = "HTTP " + std::string(status);
  if (status.starts_with("401") || status.starts_with("403")) {
    return shown_url + " refused the API key (" + http + ")";
  }
  if (status.starts_with("404")) {
    return shown_url + " offers no realtime session there (" + http + "): check REALTIME_URL";
  }
  if (status.starts_with("429")) {
    return shown_url + " is busy or over its quota (" + http + "); try again later";
  }
  return shown_url + " refused the realtime session (" + http + ")";
}

}  // namespace tovira::realtime
