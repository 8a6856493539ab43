#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.h"

// Reading the speech service's answers and turning them into message text that is safe to show:
// bodies may be malformed, not UTF-8, absurdly nested, or echo the credentials back.
namespace tovira::net {

using Json = nlohmann::ordered_json;

struct ParsedBody {
  std::optional<Json> json;  // absent when the body is not valid JSON
  std::string error;         // the JSON reader's description, when absent
};

// Parses a response body. Never throws; nesting deeper than a sane limit counts as invalid
// (the JSON library recurses per level and would exhaust the stack).
ParsedBody parse_json_body(std::string_view body);

// Compact JSON text with member names and strings as they are (not \u-escaped).
std::string json_text(const Json& value);

// The body's raw text, with byte sequences that are not UTF-8 replaced by U+FFFD.
std::string readable_text(std::string_view raw);

// Replaces every occurrence of `secret` (when not empty) with "***".
std::string redact(std::string text, const std::string& secret);

// The "Authorization" header for a bearer token.
Header bearer_authorization(const std::string& api_key);

}  // namespace tovira::net
