// The failure notification's text.
#include "app/dictation_notices.h"

#include <nlohmann/json.hpp>
#include <string>

#include "common/text.h"

namespace tovira {

std::string shown_failure(const std::string& what) {
  static const std::string status_lead = "Transcription failed with status ";
  if (what.rfind(status_lead, 0) == 0) {
    const auto colon = what.find(": ", status_lead.size());
    if (colon != std::string::npos) {
      const auto body = nlohmann::json::parse(what.substr(colon + 2), nullptr, false);
      if (body.is_object() && body.contains("error") && body["error"].is_object()) {
        const auto& message = body["error"].value("message", nlohmann::json());
        if (message.is_string() && !text::trim(message.get<std::string>()).empty()) {
          return text::shortened(text::trim(message.get<std::string>()), 120);
        }
      }
    }
  }
  return text::shortened(what, 50);
}

}  // namespace tovira
