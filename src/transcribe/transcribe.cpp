#include "transcribe/transcribe.h"

#include "config/config.h"

namespace tovira {

std::string transcribe_audio(const WavBytes& wav_bytes, const std::optional<std::string>& language,
                             const TranscribeOptions& options) {
  // One snapshot per request, so a profile switch cannot mix two profiles in one call.
  const ServiceSettings settings = config.service_settings();
  return transcribe_audio_with(settings, config.TRANSCRIPTION_LANGUAGE(), wav_bytes, language,
                               options);
}

std::string transcribe_preview_chunk(const WavBytes& wav_bytes,
                                     const std::optional<std::string>& language,
                                     const std::optional<std::string>& prompt) {
  return transcribe_audio(wav_bytes, language, preview_chunk_options(prompt));
}

}  // namespace tovira
