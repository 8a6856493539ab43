/*
 * Sends a transcript to a chat-completion endpoint and decides whether the reply may replace it.
 * refine_text_with makes the first attempt at temperature 0 and repeats it once, at 1, if the
 * server refuses that temperature. A status-200 answer goes through accept, which parses it,
 * extracts the reply and hands it to the guard; the guard returns the raw transcript when the
 * reply is empty or reads like an answer. Failures leave as a RefineError thrown by fail, which
 * takes the API key out of the text. No state is kept between calls.
 */
#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include "common/log.h"
#include "common/text.h"
#include "config/config.h"
#include "net/http.h"
#include "net/json_body.h"
#include "refine/refine.h"

namespace tovira {
namespace {

constexpr int MAX_TOKENS = 2048;
constexpr double REFINE_TIMEOUT = 30.0;
constexpr double FIRST_TEMPERATURE = 0.0;
constexpr double RETRY_TEMPERATURE = 1.0;

// Error texts may reach a notification and the log: valid UTF-8, and never the key, even when a
// server echoes it back.
[[noreturn]] void fail(const std::string& message, const ServiceSettings& settings) {
  // Redaction comes last, so it searches the text in the form that is thrown.
  throw RefineError(net::redact(net::readable_text(message), settings.api_key));
}

std::string quoted(std::string_view server_text, const ServiceSettings& settings) {
  return net::server_text(server_text, settings.api_key);
}

// A string is unwrapped with get, because its JSON text would carry quotes and escapes into the
// result. Other types, such as an array of parts, are returned as JSON text.
std::string as_text(const nlohmann::ordered_json& value) {
  if (value.is_null()) {
    return "";
  }
  if (value.is_string()) {
    return value.get<std::string>();
  }
  return net::json_text(value);
}

// One attempt; the two that a call may make differ only in temperature. A status other than 200 is
// not a failure here: the caller checks `failure` first, then the status.
net::Outcome send(const ServiceSettings& settings, const std::string& raw_text, double temperature,
                  const net::RequestLimits& limits, const std::string& note) {
  const std::string body =
      net::json_text(_make_payload(settings.refine_model, raw_text, temperature, note));
  return net::post_body(
      settings.base_url + "/chat/completions",
      {net::bearer_authorization(settings.api_key), {"Content-Type", "application/json"}}, body,
      limits);
}

// The outcome of a status-200 answer: the guarded reply, or a failure.
std::string accept(const ServiceSettings& settings, const std::string& raw_text,
                   const net::Response& response) {
  const net::ParsedBody parsed = net::parse_json_body(response.body);
  // The answer arrived whole: the network is not at fault, the answer is.
  if (!parsed.json) {
    fail("Unreadable answer during refinement: " + quoted(parsed.error, settings), settings);
  }
  // No reply at all is an error, while a present but empty one goes on to the guard and becomes
  // the raw transcript.
  const auto reply = _extract_choice_text(*parsed.json);
  if (!reply) {
    fail("Unexpected response format: " + quoted(net::json_text(*parsed.json), settings), settings);
  }
  return _guard_refined_text(raw_text, *reply);
}

// Some models accept only their default temperature and say so in a 400 answer.
bool refuses_temperature(long status, const net::ParsedBody& parsed) {
  if (status != 400 || !parsed.json) {
    return false;
  }
  // The whole body is searched as text, so it does not matter which field holds the message. Both
  // the parameter's name and one of the two phrases must appear, with this exact case.
  const std::string detail = net::json_text(*parsed.json);
  return detail.find("temperature") != std::string::npos &&
         (detail.find("Only the default") != std::string::npos ||
          detail.find("Unsupported value") != std::string::npos);
}

}  // namespace

net::RequestLimits refine_limits() {
  return {.timeout_seconds = REFINE_TIMEOUT};
}

nlohmann::ordered_json _make_payload(const std::string& model, const std::string& raw_text,
                                     double temperature, const std::string& note) {
  // The markers show the model where the transcript begins and ends; the note is added after the
  // closing one, so it stays outside the text to be edited.
  std::string user_message = "TRANSCRIPT:\n<<<\n" + text::trim(raw_text) + "\n>>>";
  if (!text::trim(note).empty()) {
    user_message += "\n\n" + text::trim(note);
  }
  nlohmann::ordered_json payload;
  payload["model"] = model;
  // array() fixes the outer list as a JSON array; each inner list of string-keyed pairs becomes an
  // object.
  payload["messages"] = nlohmann::ordered_json::array(
      {{{"role", "system"}, {"content", Config::REFINE_SYSTEM_PROMPT()}},
       {{"role", "user"}, {"content", user_message}}});
  payload["max_tokens"] = MAX_TOKENS;
  payload["temperature"] = temperature;
  return payload;
}

// Looks for choices[0].message.content, then choices[0].text. Each level's type is checked before
// it is read, since operator[] on a const object needs the key to exist. A null content ends the
// search with an empty reply and does not fall through to `text`.
std::optional<std::string> _extract_choice_text(const nlohmann::ordered_json& body) {
  if (!body.is_object()) {
    return std::nullopt;
  }
  const auto choices = body.find("choices");
  if (choices == body.end() || !choices->is_array() || choices->empty()) {
    return std::nullopt;
  }
  const auto& first = choices->front();
  if (!first.is_object()) {
    return std::nullopt;
  }
  const auto message = first.find("message");
  if (message != first.end() && message->is_object() && message->contains("content")) {
    return text::trim(as_text((*message)["content"]));
  }
  if (first.contains("text")) {
    return text::trim(as_text(first["text"]));
  }
  return std::nullopt;
}

bool _looks_like_answer(const std::string& raw_text, const std::string& refined_text) {
  const std::string raw = text::trim(raw_text);
  const std::string reply = text::trim(refined_text);
  if (raw.empty() || reply.empty()) {
    return false;
  }

  // Far longer than the transcript: both bounds must be passed (1.6 times, and 40 characters).
  const std::size_t raw_length = text::length(raw);
  const std::size_t reply_length = text::length(reply);
  // Whole-number arithmetic for the factor 1.6. A 50-character transcript needs a reply over 80
  // and over 90, so 91 trips it; for 100 characters the bounds are 160 and 140, so 161 does.
  if (reply_length * 10 > raw_length * 16 && reply_length > raw_length + 40) {
    return true;
  }

  static constexpr std::array<std::string_view, 12> OPENINGS = {
      "sure",   "of course", "certainly",  "here is",    "here's",  "i can",
      "i will", "let me",    "absolutely", "assistant:", "answer:", "response:"};
  // The entries of OPENINGS must be lower case to match, since the reply is lowered before the
  // comparison.
  const std::string lowered = text::to_lower(reply);
  if (std::ranges::any_of(OPENINGS,
                          [&](std::string_view opening) { return lowered.starts_with(opening); })) {
    return true;
  }

  // Each mark includes the line break before it, so a dash inside a sentence does not count.
  static constexpr std::array<std::string_view, 3> MARKS = {"\n- ", "\n1.", "\n##"};
  return std::ranges::any_of(
      MARKS, [&](std::string_view mark) { return reply.find(mark) != std::string::npos; });
}

std::string _guard_refined_text(const std::string& raw_text, const std::string& candidate_text) {
  std::string candidate = text::trim(candidate_text);
  // Tested before _looks_like_answer, which returns false for an empty reply and would let it
  // through.
  if (candidate.empty()) {
    return text::trim(raw_text);
  }
  if (_looks_like_answer(raw_text, candidate)) {
    log_line(
        "[Refine] Guardrail triggered: model answered instead of editing. Using raw transcript.");
    return text::trim(raw_text);
  }
  return candidate;
}

std::string refine_text_with(const ServiceSettings& settings, const std::string& raw_text,
                             const net::RequestLimits& limits, const std::string& note) {
  if (text::trim(raw_text).empty()) {
    return "";
  }

  const net::Outcome first = send(settings, raw_text, FIRST_TEMPERATURE, limits, note);
  if (first.failure) {
    fail("Network error during refinement: " + *first.failure, settings);
  }
  if (first.response.status == 200) {
    return accept(settings, raw_text, first.response);
  }

  const net::ParsedBody parsed = net::parse_json_body(first.response.body);
  const std::string message =
      "Refine failed with status " + std::to_string(first.response.status) + ": " +
      quoted(parsed.json ? net::json_text(*parsed.json) : first.response.body, settings);
  // At most one retry. A network failure during it, or an unreadable 200 answer, throws its own
  // error; any other status falls through to the first answer's message, built above.
  if (refuses_temperature(first.response.status, parsed)) {
    const net::Outcome retry = send(settings, raw_text, RETRY_TEMPERATURE, limits, note);
    if (retry.failure) {
      fail("Network error during refinement: " + *retry.failure, settings);
    }
    if (retry.response.status == 200) {
      return accept(settings, raw_text, retry.response);
    }
  }
  // The retry's own status and body are not reported: the first answer explains the failure.
  fail(message, settings);
}

}  // namespace tovira
