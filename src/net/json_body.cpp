/*
 * Turns a server's raw reply into a JSON value or displayable text, and builds outgoing JSON and
 * the bearer header. Parse failures come back as text in the result, and the functions share no
 * mutable state.
 */
#include "net/json_body.h"

#include <stdexcept>

#include "common/text.h"

namespace tovira::net {
namespace {

constexpr int MAX_DEPTH = 256;

bool is_continuation_byte(char c) {
  return (static_cast<unsigned char>(c) & 0xC0U) == 0x80U;
}

class TooDeep : public std::runtime_error {
 public:
  TooDeep() : std::runtime_error("JSON nesting deeper than " + std::to_string(MAX_DEPTH)) {}
};

}  // namespace

ParsedBody parse_json_body(std::string_view body) {
  ParsedBody parsed;
  try {
    parsed.json = Json::parse(body, [](int depth, Json::parse_event_t, Json&) {
      if (depth > MAX_DEPTH) {
        // Throwing ends the parse at once; returning false would just discard the value and read
        // on.
        throw TooDeep();
      }
      return true;
    });
  } catch (const std::exception& error) {
    parsed.json.reset();
    parsed.error = error.what();
  }
  return parsed;
}

// Writes one line; invalid UTF-8 becomes U+FFFD, where the default handler would throw.
std::string json_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string readable_text(std::string_view raw) {
  if (text::is_valid_utf8(raw)) {
    return std::string(raw);
  }
  return text::encode(text::decode(raw));
}

std::string redact(std::string text, const std::string& secret) {
  if (secret.size() < MIN_MASKED_SECRET) {
    return text;
  }
  // Everywhere, even glued to other letters: a server may echo the key inside a longer token, and
  // a key that long is never a piece of an ordinary word.
  const std::string mask = "***";
  for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
    text.replace(at, secret.size(), mask);
    // Resume after the mask, or a secret made of asterisks could match it forever.
    at += mask.size();
  }
  return text;
}

std::string excerpt(std::string_view text) {
  std::size_t end = 0;
  for (std::size_t characters = 0; end < text.size() && characters < MAX_QUOTED_CHARS;
       ++characters) {
    ++end;
    // Take the whole UTF-8 sequence, so the cut never splits a character: "é" is two bytes but
    // counts once.
    while (end < text.size() && is_continuation_byte(text[end])) {
      ++end;
    }
  }
  if (end == text.size()) {
    return std::string(text);
  }
  return std::string(text.substr(0, end)) + "\u2026 (" + std::to_string(text.size()) + " bytes)";
}

std::string server_text(std::string_view raw, const std::string& secret) {
  // Mask before cutting: a secret cut in half would no longer match and would partly show.
  return excerpt(redact(readable_text(raw), secret));
}

Header bearer_authorization(const std::string& api_key) {
  return {"Authorization", "Bearer " + api_key};
}

}  // namespace tovira::net
