#pragma once

#include <cstddef>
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

// Keys shorter than this are not masked: masking a short one wrecks ordinary words.
inline constexpr std::size_t MIN_MASKED_SECRET = 8;
// How much server text a message quotes.
inline constexpr std::size_t MAX_QUOTED_CHARS = 2000;

// Replaces every occurrence of `secret` with "***" when it has at least MIN_MASKED_SECRET
// characters.
std::string redact(std::string text, const std::string& secret);

// The first MAX_QUOTED_CHARS characters of UTF-8 `text`, then "… (N bytes)" with the whole size
// when there was more.
std::string excerpt(std::string_view text);

// Text that came from the server, fit for a message and the log: valid UTF-8, the secret masked,
// and bounded by excerpt().
std::string server_text(std::string_view raw, const std::string& secret);

// The "Authorization" header for a bearer token.
Header bearer_authorization(const std::string& api_key);

}  // namespace tovira::net
