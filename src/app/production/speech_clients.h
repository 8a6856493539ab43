#pragma once

#include <functional>
#include <optional>
#include <string>

#include "app/services.h"
#include "common/service_settings.h"

namespace tovira {

// Where the speech clients read their settings at the moment of a request.
struct SpeechSettingsSource {
  std::function<ServiceSettings()> service;
  std::function<std::string()> default_language;  // for requests that name no language
};

// The transcription and refinement clients as the controller's speech seam. Every request takes
// its own settings snapshot, so a profile switch never mixes two profiles in one call.
class SpeechClients : public SpeechService {
 public:
  explicit SpeechClients(SpeechSettingsSource source);

  std::string transcribe_audio(const WavBytes& wav_bytes, const std::string& language) override;
  std::string transcribe_preview_chunk(const WavBytes& wav_bytes, const std::string& language,
                                       const std::optional<std::string>& prompt) override;
  std::string refine_text(const std::string& raw_text) override;

 private:
  SpeechSettingsSource source_;
};

}  // namespace tovira
