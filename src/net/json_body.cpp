#include "net/json_body.h"

#include <stdexcept>

#include "common/text.h"

namespace tovira::net {
namespace {

constexpr int MAX_DEPTH = 256;

class TooDeep : public std::runtime_error {
 public:
  TooDeep() : std::runtime_error("JSON nesting deeper than " + std::to_string(MAX_DEPTH)) {}
};

}  // namespace

ParsedBody parse_json_body(std::string_view body) {
  ParsedBody parsed;
  try {
    parsed.json = Json::parse(body, [](int depth, Json::parse_event_t, Json&) {
      if (depth > MAX_DEPTH) throw TooDeep();
      return true;
    });
  } catch (const std::exception& error) {
    parsed.json.reset();
    parsed.error = error.what();
  }
  return parsed;
}

std::string json_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string readable_text(std::string_view raw) {
  if (text::is_valid_utf8(raw)) return std::string(raw);
  return text::encode(text::decode(raw));
}

std::string redact(std::string text, const std::string& secret) {
  if (secret.empty()) return text;
  const std::string mask = "***";
  for (auto at = text.find(secret); at != std::string::npos;
       at = text.find(secret, at + mask.size())) {
    text.replace(at, secret.size(), mask);
  }
  return text;
}

Header bearer_authorization(const std::string& api_key) {
  return {"Authorization", "Bearer " + api_key};
}

}  // namespace tovira::net
