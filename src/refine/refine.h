#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/service_errors.h"
#include "common/service_settings.h"
#include "net/http.h"

namespace tovira {

// Limits of each request, 30 seconds per wait for the server by default.
net::RequestLimits refine_limits();

// Corrects a raw transcript with the chat-completion endpoint and one settings snapshot, which
// the caller takes per request. Returns the edited text trimmed; the raw text trimmed when the
// reply is empty or answers instead of editing; empty text for empty input (no request). Throws
// RefineError. `note` (the user's preferred spellings, a mode's style) follows the transcript in
// the user message; the system prompt never changes.
std::string refine_text_with(const ServiceSettings& settings, const std::string& raw_text,
                             const net::RequestLimits& limits = refine_limits(),
                             const std::string& note = "");

// The JSON request body of one attempt.
nlohmann::ordered_json _make_payload(const std::string& model, const std::string& raw_text,
                                     double temperature, const std::string& note = "");
// The reply text of a parsed response body (trimmed; null content counts as empty), or no reply.
std::optional<std::string> _extract_choice_text(const nlohmann::ordered_json& body);
// The text to return for a reply: the reply trimmed, or the raw text trimmed when the reply is
// empty or looks like an answer.
std::string _guard_refined_text(const std::string& raw_text, const std::string& candidate_text);
// True when the reply answers or comments on the transcript instead of editing it.
bool _looks_like_answer(const std::string& raw_text, const std::string& refined_text);

}  // namespace tovira
