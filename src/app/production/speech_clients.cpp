#include "app/production/speech_clients.h"

#include <utility>

#include "refine/refine.h"
#include "transcribe/transcribe.h"

namespace tovira {

SpeechClients::SpeechClients(SpeechSettingsSource source) : source_(std::move(source)) {}

std::string SpeechClients::transcribe_audio(const WavBytes& wav_bytes,
                                            const std::string& language) {
  return transcribe_audio_with(source_.service(), source_.default_language(), wav_bytes, language,
                               {});
}

std::string SpeechClients::transcribe_preview_chunk(const WavBytes& wav_bytes,
                                                    const std::string& language,
                                                    const std::optional<std::string>& prompt) {
  return transcribe_audio_with(source_.service(), source_.default_language(), wav_bytes, language,
                               preview_chunk_options(prompt));
}

std::string SpeechClients::refine_text(const std::string& raw_text) {
  return refine_text_with(source_.service(), raw_text);
}

}  // namespace tovira
