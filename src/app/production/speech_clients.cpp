#include "app/production/speech_clients.h"

#include <thread>
#include <utility>

#include "common/clock.h"
#include "net/http.h"
#include "net/json_body.h"
#include "refine/refine.h"
#include "transcribe/transcribe.h"

namespace tovira {

namespace {

// The models list can be long; it is read and dropped.
constexpr std::size_t WARM_UP_RESPONSE_BYTES = std::size_t{1} << 20;
constexpr double WARM_UP_TIMEOUT = 5.0;

}  // namespace

SpeechClients::SpeechClients(SpeechSettingsSource source) : source_(std::move(source)) {}

void SpeechClients::warm_up() {
  try {
    const ServiceSettings settings = source_.service();
    const std::string url = settings.base_url + "/models";
    if (settings.api_key.empty() || !net::keeps_connection(url, {})) return;
    {
      const double now = now_seconds();
      const std::lock_guard lock(warm_up_->mutex);
      const auto& last = warm_up_->started_at;
      if (last && now >= *last && now - *last < WARM_UP_INTERVAL) return;
      warm_up_->started_at = now;
    }
    std::thread([url, authorization = net::bearer_authorization(settings.api_key)] {
      // Whatever the answer, a complete one leaves the connection open for the next request.
      net::get(url, {authorization},
               {.timeout_seconds = WARM_UP_TIMEOUT,
                .deadline_seconds = WARM_UP_TIMEOUT,
                .max_response_bytes = WARM_UP_RESPONSE_BYTES});
    }).detach();
  } catch (...) {  // no thread to spare: the request at the release connects by itself
  }
}

std::string SpeechClients::transcribe_audio(const WavBytes& wav_bytes,
                                            const std::string& language) {
  return transcribe_audio_with(source_.service(), source_.default_language(), wav_bytes, language,
                               {});
}

std::string SpeechClients::transcribe_recording(const WavBytes& wav_bytes, const OpusBytes* opus,
                                                const std::string& language,
                                                UploadProgress* upload) {
  return transcribe_with_hints(wav_bytes, opus, language, upload, {});
}

std::string SpeechClients::transcribe_with_hints(const WavBytes& wav_bytes, const OpusBytes* opus,
                                                 const std::string& language,
                                                 UploadProgress* upload, const SpeechHints& hints) {
  TranscribeOptions options;
  if (!hints.prompt.empty()) {
    options.prompt = hints.prompt;
  }
  options.opus = opus;
  if (upload != nullptr) {
    options.cancel = &upload->cancelled;
    options.on_upload_progress = [upload](std::uint64_t sent, std::uint64_t total) {
      upload->report(sent, total);
    };
  }
  options.upload_format = source_.upload_format ? source_.upload_format() : "auto";
  return transcribe_audio_with(source_.service(), source_.default_language(), wav_bytes, language,
                               options);
}

std::string SpeechClients::transcribe_preview_chunk(const WavBytes& wav_bytes,
                                                    const std::string& language,
                                                    const std::optional<std::string>& prompt) {
  return transcribe_audio_with(source_.service(), source_.default_language(), wav_bytes, language,
                               preview_chunk_options(prompt));
}

std::string SpeechClients::transcribe_file(const std::string& wav_path,
                                           const std::string& language) {
  return transcribe_file_with_hints(wav_path, language, {});
}

std::string SpeechClients::transcribe_file_with_hints(const std::string& wav_path,
                                                      const std::string& language,
                                                      const SpeechHints& hints) {
  TranscribeOptions options;
  if (!hints.prompt.empty()) {
    options.prompt = hints.prompt;
  }
  return transcribe_file_with(source_.service(), source_.default_language(), wav_path, language,
                              options);
}

std::string SpeechClients::refine_text(const std::string& raw_text) {
  return refine_text_with(source_.service(), raw_text);
}

std::string SpeechClients::refine_with_hints(const std::string& raw_text,
                                             const SpeechHints& hints) {
  return refine_text_with(source_.service(), raw_text, refine_limits(), hints.refine_note);
}

}  // namespace tovira
