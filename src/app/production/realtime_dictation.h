#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/services.h"
#include "realtime/realtime.h"

// The realtime session in the controller's own seams, so that the controller need not know of
// it: the upload encoder begins and finishes the session with the recording, and the speech seam
// takes the session's transcript at the release. A session that failed, was refused or gave no
// answer in time leaves the dictation to the ordinary upload of its recording.
namespace tovira {

struct RealtimeParts {
  std::shared_ptr<realtime::RealtimeSession> session;
  // The session a dictation beginning now asks for; nothing: this one goes by upload.
  std::function<std::optional<realtime::SessionRequest>()> request;
  // TRANSCRIPTION_LANGUAGE, for a request that names no language.
  std::function<std::string()> default_language;
  // Told why a session failed when its dictation went by upload instead; absent: only logged.
  std::function<void(const std::string& reason)> on_fallback{};
};

// Encodes as `inner` does and runs the session beside it. `inner` may be absent.
class RealtimeEncoder : public UploadEncoder {
 public:
  RealtimeEncoder(std::shared_ptr<UploadEncoder> inner, RealtimeParts parts);
  void begin() override;
  // The session gets the rest of the audio first: its transcript is what the user waits for.
  std::optional<OpusBytes> finish(const WavBytes& whole) override;
  void discard() override;
  // The Opus encoded so far, for a hold's streamed request (one the session does not take).
  std::size_t copy_encoded(std::size_t from, OpusBytes& out) override;

 private:
  std::shared_ptr<UploadEncoder> inner_;
  RealtimeParts parts_;
};

// The speech seam whose dictations come from the session where one waits for them, and from
// `inner` otherwise (or when the session fails: the recording then goes up as it would have).
class RealtimeSpeech : public SpeechService {
 public:
  RealtimeSpeech(std::shared_ptr<SpeechService> inner, RealtimeParts parts);

  std::string transcribe_recording(const WavBytes& wav_bytes, const OpusBytes* opus,
                                   const std::string& language, UploadProgress* upload) override;
  std::string transcribe_with_hints(const WavBytes& wav_bytes, const OpusBytes* opus,
                                    const std::string& language, UploadProgress* upload,
                                    const SpeechHints& hints) override;

  std::string transcribe_audio(const WavBytes& wav_bytes, const std::string& language) override;
  std::string transcribe_preview_chunk(const WavBytes& wav_bytes, const std::string& language,
                                       const std::optional<std::string>& prompt) override;
  std::string refine_text(const std::string& raw_text) override;
  std::string transcribe_file(const std::string& wav_path, const std::string& language) override;
  std::string transcribe_file_with_hints(const std::string& wav_path, const std::string& language,
                                         const SpeechHints& hints) override;
  std::string refine_with_hints(const std::string& raw_text, const SpeechHints& hints) override;
  [[nodiscard]] std::string engine_for(const SpeechHints& hints) const override;
  void warm_up() override;
  // A dictation the session takes needs no streamed request beside it: the audio would go twice.
  std::unique_ptr<EarlyUpload> begin_early_upload(const std::string& language,
                                                  const SpeechHints& hints,
                                                  EncodedSoFar encoded) override;

 private:
  // The session's transcript; nothing when there is none to take (the upload then goes).
  std::optional<std::string> from_session(const std::string& language, UploadProgress* upload,
                                          const SpeechHints& hints);

  std::shared_ptr<SpeechService> inner_;
  RealtimeParts parts_;
};

// Puts the realtime session (TRANSCRIPTION_MODE=realtime, from the process-wide config at each
// dictation) around `services`' speech seam and upload encoder; `on_partial` is told the words
// heard so far, on the session's thread. The first failure in a run (and the first after a
// session that worked) is said in a notification, since every dictation then waits for it.
void add_realtime_session(AppServices& services,
                          std::function<void(const std::string&)> on_partial);

}  // namespace tovira
