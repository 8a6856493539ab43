#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/service_settings.h"
#include "net/http.h"
#include "transcribe/transcribe.h"

// What every transcription request shares, whether its body is sent whole or streamed.
namespace tovira {

// The form's text fields: the model, the language unless "auto", the prompt and the temperature.
std::vector<net::FormField> transcription_fields(const ServiceSettings& settings,
                                                 const std::string& default_language,
                                                 const std::optional<std::string>& language,
                                                 const TranscribeOptions& options);

// The trimmed transcript of an answer; throws TranscriptionError for a failure or an answer
// that carries none.
std::string read_transcript(const net::Outcome& outcome, const ServiceSettings& settings);

}  // namespace tovira
