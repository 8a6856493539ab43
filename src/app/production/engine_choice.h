#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/production/local_engine.h"
#include "app/services.h"

namespace tovira {

// The speech seam over both engines: each transcription goes to the built-in engine or to the
// service, as the setting says at that moment. Refinement is the service's alone: without a key
// the text stays as it came.
class EngineChoice : public SpeechService {
 public:
  struct Parts {
    std::shared_ptr<SpeechService> service;
    std::shared_ptr<LocalEngine> local;
    std::function<bool()> use_local;   // TRANSCRIPTION_ENGINE is "local"
    std::function<bool()> can_refine;  // the service has a key
    // The model each engine transcribes with now (LOCAL_MODEL, TRANSCRIPTION_MODEL); absent:
    // not told.
    std::function<std::string(bool local)> model = nullptr;
  };
  explicit EngineChoice(Parts parts);

  std::string transcribe_audio(const WavBytes& wav_bytes, const std::string& language) override;
  // The service gets the Opus encoding and reports the upload; the built-in engine needs neither.
  std::string transcribe_recording(const WavBytes& wav_bytes, const OpusBytes* opus,
                                   const std::string& language, UploadProgress* upload) override;
  std::string transcribe_file(const std::string& wav_path, const std::string& language) override;
  std::string transcribe_preview_chunk(const WavBytes& wav_bytes, const std::string& language,
                                       const std::optional<std::string>& prompt) override;
  std::string refine_text(const std::string& raw_text) override;
  // With a dictation's hints: the vocabulary is either engine's prompt, a mode's engine wins over
  // the setting, and the refinement note goes to the service.
  std::string transcribe_with_hints(const WavBytes& wav_bytes, const OpusBytes* opus,
                                    const std::string& language, UploadProgress* upload,
                                    const SpeechHints& hints) override;
  std::string transcribe_file_with_hints(const std::string& wav_path, const std::string& language,
                                         const SpeechHints& hints) override;
  std::string refine_with_hints(const std::string& raw_text, const SpeechHints& hints) override;
  // "local <model>" or "service <model>", as the hints' engine or the setting chooses.
  [[nodiscard]] std::string engine_for(const SpeechHints& hints) const override;
  // The built-in engine maps its model (if it has not), the service opens its connection.
  void warm_up() override;
  // The service's early upload, unless the built-in engine transcribes this hold.
  std::unique_ptr<EarlyUpload> begin_early_upload(const std::string& language,
                                                  const SpeechHints& hints,
                                                  EncodedSoFar encoded) override;

 private:
  [[nodiscard]] bool local_for(const SpeechHints& hints) const;
  std::string transcribe_locally(const WavBytes& wav_bytes, const std::string& language,
                                 const std::string& prompt, bool preview,
                                 const std::atomic<bool>* cancelled = nullptr);

  Parts parts_;
  std::atomic<bool> told_no_refinement_{false};
};

}  // namespace tovira
