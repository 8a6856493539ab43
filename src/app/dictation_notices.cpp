// The failure notification's text.
#include "app/dictation_notices.h"

#include <array>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "common/text.h"

namespace tovira {

namespace {

// Gives the words a user sees for an error text. "Transcription failed with status 429: " followed
// by {"error":{"message":"Slow down"}} gives "Slow down"; a missing colon, another JSON shape or a
// blank message falls through to the shortened raw text.
std::string server_reason(const std::string& what) {
  static const std::string status_lead = "Transcription failed with status ";
  if (what.rfind(status_lead, 0) == 0) {
    const auto colon = what.find(": ", status_lead.size());
    if (colon != std::string::npos) {
      // With exceptions off, a body that isn't JSON parses to a discarded value, which fails
      // is_object() below instead of throwing.
      const auto body = nlohmann::json::parse(what.substr(colon + 2), nullptr, false);
      if (body.is_object() && body.contains("error") && body["error"].is_object()) {
        const auto& message = body["error"].value("message", nlohmann::json());
        if (message.is_string() && !text::trim(message.get<std::string>()).empty()) {
          return text::shortened(text::trim(message.get<std::string>()), 120);
        }
      }
    }
  }
  // A service out of reach is named in full: the address is what the user acts on.
  if (what.starts_with("Can't reach ")) {
    return text::shortened(what, 200);
  }
  return text::shortened(what, 50);
}

}  // namespace

std::string shown_failure(const std::string& what) {
  return server_reason(what);
}

// Matches the error text's opening words, so a change to that wording must be made here too.
bool key_refused(const std::string& what) {
  return what.starts_with("Transcription failed with status 401") ||
         what.starts_with("Transcription failed with status 403");
}

std::string seconds_text(double seconds) {
  std::array<char, 32> buffer{};
  std::snprintf(buffer.data(), buffer.size(), "%.1f s", seconds);
  return buffer.data();
}

}  // namespace tovira
