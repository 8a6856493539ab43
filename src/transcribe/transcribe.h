#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "common/bytes.h"
#include "common/service_settings.h"

namespace tovira {

// Every failure of a transcription request; the message may be shown to the user.
class TranscriptionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TranscribeOptions {
  std::optional<std::string> prompt;  // sent when not empty
  std::optional<double> temperature;  // sent when present, 0.0 included
  double timeout = 30.0;              // seconds, for connecting and for each wait for data
};

// Transcribes a complete WAV file with the current settings. `language` absent or empty means
// the configured TRANSCRIPTION_LANGUAGE; "auto" sends no language. Returns the trimmed
// transcript (possibly empty); throws TranscriptionError.
std::string transcribe_audio(const WavBytes& wav_bytes,
                             const std::optional<std::string>& language = std::nullopt,
                             const TranscribeOptions& options = {});

// transcribe_audio with temperature 0.0 and a 6-second time-out, for previews while recording.
std::string transcribe_preview_chunk(const WavBytes& wav_bytes,
                                     const std::optional<std::string>& language,
                                     const std::optional<std::string>& prompt = std::nullopt);

// The request itself, on an explicit settings snapshot; `default_language` stands in for
// TRANSCRIPTION_LANGUAGE.
std::string transcribe_audio_with(const ServiceSettings& settings,
                                  const std::string& default_language, const WavBytes& wav_bytes,
                                  const std::optional<std::string>& language,
                                  const TranscribeOptions& options);

// The options transcribe_preview_chunk uses.
TranscribeOptions preview_chunk_options(const std::optional<std::string>& prompt);

// A temperature as the form sends it: the shortest text that reads back as the same number,
// always with a decimal point ("0.0", "0.2", "1.0").
std::string _temperature_text(double temperature);

}  // namespace tovira
