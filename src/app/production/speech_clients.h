#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/services.h"
#include "common/service_settings.h"

namespace tovira {

class StreamedTranscription;

// Where the speech clients read their settings at the moment of a request.
struct SpeechSettingsSource {
  std::function<ServiceSettings()> service;
  std::function<std::string()> default_language;  // for requests that name no language
  std::function<std::string()> upload_format{};   // UPLOAD_FORMAT; absent: "auto"
};

// The transcription and refinement clients as the controller's speech seam. Every request takes
// its own settings snapshot, so a profile switch never mixes two profiles in one call.
class SpeechClients : public SpeechService {
 public:
  explicit SpeechClients(SpeechSettingsSource source);

  std::string transcribe_audio(const WavBytes& wav_bytes, const std::string& language) override;
  std::string transcribe_recording(const WavBytes& wav_bytes, const OpusBytes* opus,
                                   const std::string& language, UploadProgress* upload) override;
  std::string transcribe_preview_chunk(const WavBytes& wav_bytes, const std::string& language,
                                       const std::optional<std::string>& prompt) override;
  std::string refine_text(const std::string& raw_text) override;
  std::string transcribe_file(const std::string& wav_path, const std::string& language) override;
  // The vocabulary as the transcription's prompt, the note added to the refinement's user message.
  std::string transcribe_with_hints(const WavBytes& wav_bytes, const OpusBytes* opus,
                                    const std::string& language, UploadProgress* upload,
                                    const SpeechHints& hints) override;
  std::string transcribe_file_with_hints(const std::string& wav_path, const std::string& language,
                                         const SpeechHints& hints) override;
  std::string refine_with_hints(const std::string& raw_text, const SpeechHints& hints) override;
  // Opens a connection to a distant service in the background with the cheapest request
  // it answers, its models list, and leaves it to the next request; at most once in a while, as
  // a connection used recently is still open. A local service gains nothing (keeps_connection).
  void warm_up() override;
  // The request streamed since the press where the service takes it (see
  // transcribe/streamed_transcription.h); otherwise a warm-up, repeated while the hotkey is held
  // so that the connection is still open at the release.
  std::unique_ptr<EarlyUpload> begin_early_upload(const std::string& language,
                                                  const SpeechHints& hints,
                                                  EncodedSoFar encoded) override;

  // The shortest time between two warm-ups, and the longest between two during a hold: well
  // inside the idle limits of common servers and load balancers (a minute or more) while a
  // request every 20 s costs next to nothing. A server that names a shorter limit (Keep-Alive)
  // is warmed up shortly before it.
  static constexpr double WARM_UP_INTERVAL = 20.0;
  // A preview waits while the streamed upload has more than this left to send (two seconds of
  // speech at the upload's bit rate): on a slow link the final request comes first.
  static constexpr std::uint64_t PREVIEW_PAUSE_BACKLOG = 6000;

 private:
  struct WarmUp {
    std::mutex mutex;
    std::optional<double> started_at;  // of the last warm-up
  };

  SpeechSettingsSource source_;
  // The hold's streamed request, for the previews to make way for.
  std::mutex streaming_mutex_;
  std::weak_ptr<StreamedTranscription> streaming_;
  // Shared with the warm-up's thread, which may outlive the clients.
  std::shared_ptr<WarmUp> warm_up_ = std::make_shared<WarmUp>();
};

}  // namespace tovira
