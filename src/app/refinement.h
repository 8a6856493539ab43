#pragma once

#include <functional>
#include <string>

#include "app/services.h"
#include "common/log.h"
#include "common/service_errors.h"

namespace tovira {

// The text refined when refining is on. A refinement the service refuses costs only the polish:
// the text is kept as it came, the failure goes to the log after `failure_log` and to
// `on_failure` when given. The dictation's hints go with the request.
inline std::string refined_if_enabled(
    SpeechService& speech, bool enabled, const std::string& text, const std::string& failure_log,
    const std::function<void(const std::string&)>& on_failure = {}, const SpeechHints& hints = {}) {
  if (!enabled) {
    return text;
  }
  try {
    return speech.refine_with_hints(text, hints);
  } catch (const RefineError& error) {
    log_line(failure_log + error.what());
    if (on_failure) {
      on_failure(error.what());
    }
    return text;
  }
}

}  // namespace tovira
